// How a console judges, from the host's view alone, whether the simulator runs: without a
// browser, at the instants that matter.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { TelvaneFreshness: Freshness } =
  require(path.join(__dirname, '..', '..', 'console', 'freshness.js'));

// A simulator that answers at 0, then goes silent; whether it is judged fresh `ms` later.
function silentFor(ms, { answered, rate = 50 }) {
  const f = new Freshness();
  f.asking(answered);
  f.saw('alive?', true, false, 0, true);
  f.saw('heartbeat', 7, true, 0, true);
  f.saw('ticks', 100, true, 0, true);
  return f.judge(ms, rate);
}

test('a silent simulator is frozen after half a second for a console that asks, 1.6 s for one that may not', () => {
  const cases = [
    [450, true, true], [550, true, false],
    [1500, false, true], [1700, false, false],
  ];
  for (const [ms, answered, fresh] of cases) {
    assert.equal(silentFor(ms, { answered }).fresh, fresh, `${ms} ms, answered ${answered}`);
  }
  assert.match(silentFor(550, { answered: true }).why, /does not answer/);
});

test('only the simulator\'s own live beats count: not a replay, not a question', () => {
  const f = new Freshness();
  f.asking(true);
  f.saw('heartbeat', 7, false, 0, true);   // replayed on subscribing
  f.saw('heartbeat', -1, true, 0, false);  // a console's question
  assert.deepEqual(f.judge(10, 50), { fresh: false, why: 'no word from the simulator' });
  f.saw('heartbeat', 8, true, 20, true);
  f.saw('heartbeat', -1, true, 400, false);
  assert.equal(f.judge(600, 50).fresh, false, 'a question kept a silent simulator fresh');
});

test('a slow clock is no stopped one, also while a faster rate is taking over', () => {
  const f = new Freshness();
  f.asking(true);
  for (let t = 0; t <= 1500; t += 200) f.saw('heartbeat', t, true, t, true);
  f.saw('ticks', 1, true, 0, true);
  assert.equal(f.judge(1500, 1).fresh, true, 'one tick a second');
  // The rate goes to 50 at 1500; the next tick still comes at the old pace, at 2000.
  assert.equal(f.judge(1600, 50).fresh, true, 'the former rate still holds the clock');
  f.saw('heartbeat', 0, true, 3900, true);
  assert.equal(f.judge(4000, 50).why, 'the robot\'s clock has stopped');

  // 1 → 20 → 50 in quick succession: the tick still due is the one a second apart.
  const g = new Freshness();
  g.asking(true);
  g.saw('ticks', 1, true, 0, true);
  for (const [t, rate] of [[100, 1], [200, 20], [300, 50], [1600, 50]]) {
    g.saw('heartbeat', t, true, t, true);
    assert.equal(g.judge(t, rate).fresh, true, `at ${t} ms, rate ${rate}`);
  }
});
