// How a press is followed to its end without a browser: above all that a "no answer" is not
// left standing once the robot speaks again, and what replaces it.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { TelvanePendingCommands: PendingCommands } =
  require(path.join(__dirname, '..', '..', 'console', 'commands.js'));

const TIMEOUT = PendingCommands.TIMEOUT_MS;
const KEY = 'alliance/station';

// A press of station 2 (station id 1) whose answer does not come in time; `host` is the robot's
// view, which the cases change as the page's messages would.
function unanswered() {
  const outcomes = [];
  const commands = new PendingCommands((c, outcome, words) => outcomes.push([outcome, words]));
  const host = { station_id: 0 };
  const r = {
    commands, outcomes, host,
    view: (fresh = true) => ({ fresh, host, control: {} }),
    hear: (answer, hostKey, fresh) => commands.check(r.view(fresh), answer, hostKey),
  };
  r.press = commands.add({
    group: 'station', key: KEY, value: 2, label: 'Station 2', watches: 'station_id',
    done: () => host.station_id === 1,
    refusal: (v, inForce) => 'Station 2 refused; in force: ' + inForce,
    inForce: () => 'Red ' + (host.station_id + 1),
  }, 0);
  commands.acked(r.press, r.view());
  commands.expire(TIMEOUT + 1);
  return r;
}

test('a press with no answer in time says so, once', () => {
  const r = unanswered();
  assert.deepEqual(r.outcomes, [['unconfirmed', 'Station 2: no answer from the robot']]);
  r.commands.expire(2 * TIMEOUT);
  assert.equal(r.outcomes.length, 1);
  assert.equal(r.commands.get('station'), undefined, 'nothing pending any more');
});

test('the value in force that comes after "no answer" replaces it with what happened', () => {
  const NOT_DONE = ['refused', 'Station 2: not done; in force: Red 1'];
  const IN_FORCE = ['accepted', 'Station 2: in force after all, later than its answer time'];
  const cases = [
    // [what the page hears after the "no answer", what it then says]
    ['the owner answers with the value in force', (r) => r.hear({ key: KEY, value: 1 }), NOT_DONE],
    ['the owner answers with the value pressed', (r) => r.hear({ key: KEY, value: 2 }), IN_FORCE],
    ['the robot\'s view shows it done', (r) => {
      r.host.station_id = 1;
      r.hear(null, 'station_id');
    }, IN_FORCE],
    ['the robot\'s view of the station says otherwise', (r) => r.hear(null, 'station_id'), NOT_DONE],
    // Past the deadline a beat means the robot runs and will never take the press.
    ['the robot beats again', (r) => r.hear(null, 'heartbeat'), NOT_DONE],
  ];
  for (const [name, hear, said] of cases) {
    const r = unanswered();
    hear(r);
    assert.deepEqual(r.outcomes.slice(1), [said], name);
    r.hear({ key: KEY, value: 2 }, 'station_id');
    assert.equal(r.outcomes.length, 2, name + ': said once');
  }
});

test('what does not tell the value in force leaves "no answer" as it is', () => {
  const quiet = [
    ['another entry of the robot\'s view', (r) => r.hear(null, 'match_time')],
    ['the owner\'s answer on another entry', (r) => r.hear({ key: 'timing_hz', value: 5 })],
    // A view that is not current says nothing of what is in force, even if it shows it done.
    ['a robot that does not run', (r) => {
      r.host.station_id = 1;
      r.hear(null, 'station_id', false);
    }],
    // A new press of the same control has its own answer to wait for.
    ['a newer press', (r) => {
      r.commands.add({ ...r.press, acked: false }, TIMEOUT + 2);
      r.hear(null, 'station_id');
    }],
  ];
  for (const [name, hear] of quiet) {
    const r = unanswered();
    hear(r);
    assert.deepEqual(r.outcomes.map(([o]) => o), ['unconfirmed'], name);
  }
});
