// The console on a broker that wants a login: it asks for one, says when it was refused, and
// drives the robot once logged in.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { Rig, waitUntil } = require('./harness');

const rig = new Rig();
let page;
const text = (id) => page.locator('#' + id).textContent();

// Users and rights as config/acl.example gives them; files readable by the broker's own user.
function accessConfig() {
  const passwords = path.join(rig.dir, 'passwords');
  const acl = path.join(rig.dir, 'acl');
  const users = [['sim', 'sim-pw'], ['alice', 'alice-pw']];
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

before(async () => {
  await rig.startBroker(accessConfig());
  rig.startSim({ KESSA_USERNAME: 'sim', KESSA_PASSWORD_FILE: path.join(rig.dir, 'sim-password') });
  await rig.launchBrowser();
  page = await rig.browser.newPage();
  await page.goto(rig.consoleUrl);
});

after(() => rig.stopAll());

test('the console asks for a login, reports a refusal and drives the robot once logged in', async () => {
  await waitUntil(() => page.locator('#login').isVisible(), 'the login form');
  assert.equal(await text('connection-text'), 'Login needed');

  await page.getByLabel('User name').fill('alice');
  await page.getByLabel('Password').fill('wrong');
  await page.getByRole('button', { name: 'Log in' }).click();
  await waitUntil(async () => /refused/.test(await text('login-reason')), 'the refusal');
  assert.equal(await page.getByLabel('Password').inputValue(), '', 'the password is not kept in the form');

  await page.getByLabel('User name').fill('alice');
  await page.getByLabel('Password').fill('alice-pw');
  await page.getByRole('button', { name: 'Log in' }).click();
  await waitUntil(async () => (await text('connection-text')) === 'Connected', 'Connected');
  assert.equal(await page.locator('#login').isVisible(), false);
  await waitUntil(() => page.locator('input[name="alliance"][value="true"]').isChecked(), 'the table');
  await page.getByRole('button', { name: 'Enable' }).click();
  await waitUntil(() => rig.lastHostValue('Enabled') === 1, 'enabled 1 in the host');
});
