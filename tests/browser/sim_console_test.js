// The console that scripts/sim prints, opened in Chromium: the address carries this run's
// secret and the simulator's namespace, and the page connects with the one and drives the
// other. The same page without the secret gets no link to the broker, only the login form.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Rig, randomPort, start, stop, waitUntil } = require('./harness');
const { text, waitForBand, openConsole } = require('./console_page');

const rig = new Rig();
const NAMESPACE = 'lab 1/a&b';
let script;
let consoleUrl;

// scripts/sim on the build under test; ports that another process took meanwhile are taken
// again (the script refuses a taken port before it starts anything).
async function startScript() {
  const tmp = path.join(rig.dir, 'tmp');
  fs.mkdirSync(tmp, { recursive: true });
  fs.chmodSync(tmp, 0o711);
  for (let attempt = 0; ; ++attempt) {
    const log = path.join(rig.dir, `sim-script-${attempt}.log`);
    const child = start(process.env.SIM_SCRIPT, ['--quiet'], {
      TELVANE_SIM_OUT: path.dirname(process.env.VEXA_SIM_PATH), TMPDIR: tmp,
      TELVANE_PORT: String(randomPort()), TELVANE_WS_PORT: String(randomPort()),
      KESSA_NAMESPACE: NAMESPACE, KESSA_URL: '',
    }, log);
    const read = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '');
    const line = await waitUntil(() => /^console: (\S+)$/m.exec(read()) || child.exitCode !== null,
                                 'scripts/sim to print the console', 30000);
    if (Array.isArray(line)) return { child, url: line[1] };
    if (attempt === 3 || !/is taken/.test(read())) throw new Error('scripts/sim failed: ' + read());
  }
}

before(async () => {
  ({ child: script, url: consoleUrl } = await startScript());
  await rig.launchBrowser();
});

after(async () => {
  await stop(script);
  await rig.stopAll();
});

test('the printed address carries the secret and the namespace', () => {
  const url = new URL(consoleUrl);
  assert.match(url.searchParams.get('token'), /^[0-9a-f]{32}$/);
  assert.equal(url.searchParams.get('ns'), NAMESPACE);
});

test('the console at the printed address connects and drives that namespace', async () => {
  const page = await openConsole(rig.browser, consoleUrl);
  // DISABLED: linked to the broker, and the simulator in that namespace answers the page.
  await waitForBand(page, 'DISABLED', 15000);
  assert.equal(await page.locator('#login').isVisible(), false);
  await page.close();
});

test('the same page without the secret is not let in', async () => {
  const url = new URL(consoleUrl);
  url.searchParams.delete('token');
  const page = await openConsole(rig.browser, url.href);
  await waitUntil(() => page.locator('#login').isVisible(), 'the login form');
  assert.equal(await text(page, 'band-word'), 'NOT CONNECTED');
  await page.close();
});

test('the fleet page with the secret lists the simulator and links to its console', async () => {
  const url = new URL(consoleUrl);
  url.pathname = '/fleet.html';
  const page = await openConsole(rig.browser, url.href);
  const row = page.locator('#fleet-rows tr', { hasText: NAMESPACE });
  await waitUntil(() => row.count(), 'the simulator\'s row');
  const link = new URL(await row.locator('a').getAttribute('href'), url);
  assert.equal(link.searchParams.get('ns'), NAMESPACE);
  assert.equal(link.searchParams.get('token'), new URL(consoleUrl).searchParams.get('token'));
  await page.close();
});
