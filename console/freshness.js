// Whether the simulator is there and running, judged from its own view "sim/DS_STATE":
// "alive?" (false once the broker delivered its will), "heartbeat" and "ticks" (raised by the
// robot's own clock). The simulator beats (raises its heartbeat and sends its clock) once a
// second on its own, and at once whenever a client writes "ping": the console asks five times
// a second, so a frozen simulator shows within half a second at every tick rate. A user the
// broker does not let ask has the beat of every second only, and is told within 1.6 s. Only
// live changes from the simulator count: a value replayed on subscribing may be years old,
// and one another client wrote is no sign of the simulator.
//
// Call saw() for every message of the view, asking() with whether the broker takes the
// questions, reset() when the link to the broker goes, and judge(now, rateHz) to know whether
// what the view says is current.
(function (global) {
  'use strict';
  const ASK_EVERY_MS = 200;
  // Two and a half questions: one answer may come late without a false alarm.
  const ANSWER_LIMIT_MS = 500;
  // The simulator's own beat, once a second, and room for it to come late.
  const BEAT_LIMIT_MS = 1600;

  class Freshness {
    constructor() { this.reset(); }

    reset() {
      this.alive = undefined;
      this.lastBeat = undefined;
      this.lastTick = undefined;
      this.firstBeat = undefined;
      this.answered = false;
      this.rate = undefined;
      this.formerRate = undefined;
      this.rateSince = undefined;
    }

    // `live` is false for a value the broker replayed on subscribing; `fromSim` is false for a
    // value another client wrote.
    saw(key, value, live, now, fromSim) {
      if (key === 'alive?') this.alive = value === true;
      if (!live || !fromSim) return;
      if (key === 'heartbeat') {
        if (this.firstBeat === undefined) this.firstBeat = now;
        this.lastBeat = now;
      } else if (key === 'ticks') {
        this.lastTick = now;
      }
    }

    // Whether the broker took the last question.
    asking(taken) { this.answered = taken; }

    // {fresh, why}: why is the reason in words when it is not.
    judge(now, rateHz) {
      if (this.alive === false) return { fresh: false, why: 'the simulator has stopped' };
      const beatLimit = this.answered ? ANSWER_LIMIT_MS : BEAT_LIMIT_MS;
      const ticksLimit = Math.max(beatLimit, 1500 / this.slowestRate(now, rateHz) + 400);
      if (this.lastBeat !== undefined) {
        if (now - this.lastBeat > beatLimit) {
          return { fresh: false, why: 'the simulator does not answer (frozen or cut off)' };
        }
        // The process runs but the robot's clock may not: the tick count tells.
        const sinceTick = now - (this.lastTick === undefined ? this.firstBeat : this.lastTick);
        if (sinceTick > ticksLimit) return { fresh: false, why: 'the robot\'s clock has stopped' };
        return { fresh: true };
      }
      // A simulator without a heartbeat: only its tick count shows that it runs.
      if (this.lastTick !== undefined && now - this.lastTick <= ticksLimit) return { fresh: true };
      return { fresh: false, why: 'no word from the simulator' };
    }

    // A new rate is the clock's from its next tick, which comes at the former rate: until then
    // the tick count may stand still as long as the slower of the two allows.
    slowestRate(now, rateHz) {
      const rate = rateHz >= 1 ? rateHz : 1;
      const pending = () => this.formerRate !== undefined &&
                            now - this.rateSince < 1500 / this.formerRate + 400;
      if (rate !== this.rate) {
        // Changes in quick succession: the tick still due is the slowest former rate's.
        if (pending()) {
          this.formerRate = Math.min(this.formerRate, this.rate);
        } else {
          this.formerRate = this.rate;
          this.rateSince = now;
        }
        this.rate = rate;
      }
      return pending() ? Math.min(this.formerRate, rate) : rate;
    }
  }

  Freshness.ASK_EVERY_MS = ASK_EVERY_MS;
  global.TelvaneFreshness = Freshness;
})(this);
