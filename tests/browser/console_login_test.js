// The console on a broker that wants a login: it asks for one, says when it was refused,
// drives the robot once logged in, and tells a user who may only watch that in words.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { Rig, waitUntil } = require('./harness');
const { text, waitForBand, openConsole } = require('./console_page');

const rig = new Rig();

// Users and rights as config/acl.example gives them; files readable by the broker's own user.
function accessConfig() {
  const passwords = path.join(rig.dir, 'passwords');
  const acl = path.join(rig.dir, 'acl');
  const users = [['sim', 'sim-pw'], ['alice', 'alice-pw'], ['bob', 'bob-pw']];
  users.forEach(([user, password], i) => {
    execFileSync(process.env.MOSQUITTO_PASSWD_BIN,
                 [...(i === 0 ? ['-c'] : []), '-b', passwords, user, password]);
  });
  fs.copyFileSync(process.env.ACL_EXAMPLE, acl);
  fs.writeFileSync(path.join(rig.dir, 'sim-password'), 'sim-pw\n', { mode: 0o600 });
  if (process.getuid() === 0) {
    try {
      const uid = Number(execFileSync('id', ['-u', 'mosquitto']));
      for (const f of [passwords, acl]) fs.chownSync(f, uid, 0);
    } catch { /* no such user: mosquitto keeps running as root */ }
  }
  return `allow_anonymous false\npassword_file ${passwords}\nacl_file ${acl}\n`;
}

async function logIn(page, user, password) {
  await page.getByLabel('User name').fill(user);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Log in' }).click();
}

before(async () => {
  await rig.startBroker(accessConfig());
  rig.startSim({ KESSA_USERNAME: 'sim', KESSA_PASSWORD_FILE: path.join(rig.dir, 'sim-password') });
  await rig.launchBrowser();
});

after(() => rig.stopAll());

test('the console asks for a login, reports a refusal and drives the robot once logged in', async () => {
  const page = await openConsole(rig.browser, rig.consoleUrl);
  await waitUntil(() => page.locator('#login').isVisible(), 'the login form');
  assert.equal(await text(page, 'band-word'), 'NOT CONNECTED');

  await logIn(page, 'alice', 'wrong');
  await waitUntil(async () => /refused/.test(await text(page, 'login-reason')), 'the refusal');
  assert.equal(await page.getByLabel('Password').inputValue(), '', 'the password is not kept in the form');

  await logIn(page, 'alice', 'alice-pw');
  await waitForBand(page, 'DISABLED');
  assert.equal(await page.locator('#login').isVisible(), false);
  await page.getByRole('button', { name: 'Enable' }).click();
  await waitUntil(() => rig.lastHostValue('Enabled') === 1, 'enabled 1 in the host');
  await waitForBand(page, 'ENABLED');
  // A shared practice match needs its own topic: alice may write it.
  await page.fill('#match-auto', '30');
  await page.getByRole('button', { name: 'Start practice match' }).click();
  await waitUntil(async () => /^Autonomous/.test(await text(page, 'match-phase')), 'the match');
  const watcher = await openConsole(rig.browser, rig.consoleUrl);
  await logIn(watcher, 'bob', 'bob-pw');
  await waitUntil(async () => /^Autonomous/.test(await text(watcher, 'match-phase')), 'the shared match');
  await watcher.close();
});

test('a user who may only watch is told so, and the robot stays as it is', async () => {
  const page = await openConsole(rig.browser, rig.consoleUrl);
  await logIn(page, 'bob', 'bob-pw');
  await waitForBand(page, 'ENABLED');
  for (const [press, ack] of [[() => page.keyboard.press('Enter'), 'ack-enabled'],
                              [() => page.getByRole('radio', { name: 'Blue', exact: true }).click(), 'ack-alliance'],
                              [() => page.getByRole('button', { name: 'Enable' }).click(), 'ack-enabled']]) {
    await press();
    await waitUntil(async () => (await text(page, ack)) === 'Not allowed: this user may only watch',
                    'the refusal in words on ' + ack);
  }
  await rig.traceCaughtUp();
  assert.equal(rig.lastHostValue('Enabled'), 1, 'the robot is still enabled');
  assert.equal(await text(page, 'band-word'), 'ENABLED');
  assert.equal(await page.locator('input[name="alliance"][value="true"]').isChecked(), true,
               'the choice in force is shown, not the refused one');
});
