// MQTT over TLS for scripts/sim --public: ends TLS and hands each connection on to the broker's
// own listener, a Unix socket in the run folder that nobody else may enter.
//
// The broker serves every socket from one thread, and before a login it cannot tell an
// operator from a host that floods it with handshakes or idle connections; with TLS it also
// reads all that a flooding client's TLS record holds before it turns to anyone else. Here
// front_gate.js decides who may connect and for how long without a login, each host's bytes
// reach the broker at a bounded rate, and the broker reads plain packets, one socket at a time.
//
// usage: node mqtt_front.js BIND PORT CERT KEY BROKER_SOCKET [--plain]
// PORT 0 takes a free one and prints "mqtt_front: listening on PORT". --plain leaves TLS out
// (scripts/sim --public --insecure-plaintext). Runs until it is stopped; failures are said on
// standard error, counted and at a bounded rate.
'use strict';
const fs = require('node:fs');
const net = require('node:net');
const tls = require('node:tls');
const { Gate, connackAccepts, listenBehind } = require('./front_gate');

const [bind, port, certFile, keyFile, brokerSocket, mode] = process.argv.slice(2);
if (!brokerSocket || (mode !== undefined && mode !== '--plain')) {
  console.error('usage: node mqtt_front.js BIND PORT CERT KEY BROKER_SOCKET [--plain]');
  process.exit(2);
}
const plain = mode === '--plain';

// A host may send this many bytes a second to the broker, after a first burst, over all its
// connections together: a console or a script sends a few hundred, and a flood of writes costs
// the broker no more than that however many connections it is spread over.
const RATE = Number(process.env.TELVANE_FRONT_RATE || 512 * 1024);
const BURST = 256 * 1024;
const gate = new Gate('mqtt_front', { loginMs: 5000 });

// Client to broker, at most RATE a second for the client's host (`bucket`, which its
// connections share), and never faster than the broker reads.
function throttled(from, to, bucket) {
  let waiting = false;
  from.on('data', (chunk) => {
    const now = Date.now();
    bucket.tokens = Math.min(BURST, bucket.tokens + (now - bucket.at) * RATE / 1000);
    bucket.at = now;
    bucket.tokens -= chunk.length;
    const full = !to.write(chunk);
    if (bucket.tokens < 0 && !waiting) {
      waiting = true;
      from.pause();
      setTimeout(() => {
        waiting = false;
        if (!full || to.writableLength === 0) from.resume();
      }, Math.ceil(-bucket.tokens * 1000 / RATE));
    } else if (full && !waiting) {
      from.pause();
    }
  });
  to.on('drain', () => { if (!waiting) from.resume(); });
  from.on('end', () => to.end());
}

function serve(client, ticket) {
  const broker = net.connect(brokerSocket);
  const close = () => { client.destroy(); broker.destroy(); };
  client.on('error', close);
  client.on('close', close);
  broker.on('error', (error) => {
    gate.failed('connections the broker did not take (' + error.code + ')', client.remoteAddress);
    close();
  });
  broker.on('close', close);
  // Kept with the host's count in the gate, for as long as the host has a connection open.
  // This machine's own programs (the simulator above all) come from 127.0.0.1 together, so
  // there each connection has a bucket of its own: a local flood must not slow the simulator.
  const source = ticket.source;
  let bucket = { tokens: BURST, at: Date.now() };
  if (ticket.address !== '127.0.0.1' && ticket.address !== '::1') {
    if (!source.bytes) source.bytes = bucket;
    bucket = source.bytes;
  }
  throttled(client, broker, bucket);
  // The broker's first packet says whether the login was taken; after it the gate lets go.
  let first = Buffer.alloc(0);
  broker.on('data', function watch(chunk) {
    first = Buffer.concat([first, chunk]);
    const accepted = connackAccepts(first);
    if (accepted === null) return;
    broker.off('data', watch);
    if (accepted) ticket.loggedIn();
    // A refusal is the broker's to say; it closes the connection itself.
  });
  broker.on('data', (chunk) => {
    if (!client.write(chunk)) broker.pause();
  });
  client.on('drain', () => broker.resume());
  broker.on('end', () => client.end());
}

let secure = null;
if (!plain) {
  secure = tls.createServer({
    cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile), minVersion: 'TLSv1.2',
    handshakeTimeout: gate.loginMs,
  });
  secure.on('secureConnection', (client) => {
    client.setNoDelay(true);
    serve(client, client._parent.ticket);
  });
  secure.on('tlsClientError', (error, client) => {
    gate.failed('TLS handshakes that failed (' + (error.code || error.message) + ')', client.remoteAddress);
    client.destroy();
  });
}

listenBehind(gate, bind, port, (socket, ticket) => {
  if (plain) {
    socket.resume();
    serve(socket, ticket);
  } else {
    secure.emit('connection', socket);
  }
});
