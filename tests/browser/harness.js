// A private broker (from the project's own configuration template), vexa-sim with a trace and
// Debian's Chromium, for the console's browser tests. Every child is stopped by stopAll(), and
// also when the test process dies.
'use strict';
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const children = new Set();
process.on('exit', () => { for (const c of children) c.kill('SIGKILL'); });

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitUntil(condition, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 25));
  }
}

function portOpen(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

function start(command, args, env, logFile) {
  const log = fs.openSync(logFile, 'a');
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', log, log] });
  fs.closeSync(log);
  children.add(child);
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => {
    children.delete(child);
    resolve({ code, signal });
  }));
  return child;
}

async function stop(child) {
  if (!child || !children.has(child)) return child ? child.exited : undefined;
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  const result = await child.exited;
  clearTimeout(timer);
  return result;
}

class Rig {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'telvane-browser-'));
    fs.chmodSync(this.dir, 0o755);  // a broker started as root serves files as its own user
    this.trace = path.join(this.dir, 'trace.jsonl');
  }

  async startBroker(extraConfig = '') {
    if (!this.mqttPort) {
      this.mqttPort = await freePort();
      this.wsPort = await freePort();
      const http = path.join(this.dir, 'console');
      fs.cpSync(process.env.CONSOLE_DIR, http, { recursive: true });
      for (const f of fs.readdirSync(http)) fs.chmodSync(path.join(http, f), 0o644);
      fs.chmodSync(http, 0o755);
      const conf = path.join(this.dir, 'mosquitto.conf');
      execFileSync(process.env.BROKER_CONFIG_TOOL,
                   [conf, '--mqtt-port', String(this.mqttPort), '--ws-port', String(this.wsPort),
                    '--http-dir', http, ...(extraConfig.includes('allow_anonymous') ? [] : ['--anonymous'])]);
      fs.appendFileSync(conf, '\n' + extraConfig);
    }
    this.broker = start(process.env.MOSQUITTO_BIN, ['-c', path.join(this.dir, 'mosquitto.conf')],
                        {}, path.join(this.dir, 'broker.log'));
    await waitUntil(() => portOpen(this.wsPort), 'the broker to listen');
  }

  async stopBroker() { await stop(this.broker); }

  // The broker dies without a word to anyone.
  async killBroker() {
    this.broker.kill('SIGKILL');
    await this.broker.exited;
  }

  // Freezes vexa-sim as a hung process would be: its sockets stay open.
  freezeSim() { this.sim.kill('SIGSTOP'); this.simFrozen = true; }
  thawSim() { if (this.simFrozen) this.sim.kill('SIGCONT'); this.simFrozen = false; }

  // The console over HTTPS and WSS in front of the broker, as scripts/sim --public serves it.
  async startConsoleHttps(cert, key) {
    this.httpsPort = await freePort();
    this.front = start(process.execPath,
                       [process.env.CONSOLE_HTTPS, '127.0.0.1', this.httpsPort, cert, key,
                        path.join(this.dir, 'console'), this.wsPort],
                       {}, path.join(this.dir, 'console_https.log'));
    await waitUntil(() => portOpen(this.httpsPort), 'the HTTPS console to listen');
  }

  startSim(env = {}) {
    this.sim = start(process.env.VEXA_SIM_PATH,
                     ['--quiet', '--extension', process.env.TELVANE_EXTENSION_PATH, '--trace', this.trace],
                     { KESSA_URL: 'mqtt://127.0.0.1:' + this.mqttPort, ...env },
                     path.join(this.dir, 'sim.log'));
  }

  // Every host call so far, in order: {t_ns, fn, value}.
  readTrace() {
    if (!fs.existsSync(this.trace)) return [];
    return fs.readFileSync(this.trace, 'utf8').split('\n').filter((l) => l.endsWith('}'))
      .map((l) => JSON.parse(l));
  }

  // vexa-sim writes its trace some tens of milliseconds after the calls, in call order: waits
  // until a line of a call made after now is in it (the tick's notices keep coming), so that a
  // read that follows sees every call made so far.
  async traceCaughtUp() {
    const now = Number(process.hrtime.bigint());  // CLOCK_MONOTONIC, as the trace's t_ns
    await waitUntil(() => this.readTrace().some((c) => c.t_ns >= now), 'the trace to catch up');
  }

  // The last value the host was given through `fn` ("VEXA_SetDriverStationEnabled").
  lastHostValue(fn) {
    const calls = this.readTrace().filter((c) => c.fn === 'VEXA_SetDriverStation' + fn);
    return calls.length ? calls[calls.length - 1].value : undefined;
  }

  async launchBrowser(extraArgs = []) {
    const { chromium } = require('playwright-core');
    this.browser = await chromium.launch({
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      args: ['--disable-gpu', '--disable-dev-shm-usage', '--disable-background-networking',
             '--no-first-run', '--disable-extensions', ...extraArgs],
    });
    return this.browser;
  }

  get consoleUrl() {
    return this.httpsPort ? 'https://127.0.0.1:' + this.httpsPort + '/' : 'http://127.0.0.1:' + this.wsPort + '/';
  }

  async stopAll() {
    if (this.browser) await this.browser.close().catch(() => {});
    if (this.sim) this.thawSim();
    await stop(this.sim);
    await stop(this.front);
    await stop(this.broker);
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

module.exports = { Rig, freePort, waitUntil, start, stop };
