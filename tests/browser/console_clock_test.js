// A console whose clock is off, in Chromium against a private broker and vexa-sim. It learns
// the simulator's clock from what the simulator says, so its commands' deadlines are written on
// that clock: an enable takes effect at once, and one the simulator could not read in time is
// reported "not done" and never obeyed later. What the console sent is read beside it on the
// broker, what the robot was told from vexa-sim's trace.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Rig, waitUntil } = require('./harness');
const { text, waitForBand } = require('./console_page');

const rig = new Rig();
let beside;      // a plain MQTT 5 client on the broker, beside the consoles
const heard = [];  // every live message on the control table, as the broker passed it on

// How far each console's clock is from the simulator's: laptops and phones are often seconds
// off, and a deadline on the wrong clock is then either past already or too late by that much.
const OFFSETS_MS = [30000, -30000, 5000];
// The console's answer time, which its deadline and expiry carry.
const ANSWER_MS = 3000;
// How far a deadline may be from the answer time on the simulator's clock: the clock is
// learnt from a message that took some time to arrive, and the machine may be busy.
const SLACK_MS = 1000;

before(async () => {
  await rig.startBroker();
  rig.startSim();
  await rig.launchBrowser();
  const mqtt = require('mqtt');
  beside = mqtt.connect('mqtt://127.0.0.1:' + rig.mqttPort, { protocolVersion: 5 });
  await new Promise((resolve, reject) => {
    beside.once('connect', resolve);
    beside.once('error', reject);
  });
  beside.on('message', (topic, payload, packet) => {
    if (packet.retain) return;
    const props = packet.properties || {};
    const user = props.userProperties || {};
    heard.push({ at: Date.now(), key: topic.slice('sim/DS_CONTROL/'.length), value: String(payload),
                 console: user['telvane-console'], owner: user['kessa-owner'] !== undefined,
                 expiry: props.messageExpiryInterval, deadline: user['kessa-deadline'] });
  });
  await beside.subscribeAsync('sim/DS_CONTROL/#', { qos: 1 });
});

after(async () => {
  if (beside) beside.end(true);
  await rig.stopAll();
});

// A console page in a browser context of its own whose wall clock (Date) is `offsetMs` from
// the machine's; its monotonic clock (performance.now) is left as it is.
async function consoleOffBy(offsetMs) {
  const context = await rig.browser.newContext({ viewport: { width: 1280, height: 900 } });
  await context.addInitScript((offset) => {
    const Real = Date;
    globalThis.Date = class extends Real {
      constructor(...args) { super(...(args.length ? args : [Real.now() + offset])); }
      static now() { return Real.now() + offset; }
    };
  }, offsetMs);
  const page = await context.newPage();
  await page.goto(rig.consoleUrl);
  const off = await page.evaluate(() => Date.now()) - Date.now();
  assert.ok(Math.abs(off - offsetMs) < SLACK_MS, `the page's clock is ${off} ms off, not ${offsetMs}`);
  return page;
}

const hostIs = (fn, value) => () => rig.lastHostValue(fn) === value;

// The console's writes of `key`=`value` that the broker passed on between `from` and now:
// each of them carries the answer time on the simulator's clock, or (`stop`) no expiry and no
// deadline at all.
function checkSent(key, value, from, stop) {
  const to = Date.now();
  // A closed page's will is no write of this one.
  const sent = heard.filter((m) => m.console !== undefined && !m.console.endsWith(' (gone)') &&
                                   m.key === key && m.value === value && m.at >= from);
  assert.ok(sent.length > 0, `no ${key}=${value} from the console on the broker`);
  for (const m of sent) {
    if (stop) {
      assert.equal(m.expiry, undefined, `${key}=${value} expires`);
      assert.equal(m.deadline, undefined, `${key}=${value} has a deadline`);
      continue;
    }
    // The broker passes on what is left of the expiry; none of it has waited long.
    assert.ok(m.expiry >= 2 && m.expiry <= 3, `${key}=${value}: expiry ${m.expiry}`);
    const deadline = Number(m.deadline);
    assert.ok(deadline >= from + ANSWER_MS - SLACK_MS && deadline <= to + ANSWER_MS + SLACK_MS,
              `${key}=${value}: deadline ${deadline - from} ms after the press, on the simulator's clock`);
  }
}

for (const offset of OFFSETS_MS) {
  const name = `a console ${Math.abs(offset) / 1000} s ${offset > 0 ? 'ahead' : 'behind'}`;

  test(name + ' gets its enable at once, and one held past its answer time never', async () => {
    const page = await consoleOffBy(offset);
    try {
      await waitForBand(page, 'DISABLED');

      // An enable is taken at once, and its deadline is the answer time from now on the
      // simulator's clock. A disable is a command like it; the e-stop has neither.
      let from = Date.now();
      await page.getByRole('button', { name: 'Enable' }).click();
      await waitUntil(hostIs('Enabled', 1), name + ': the enable to take effect');
      await waitForBand(page, 'ENABLED');
      checkSent('mode/enabled?', 'true', from, false);
      from = Date.now();
      await page.keyboard.press('Enter');
      await waitUntil(hostIs('Enabled', 0), name + ': the disable');
      checkSent('mode/enabled?', 'false', from, false);
      from = Date.now();
      await page.keyboard.press('Space');
      await waitUntil(hostIs('EStop', 1), name + ': the e-stop');
      checkSent('mode/estop?', 'true', from, true);
      await page.getByRole('button', { name: 'Clear e-stop' }).click();
      await waitUntil(hostIs('EStop', 0), name + ': the e-stop cleared');
      await waitForBand(page, 'DISABLED');

      // An enable that reaches the simulator only after its answer time: the page says "no
      // answer", then "not done" once the robot speaks again, and the robot is never enabled.
      await rig.traceCaughtUp();
      const since = rig.readTrace().length;
      const note = () => text(page, 'ack-enabled');
      rig.freezeSim();
      const frozenAt = Date.now();
      let thawedAt;
      try {
        await page.getByRole('button', { name: 'Enable' }).click();
        await waitUntil(() => heard.some((m) => m.console !== undefined && m.key === 'mode/enabled?' &&
                                                 m.value === 'true' && m.at >= frozenAt),
                        name + ': the enable on the broker', ANSWER_MS);
        await waitUntil(async () => (await note()) === 'Enable: no answer from the robot',
                        name + ': "no answer"', 2 * ANSWER_MS);
      } finally {
        thawedAt = Date.now();
        rig.thawSim();
      }
      await waitUntil(async () => (await note()) === 'Enable: not done; in force: disabled',
                      name + ': "not done"');
      // The simulator has read the enable once it restates what is in force over it.
      await waitUntil(() => heard.some((m) => m.owner && m.key === 'mode/enabled?' && m.at >= thawedAt),
                      name + ': the simulator\'s answer to the late enable');
      await rig.traceCaughtUp();
      const enabled = rig.readTrace().slice(since)
        .filter((c) => c.fn === 'VEXA_SetDriverStationEnabled' && c.value === 1);
      assert.deepEqual(enabled, [], name + ': the late enable was obeyed');
      assert.equal(await text(page, 'robot-enabled'), 'Disabled');
    } finally {
      rig.thawSim();
      await page.context().close();
    }
  });
}
