// Commands that wait for the value in force. A command is pending from its press until the
// table says it happened (the owner's answer, the page hearing its own accepted write, or the
// host's view), is refused (by the broker, or by the robot's rules, in words), or has had no
// answer for TIMEOUT_MS. One command per group ("mode", "enabled", "estop", "alliance",
// "station", "rate"): a newer press replaces an older one of its group.
//
// "No answer" is never left standing once the robot speaks again: a command that had no answer
// in time stays watched, and the first value in force heard for it while the robot runs (the
// owner's answer, its view showing the command done, or its view of that entry saying something
// else) resolves it a second time, with what happened. It carried a deadline of TIMEOUT_MS, so
// it is normally "not done"; it is "in force" only where it took effect in time after all. The
// robot's beat counts too: by then the deadline has passed, so the simulator will never take the
// command, and a command the broker dropped as expired would bring no answer at all.
//
// Everything here runs on the page's one thread.
(function (global) {
  'use strict';
  const TIMEOUT_MS = 3000;

  class PendingCommands {
    // onResolve(command, outcome, words): outcome 'accepted', 'refused' or 'unconfirmed'.
    // A command that had no answer resolves again later, with outcome 'accepted' or 'refused'
    // and words that always say what happened (never null).
    constructor(onResolve) {
      this.onResolve = onResolve;
      this.byGroup = new Map();
      this.late = new Map();  // group → the command that had no answer, until the robot speaks
    }

    // command: {group, label, key (below the control table), value,
    //           done(view) → true once in force, refusal(view) → words when the owner's answer
    //           turned it down, inForce(view) → the value in force in words,
    //           watches: the key of the host's view that shows it (none for the rate)}
    add(command, now) {
      command.sentAt = now;
      this.byGroup.set(command.group, command);
      this.late.delete(command.group);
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
    // was the owner's answer on the control table; `hostKey` the key of the host's view that
    // the simulator just wrote, if that was the change.
    check(view, ownerAnswer, hostKey) {
      if (view.fresh) {
        for (const command of [...this.late.values()]) this.checkLate(command, view, ownerAnswer, hostKey);
      }
      for (const command of [...this.byGroup.values()]) {
        if (ownerAnswer && ownerAnswer.key === command.key && ownerAnswer.value !== command.value) {
          this.resolve(command, 'refused', command.refusal(view, ownerAnswer.value));
        } else if (command.acked && command.done(view)) {
          this.resolve(command, 'accepted', null);
        }
      }
    }

    checkLate(command, view, ownerAnswer, hostKey) {
      const answered = ownerAnswer && ownerAnswer.key === command.key;
      const spoke = hostKey !== undefined && (hostKey === command.watches || hostKey === 'heartbeat');
      let outcome;
      if (answered ? ownerAnswer.value === command.value : command.done(view)) outcome = 'accepted';
      else if (answered || spoke) outcome = 'refused';
      else return;
      this.late.delete(command.group);
      this.onResolve(command, outcome, outcome === 'accepted'
          ? command.label + ': in force after all, later than its answer time'
          : command.label + ': not done; in force: ' + command.inForce(view));
    }

    expire(now) {
      for (const command of [...this.byGroup.values()]) {
        if (now - command.sentAt > TIMEOUT_MS) {
          this.resolve(command, 'unconfirmed', command.label + ': no answer from the robot');
          this.late.set(command.group, command);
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

  PendingCommands.TIMEOUT_MS = TIMEOUT_MS;
  global.TelvanePendingCommands = PendingCommands;
})(this);
