// Commands that wait for the value in force. A command is pending from its press until the
// table says it happened (the owner's answer, the page hearing its own accepted write, or the
// host's view), is refused (by the broker, or by the robot's rules, in words), or has had no
// answer for TIMEOUT_MS. One command per group ("mode", "enabled", "estop", "alliance",
// "station", "rate"): a newer press replaces an older one of its group.
//
// Everything here runs on the page's one thread.
(function (global) {
  'use strict';
  const TIMEOUT_MS = 3000;

  class PendingCommands {
    // onResolve(command, outcome, words): outcome 'accepted', 'refused' or 'unconfirmed'.
    constructor(onResolve) {
      this.onResolve = onResolve;
      this.byGroup = new Map();
    }

    // command: {group, label, key (below the control table), value,
    //           done(view) → true once in force, refusal(view) → words when the owner's answer
    //           turned it down}
    add(command, now) {
      command.sentAt = now;
      this.byGroup.set(command.group, command);
      return command;
    }

    get(group) { return this.byGroup.get(group); }

    // The pending command that writes `key` (below the control table), if any.
    forKey(key) {
      for (const command of this.byGroup.values()) if (command.key === key) return command;
      return undefined;
    }

    resolve(command, outcome, words) {
      if (this.byGroup.get(command.group) !== command) return;
      this.byGroup.delete(command.group);
      this.onResolve(command, outcome, words);
    }

    // The broker took the command (its PUBACK): from now on the view can confirm it. Before,
    // a view that already showed the value would confirm a write the broker may refuse.
    acked(command, view) {
      command.acked = true;
      this.check(view, null);
    }

    // After every change of what the page knows. `ownerAnswer` is {key, value} when the change
    // was the owner's answer on the control table.
    check(view, ownerAnswer) {
      for (const command of [...this.byGroup.values()]) {
        if (ownerAnswer && ownerAnswer.key === command.key && ownerAnswer.value !== command.value) {
          this.resolve(command, 'refused', command.refusal(view, ownerAnswer.value));
        } else if (command.acked && command.done(view)) {
          this.resolve(command, 'accepted', null);
        }
      }
    }

    expire(now) {
      for (const command of [...this.byGroup.values()]) {
        if (now - command.sentAt > TIMEOUT_MS) {
          this.resolve(command, 'unconfirmed', command.label + ': no answer from the robot');
        }
      }
    }

    // The link went: nothing pending can be confirmed any more.
    dropAll(words) {
      for (const command of [...this.byGroup.values()]) {
        this.resolve(command, 'unconfirmed', command.label + ': ' + words);
      }
    }
  }

  global.TelvanePendingCommands = PendingCommands;
})(this);
