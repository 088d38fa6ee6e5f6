// The page's event log: newest first, each line with the time, what happened, whether it was
// accepted or refused, and by whom when the message said so. Keeps the last MAX lines.
(function (global) {
  'use strict';
  const MAX = 200;

  class EventLog {
    constructor(list) { this.list = list; }

    // outcome: 'accepted', 'refused', 'pending', 'unconfirmed' or 'info'.
    add(text, outcome, by) {
      const item = document.createElement('li');
      item.dataset.outcome = outcome || 'info';
      const time = document.createElement('time');
      const now = new Date();
      time.dateTime = now.toISOString();
      time.textContent = now.toLocaleTimeString([], { hour12: false }) + '.' +
          String(now.getMilliseconds()).padStart(3, '0');
      const what = document.createElement('span');
      what.textContent = text + (by ? ' — by ' + by : '');
      item.append(time, ' ', what);
      this.list.prepend(item);
      while (this.list.children.length > MAX) this.list.lastElementChild.remove();
    }
  }

  global.TelvaneEventLog = EventLog;
})(this);
