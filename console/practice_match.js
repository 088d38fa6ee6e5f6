// A practice match: autonomous, a pause, teleoperated, then disabled.
//
// PracticeMatch runs a match on the console that started it. It only writes control entries
// through `write(path, value)` ("mode/enabled?", below the control table) and never assumes a
// write was accepted. Call tick(now) often (the page does it ten times a second) and
// robotDisabled() when the robot in force turns disabled during an enabled phase, which ends
// the match: someone disabled the robot or an e-stop refused the enable.
//
// The match is shared as a record (record()): its durations, its start on the wall clock and
// how it ended. describeRecord() is what any console shows for such a record, so a second or
// a late console shows the same phase and countdown as the one that started it.
(function (global) {
  'use strict';

  const PHASES = [
    { name: 'Autonomous', key: 'auto', mode: 'mode/auto?', enabled: true },
    { name: 'Pause', key: 'pause', mode: null, enabled: false },
    { name: 'Teleoperated', key: 'teleop', mode: 'mode/teleop?', enabled: true },
  ];
  // An observer gives the starting console this long to enable a phase before it calls the
  // match over because the robot stayed disabled.
  const ENABLE_GRACE_MS = 1500;
  // The shared record is a retained topic that any client allowed to write it can forge: a match
  // longer than this, or a start further ahead than clocks of different machines disagree, would
  // keep "Start practice match" disabled on every console for as long as it claims. Fifteen
  // minutes is far beyond a match (two and a half), and Disable ends one for every console.
  const MAX_MATCH_S = 900;
  const MAX_START_AHEAD_MS = 60000;
  const MAX_TEXT = 200;

  // Throws on a duration that is not a number of seconds from 0 to MAX_MATCH_S, and on
  // durations that add up to more than that.
  function checkDurations(durations) {
    let total = 0;
    for (const phase of PHASES) {
      const v = durations[phase.key];
      if (typeof v !== 'number' || !Number.isFinite(v) || v < 0 || v > MAX_MATCH_S) {
        throw new Error('The ' + phase.name.toLowerCase() +
                        ' duration must be a number of seconds, 0 to ' + MAX_MATCH_S + '.');
      }
      total += v;
    }
    if (total > MAX_MATCH_S) {
      throw new Error('The match may last ' + MAX_MATCH_S + ' s (15 minutes) at most, all three phases together.');
    }
  }

  // The record a console shares when its user disables or stops the robot while `record` (any
  // console's, or one forged) says a match runs at wall-clock time `now`: the match ended, for
  // every console. Null when there is no running match to end.
  function endedRecord(record, now, reason, by) {
    if (!record || record.state !== 'running' || recordProblem(record, now) !== null) return null;
    if (!phaseAt(record.durations, now - record.startedAt)) return null;
    return { state: 'ended', reason, by };
  }

  // Why a shared record read at wall-clock time `now` is not one to show, in words, or null
  // for a record that is.
  function recordProblem(record, now) {
    if (!record || typeof record !== 'object' || Array.isArray(record)) return 'not a match record';
    const text = (v) => v === undefined || (typeof v === 'string' && v.length <= MAX_TEXT);
    if (!text(record.by)) return 'the name of who started it is not a short text';
    if (record.state === 'ended') return text(record.reason) ? null : 'its ending is not a short text';
    if (record.state !== 'running') return 'its state is neither running nor ended';
    try {
      checkDurations(record.durations || {});
    } catch (err) {
      return err.message;
    }
    if (typeof record.startedAt !== 'number' || !Number.isFinite(record.startedAt)) {
      return 'it has no start time';
    }
    if (record.startedAt > now + MAX_START_AHEAD_MS) return 'it starts in the future';
    return null;
  }

  // The phase `elapsedMs` after the start: {index, name, enabled, mode, intoMs, leftMs}, or
  // null once the match is over. A phase of 0 s is skipped.
  function phaseAt(durations, elapsedMs) {
    let begins = 0;
    for (let i = 0; i < PHASES.length; ++i) {
      const ends = begins + durations[PHASES[i].key] * 1000;
      if (elapsedMs < ends) {
        return { index: i, name: PHASES[i].name, enabled: PHASES[i].enabled,
                 mode: PHASES[i].mode, intoMs: elapsedMs - begins, leftMs: ends - elapsedMs };
      }
      begins = ends;
    }
    return null;
  }

  class PracticeMatch {
    // `now()` is the wall clock in ms (Date.now), which the shared record is stamped with.
    constructor(write, onChange, now) {
      this.write = write;
      this.onChange = onChange || function () {};
      this.now = now || Date.now;
      this.durations = null;
      this.startedAt = 0;
      this.active = false;
      this.index = -1;
      this.sawEnabled = false;
      this.result = 'No match running';
    }

    get running() { return this.active; }

    start(durations) {
      checkDurations(durations);
      this.durations = { auto: durations.auto, pause: durations.pause, teleop: durations.teleop };
      this.startedAt = this.now();
      this.active = true;
      this.index = -1;
      this.tick();
    }

    tick() {
      if (!this.active) return;
      const phase = phaseAt(this.durations, this.now() - this.startedAt);
      if (!phase) this.finish('Match over: disabled');
      else if (phase.index !== this.index) this.enter(phase);
      else this.onChange();
    }

    enter(phase) {
      this.index = phase.index;
      this.sawEnabled = false;
      // A mode change disables the robot, so the mode goes first and the enable after it.
      if (phase.mode) this.write(phase.mode, true);
      this.write('mode/enabled?', phase.enabled);
      this.onChange();
    }

    robotEnabled() { if (this.active) this.sawEnabled = true; }

    robotDisabled() {
      if (this.active && this.index >= 0 && PHASES[this.index].enabled && this.sawEnabled) {
        this.finish('Match ended: the robot was disabled');
      }
    }

    // Ends the match and disables the robot, whatever phase it was in.
    stop(reason) {
      if (this.running) this.finish(reason);
    }

    finish(reason) {
      this.active = false;
      this.index = -1;
      this.result = reason;
      this.write('mode/enabled?', false);
      this.onChange();
    }

    // What the other consoles are told: enough to count down on their own.
    record(by) {
      if (this.running) {
        return { state: 'running', durations: this.durations, startedAt: this.startedAt, by };
      }
      return { state: 'ended', reason: this.result, by };
    }
  }

  // What a console shows for a shared record at wall-clock time `now`, given whether the robot
  // in force is enabled: "Autonomous 12.3 s left", or how the match ended.
  function describeRecord(record, now, robotEnabled) {
    if (!record) return 'No match running';
    if (record.state !== 'running') return record.reason || 'No match running';
    const phase = phaseAt(record.durations, now - record.startedAt);
    if (!phase) return 'Match over: disabled';
    if (phase.enabled && !robotEnabled && phase.intoMs > ENABLE_GRACE_MS) {
      return 'Match ended: the robot is disabled';
    }
    return phase.name + ' ' + (phase.leftMs / 1000).toFixed(1) + ' s left';
  }

  global.PracticeMatch = PracticeMatch;
  global.PracticeMatchRecord = { phaseAt, describeRecord, checkDurations, recordProblem, endedRecord };
})(this);
