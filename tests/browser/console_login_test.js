// The console on a broker that wants a login: it asks for one, takes a space typed into it as a
// character, says when it was refused, drives the robot once logged in, and shows a user who
// may only watch the controls as watch-only before any press.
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
  // alice's password has a space in it, as a passphrase would.
  const users = [['sim', 'sim-pw'], ['alice', 'alice pw'], ['bob', 'bob-pw'], ['carol', 'carol-pw']];
  users.forEach(([user, password], i) => {
    execFileSync(process.env.MOSQUITTO_PASSWD_BIN,
                 [...(i === 0 ? ['-c'] : []), '-b', passwords, user, password]);
  });
  fs.copyFileSync(process.env.ACL_EXAMPLE, acl);
  // An operator from an ACL older than the question: carol may drive but not ask.
  fs.appendFileSync(acl, '\nuser carol\ntopic read sim/#\ntopic write sim/DS_CONTROL/#\n');
  fs.writeFileSync(path.join(rig.dir, 'sim-password'), 'sim-pw\n', { mode: 0o600 });
  if (process.getuid() === 0) {
    try {
      const uid = Number(execFileSync('id', ['-u', 'mosquitto']));
      for (const f of [passwords, acl]) fs.chownSync(f, uid, 0);
    } catch { /* no such user: mosquitto keeps running as root */ }
  }
  return `allow_anonymous false\npassword_file ${passwords}\nacl_file ${acl}\n`;
}

const hostIs0 = () => rig.lastHostValue('Enabled') === 0;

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

test('Space in the login form types and logs in, and is no emergency stop', async () => {
  const page = await openConsole(rig.browser, rig.consoleUrl);
  await waitUntil(() => page.locator('#login').isVisible(), 'the login form');
  // A broker that wants a login is no broker lost; and the form itself says how to log in,
  // since Enter disables the robot there too.
  assert.match(await text(page, 'band-detail'), /^The broker wants a login/);
  assert.match(await text(page, 'login-how'), /to log in, press\s+"Log in", or Tab to it/);
  await page.getByLabel('User name').click();
  await page.keyboard.type('alice');
  await page.getByLabel('Password').click();
  await page.keyboard.type('alice pw');
  assert.equal(await page.getByLabel('Password').inputValue(), 'alice pw');
  // A stop is queued (and said) at the key press: none may wait for the login to fire with it.
  assert.equal(await text(page, 'ack-estop'), '');
  assert.doesNotMatch(await text(page, 'log'), /Emergency stop/);
  // From the password field, Tab reaches "Log in", which Space presses there.
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'login-submit');
  await page.keyboard.press('Space');
  await waitForBand(page, 'DISABLED');
  assert.notEqual(rig.lastHostValue('EStop'), 1, 'the robot was e-stopped by the login');
  // Away from the login form Space is the emergency stop again.
  await page.keyboard.press('Space');
  await waitUntil(() => rig.lastHostValue('EStop') === 1, 'the e-stop once logged in');
  await page.getByRole('button', { name: 'Clear e-stop' }).click();
  await waitUntil(() => rig.lastHostValue('EStop') === 0, 'the e-stop cleared');
  await page.close();
});

test('the console asks for a login, reports a refusal and drives the robot once logged in', async () => {
  const page = await openConsole(rig.browser, rig.consoleUrl);
  await waitUntil(() => page.locator('#login').isVisible(), 'the login form');
  assert.equal(await text(page, 'band-word'), 'NOT CONNECTED');

  await logIn(page, 'alice', 'wrong');
  await waitUntil(async () => /refused/.test(await text(page, 'login-reason')), 'the refusal');
  assert.equal(await page.getByLabel('Password').inputValue(), '', 'the password is not kept in the form');

  await logIn(page, 'alice', 'alice pw');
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

test('a user who may only watch sees watch-only controls before any press; the robot stays as it is', async () => {
  const page = await openConsole(rig.browser, rig.consoleUrl);
  await logIn(page, 'bob', 'bob-pw');
  await waitForBand(page, 'ENABLED');
  await waitUntil(() => page.locator('#watch-only').isVisible(), 'watch only said');
  const drives = ['#enable', '#estop-clear', '#rate', '#rate-set', '#match-start', '#match-auto',
                  'input[name="mode"]', 'input[name="alliance"]', 'input[name="station"]'];
  for (const selector of drives) {
    for (const control of await page.locator(selector).all()) {
      assert.equal(await control.isDisabled(), true, selector + ' is not disabled');
    }
  }
  await rig.traceCaughtUp();
  // The safety controls still go to the broker, which decides.
  for (const selector of ['#estop', '#disable']) {
    assert.equal(await page.locator(selector).isDisabled(), false, selector);
  }
  const body = await page.locator('body').innerText();
  assert.equal(body.match(/watch only/gi).length, 1, 'said once: ' + body);
  for (const ack of ['ack-mode', 'ack-enabled', 'ack-alliance', 'ack-station', 'ack-rate']) {
    assert.equal(await text(page, ack), '', ack + ' before any press');
  }
  const WORDS = 'Not allowed: this user may only watch';
  const refusals = async () => (await text(page, 'log')).split(WORDS).length - 1;
  // Enable by its keys, where the button cannot be pressed: not sent, and said beside it.
  for (const key of ['BracketLeft', 'BracketRight', 'Backslash']) await page.keyboard.down(key);
  for (const key of ['BracketLeft', 'BracketRight', 'Backslash']) await page.keyboard.up(key);
  assert.equal(await text(page, 'ack-enabled'), 'Not allowed: this user may only watch');
  assert.equal(await refusals(), 0, 'nothing went to the broker');
  // Disable goes out, and the broker's refusal is said.
  await page.keyboard.press('Enter');
  await waitUntil(async () => (await refusals()) === 1, 'the broker\'s refusal of Disable');
  assert.equal(await text(page, 'ack-enabled'), 'Not allowed: this user may only watch');
  assert.equal(rig.lastHostValue('Enabled'), 1, 'the robot is still enabled');
  assert.equal(await text(page, 'band-word'), 'ENABLED');
  assert.equal(await page.locator('input[name="alliance"][value="true"]').isChecked(), true,
               'the choice in force is shown, not the refused one');
});

test('a user who may drive but not ask is watch-only only until the broker takes a command', async () => {
  const page = await openConsole(rig.browser, rig.consoleUrl);
  await logIn(page, 'carol', 'carol-pw');
  await waitUntil(() => page.locator('#watch-only').isVisible(), 'watch only said');
  await page.keyboard.press('Enter');
  await waitUntil(hostIs0, 'the disable in the host');
  await waitUntil(async () => !(await page.locator('#watch-only').isVisible()), 'watch only withdrawn');
  assert.equal(await page.getByRole('button', { name: 'Enable' }).isDisabled(), false);
  await page.getByRole('button', { name: 'Enable' }).click();
  await waitUntil(() => rig.lastHostValue('Enabled') === 1, 'enabled by carol');
  await page.keyboard.press('Enter');
  await waitUntil(hostIs0, 'disabled by carol');
  await page.close();
});
