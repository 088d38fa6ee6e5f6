// The operator console in Chromium against a private broker and vexa-sim with the extension,
// used as an operator would. What the host was told is read from vexa-sim's trace; what the
// page shows from the page.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Rig, waitUntil } = require('./harness');
const { text, bandWord, waitForBand, openConsole, bandPixels, differingShare, greenShare } =
  require('./console_page');

const rig = new Rig();
let page;

// A plain MQTT 5 client of the test's own on the rig's broker, ended by `use` whatever happens.
async function withClient(use) {
  const mqtt = require('mqtt');
  const client = mqtt.connect('mqtt://127.0.0.1:' + rig.mqttPort, { protocolVersion: 5 });
  try {
    await new Promise((resolve, reject) => {
      client.once('connect', resolve);
      client.once('error', reject);
    });
    return await use(client);
  } finally {
    client.end(true);
  }
}

const checked = (p, name, value) => p.locator(`input[name="${name}"][value="${value}"]`).isChecked();
const hostIs = (fn, value) => () => rig.lastHostValue(fn) === value;
const ENABLE_CHORD = ['BracketLeft', 'BracketRight', 'Backslash'];
async function chord(p) {
  for (const key of ENABLE_CHORD) await p.keyboard.down(key);
  for (const key of ENABLE_CHORD) await p.keyboard.up(key);
}
async function enabledByChord(p) {
  await chord(p);
  await waitUntil(hostIs('Enabled', 1), 'the chord to enable');
}

before(async () => {
  await rig.startBroker();
  rig.startSim();
  await rig.launchBrowser();
  page = await openConsole(rig.browser, rig.consoleUrl);
});

after(() => rig.stopAll());

test('the page loads and shows the start state', async () => {
  await waitForBand(page, 'DISABLED');
  assert.equal(await text(page, 'band-mode'), 'TELEOPERATED');
  assert.equal(await page.locator('#login').isVisible(), false, 'no login on an open broker');
  assert.equal(await checked(page, 'mode', 'teleop?'), true);
  assert.equal(await checked(page, 'alliance', 'true'), true);
  assert.equal(await checked(page, 'station', '1'), true);
  assert.equal(await page.locator('#rate').inputValue(), '50');
  assert.equal(await text(page, 'robot-enabled'), 'Disabled');
  assert.equal(await text(page, 'robot-sim'), 'running');
  assert.equal(await text(page, 'band-ns'), 'Namespace: none (the default)');
  assert.equal(await page.title(), 'Telvane console · default namespace');
  const other = await openConsole(rig.browser, rig.consoleUrl + '?ns=lab9');
  assert.equal(await text(other, 'band-ns'), 'Namespace: lab9');
  assert.equal(await other.title(), 'Telvane console · lab9');
  await other.close();
});

test('the band\'s word, its line and the e-stop are in view and apart, at 390, 800 and 1280 px', async () => {
  // Every word the band can show, with the longest mode beside it where it has one.
  const words = [['NOT CONNECTED', ''], ['NO ROBOT', ''], ['E-STOPPED', ''], ['ENABLED', 'TELEOPERATED'],
                 ['DISABLED', 'AUTONOMOUS']];
  for (const width of [390, 800, 1280]) {
    const p = await openConsole(rig.browser, rig.consoleUrl, { width, height: 844 });
    await waitForBand(p, 'DISABLED');
    await p.screenshot({ path: path.join(process.env.SCREENSHOT_DIR || rig.dir, `console-${width}.png`) });
    // Each word is put in and measured in one go, before the page's next render puts back its own.
    const seen = await p.evaluate((words) => words.map(([word, mode]) => {
      const $ = (id) => document.getElementById(id);
      $('band-word').textContent = word;
      $('band-mode').textContent = mode;
      const box = (el) => el.getBoundingClientRect();
      const w = box($('band-word')), m = box($('band-mode')), e = box($('estop'));
      const apart = (a, b) => a.width === 0 || a.right <= b.left || b.right <= a.left ||
                              a.bottom <= b.top || b.bottom <= a.top;
      const inView = (a) => a.width > 0 && a.left >= 0 && a.right <= innerWidth && a.top >= 0 &&
                            a.bottom <= box($('band')).bottom;
      // What is drawn on top at the word's centre and the button's is the word and the button.
      const onTop = (el, a) =>
        el.contains(document.elementFromPoint((a.left + a.right) / 2, (a.top + a.bottom) / 2));
      return { word, wordApart: apart(w, e), modeApart: apart(m, e), wordInView: inView(w),
               modeInView: mode === '' || inView(m), estopInView: inView(e),
               wordOnTop: onTop($('band-word'), w), estopOnTop: onTop($('estop'), e) };
    }), words);
    for (const s of seen) {
      for (const [what, ok] of Object.entries(s)) {
        if (what !== 'word') assert.equal(ok, true, `${width} px, ${s.word}: ${what}`);
      }
    }
    // The line below the word is read whole, the longest ones too: never cut, never under the
    // button or out of the band.
    const details = ['No robot: the simulator does not answer (frozen or cut off); what it does is unknown',
                     'Lost the broker at wss://192.0.2.10:9001/: the robot\'s state is unknown',
                     'Emergency stop set: the robot is disabled'];
    const lines = await p.evaluate((details) => details.map((detail) => {
      const $ = (id) => document.getElementById(id);
      $('band-detail').textContent = detail;
      const d = $('band-detail'), a = d.getBoundingClientRect(), e = $('estop').getBoundingClientRect();
      return { detail, whole: d.scrollWidth <= d.clientWidth && d.scrollHeight <= d.clientHeight + 1,
               apart: a.bottom <= e.top || a.right <= e.left,
               inBand: a.top >= 0 && a.bottom <= $('band').getBoundingClientRect().bottom };
    }), details);
    for (const l of lines) {
      for (const what of ['whole', 'apart', 'inBand']) assert.equal(l[what], true, `${width} px, ${l.detail}: ${what}`);
    }
    await p.close();
  }
});

test('keyboard only: Enter disables and Space e-stops in every field; e-stop clears by keyboard', async () => {
  const fields = ['#rate', '#match-auto', '#match-pause', '#match-teleop',
                  'input[name="station"][value="1"]', '#match-start', '#enable'];
  for (const field of fields) {
    await page.locator(field).focus();
    await enabledByChord(page);
    await page.keyboard.press('Enter');
    await waitUntil(hostIs('Enabled', 0), 'Enter in ' + field + ' to disable');
    assert.equal(await text(page, 'match-phase'), 'No match running', 'Enter in ' + field + ' started a match');
  }
  for (const field of fields) {
    await page.locator(field).focus();
    await page.keyboard.press('Space');
    await waitUntil(hostIs('EStop', 1), 'Space in ' + field + ' to e-stop');
    await waitForBand(page, 'E-STOPPED');
    // Refused while e-stopped, and said so in words.
    await chord(page);
    await waitUntil(async () => /Enable refused: emergency stop is set/.test(await text(page, 'ack-enabled')),
                    'the refusal in words');
    await rig.traceCaughtUp();
    assert.equal(rig.lastHostValue('Enabled'), 0);
    // Tab to "Clear e-stop", then P.
    await page.locator('#disable').focus();
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'estop-clear');
    await page.keyboard.press('KeyP');
    await waitUntil(hostIs('EStop', 0), 'the e-stop cleared by keyboard');
    await waitForBand(page, 'DISABLED');
  }
  // P presses the focused button: Enable here, the one key that is no safety key.
  await page.locator('#enable').focus();
  await page.keyboard.press('KeyP');
  await waitUntil(hostIs('Enabled', 1), 'P on Enable');
  await page.keyboard.press('Enter');
  await waitUntil(hostIs('Enabled', 0), 'Enter on the Enable button disables');
});

test('the band: enabled, disabled and e-stopped differ in most of its pixels; the e-stop never moves', async () => {
  const estopBox = await page.locator('#estop').boundingBox();
  const shots = {};
  await page.mouse.move(0, 899);  // no hover on the e-stop
  shots.DISABLED = await bandPixels(page);
  await page.getByRole('radio', { name: 'Autonomous' }).click();
  await waitUntil(hostIs('Autonomous', 1), 'autonomous 1 in the host');
  await page.getByRole('button', { name: 'Enable' }).click();
  await waitForBand(page, 'ENABLED');
  assert.equal(await text(page, 'band-mode'), 'AUTONOMOUS');
  await page.mouse.move(0, 899);
  shots.ENABLED = await bandPixels(page);
  await page.screenshot({ path: path.join(process.env.SCREENSHOT_DIR || rig.dir, 'console.png'), fullPage: true });
  await page.getByRole('button', { name: /EMERGENCY STOP/ }).click();
  await waitForBand(page, 'E-STOPPED');
  await page.mouse.move(0, 899);
  shots['E-STOPPED'] = await bandPixels(page);
  assert.deepEqual(await page.locator('#estop').boundingBox(), estopBox);
  const pairs = [['ENABLED', 'DISABLED'], ['ENABLED', 'E-STOPPED'], ['DISABLED', 'E-STOPPED']];
  for (const [a, b] of pairs) {
    const share = differingShare(shots[a], shots[b]);
    console.log(`band pixels that differ, ${a} vs ${b}: ${(share * 100).toFixed(0)} %`);
    assert.ok(share > 0.6, `${a} vs ${b}: only ${(share * 100).toFixed(0)} % of the band differs`);
  }
  assert.ok(greenShare(shots.ENABLED) > 0.6, 'the enabled band is green');
  assert.ok(greenShare(shots.DISABLED) < 0.01 && greenShare(shots['E-STOPPED']) < 0.01);
  await page.getByRole('button', { name: 'Clear e-stop' }).click();
  await waitUntil(hostIs('EStop', 0), 'e-stop cleared');
  await page.getByRole('radio', { name: 'Teleoperated' }).click();
  await waitUntil(hostIs('Autonomous', 0), 'teleoperated again');
});

test('two consoles: a press is pending until in force, and both show the accepted value', async () => {
  const other = await openConsole(rig.browser, rig.consoleUrl);
  await waitForBand(other, 'DISABLED');
  const presses = [
    [() => page.getByRole('radio', { name: 'Blue', exact: true }).click(), 'alliance', 'false', 'ack-alliance'],
    [() => page.locator('input[name="station"][value="2"]').click(), 'station', '2', 'ack-station'],
    [() => page.getByRole('radio', { name: 'Test' }).click(), 'mode', 'test?', 'ack-mode'],
  ];
  for (const [press, name, value, ack] of presses) {
    await press();
    for (const p of [page, other]) {
      await waitUntil(() => checked(p, name, value), `${name} ${value} on both pages`);
    }
    await waitUntil(async () => (await text(page, ack)) === '', name + ': nothing pending once in force');
  }
  await page.fill('#rate', '60');
  await page.getByRole('button', { name: 'Set' }).click();
  for (const p of [page, other]) {
    await waitUntil(async () => (await p.locator('#rate').inputValue()) === '60', 'rate 60 on both pages');
  }
  await waitUntil(hostIs('AllianceStationId', 4), 'blue 2 in the host');
  await waitUntil(async () => (await text(other, 'robot-station')) === 'Blue 2', 'the other robot view');
  // The other console's log names who pressed.
  await waitUntil(async () => /Station 2 written — by console /.test(await text(other, 'log')), 'the log');

  // A press the simulator cannot answer stays pending, then says so.
  rig.freezeSim();
  try {
    await page.locator('input[name="station"][value="3"]').click();
    assert.match(await text(page, 'ack-station'), /Station 3: waiting for the robot/);
    assert.equal(await page.locator('#station label[data-pending="true"]').textContent(), ' 3');
  } finally {
    rig.thawSim();
  }
  await waitUntil(hostIs('AllianceStationId', 5), 'blue 3 once thawed');
  await waitUntil(async () => (await text(page, 'ack-station')) === '', 'the press confirmed');
  await page.getByRole('radio', { name: 'Red', exact: true }).click();
  await page.locator('input[name="station"][value="1"]').click();
  await page.getByRole('radio', { name: 'Teleoperated' }).click();
  await waitUntil(hostIs('AllianceStationId', 0), 'red 1 again');
  await other.close();
});

test('"no answer" gives way to what happened once the robot speaks again', async () => {
  const note = () => text(page, 'ack-station');
  rig.freezeSim();
  try {
    await page.locator('input[name="station"][value="2"]').click();
    await waitUntil(async () => (await note()) === 'Station 2: no answer from the robot', 'no answer', 6000);
  } finally {
    rig.thawSim();
  }
  await waitUntil(async () => !/no answer/.test(await note()), 'the note to be replaced');
  // Past its deadline the simulator may refuse the press or, where it does not check one, take
  // it: the note says which, and the robot agrees.
  const said = await note();
  console.log('after "no answer": ' + said);
  if (said === 'Station 2: in force after all, later than its answer time') {
    await waitUntil(hostIs('AllianceStationId', 1), 'red 2 in the host');
    await page.locator('input[name="station"][value="1"]').click();
    await waitUntil(hostIs('AllianceStationId', 0), 'red 1 again');
  } else {
    assert.equal(said, 'Station 2: not done; in force: Red 1');
    assert.equal(rig.lastHostValue('AllianceStationId'), 0);
  }
});

test('every command but the e-stop carries the console\'s answer time as its deadline', async () => {
  await withClient(async (client) => {
    const heard = [];
    client.on('message', (topic, payload, packet) => {
      const props = packet.properties || {};
      const user = props.userProperties || {};
      if (!packet.retain && user['telvane-console'] !== undefined) {
        heard.push({ what: topic.slice('sim/DS_CONTROL/'.length) + '=' + payload, props, user });
      }
    });
    await client.subscribeAsync('sim/DS_CONTROL/#', { qos: 1 });
    const from = Date.now();
    await page.locator('input[name="station"][value="2"]').click();
    await waitUntil(hostIs('AllianceStationId', 1), 'red 2');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Space');
    await waitUntil(hostIs('EStop', 1), 'the e-stop');
    await page.getByRole('button', { name: 'Clear e-stop' }).click();
    await waitUntil(hostIs('EStop', 0), 'the e-stop cleared');
    await page.locator('input[name="station"][value="1"]').click();
    await waitUntil(hostIs('AllianceStationId', 0), 'red 1 again');
    const to = Date.now();
    await waitUntil(() => heard.length >= 5, 'the five commands on the broker');
    assert.deepEqual(heard.map((m) => m.what), ['alliance/station=2', 'mode/enabled?=false',
                                                'mode/estop?=true', 'mode/estop?=false', 'alliance/station=1']);
    for (const m of heard) {
      if (m.what === 'mode/estop?=true') {
        assert.equal(m.props.messageExpiryInterval, undefined, 'an e-stop expires: ' + m.what);
        assert.equal(m.user['kessa-deadline'], undefined, 'an e-stop has a deadline');
      } else {
        // The broker passes on what is left of the expiry; none of it has waited long.
        assert.ok(m.props.messageExpiryInterval >= 2 && m.props.messageExpiryInterval <= 3,
                  m.what + ': expiry ' + m.props.messageExpiryInterval);
        const deadline = Number(m.user['kessa-deadline']);
        assert.ok(deadline >= from + 3000 && deadline <= to + 3000,
                  m.what + ': deadline ' + m.user['kessa-deadline']);
      }
    }
  });
});

test('a practice match walks its phases on both consoles and ends disabled', async () => {
  const other = await openConsole(rig.browser, rig.consoleUrl);
  await waitForBand(other, 'DISABLED');
  await page.fill('#match-auto', '1.5');
  await page.fill('#match-pause', '1');
  await page.fill('#match-teleop', '1.5');
  await page.getByRole('button', { name: 'Start practice match' }).click();
  const phase = (p, name) => async () => (await text(p, 'match-phase')).startsWith(name);
  for (const p of [page, other]) await waitUntil(phase(p, 'Autonomous'), 'the autonomous phase');
  assert.match(await text(other, 'match-by'), /Started by console /);
  assert.equal(await other.locator('#match-start').isDisabled(), true);
  await waitUntil(() => hostIs('Autonomous', 1)() && hostIs('Enabled', 1)(), 'autonomous enabled');
  for (const p of [page, other]) await waitUntil(phase(p, 'Pause'), 'the pause');
  await waitUntil(hostIs('Enabled', 0), 'disabled in the pause');
  for (const p of [page, other]) await waitUntil(phase(p, 'Teleoperated'), 'the teleoperated phase');
  await waitUntil(() => hostIs('Autonomous', 0)() && hostIs('Enabled', 1)(), 'teleoperated enabled');
  for (const p of [page, other]) await waitUntil(phase(p, 'Match over'), 'the end of the match');
  await waitUntil(hostIs('Enabled', 0), 'disabled at the end');
  await waitForBand(page, 'DISABLED');

  // A console that opens during a match shows it too, also once a command's answer time has
  // gone by since the record was shared; Disable and the e-stop end it.
  await page.fill('#match-auto', '60');
  const secondsLeft = async () => parseFloat((await text(page, 'match-phase')).replace(/^\D*/, ''));
  for (const [name, end, openAfterS] of [['Disable', () => page.keyboard.press('Enter'), 4],
                                         ['Emergency stop', () => page.keyboard.press('Space'), 0]]) {
    await page.getByRole('button', { name: 'Start practice match' }).click();
    await waitUntil(hostIs('Enabled', 1), name + ': the match to enable');
    await waitUntil(async () => (await secondsLeft()) <= 60 - openAfterS, name + ': the match to run on');
    const late = await openConsole(rig.browser, rig.consoleUrl);
    await waitUntil(phase(late, 'Autonomous'), name + ': the late console shows the match');
    await end();
    await waitUntil(hostIs('Enabled', 0), name + ': disabled');
    for (const p of [page, other, late]) await waitUntil(phase(p, 'Match ended'), name + ': ended');
    await late.close();
  }
  await page.getByRole('button', { name: 'Clear e-stop' }).click();
  await waitUntil(hostIs('EStop', 0), 'e-stop cleared');

  // Closing the console that started a match ends it disabled, on the others too.
  const starter = await openConsole(rig.browser, rig.consoleUrl);
  await waitForBand(starter, 'DISABLED');
  await starter.fill('#match-auto', '60');
  await starter.getByRole('button', { name: 'Start practice match' }).click();
  await waitUntil(hostIs('Enabled', 1), 'the starter\'s match to enable');
  await starter.close({ runBeforeUnload: true });
  await waitUntil(hostIs('Enabled', 0), 'disabled once the starter closed');
  await waitUntil(phase(other, 'Match ended'), 'the others show the match ended');
  await other.close();
});

test('a forged practice match record is ignored, or ended by Disable, and leaves "Start practice match" free', async () => {
  const ignored = async (p) => (await text(p, 'log')).split('Practice match record ignored').length - 1;
  const now = Date.now();
  const forged = [
    ['a pause of 1e9 s', { state: 'running', durations: { auto: 15, pause: 1e9, teleop: 135 },
                           startedAt: now - 16000, by: 'forger' }],
    ['a start far ahead', { state: 'running', durations: { auto: 15, pause: 1, teleop: 135 },
                            startedAt: now + 1e9, by: 'forger' }],
  ];
  await withClient(async (client) => {
    try {
      for (const [name, record] of forged) {
        const before = await ignored(page);
        await client.publishAsync('sim/CONSOLE/match', JSON.stringify(record), { qos: 1, retain: true });
        // Heard live by the open console, and read as the retained record by one opened now.
        await waitUntil(async () => (await ignored(page)) > before, name + ': heard');
        const late = await openConsole(rig.browser, rig.consoleUrl);
        await waitForBand(late, 'DISABLED');
        await waitUntil(async () => (await ignored(late)) > 0, name + ': read by a late console');
        for (const p of [page, late]) {
          assert.equal(await p.locator('#match-start').isDisabled(), false, name);
          assert.doesNotMatch(await text(p, 'match-phase'), /s left/, name);
          assert.equal(await text(p, 'match-by'), '', name);
        }
        await late.close();
      }
      // One that passes every check holds the start on every console until someone presses
      // Disable: that ends it for all of them, and for one opened later.
      const sane = { state: 'running', durations: { auto: 15, pause: 1, teleop: 135 },
                     startedAt: now + 50000, by: 'forger' };
      await client.publishAsync('sim/CONSOLE/match', JSON.stringify(sane), { qos: 1, retain: true });
      await waitUntil(async () => page.locator('#match-start').isDisabled(), 'a sane record holds the start');
      await page.keyboard.press('Enter');
      await waitUntil(async () => !(await page.locator('#match-start').isDisabled()), 'Disable ends it');
      const late = await openConsole(rig.browser, rig.consoleUrl);
      await waitForBand(late, 'DISABLED');
      await waitUntil(async () => (await text(late, 'match-phase')) === 'Match ended: disabled', 'ended for a late console');
      assert.equal(await late.locator('#match-start').isDisabled(), false);
      await late.close();
    } finally {
      await client.publishAsync('sim/CONSOLE/match', '', { qos: 1, retain: true });
    }
  });
});

test('deadman: a driving console that goes disables the robot; a watching one does not', async () => {
  const goes = [
    ['closed', (p) => p.close({ runBeforeUnload: true })],
    // A crashed renderer says nothing before it goes: only the broker's will disables.
    ['crashed', async (p) => {
      const cdp = await p.context().newCDPSession(p);
      cdp.send('Page.crash').catch(() => {});  // answers only once the page is gone, if ever
    }],
  ];
  for (const [how, go] of goes) {
    const driver = await openConsole(rig.browser, rig.consoleUrl);
    await waitForBand(driver, 'DISABLED');
    await driver.getByRole('button', { name: 'Enable' }).click();
    await waitUntil(hostIs('Enabled', 1), how + ': enabled');
    assert.equal(await driver.locator('#deadman').isVisible(), true);
    const watcher = await openConsole(rig.browser, rig.consoleUrl);
    await waitForBand(watcher, 'ENABLED');
    await rig.traceCaughtUp();
    const since = rig.readTrace().length;
    await watcher.close({ runBeforeUnload: true });
    // The clock counts only while the robot is enabled: 0.4 s more of it after the watcher
    // went, and no disable in the trace.
    const seconds = async () => parseFloat(await text(page, 'robot-time'));
    const then = await seconds();
    await waitUntil(async () => (await seconds()) >= then + 0.4, how + ': the clock to go on');
    assert.deepEqual(rig.readTrace().slice(since)
      .filter((c) => c.fn === 'VEXA_SetDriverStationEnabled' && c.value === 0), [],
                     'a watching console disabled the robot by closing');
    await go(driver);
    await waitUntil(hostIs('Enabled', 0), how + ': the host told disabled');
    await waitForBand(page, 'DISABLED');
  }
});

test('a frozen simulator shows NO ROBOT within a second at 50 and at 1 tick a second, and comes back', async () => {
  const noRobotLines = async () => (await text(page, 'log')).split('State: NO ROBOT').length - 1;
  for (const rate of ['1', '50']) {
    await page.fill('#rate', rate);
    await page.getByRole('button', { name: 'Set' }).click();
    await waitUntil(async () => (await text(page, 'robot-rate')) === rate, 'the rate ' + rate);
    await page.getByRole('button', { name: 'Enable' }).click();
    await waitForBand(page, 'ENABLED');
    // A slow robot is no frozen one: two whole ticks at 1 a second, and never NO ROBOT.
    const before = await noRobotLines();
    await waitUntil(async () => parseFloat(await text(page, 'robot-time')) >= 2, 'two seconds of match time');
    assert.equal(await noRobotLines(), before, 'NO ROBOT at ' + rate + ' ticks a second');
    rig.freezeSim();
    let ms;
    try {
      ms = await waitForBand(page, 'NO ROBOT', 3000);
      console.log(`NO ROBOT after ${ms} ms at ${rate} ticks a second`);
      assert.equal(await text(page, 'robot-enabled'), 'unknown');
      assert.equal(await page.locator('input[type="radio"]:checked').count(), 0, 'no choice shown as known');
      assert.equal(await page.locator('#rate').inputValue(), '', 'no rate shown as known');
      assert.ok(greenShare(await bandPixels(page)) < 0.01, 'nothing green in the band');
    } finally {
      rig.thawSim();
    }
    assert.ok(ms <= 1000, `NO ROBOT took ${ms} ms at ${rate} ticks a second`);
    await waitForBand(page, 'ENABLED');
    await page.keyboard.press('Enter');
    await waitForBand(page, 'DISABLED');
  }
});

test('a lost broker shows NOT CONNECTED within 2 s, nothing green and nothing known; then it comes back', async () => {
  await page.getByRole('button', { name: 'Enable' }).click();
  await waitForBand(page, 'ENABLED');
  assert.equal(await page.locator('#deadman').isVisible(), true, 'driving');
  const estopBox = await page.locator('#estop').boundingBox();
  await rig.killBroker();
  const ms = await waitForBand(page, 'NOT CONNECTED', 5000);
  console.log(`NOT CONNECTED after ${ms} ms`);
  assert.ok(ms <= 2000, `NOT CONNECTED took ${ms} ms`);
  assert.equal(await page.locator('#deadman').isVisible(), false, 'driving, with no broker to hold the will');
  assert.ok(greenShare(await bandPixels(page)) < 0.01, 'nothing green in the band');
  for (const id of ['robot-mode', 'robot-enabled', 'robot-estop', 'robot-station', 'robot-time']) {
    assert.equal(await text(page, id), 'unknown', id);
  }
  assert.equal(await page.locator('input[type="radio"]:checked').count(), 0, 'no choice shown as known');
  assert.deepEqual(await page.locator('#estop').boundingBox(), estopBox, 'the e-stop stays put');
  // A stop pressed now is not lost: it goes out once the broker is back.
  await page.keyboard.press('Space');
  await rig.startBroker();
  await waitUntil(hostIs('EStop', 1), 'the e-stop pressed during the outage', 15000);
  await waitForBand(page, 'E-STOPPED', 15000);
  await page.getByRole('button', { name: 'Clear e-stop' }).click();
  await waitForBand(page, 'DISABLED');
  await page.getByRole('button', { name: 'Enable' }).click();
  await waitUntil(hostIs('Enabled', 1), 'an enable after the restart');
  await waitForBand(page, 'ENABLED');
  assert.notEqual(await bandWord(page), 'NOT CONNECTED');
});
