// Whether the simulator is there and running, judged from its own view "sim/DS_STATE":
// "alive?" (false once the broker delivered its will), "heartbeat" (raised every 200 ms while
// the process runs, whatever the tick rate) and "ticks" (raised by the robot's own clock).
// Only live changes count: a value replayed on subscribing may be years old.
//
// Call saw() for every message of the view, reset() when the link to the broker goes, and
// judge(now, rateHz) to know whether what the view says is current.
(function (global) {
  'use strict';
  // Three heartbeat periods: a frozen simulator shows within about half a second.
  const HEARTBEAT_LIMIT_MS = 600;

  class Freshness {
    constructor() { this.reset(); }

    reset() {
      this.alive = undefined;
      this.lastBeat = undefined;
      this.lastTick = undefined;
      this.firstBeat = undefined;
    }

    // `live` is false for a value the broker replayed on subscribing.
    saw(key, value, live, now) {
      if (key === 'alive?') this.alive = value === true;
      if (!live) return;
      if (key === 'heartbeat') {
        if (this.firstBeat === undefined) this.firstBeat = now;
        this.lastBeat = now;
      } else if (key === 'ticks') {
        this.lastTick = now;
      }
    }

    // {fresh, why}: why is the reason in words when it is not.
    judge(now, rateHz) {
      if (this.alive === false) return { fresh: false, why: 'the simulator has stopped' };
      const ticksLimit = Math.max(HEARTBEAT_LIMIT_MS,
                                  1500 / (rateHz >= 1 ? rateHz : 1) + 400);
      if (this.lastBeat !== undefined) {
        if (now - this.lastBeat > HEARTBEAT_LIMIT_MS) {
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
  }

  global.TelvaneFreshness = Freshness;
})(this);
