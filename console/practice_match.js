// A practice match: autonomous, a pause, teleoperated, then disabled. The controller only
// writes control entries through `write(path, value)` ("mode/enabled?", below the control
// table); it never assumes a write was accepted.
//
// Call tick(now) often (the page does it ten times a second) and robotDisabled() when the
// accepted "enabled?" turns false during an enabled phase, which ends the match: someone
// disabled the robot or an e-stop refused the enable.
(function (global) {
  'use strict';

  class PracticeMatch {
    constructor(write, onChange) {
      this.write = write;
      this.onChange = onChange || function () {};
      this.phases = [];
      this.index = -1;
      this.endsAt = 0;
      this.sawEnabled = false;
      this.result = 'No match running';
    }

    get running() { return this.index >= 0; }

    // durations in seconds: {auto, pause, teleop}; throws on a value that is not a number ≥ 0.
    start(durations, now) {
      for (const name of ['auto', 'pause', 'teleop']) {
        const v = durations[name];
        if (typeof v !== 'number' || !Number.isFinite(v) || v < 0) {
          throw new Error('The ' + name + ' duration must be a number of seconds, 0 or more.');
        }
      }
      this.phases = [
        { name: 'Autonomous', seconds: durations.auto, mode: 'mode/auto?', enabled: true },
        { name: 'Pause', seconds: durations.pause, mode: null, enabled: false },
        { name: 'Teleoperated', seconds: durations.teleop, mode: 'mode/teleop?', enabled: true },
      ];
      this.index = -1;
      this.enter(0, now);
    }

    enter(index, now) {
      if (index >= this.phases.length) {
        this.finish('Match over: disabled');
        return;
      }
      const phase = this.phases[index];
      this.index = index;
      this.endsAt = now + phase.seconds * 1000;
      this.sawEnabled = false;
      // A mode change disables the robot, so the mode goes first and the enable after it.
      if (phase.mode) this.write(phase.mode, true);
      this.write('mode/enabled?', phase.enabled);
      this.onChange();
    }

    tick(now) {
      if (!this.running) return;
      if (now >= this.endsAt) this.enter(this.index + 1, now);
      else this.onChange();
    }

    robotEnabled() { if (this.running) this.sawEnabled = true; }

    robotDisabled() {
      if (this.running && this.phases[this.index].enabled && this.sawEnabled) {
        this.finish('Match ended: the robot was disabled');
      }
    }

    // Ends the match and disables the robot, whatever phase it was in.
    stop(reason) {
      if (this.running) this.finish(reason);
    }

    finish(reason) {
      this.index = -1;
      this.result = reason;
      this.write('mode/enabled?', false);
      this.onChange();
    }

    // What the page shows: "Autonomous 12.3 s left", or how the last match ended.
    describe(now) {
      if (!this.running) return this.result;
      const left = Math.max(0, (this.endsAt - now) / 1000);
      return this.phases[this.index].name + ' ' + left.toFixed(1) + ' s left';
    }
  }

  global.PracticeMatch = PracticeMatch;
})(this);
