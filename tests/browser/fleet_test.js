// The fleet page in Chromium with several simulators on one private broker, each in its own
// namespace: a row for each, links to each one's console, a frozen one told from a running one,
// and E-stop all (Space) reaching every host. Then the same page with 128 more host views on the
// broker, and with host views under namespaces that no simulator can have.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Rig, waitUntil, start, stop } = require('./harness');

const rig = new Rig();
const namespaces = ['', 'lab1', 'room/b'];
const sims = [];
let page;

const traceOf = (ns) => path.join(rig.dir, 'trace-' + (ns.replace('/', '_') || 'none') + '.jsonl');
const lastEStop = (ns) => {
  if (!fs.existsSync(traceOf(ns))) return undefined;
  const calls = fs.readFileSync(traceOf(ns), 'utf8').split('\n').filter((l) => l.endsWith('}'))
    .map((l) => JSON.parse(l)).filter((c) => c.fn === 'VEXA_SetDriverStationEStop');
  return calls.length ? calls[calls.length - 1].value : undefined;
};
const rowCount = () => page.locator('#fleet-rows tr').count();
const rowOf = (ns) => page.locator('#fleet-rows tr').filter({
  has: page.locator('td:first-child', { hasText: new RegExp('^' + (ns || '\\(no namespace\\)') + '$') }) });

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

before(async () => {
  await rig.startBroker();
  for (const ns of namespaces) {
    const env = { KESSA_URL: 'mqtt://127.0.0.1:' + rig.mqttPort };
    if (ns) env.KESSA_NAMESPACE = ns;
    sims.push(start(process.env.VEXA_SIM_PATH,
                    ['--quiet', '--extension', process.env.TELVANE_EXTENSION_PATH, '--trace', traceOf(ns)],
                    env, path.join(rig.dir, 'sim.log')));
  }
  await rig.launchBrowser();
  page = await rig.browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(rig.consoleUrl + 'fleet.html');
});

after(async () => {
  for (const sim of sims) await stop(sim);
  await rig.stopAll();
});

test('one row per simulator, each opening its own console', async () => {
  await waitUntil(async () => (await page.locator('#fleet-count').textContent()) ===
                  '3 simulators, 3 running.', 'three running simulators');
  const names = await page.locator('#fleet-rows tr td:first-child').allTextContents();
  assert.deepEqual(names, ['(no namespace)', 'lab1', 'room/b']);
  const row = page.locator('#fleet-rows tr', { hasText: 'room/b' });
  assert.equal(await row.locator('a').getAttribute('href'), './?ns=room%2Fb');
  assert.deepEqual((await row.locator('td').allTextContents()).slice(1),
                   ['Teleoperated', 'Disabled', 'no', 'Red 1', 'yes']);
});

test('a frozen simulator reads "not answering" within a second, and runs again once thawed', async () => {
  const running = () => rowOf('lab1').locator('td').last().textContent();
  const frozen = sims[namespaces.indexOf('lab1')];
  frozen.kill('SIGSTOP');
  let ms;
  try {
    const t0 = Date.now();
    await waitUntil(async () => (await running()) === 'not answering', 'lab1 not answering', 5000);
    ms = Date.now() - t0;
    console.log(`fleet: a frozen simulator read "not answering" after ${ms} ms`);
    assert.equal(await page.locator('#fleet-count').textContent(), '3 simulators, 2 running.');
    assert.equal(await rowOf('').locator('td').last().textContent(), 'yes', 'the others still run');
  } finally {
    frozen.kill('SIGCONT');
  }
  assert.ok(ms <= 1000, `"not answering" took ${ms} ms`);
  await waitUntil(async () => (await running()) === 'yes', 'lab1 running again');
});

test('Space stops every simulator, wherever the focus is', async () => {
  await page.locator('#fleet-rows a').first().focus();  // Space must not follow the link
  await page.keyboard.press('Space');
  for (const ns of namespaces) await waitUntil(() => lastEStop(ns) === 1, 'the e-stop of ' + (ns || 'none'));
  assert.equal(page.url(), rig.consoleUrl + 'fleet.html');
  await waitUntil(async () => (await page.locator('#fleet-result').textContent()) ===
                  'E-stop sent to 3: 3 stopped.', 'the result');
  const estops = await page.locator('#fleet-rows td.estop-cell').allTextContents();
  assert.deepEqual(estops, ['STOPPED', 'STOPPED', 'STOPPED']);
});

test('with 128 more host views the page lists them all and stops them all', async () => {
  const mqtt = require('mqtt');
  const url = 'mqtt://127.0.0.1:' + rig.mqttPort;
  const writer = mqtt.connect(url, { protocolVersion: 5 });
  const watcher = mqtt.connect(url, { protocolVersion: 5 });
  try {
    await Promise.all([writer, watcher].map((c) => new Promise((r) => c.once('connect', r))));
    const stopped = new Set();
    watcher.on('message', (topic) => stopped.add(topic));
    await watcher.subscribeAsync('+/sim/DS_CONTROL/mode/estop?', { qos: 1 });
    const fake = Array.from({ length: 128 }, (_, i) => 'class' + String(i).padStart(3, '0'));
    const view = { 'alive?': 'true', mode: 'auto', 'enabled?': 'true', 'estop?': 'false', station_id: '4' };
    await Promise.all(fake.flatMap((ns) => Object.entries(view).map(([key, value]) =>
      writer.publishAsync(ns + '/sim/DS_STATE/' + key, value, { qos: 1, retain: true }))));
    await waitUntil(async () => (await rowCount()) === 131, '131 rows', 20000);
    const t0 = Date.now();
    await page.getByRole('button', { name: /E-STOP ALL/ }).click();
    await waitUntil(() => fake.every((ns) => stopped.has(ns + '/sim/DS_CONTROL/mode/estop?')),
                    'an e-stop for every fake simulator', 20000);
    console.log('# 131 simulators: every e-stop on the broker ' + (Date.now() - t0) + ' ms after the click');
  } finally {
    writer.end(true);
    watcher.end(true);
  }
});

test('host views under a namespace with an empty level are ignored', async () => {
  const malformed = ['/sim/DS_STATE/', 'a//sim/DS_STATE/', '/x/sim/DS_STATE/', 'x//y/sim/DS_STATE/'];
  const view = { 'alive?': 'true', mode: 'test', 'enabled?': 'true', 'estop?': 'false', station_id: '5' };
  const rows = await rowCount();
  const before = await rowOf('').locator('td').allTextContents();
  await withClient(async (client) => {
    const publishAll = (prefixes, value) => Promise.all(prefixes.flatMap((p) => Object.keys(view).map((key) =>
      client.publishAsync(p + key, value(key), { qos: 1, retain: true }))));
    try {
      await publishAll(malformed, (key) => view[key]);
      // A well-formed one sent after them: once its row is there, the others have been read.
      await client.publishAsync('zz/sim/DS_STATE/alive?', 'true', { qos: 1, retain: true });
      await waitUntil(async () => (await rowOf('zz').count()) === 1, 'the row of zz');
      assert.equal(await rowCount(), rows + 1, 'a row for a malformed namespace');
      assert.deepEqual(await rowOf('').locator('td').allTextContents(), before,
                       'the simulator without a namespace took over another\'s view');
    } finally {
      await publishAll([...malformed, 'zz/sim/DS_STATE/'], () => '');
    }
  });
});
