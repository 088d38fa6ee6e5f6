// A short fuzz of the console's HTTPS front: malformed URLs, header lines and upgrades, cut
// off at random, many at once. Bounded by count and time (TELVANE_FRONT_FUZZ_COUNT, default
// 400; TELVANE_FRONT_FUZZ_SECONDS, default 8); TELVANE_FRONT_FUZZ_SEED repeats a run. Whatever
// came, the front must still run, serve the page and have reported no failure of its own.
'use strict';
const assert = require('node:assert');
const { after, before, test } = require('node:test');
const { FrontRig, statusOf } = require('./front_rig');

const COUNT = Number(process.env.TELVANE_FRONT_FUZZ_COUNT || 400);
const SECONDS = Number(process.env.TELVANE_FRONT_FUZZ_SECONDS || 8);
const SEED = Number(process.env.TELVANE_FRONT_FUZZ_SEED || Date.now() % 2 ** 31);
const AT_ONCE = 8;

// mulberry32: small, seeded, the same on every machine.
function generator(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
  };
}

const URL_PIECES = ['/', '%', '%E0%A4%A', '%zz', '%00', '%2e%2e%2f', '..', '//', '?', '#', '&', '=',
                    'index.html', 'é', '\u202e', '%C0%AF', '%ff%fe', '\\', '~', '*', '@', ':', ';',
                    '%25', 'a'.repeat(300), '%u0041', '\t'];
const METHODS = ['GET', 'HEAD', 'POST', 'PUT', 'OPTIONS', 'DELETE', 'PRI', 'get', 'G\u00c9T', '', 'X'.repeat(40)];
const HEADERS = ['Host: x', 'Connection: close', 'Connection: Upgrade', 'Upgrade: websocket',
                 'Upgrade: h2c', 'Upgrade: ', 'Sec-WebSocket-Version: 13', 'Sec-WebSocket-Version: x',
                 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==', 'Sec-WebSocket-Protocol: mqtt',
                 'Content-Length: 5', 'Content-Length: -1', 'Content-Length: 99999999999999999999',
                 'Transfer-Encoding: chunked', 'Transfer-Encoding: gzip, chunked', 'no colon',
                 ' leading: space', 'Bad Name: x', ':', 'X: ' + 'v'.repeat(20000), 'X: \u00ff\u0000',
                 'Expect: 100-continue', 'Host: ', 'Origin: null'];
const VERSIONS = ['HTTP/1.1', 'HTTP/1.0', 'HTTP/2.0', 'HTTP/1.1 extra', '', 'HTTP/9'];

function request(random) {
  const pick = (list) => list[Math.floor(random() * list.length)];
  if (random() < 0.05) return Buffer.from(Array.from({ length: 1 + Math.floor(random() * 200) }, () => Math.floor(random() * 256)));
  let target = '';
  for (let n = 1 + Math.floor(random() * 5); n > 0; --n) target += pick(URL_PIECES);
  if (random() < 0.8) target = '/' + target;
  const lines = [`${pick(METHODS)} ${target} ${random() < 0.85 ? 'HTTP/1.1' : pick(VERSIONS)}`];
  for (let n = Math.floor(random() * 6); n > 0; --n) lines.push(pick(HEADERS));
  const eol = random() < 0.9 ? '\r\n' : pick(['\n', '\r', '\r\r\n']);
  let text = lines.join(eol) + eol + eol + (random() < 0.3 ? 'hello\r\n0\r\n\r\n' : '');
  if (random() < 0.15) text = text.slice(0, Math.floor(random() * text.length));  // cut off
  return Buffer.from(text, 'latin1');
}

// One address sends them all, far faster than the gate lets a host connect.
const rig = new FrontRig({ env: { TELVANE_FRONT_PER_SECOND: '100000' } });
before(() => rig.start());
after(() => rig.close());

test(`the front survives malformed requests (seed ${SEED})`, async () => {
  const random = generator(SEED);
  const end = Date.now() + SECONDS * 1000;
  let sent = 0;
  const worker = async () => {
    while (sent < COUNT && Date.now() < end && rig.running()) {
      const bytes = request(random);
      sent += 1;
      await rig.send(bytes, { ms: 300, endAfterSend: random() < 0.3 });
    }
  };
  await Promise.all(Array.from({ length: AT_ONCE }, worker));
  assert.ok(rig.running(), `the front ended after ${sent} requests (seed ${SEED}): ${rig.stderr}`);
  const { text } = await rig.send('GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
  assert.strictEqual(statusOf(text), 200, 'the page after the fuzz');
  // Only the stand-in broker's closing of a connection may be reported; nothing of its own.
  const own = rig.stderr.split('\n').filter((l) => l && !l.startsWith('console_https: broker: '));
  assert.deepStrictEqual(own, [], `seed ${SEED}`);
  console.log(`${sent} requests, seed ${SEED}`);
});
