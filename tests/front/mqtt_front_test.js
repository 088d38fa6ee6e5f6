// The MQTT front of scripts/sim --public before a stand-in broker on a Unix socket: a host that
// floods it with idle connections or handshakes (from 127.0.0.2) gets its few and loses them
// when it does not log in, an operator (from 127.0.0.1) connects and logs in meanwhile and
// stays, what is refused is said in a few counted lines, and a host's bytes reach the broker
// no faster than the front's rate.
'use strict';
const assert = require('node:assert');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const tls = require('node:tls');
const { after, before, test } = require('node:test');

const LOGIN_MS = 1500;
const RATE = 100 * 1024;
const LOG_MS = 1000;
const CONNECT_GOOD = Buffer.from([0x10, 0x04, 0x67, 0x6f, 0x6f, 0x64]);  // "good": let in
const CONNACK_OK = Buffer.from([0x20, 0x03, 0x00, 0x00, 0x00]);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'telvane-mqtt-front-'));
const socketPath = path.join(dir, 'mqtt.sock');
let broker;
let front;
let port;
let stderr = '';
const received = { bytes: 0 };

// Says CONNACK to a CONNECT that names "good" and takes in all that follows.
function startStandIn() {
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    let first = true;
    socket.on('data', (chunk) => {
      if (first && chunk.includes('good')) socket.write(CONNACK_OK);
      else if (!first) received.bytes += chunk.length;
      first = false;
    });
  });
  return new Promise((resolve) => server.listen(socketPath, () => resolve({
    close: () => { for (const s of sockets) s.destroy(); server.close(); },
  })));
}

before(async () => {
  execFileSync('bash', ['-c', 'source "$0" && tls_ensure "$1" 127.0.0.1 localhost 2>/dev/null',
                        process.env.TLS_SCRIPT, path.join(dir, 'tls')]);
  broker = await startStandIn();
  front = spawn(process.execPath,
                [process.env.MQTT_FRONT, '127.0.0.1', '0', path.join(dir, 'tls/server.pem'),
                 path.join(dir, 'tls/server.key'), socketPath],
                { stdio: ['ignore', 'pipe', 'pipe'],
                  env: { ...process.env, TELVANE_FRONT_LOGIN_MS: String(LOGIN_MS), TELVANE_FRONT_RATE: String(RATE),
                         TELVANE_FRONT_LOG_MS: String(LOG_MS) } });
  front.stderr.on('data', (d) => { stderr += d; });
  port = await new Promise((resolve, reject) => {
    let out = '';
    front.stdout.on('data', (d) => {
      out += d;
      const said = out.match(/listening on (\d+)\n/);
      if (said) resolve(Number(said[1]));
    });
    front.once('exit', (code) => reject(new Error('the front ended: ' + code + ' ' + stderr)));
    setTimeout(() => reject(new Error('the front did not listen within 10 s')), 10000).unref();
  });
});

after(async () => {
  if (front && front.exitCode === null) {
    const exited = new Promise((resolve) => front.once('exit', resolve));
    front.kill('SIGTERM');
    await exited;
  }
  if (broker) broker.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A plain TCP connection from `from` that sends nothing; `ended` settles when the front
// closes it.
function idle(from) {
  const socket = net.connect({ host: '127.0.0.1', port, localAddress: from });
  socket.on('error', () => {});
  socket.ended = new Promise((resolve) => socket.once('close', resolve));
  return socket;
}

// An operator (from 127.0.0.1 unless said): TLS, CONNECT, and the CONNACK back; resolves with
// the socket.
function operator(from = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host: '127.0.0.1', port, localAddress: from,
                                 ca: fs.readFileSync(path.join(dir, 'tls/ca.pem')) });
    const timer = setTimeout(() => reject(new Error('no CONNACK within 5 s')), 5000);
    socket.on('error', reject);
    socket.once('secureConnect', () => socket.write(CONNECT_GOOD));
    socket.once('data', (d) => {
      clearTimeout(timer);
      assert.deepStrictEqual(d, CONNACK_OK);
      resolve(socket);
    });
  });
}

test('a host that floods with idle connections keeps a few for a while, and an operator logs in and stays', async () => {
  const flood = [];
  for (let i = 0; i < 60; i++) flood.push(idle('127.0.0.2'));
  await sleep(300);
  const open = flood.filter((s) => !s.destroyed && s.readyState === 'open').length;
  assert.ok(open > 0 && open <= 20, `${open} of 60 idle connections from one host stay open`);
  const stays = await operator();
  // Every idle one is gone once the login time is over; the operator that logged in is not.
  await Promise.all(flood.map((s) => s.ended));
  await sleep(LOGIN_MS);
  assert.ok(!stays.destroyed && stays.readyState === 'open', 'the logged-in operator was closed');
  stays.destroy();
  // Once they are closed, the host may connect again.
  const again = idle('127.0.0.2');
  await sleep(200);
  assert.strictEqual(again.readyState, 'open');
  again.destroy();
});

test('a handshake flood gets its rate, the operator its login, and the log a few lines', async () => {
  const linesBefore = stderr.split('\n').length;
  let handshakes = 0;
  let tries = 0;
  const start = Date.now();
  const flooder = async () => {
    while (Date.now() - start < 2000) {
      tries += 1;
      await new Promise((resolve) => {
        const s = tls.connect({ host: '127.0.0.1', port, localAddress: '127.0.0.3', rejectUnauthorized: false });
        s.on('secureConnect', () => { handshakes += 1; s.destroy(); });
        s.on('error', resolve);
        s.on('close', resolve);
      });
    }
  };
  const flooders = Promise.all(Array.from({ length: 6 }, flooder));
  await sleep(500);
  const t0 = Date.now();
  const stays = await operator();
  const loginMs = Date.now() - t0;
  await flooders;
  stays.destroy();
  const seconds = (Date.now() - start) / 1000;
  // The burst of 20 and 10 a second after it.
  assert.ok(handshakes <= 20 + 10 * seconds + 2, `${handshakes} handshakes of ${tries} in ${seconds} s`);
  assert.ok(tries > 3 * handshakes, `only ${tries} tries: the flood was no flood`);
  assert.ok(loginMs < 5000, `the operator waited ${loginMs} ms`);
  // Hundreds refused, a line a period said.
  await sleep(LOG_MS + 200);
  const said = stderr.split('\n').slice(linesBefore - 1).filter((l) => l.startsWith('mqtt_front: in the last'));
  assert.ok(said.length >= 1 && said.length <= seconds * 1000 / LOG_MS + 2, said.join('\n'));
  assert.match(said.join('\n'), /connections refused \(over its 10 new connections a second\), the last from 127\.0\.0\.3/);
});

test("a host's bytes reach the broker no faster than the front's rate, over all its connections", async () => {
  // From another host: this machine's own programs (127.0.0.1) have a bucket each.
  const clients = [await operator('127.0.0.5'), await operator('127.0.0.5')];
  const before = received.bytes;
  const size = 256 * 1024 + RATE;  // the burst, then a second's worth, in all
  const t0 = Date.now();
  for (const client of clients) client.write(Buffer.alloc(size / 2, 0x30));
  while (received.bytes - before < size && Date.now() - t0 < 20000) await sleep(20);
  const took = Date.now() - t0;
  for (const client of clients) client.destroy();
  assert.strictEqual(received.bytes - before, size, 'all of it arrived');
  assert.ok(took >= 900, `${size} bytes over two connections took ${took} ms`);
});
