// A private broker (from the project's own configuration template), vexa-sim with a trace and
// Debian's Chromium, for the console's browser tests. Every child is stopped by stopAll(), and
// also when the test process dies.
'use strict';
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const children = new Set();
process.on('exit', () => { for (const c of children) c.kill('SIGKILL'); });

// A random loopback port outside the kernel's range for outgoing connections (so that no
// client's connection is ever given it) and outside 20000-29999, where scripts/sim and
// scripts/bench choose theirs. Nothing checks it here: a check would be stale by the time the
// server binds, so each server proves the port its own once started, and clashes pick again.
function randomPort() {
  const [low] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim()
    .split(/\s+/).map(Number);
  const [first, last] = low > 11000 ? [10000, low - 1] : [32768, 65535];
  for (;;) {
    const port = first + Math.floor(Math.random() * (last - first + 1));
    if (port < 20000 || port > 29999) return port;
  }
}

// What `file` holds from byte `from` on.
function readFrom(file, from) {
  try {
    const text = fs.readFileSync(file);
    return text.subarray(from).toString('utf8');
  } catch {
    return '';
  }
}

function fileSize(file) {
  try { return fs.statSync(file).size; } catch { return 0; }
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

  // Each of `extraListeners` is an MQTT listener on a port of the rig's choosing
  // (this.listenerPorts), with those lines below its listener line. The broker is ready, and
  // every port its own, once its log says it opened each listener and runs; a port that another
  // server took meanwhile is chosen again at the first start (a restart keeps them, since the
  // pages and the simulator already use them).
  async startBroker(extraConfig = '', extraListeners = []) {
    const first = !this.mqttPort;
    if (first) {
      const http = path.join(this.dir, 'console');
      fs.cpSync(process.env.CONSOLE_DIR, http, { recursive: true });
      for (const f of fs.readdirSync(http)) fs.chmodSync(path.join(http, f), 0o644);
      fs.chmodSync(http, 0o755);
    }
    for (let attempt = 0; ; ++attempt) {
      if (!this.mqttPort) {
        this.mqttPort = randomPort();
        this.wsPort = randomPort();
        this.listenerPorts = extraListeners.map(() => randomPort());
        this.writeBrokerConfig(extraConfig, extraListeners);
      }
      const log = path.join(this.dir, 'broker.log');
      const from = fileSize(log);
      this.broker = start(process.env.MOSQUITTO_BIN, ['-c', path.join(this.dir, 'mosquitto.conf')],
                          {}, log);
      let ended = false;
      this.broker.exited.then(() => { ended = true; });
      await waitUntil(() => ended || / running\n/.test(readFrom(log, from)) ||
                        /Error:/.test(readFrom(log, from)), 'the broker to start');
      const said = readFrom(log, from);
      const opened = [this.mqttPort, ...this.listenerPorts]
        .every((p) => said.includes(`Opening ipv4 listen socket on port ${p}.`)) &&
        said.includes(`Opening websockets listen socket on port ${this.wsPort}.`);
      if (!ended && / running\n/.test(said) && opened) return;
      await stop(this.broker);
      const clash = /Address already in use|Unable to create websockets listener/.test(said);
      if (!clash || !first || attempt === 4) throw new Error('the broker did not start: ' + said);
      this.mqttPort = undefined;
    }
  }

  writeBrokerConfig(extraConfig, extraListeners) {
    const conf = path.join(this.dir, 'mosquitto.conf');
    execFileSync(process.env.BROKER_CONFIG_TOOL,
                 [conf, '--mqtt-port', String(this.mqttPort), '--ws-port', String(this.wsPort),
                  '--http-dir', path.join(this.dir, 'console'),
                  '--retain-budget', process.env.RETAIN_BUDGET_PLUGIN,
                  ...(extraConfig.includes('allow_anonymous') ? [] : ['--anonymous'])]);
    // The lines that say which listeners opened, and that the broker runs.
    let lines = '\nlog_type information\n';
    extraListeners.forEach((options, i) => {
      lines += `listener ${this.listenerPorts[i]} 127.0.0.1\n${options}\n`;
    });
    fs.appendFileSync(conf, lines + extraConfig + '\n');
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
  // It binds a port of the kernel's choosing and says which: no other server can hold it.
  async startConsoleHttps(cert, key) {
    const log = path.join(this.dir, 'console_https.log');
    const from = fileSize(log);
    this.front = start(process.execPath,
                       [process.env.CONSOLE_HTTPS, '127.0.0.1', '0', cert, key,
                        path.join(this.dir, 'console'), this.wsPort],
                       {}, log);
    let ended = false;
    this.front.exited.then(() => { ended = true; });
    const said = await waitUntil(() => ended || readFrom(log, from).match(/listening on (\d+)/),
                                 'the HTTPS console to listen');
    if (ended) throw new Error('the HTTPS console did not start: ' + readFrom(log, from));
    this.httpsPort = Number(said[1]);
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

module.exports = { Rig, randomPort, waitUntil, start, stop };
