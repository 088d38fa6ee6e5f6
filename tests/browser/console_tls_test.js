// The console over HTTPS and WSS as scripts/sim --public serves it (scripts/lib/console_https.js
// in front of the broker), with a certificate from scripts/lib/tls.sh: the page loads, connects
// and drives the robot, and vexa-sim reaches the broker's TLS listener over mqtts://, checking
// the certificate against the local authority.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { Rig, waitUntil } = require('./harness');
const { openConsole, waitForBand } = require('./console_page');

const rig = new Rig();
let page;
let tlsPort;
const tls = (fn, ...args) =>
  execFileSync('bash', ['-c', 'source "$0"; "$@"', process.env.TLS_SCRIPT, fn, ...args], { encoding: 'utf8' });

before(async () => {
  const authority = path.join(rig.dir, 'tls');
  tls('tls_ensure', authority, '127.0.0.1', 'localhost');
  // The broker's own copies: started as root, it reads them as its own user.
  const cert = path.join(rig.dir, 'server.pem');
  const key = path.join(rig.dir, 'server.key');
  fs.copyFileSync(path.join(authority, 'server.pem'), cert);
  fs.copyFileSync(path.join(authority, 'server.key'), key);
  if (process.getuid() === 0) {
    try {
      const uid = Number(execFileSync('id', ['-u', 'mosquitto']));
      for (const f of [cert, key]) fs.chownSync(f, uid, 0);
    } catch { /* no such user: mosquitto keeps running as root */ }
  }
  await rig.startBroker('', [`protocol mqtt\ncertfile ${cert}\nkeyfile ${key}`]);
  tlsPort = rig.listenerPorts[0];
  await rig.startConsoleHttps(cert, key);
  rig.startSim({ KESSA_URL: 'mqtts://127.0.0.1:' + tlsPort,
                 KESSA_CA_FILE: path.join(authority, 'ca.pem') });
  // Chromium trusts this one server key for the test only, as a user who imported the
  // authority would trust the certificate.
  const spki = tls('tls_spki_hash', cert).trim();
  await rig.launchBrowser(['--ignore-certificate-errors-spki-list=' + spki]);
  page = await openConsole(rig.browser, rig.consoleUrl);
});

after(() => rig.stopAll());

test('the console connects over WSS and drives a simulator that uses mqtts://', async () => {
  assert.match(rig.consoleUrl, /^https:/);
  await waitForBand(page, 'DISABLED');
  await page.getByRole('button', { name: 'Enable' }).click();
  await waitUntil(() => rig.lastHostValue('Enabled') === 1, 'enabled 1 in the host');
  await waitForBand(page, 'ENABLED');
});
