// A command's deadline, as the console writes it: on the simulator's clock once the page has
// heard it, so that a laptop or phone whose clock is off still gets the answer time it asked for.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Links } = require(path.join(__dirname, '..', '..', 'console', 'links.js')).TelvaneLinks;

const ANSWER_MS = 3000;

// The deadline and expiry of one command published on a client that records it.
async function sent(links, pressedAt = Date.now()) {
  const published = [];
  const client = {
    connected: true,
    publish: (topic, payload, options, done) => { published.push(options); done(null); },
  };
  await links.publishOn(client, 'sim/DS_CONTROL/mode/enabled?', 'true', true, pressedAt);
  const { properties } = published[0];
  return { deadline: Number(properties.userProperties['kessa-deadline']),
           expiry: properties.messageExpiryInterval };
}

test('the deadline is on the simulator\'s clock once it was heard, on the page\'s before', async () => {
  for (const offset of [0, 30000, -30000, 5 * 3600 * 1000]) {
    const links = new Links({ name: 'test', answerMs: ANSWER_MS });
    const before = await sent(links);
    assert.ok(Math.abs(before.deadline - (Date.now() + ANSWER_MS)) < 1000, 'the page\'s own clock');
    links.learnOwnerClock(String(Date.now() + offset));
    const after = await sent(links);
    assert.ok(Math.abs(after.deadline - (Date.now() + offset + ANSWER_MS)) < 1000,
              'offset ' + offset + ': ' + (after.deadline - Date.now()));
    assert.equal(after.expiry, 3, 'the broker keeps it for the answer time, whatever the clocks');
  }
});

// An enable waits for the drive link before it goes out: the page says "no answer" at the
// answer time after the press, so the robot must refuse it from then on.
test('a command sent after its press keeps the press\'s deadline, and the broker no longer', async () => {
  const links = new Links({ name: 'test', answerMs: ANSWER_MS });
  links.learnOwnerClock(String(Date.now() + 30000));
  for (const [waitedMs, expiry] of [[900, 3], [2100, 1], [2900, 1], [3500, 1]]) {
    const pressedAt = Date.now() - waitedMs;
    const after = await sent(links, pressedAt);
    assert.ok(Math.abs(after.deadline - (pressedAt + 30000 + ANSWER_MS)) < 100, 'waited ' + waitedMs);
    assert.equal(after.expiry, expiry, 'waited ' + waitedMs);
  }
});

test('a clock that is not a time is not learnt', async () => {
  const links = new Links({ name: 'test', answerMs: ANSWER_MS });
  for (const text of [undefined, '', 'soon', '-5', 'Infinity']) links.learnOwnerClock(text);
  const { deadline } = await sent(links);
  assert.ok(Math.abs(deadline - (Date.now() + ANSWER_MS)) < 1000);
});

// A kept stop must outlive every simulator that is not running yet: with an expiry the broker
// would drop it. A disable is a command like any other and keeps its answer time.
test('the e-stop goes out with no expiry and no deadline, a disable with both', async () => {
  for (const [key, payload, isStop] of [['estop?', 'true', true], ['enabled?', 'false', false]]) {
    const published = [];
    const client = {
      connected: true,
      publish: (topic, p, options, done) => { published.push(options); done(null); },
    };
    const links = new Links({ name: 'test', answerMs: ANSWER_MS });
    links.watch = client;
    await links.sendSafety('sim/DS_CONTROL/mode/' + key, payload, isStop);
    assert.equal(published.length, 1);
    const { retain, properties } = published[0];
    assert.equal(retain, true);
    assert.equal(properties.messageExpiryInterval, isStop ? undefined : 3);
    assert.equal(properties.userProperties['kessa-deadline'] === undefined, isStop);
  }
});
