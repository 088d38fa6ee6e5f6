// A hostile host for the tests of scripts/sim --public, bounded in count and time:
//   node connection_flood.js PORT FROM IDLE SECONDS
// From the address FROM (a loopback address of the test's own namespace) it opens IDLE TCP
// connections to 127.0.0.1:PORT that never send a byte, and for SECONDS runs six loops of TLS
// handshakes there, each closed once done. It prints "flooding" once the idle connections are
// open or refused, and at the end one line of counts; then it closes all and exits.
'use strict';
const net = require('node:net');
const tls = require('node:tls');

const [port, from, idleCount, seconds] = process.argv.slice(2).map((v, i) => (i === 1 ? v : Number(v)));
const idle = [];
let settled = 0;
let handshakes = 0;
let tries = 0;
const allSettled = new Promise((resolve) => {
  if (idleCount === 0) resolve();
  for (let i = 0; i < idleCount; i++) {
    const s = net.connect({ host: '127.0.0.1', port, localAddress: from });
    let counted = false;
    const settle = () => {
      if (counted) return;
      counted = true;
      if (++settled === idleCount) resolve();
    };
    s.on('connect', settle);
    s.on('error', settle);
    s.on('close', settle);
    idle.push(s);
  }
});

async function loop(end) {
  while (Date.now() < end) {
    tries += 1;
    await new Promise((resolve) => {
      const s = tls.connect({ host: '127.0.0.1', port, localAddress: from, rejectUnauthorized: false });
      s.setTimeout(2000, () => s.destroy());
      s.on('secureConnect', () => { handshakes += 1; s.destroy(); });
      s.on('error', resolve);
      s.on('close', resolve);
    });
  }
}

(async () => {
  await allSettled;
  console.log('flooding');
  const end = Date.now() + seconds * 1000;
  await Promise.all(Array.from({ length: 6 }, () => loop(end)));
  const open = idle.filter((s) => s.readyState === 'open').length;
  console.log(`idle connections still open: ${open} of ${idleCount}; handshakes: ${handshakes} of ${tries}`);
  for (const s of idle) s.destroy();
  process.exit(0);
})();
setTimeout(() => process.exit(3), (Number(seconds) + 30) * 1000).unref();
