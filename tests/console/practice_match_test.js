// The practice match's sequence, without a browser: what it writes as its clock runs, how it
// ends, and what every console shows for the shared record.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { PracticeMatch, PracticeMatchRecord } =
  require(path.join(__dirname, '..', '..', 'console', 'practice_match.js'));

function rig(durations) {
  let now = 1000000;
  const writes = [];
  const match = new PracticeMatch((p, v) => writes.push(p + '=' + v), null, () => now);
  match.start(durations);
  return {
    match, writes,
    at(seconds) { now = 1000000 + seconds * 1000; match.tick(); },
    record() { return match.record('test console'); },
    now: () => now,
  };
}

const E1 = 'mode/enabled?=true', E0 = 'mode/enabled?=false';
const AUTO = 'mode/auto?=true', TELEOP = 'mode/teleop?=true';

test('the writes of a match as its clock runs', () => {
  const cases = [
    // [durations, [seconds, writes expected by then]...]
    [{ auto: 15, pause: 1, teleop: 135 },
      [[0, [AUTO, E1]], [14.9, [AUTO, E1]], [15, [AUTO, E1, E0]], [16, [AUTO, E1, E0, TELEOP, E1]],
       [150.9, [AUTO, E1, E0, TELEOP, E1]], [151, [AUTO, E1, E0, TELEOP, E1, E0]]]],
    // A phase of 0 s is skipped; a clock that jumps past a phase skips it too.
    [{ auto: 0, pause: 0, teleop: 2 }, [[0, [TELEOP, E1]], [2, [TELEOP, E1, E0]]]],
    [{ auto: 1, pause: 1, teleop: 1 }, [[0, [AUTO, E1]], [2.5, [AUTO, E1, TELEOP, E1]], [3, [AUTO, E1, TELEOP, E1, E0]]]],
    [{ auto: 0, pause: 0, teleop: 0 }, [[0, [E0]]]],
  ];
  for (const [durations, steps] of cases) {
    const r = rig(durations);
    for (const [seconds, expected] of steps) {
      r.at(seconds);
      assert.deepEqual(r.writes, expected, JSON.stringify(durations) + ' at ' + seconds + ' s');
    }
    assert.equal(r.match.running, false, 'over at the end');
    assert.equal(r.record().state, 'ended');
  }
});

test('how a match ends early', () => {
  const endings = [
    ['stop', (m) => m.stop('Match ended: disabled'), 'Match ended: disabled'],
    // Disabled by someone else once enabled: over, and disabled once more for certain.
    ['disabled after enabled', (m) => { m.robotEnabled(); m.robotDisabled(); }, 'Match ended: the robot was disabled'],
  ];
  for (const [name, end, reason] of endings) {
    const r = rig({ auto: 15, pause: 1, teleop: 135 });
    end(r.match);
    assert.equal(r.match.running, false, name);
    assert.deepEqual(r.writes, [AUTO, E1, E0], name);
    assert.deepEqual(r.record(), { state: 'ended', reason, by: 'test console' }, name);
  }
  // The disabled robot of the pause, or of a phase not yet enabled, ends nothing.
  const r = rig({ auto: 15, pause: 1, teleop: 135 });
  r.match.robotDisabled();
  r.at(15.5);
  r.match.robotEnabled();
  r.match.robotDisabled();
  assert.equal(r.match.running, true);
  assert.throws(() => rig({ auto: -1, pause: 1, teleop: 1 }), /autonomous duration/);
  assert.throws(() => rig({ auto: 1, pause: NaN, teleop: 1 }), /pause duration/);
});

test('what every console shows for the shared record', () => {
  const { describeRecord } = PracticeMatchRecord;
  const r = rig({ auto: 15, pause: 1, teleop: 135 });
  const record = r.record();
  const at = (seconds) => record.startedAt + seconds * 1000;
  const cases = [
    [0, true, 'Autonomous 15.0 s left'],
    [1, false, 'Autonomous 14.0 s left'],  // the starter may still be enabling
    [2, false, 'Match ended: the robot is disabled'],
    [15.5, false, 'Pause 0.5 s left'],
    [17, false, 'Teleoperated 134.0 s left'],
    [20, true, 'Teleoperated 131.0 s left'],
    [151, false, 'Match over: disabled'],
  ];
  for (const [seconds, enabled, shown] of cases) {
    assert.equal(describeRecord(record, at(seconds), enabled), shown, seconds + ' s');
  }
  assert.equal(describeRecord(null, 0, false), 'No match running');
  assert.equal(describeRecord({ state: 'ended', reason: 'Match ended: emergency stop' }, 0, false),
               'Match ended: emergency stop');
});

test('a shared record that no console started sanely is not shown', () => {
  const { recordProblem } = PracticeMatchRecord;
  const now = 1e12;
  const sane = { auto: 15, pause: 1, teleop: 135 };
  const running = (fields) =>
    ({ state: 'running', durations: sane, startedAt: now - 1000, by: 'c', ...fields });
  const cases = [
    // [record, the problem found (a pattern), or null for a record to show]
    [running({}), null],
    [running({ startedAt: now + 30000 }), null],  // another machine's clock, a little ahead
    [running({ startedAt: now - 86400e3 }), null],  // long over: it shows as over
    [running({ durations: { auto: 300, pause: 0, teleop: 600 } }), null],  // 15 minutes
    // Three hours of phases no console could start: it held every console's start for hours.
    [running({ durations: { auto: 3600, pause: 3600, teleop: 3600 } }), /duration/],
    [running({ durations: { auto: 0, pause: 1, teleop: 900 } }), /15 minutes/],
    [{ state: 'ended', reason: 'Match ended: emergency stop', by: 'c' }, null],
    [{ state: 'ended' }, null],
    [running({ durations: { ...sane, pause: 1e9 } }), /pause duration/],
    [running({ durations: { ...sane, teleop: 901 } }), /teleoperated duration/],
    [running({ durations: { ...sane, auto: -1 } }), /autonomous duration/],
    [running({ durations: { ...sane, auto: '15' } }), /autonomous duration/],
    [running({ durations: undefined }), /autonomous duration/],
    [running({ startedAt: now + 1e9 }), /future/],
    [running({ startedAt: Infinity }), /no start time/],
    [running({ startedAt: '1' }), /no start time/],
    [running({ by: { name: 'x' } }), /who started it/],
    [running({ by: 'x'.repeat(10000) }), /who started it/],
    [{ state: 'ended', reason: 42 }, /ending/],
    [{ state: 'paused' }, /neither running nor ended/],
    [null, /not a match record/],
    [[1, 2], /not a match record/],
    ['running', /not a match record/],
  ];
  for (const [record, problem] of cases) {
    const found = recordProblem(record, now);
    if (problem === null) assert.equal(found, null, JSON.stringify(record));
    else assert.match(String(found), problem, JSON.stringify(record));
  }
  // A console never starts a match that the others would not show.
  assert.throws(() => rig({ auto: 15, pause: 901, teleop: 135 }), /pause duration/);
  assert.throws(() => rig({ auto: 15, pause: 1, teleop: 885 }), /15 minutes/);
});

test('disabling ends a running match for every console, whoever started it', () => {
  const { endedRecord } = PracticeMatchRecord;
  const now = 1e12;
  const running = { state: 'running', durations: { auto: 15, pause: 1, teleop: 135 }, startedAt: now - 5000, by: 'x' };
  assert.deepEqual(endedRecord(running, now, 'Match ended: disabled', 'me'),
                   { state: 'ended', reason: 'Match ended: disabled', by: 'me' });
  // Nothing to end: no record, one ended, one over by its clock, one that is not shown.
  assert.equal(endedRecord(null, now, 'r', 'me'), null);
  assert.equal(endedRecord({ state: 'ended', reason: 'r' }, now, 'r', 'me'), null);
  assert.equal(endedRecord({ ...running, startedAt: now - 200e3 }, now, 'r', 'me'), null);
  assert.equal(endedRecord({ ...running, startedAt: now + 1e9 }, now, 'r', 'me'), null);
});
