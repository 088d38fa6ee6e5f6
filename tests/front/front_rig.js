// scripts/lib/console_https.js on a port of its own choosing, in front of a stand-in for the
// broker's WebSocket listener, and a raw TLS client that sends any bytes at all. Everything
// listens on loopback; close() stops the front and the stand-in, also after a failed test.
'use strict';
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const tls = require('node:tls');

// Stands in for mosquitto's WebSocket listener: takes each upgrade's request, says 101 and
// echoes what follows.
function startStandIn() {
  const requests = [];
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    let text = '';
    socket.on('data', function first(chunk) {
      text += chunk.toString('latin1');
      const end = text.indexOf('\r\n\r\n');
      if (end < 0) return;
      socket.off('data', first);
      requests.push(text.slice(0, end));
      socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n');
      socket.write(text.slice(end + 4), 'latin1');
      socket.pipe(socket);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    port: server.address().port, requests,
    close: () => { for (const s of sockets) s.destroy(); server.close(); },
  })));
}

class FrontRig {
  // `env`: settings for the front beside this process's own (the gate's rate, say).
  constructor({ env = {} } = {}) { this.env = env; }

  async start() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'telvane-front-'));
    execFileSync('bash', ['-c', 'source "$0" && tls_ensure "$1" 127.0.0.1 localhost 2>/dev/null',
                          process.env.TLS_SCRIPT, path.join(this.dir, 'tls')]);
    this.folder = path.join(this.dir, 'console');
    fs.mkdirSync(this.folder);
    fs.writeFileSync(path.join(this.folder, 'index.html'), '<!doctype html><title>console</title>\n');
    this.standIn = await startStandIn();
    this.front = spawn(process.execPath,
                       [process.env.CONSOLE_HTTPS, '127.0.0.1', '0', path.join(this.dir, 'tls/server.pem'),
                        path.join(this.dir, 'tls/server.key'), this.folder, String(this.standIn.port)],
                       { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...this.env } });
    this.stderr = '';
    this.front.stderr.on('data', (d) => { this.stderr += d; });
    this.exited = new Promise((resolve) => this.front.once('exit', (code, signal) => resolve({ code, signal })));
    this.port = await new Promise((resolve, reject) => {
      let out = '';
      this.front.stdout.on('data', (d) => {
        out += d;
        const said = out.match(/listening on (\d+)\n/);
        if (said) resolve(Number(said[1]));
      });
      this.exited.then((how) => reject(new Error('the front ended: ' + JSON.stringify(how) + ' ' + this.stderr)));
      setTimeout(() => reject(new Error('the front did not listen within 10 s')), 10000).unref();
    });
    return this;
  }

  running() { return this.front.exitCode === null && this.front.signalCode === null; }

  // Sends `bytes` over TLS and returns all that came back before the front closed the
  // connection, `until(text)` held, or `ms` passed ({text, closed}).
  send(bytes, { ms = 10000, endAfterSend = false, until = () => false } = {}) {
    return new Promise((resolve) => {
      const socket = tls.connect({ host: '127.0.0.1', port: this.port, rejectUnauthorized: false });
      let text = '';
      let done = false;
      const finish = (closed) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        socket.destroy();
        resolve({ text, closed });
      };
      const timer = setTimeout(() => finish(false), ms);
      socket.on('secureConnect', () => {
        socket.write(bytes);
        if (endAfterSend) socket.end();
      });
      socket.on('data', (d) => {
        text += d.toString('latin1');
        if (until(text)) finish(false);
      });
      socket.on('error', () => finish(true));
      socket.on('close', () => finish(true));
    });
  }

  async close() {
    if (this.front && this.running()) {
      this.front.kill('SIGTERM');
      const timer = setTimeout(() => this.front.kill('SIGKILL'), 5000);
      await this.exited;
      clearTimeout(timer);
    }
    if (this.standIn) this.standIn.close();
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// The status code of the first response in `text`, or 0 for none.
function statusOf(text) {
  const match = /^HTTP\/1\.1 (\d{3})/.exec(text);
  return match ? Number(match[1]) : 0;
}

module.exports = { FrontRig, statusOf };
