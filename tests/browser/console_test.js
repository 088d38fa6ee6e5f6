// The operator console in Chromium against a private broker and vexa-sim with the extension.
// What the host was told is read from vexa-sim's trace; what the page shows from the page.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Rig, waitUntil } = require('./harness');

const rig = new Rig();
let page;

const text = (id) => page.locator('#' + id).textContent();
const checked = (name, value) => page.locator(`input[name="${name}"][value="${value}"]`).isChecked();
const hostIs = (fn, value) => () => rig.lastHostValue(fn) === value;
const enabledPushes = () => rig.readTrace().filter((c) => c.fn === 'VEXA_SetDriverStationEnabled').length;

before(async () => {
  await rig.startBroker();
  rig.startSim();
  await rig.launchBrowser();
  page = await rig.browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(rig.consoleUrl);
});

after(() => rig.stopAll());

test('the page loads and shows the start state', async () => {
  await waitUntil(async () => (await text('connection-text')) === 'Connected', 'Connected');
  await waitUntil(() => checked('alliance', 'true'), 'the published table');
  assert.equal(await page.locator('#login').isVisible(), false, 'no login on an open broker');
  assert.equal(await checked('mode', 'teleop?'), true);
  assert.equal(await checked('station', '1'), true);
  assert.equal(await text('enabled-state'), 'Disabled');
  assert.equal(await text('estop-state'), 'E-stop: clear');
  assert.equal(await page.locator('#rate').inputValue(), '50');
  await waitUntil(async () => (await text('robot-mode')) === 'Teleoperated', 'the robot view');
  assert.equal(await text('robot-enabled'), 'Disabled');
});

test('Autonomous then Enable reach the host and the match time counts', async () => {
  await page.getByRole('radio', { name: 'Autonomous' }).check();
  await waitUntil(hostIs('Autonomous', 1), 'autonomous 1 in the host');
  await page.getByRole('button', { name: 'Enable' }).click();
  await waitUntil(hostIs('Enabled', 1), 'enabled 1 in the host');
  await waitUntil(async () => (await text('enabled-state')) === 'Enabled', 'the Enabled badge');
  const seconds = async () => parseFloat(await text('robot-time'));
  await waitUntil(async () => (await seconds()) >= 0.5, 'a match time of 0.5 s');
  const first = await seconds();
  await waitUntil(async () => (await seconds()) > first, 'the match time to count');
  await waitUntil(async () => {
    const rate = Number(await text('robot-rate'));
    return rate >= 35 && rate <= 65;
  }, 'about 50 ticks per second in the robot view');
  await page.screenshot({ path: path.join(process.env.SCREENSHOT_DIR || rig.dir, 'console.png') });
});

test('Space is the emergency stop; an enable afterwards stays refused', async () => {
  // In a text field the keys are the field's own.
  await page.locator('#rate').focus();
  await page.keyboard.press('Space');
  await page.locator('#rate').blur();
  await page.getByRole('heading', { name: 'Mode' }).click();
  assert.equal(await text('estop-state'), 'E-stop: clear');

  await page.keyboard.press('Space');
  await waitUntil(hostIs('EStop', 1), 'e-stop 1 in the host');
  assert.equal(rig.lastHostValue('Enabled'), 0);
  await waitUntil(async () => (await text('estop-state')) === 'E-stop: STOPPED', 'the e-stop badge');

  for (const press of [
    () => page.getByRole('button', { name: 'Enable' }).click(),
    async () => {  // the chord, held together
      for (const key of ['BracketLeft', 'BracketRight', 'Backslash']) await page.keyboard.down(key);
      for (const key of ['BracketLeft', 'BracketRight', 'Backslash']) await page.keyboard.up(key);
    },
  ]) {
    const before = enabledPushes();
    await press();
    await waitUntil(() => enabledPushes() > before, 'the refused enable to be pushed');
    assert.equal(rig.lastHostValue('Enabled'), 0);
    // The page hears its own press, then the simulator's refusal.
    await waitUntil(async () => (await text('enabled-state')) === 'Disabled', 'the refusal shown');
  }
  await page.getByRole('button', { name: 'Clear e-stop' }).click();
  await waitUntil(hostIs('EStop', 0), 'e-stop 0 in the host');
  await page.keyboard.down('BracketLeft');
  await page.keyboard.down('Backslash');
  await page.keyboard.down('BracketRight');
  await waitUntil(hostIs('Enabled', 1), 'the chord to enable');
  await page.keyboard.up('BracketLeft');
  await page.keyboard.up('Backslash');
  await page.keyboard.up('BracketRight');
  await page.getByRole('button', { name: 'Enable' }).focus();
  await page.keyboard.press('Enter');  // disables, even on the Enable button
  await waitUntil(hostIs('Enabled', 0), 'Enter to disable');
});

test('alliance and station give the station id', async () => {
  const cases = [['Blue', '2', 4], ['Red', '3', 2], ['Blue', '1', 3], ['Red', '1', 0]];
  for (const [colour, station, id] of cases) {
    await page.getByRole('radio', { name: colour, exact: true }).check();
    await page.locator(`input[name="station"][value="${station}"]`).check();
    await waitUntil(hostIs('AllianceStationId', id), `station id ${id} for ${colour} ${station}`);
    await waitUntil(async () => (await text('robot-station')) === `${colour} ${station}`, 'the robot view');
  }
});

test('a practice match walks through its phases and ends disabled', async () => {
  await page.fill('#match-auto', '1.5');
  await page.fill('#match-pause', '1');
  await page.fill('#match-teleop', '1.5');
  await page.getByRole('button', { name: 'Start practice match' }).click();
  const phase = (name) => async () => (await text('match-phase')).startsWith(name);
  await waitUntil(phase('Autonomous'), 'the autonomous phase');
  await waitUntil(() => hostIs('Autonomous', 1)() && hostIs('Enabled', 1)(), 'autonomous enabled');
  await waitUntil(phase('Pause'), 'the pause');
  await waitUntil(hostIs('Enabled', 0), 'disabled in the pause');
  await waitUntil(phase('Teleoperated'), 'the teleoperated phase');
  await waitUntil(() => hostIs('Autonomous', 0)() && hostIs('Enabled', 1)(), 'teleoperated enabled');
  await waitUntil(phase('Match over'), 'the end of the match');
  await waitUntil(hostIs('Enabled', 0), 'disabled at the end');
  assert.equal(await text('enabled-state'), 'Disabled');
});

test('Disable, the emergency stop and closing the page each end a match disabled', async () => {
  await page.fill('#match-auto', '60');
  const endings = [
    ['Disable', () => page.getByRole('button', { name: 'Disable' }).click()],
    ['Emergency stop', () => page.keyboard.press('Space')],
  ];
  for (const [name, end] of endings) {
    await page.getByRole('button', { name: 'Start practice match' }).click();
    await waitUntil(hostIs('Enabled', 1), name + ': the match to enable');
    await end();
    await waitUntil(hostIs('Enabled', 0), name + ': disabled');
    await waitUntil(async () => (await text('match-phase')).startsWith('Match ended'), name + ': ended');
  }
  await page.getByRole('button', { name: 'Clear e-stop' }).click();
  await waitUntil(hostIs('EStop', 0), 'e-stop cleared');

  const other = await rig.browser.newPage();
  await other.goto(rig.consoleUrl);
  await waitUntil(async () => (await other.locator('#connection-text').textContent()) === 'Connected',
                  'the second page to connect');
  await other.fill('#match-auto', '60');
  await other.getByRole('button', { name: 'Start practice match' }).click();
  await waitUntil(hostIs('Enabled', 1), 'the second page\'s match to enable');
  await other.close({ runBeforeUnload: true });
  await waitUntil(hostIs('Enabled', 0), 'disabled once the page closed');
});

test('a broker restart shows lost, then connected, and control works again', async () => {
  await rig.stopBroker();
  await waitUntil(async () => (await text('connection-text')) === 'Lost', '"Lost"');
  assert.match(await text('connection-detail'), /Cannot reach the broker/);
  await rig.startBroker();
  await waitUntil(async () => (await text('connection-text')) === 'Connected', '"Connected" again', 15000);
  const before = enabledPushes();
  await waitUntil(async () => {
    await page.getByRole('button', { name: 'Enable' }).click();
    return enabledPushes() > before && rig.lastHostValue('Enabled') === 1;
  }, 'an enable after the restart', 15000);
  await waitUntil(async () => (await text('enabled-state')) === 'Enabled', 'the page to show it');
});
