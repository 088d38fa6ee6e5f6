// The door of scripts/sim --public's fronts (mqtt_front.js, console_https.js): who may open a
// connection, and for how long one may stay without logging in.
//
// Before a client has logged in it costs the front and the broker a socket, memory and, for
// TLS, a handshake's CPU, and nothing tells an operator from a stranger yet. So that one host
// cannot crowd the operators out before they have logged in:
//   - each source address may hold at most `perSource` connections, of which at most
//     `preLoginPerSource` not yet logged in, and start at most `perSecond` a second (a burst
//     of `burst`); the front holds at most `total` in all;
//   - a connection that has not logged in within `loginMs` of its start (or of its last
//     answered request, for plain HTTP on the console) is closed;
//   - a refused connection is closed before a byte of TLS is read, and refusals and failed
//     handshakes are said on standard error at most once per `logEveryMs`, counted.
// Logged-in operators are never closed by the gate.
//
// TELVANE_FRONT_PER_SECOND, TELVANE_FRONT_LOGIN_MS and TELVANE_FRONT_LOG_MS, when set,
// replace the rate, the login time and the log's period (tests set them).
//
// Single-threaded, as node is: call it from the event loop only.
'use strict';
const net = require('node:net');

class Gate {
  constructor(name, {
    perSource = 64, preLoginPerSource = 16, perSecond = 10, burst = 20, total = 2048,
    loginMs = 5000, logEveryMs = 10000, log = (line) => console.error(line),
  } = {}) {
    const env = (name) => Number(process.env[name]) || 0;
    if (env('TELVANE_FRONT_PER_SECOND')) {
      perSecond = env('TELVANE_FRONT_PER_SECOND');
      burst = 2 * perSecond;
    }
    loginMs = env('TELVANE_FRONT_LOGIN_MS') || loginMs;
    logEveryMs = env('TELVANE_FRONT_LOG_MS') || logEveryMs;
    Object.assign(this, { name, perSource, preLoginPerSource, perSecond, burst, total, loginMs, logEveryMs, log });
    this.sources = new Map();  // address -> { open, preLogin, tokens, at }
    this.open = 0;
    this.counts = new Map();  // what was refused or failed since the last line: words -> { n, last }
    this.lastLog = -Infinity;
    this.flushTimer = null;
  }

  // Takes a new socket in, or destroys it and returns null. The ticket that comes back must
  // hear loggedIn() once the broker took the login; it closes the socket otherwise.
  admit(socket) {
    const address = normalised(socket.remoteAddress);
    const now = Date.now();
    let source = this.sources.get(address);
    if (!source) {
      source = { open: 0, preLogin: 0, tokens: this.burst, at: now };
      this.sources.set(address, source);
    }
    source.tokens = Math.min(this.burst, source.tokens + (now - source.at) * this.perSecond / 1000);
    source.at = now;
    let why = '';
    if (this.open >= this.total) why = `the front holds ${this.total} connections`;
    else if (source.open >= this.perSource) why = `over its ${this.perSource} connections`;
    else if (source.preLogin >= this.preLoginPerSource) why = `over its ${this.preLoginPerSource} connections not logged in`;
    else if (source.tokens < 1) why = `over its ${this.perSecond} new connections a second`;
    if (why) {
      this.count(`connections refused (${why})`, address);
      socket.destroy();
      this.forget(address, source);
      return null;
    }
    source.tokens -= 1;
    source.open += 1;
    source.preLogin += 1;
    this.open += 1;
    return new Ticket(this, socket, address, source);
  }

  // A failed handshake or login, counted and said in the next line.
  failed(words, address) { this.count(words, normalised(address)); }

  count(words, address) {
    const seen = this.counts.get(words) || { n: 0, last: '' };
    seen.n += 1;
    seen.last = address;
    this.counts.set(words, seen);
    const wait = this.lastLog + this.logEveryMs - Date.now();
    if (wait <= 0) {
      this.flush();
    } else if (!this.flushTimer) {
      this.flushTimer = setTimeout(() => this.flush(), wait);
      this.flushTimer.unref();
    }
  }

  flush() {
    clearTimeout(this.flushTimer);
    this.flushTimer = null;
    if (this.counts.size === 0) return;
    this.lastLog = Date.now();
    const parts = [...this.counts].map(([words, { n, last }]) => `${n} ${words}, the last from ${last}`);
    this.counts.clear();
    this.log(`${this.name}: in the last ${this.logEveryMs / 1000} s: ${parts.join('; ')}`);
  }

  forget(address, source) {
    // A source with nothing open and a full bucket is as good as new: the map stays small.
    if (source.open === 0 && source.tokens + 1 >= this.burst) this.sources.delete(address);
  }
}

class Ticket {
  constructor(gate, socket, address, source) {
    Object.assign(this, { gate, socket, address, source, waiting: true, timer: null });
    this.arm();
    socket.once('close', () => this.closed());
  }

  // No login within loginMs from now: the socket is closed.
  arm() {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.gate.failed(`connections closed without a login within ${this.gate.loginMs / 1000} s`, this.address);
      this.socket.destroy();
    }, this.gate.loginMs);
    this.timer.unref();
  }

  loggedIn() {
    if (!this.waiting) return;
    this.waiting = false;
    clearTimeout(this.timer);
    this.source.preLogin -= 1;
  }

  closed() {
    clearTimeout(this.timer);
    if (this.waiting) this.source.preLogin -= 1;
    this.waiting = false;
    this.source.open -= 1;
    this.gate.open -= 1;
    this.gate.forget(this.address, this.source);
  }
}

function normalised(address) {
  if (!address) return 'unknown';
  return address.startsWith('::ffff:') ? address.slice(7) : address;
}

// Whether `bytes`, the first the broker sent, begin with a CONNACK that accepts the login:
// true, false (another packet, or a refusal), or null while too few have come.
function connackAccepts(bytes) {
  if (bytes.length < 1) return null;
  if (bytes[0] !== 0x20) return false;
  let at = 1;
  for (let i = 0; i < 4; i++, at++) {
    if (at >= bytes.length) return null;
    if ((bytes[at] & 0x80) === 0) break;
  }
  at += 1;  // past the remaining length
  if (at + 1 >= bytes.length) return null;
  return bytes[at + 1] === 0;  // after the acknowledge flags: the reason (or return) code
}

// Listens on BIND:PORT and hands each socket that the gate lets in to take(socket, ticket)
// while it is still paused, before TLS has read a byte of it (socket.ticket is the ticket
// too). With PORT 0 the kernel chooses, and "NAME: listening on PORT" is said on standard
// output (the tests read it). A listener that fails ends the process, as SIGINT and SIGTERM do.
function listenBehind(gate, bind, port, take) {
  const door = net.createServer({ pauseOnConnect: true }, (socket) => {
    socket.setNoDelay(true);
    socket.on('error', () => {});
    const ticket = gate.admit(socket);
    if (!ticket) return;
    socket.ticket = ticket;
    take(socket, ticket);
  });
  door.on('error', (error) => {
    console.error(`${gate.name}: ${error.message}`);
    process.exit(1);
  });
  door.listen(Number(port), bind, () => {
    if (Number(port) === 0) console.log(`${gate.name}: listening on ${door.address().port}`);
  });
  for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(0));
}

module.exports = { Gate, connackAccepts, listenBehind };
