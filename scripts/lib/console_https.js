// The console over HTTPS and WSS for scripts/sim --public: serves the console's files and
// hands every WebSocket upgrade on to the broker's WebSocket listener on loopback.
//
// mosquitto 2.0.11's own TLS on a websockets listener offers HTTP/2, and then serves no file
// over it (browsers fail with ERR_HTTP2_PROTOCOL_ERROR; curl gets an empty reply), so TLS for
// the console ends here instead; MQTT's own TLS listener is the broker's.
//
// front_gate.js decides who may connect, and closes a connection that has neither logged in
// over its WebSocket nor asked for a file within 10 s.
//
// It faces the network, so no request may end it: a request it cannot take (a URL that does
// not decode, a header it cannot pass on) is answered 400 and the connection closed; a fault
// in handling one request is reported on standard error and ends only that request.
//
// usage: node console_https.js BIND PORT CERT KEY FOLDER BROKER_WS_PORT
// PORT 0 takes a free one and prints "console_https: listening on PORT".
// Runs until it is stopped; one line on standard error for each failure.
'use strict';
const fs = require('node:fs');
const https = require('node:https');
const net = require('node:net');
const path = require('node:path');
const { Gate, connackAccepts, listenBehind } = require('./front_gate');

const [bind, port, certFile, keyFile, folder, brokerPort] = process.argv.slice(2);
if (!brokerPort) {
  console.error('usage: node console_https.js BIND PORT CERT KEY FOLDER BROKER_WS_PORT');
  process.exit(2);
}

const types = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.png': 'image/png', '.svg': 'image/svg+xml',
  '.json': 'application/json', '.ico': 'image/x-icon',
};

// Thrown for a request that cannot be taken as it came: answered 400, not reported.
class BadRequest extends Error {}

// The file a request names: only the files directly in the folder, by their plain names, so
// that no path reaches outside it; '' for a name that no file can have.
function requestedName(url) {
  try {
    return decodeURIComponent(new URL(url, 'https://x').pathname.slice(1)) || 'index.html';
  } catch {
    throw new BadRequest('the address does not decode');
  }
}

// The gate's ticket of the connection a request came on.
const ticketOf = (socket) => (socket._parent || socket).ticket;

function serveFile(request, response) {
  const ticket = ticketOf(request.socket);
  // A page that asks for files is let stay as long as it asks.
  if (ticket) response.once('finish', () => { if (ticket.waiting) ticket.arm(); });
  const name = requestedName(request.url);
  if (!['GET', 'HEAD'].includes(request.method)) {
    response.writeHead(405, { Allow: 'GET, HEAD' }).end();
    return;
  }
  if (!/^[A-Za-z0-9_.-]+$/.test(name) || name.startsWith('.')) {
    response.writeHead(404).end();
    return;
  }
  fs.readFile(path.join(folder, name), guarded((error, body) => {
    if (response.destroyed) return;
    if (error) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, {
      'Content-Type': types[path.extname(name)] || 'application/octet-stream',
      'Content-Length': body.length, 'Cache-Control': 'no-cache',
      'X-Content-Type-Options': 'nosniff',
    });
    response.end(request.method === 'HEAD' ? undefined : body);
  }, () => answerResponse(response)));
}

// The upgrade request goes on as it came, and from then on the bytes flow both ways. Only a
// request whose lines can be written again as they were is passed on.
function forwardUpgrade(request, socket, head) {
  const lines = [`${request.method} ${request.url} HTTP/1.1`];
  for (let i = 0; i < request.rawHeaders.length; i += 2) {
    lines.push(`${request.rawHeaders[i]}: ${request.rawHeaders[i + 1]}`);
  }
  if (lines.some((line) => /[\r\n\0]/.test(line))) throw new BadRequest('a header holds a line break');
  const upstream = net.connect(Number(brokerPort), '127.0.0.1');
  upstream.once('connect', () => {
    upstream.write(lines.join('\r\n') + '\r\n\r\n');
    if (head.length) upstream.write(head);
    socket.pipe(upstream).pipe(socket);
    watchLogin(upstream, ticketOf(socket));
  });
  const close = () => { socket.destroy(); upstream.destroy(); };
  upstream.on('error', (error) => { console.error('console_https: broker: ' + error.message); close(); });
  socket.on('error', close);
  upstream.on('close', close);
  socket.on('close', close);
}

// The broker's answer to the upgrade, then its first WebSocket frame: a CONNACK that takes the
// login lets the gate go of the connection.
function watchLogin(upstream, ticket) {
  if (!ticket) return;
  let seen = Buffer.alloc(0);
  upstream.on('data', function watch(chunk) {
    seen = Buffer.concat([seen, chunk]);
    const end = seen.indexOf('\r\n\r\n');
    let accepted = null;
    if (end >= 0 && !seen.subarray(0, 12).toString('latin1').startsWith('HTTP/1.1 101')) {
      accepted = false;
    } else if (end >= 0 && seen.length >= end + 6) {
      // A frame from the server is not masked; a CONNACK is short enough for the short length.
      const frame = seen.subarray(end + 4);
      accepted = (frame[0] & 0x0f) === 2 && (frame[1] & 0x80) === 0 ? connackAccepts(frame.subarray(2)) : false;
    }
    if (accepted === null) return;
    upstream.off('data', watch);
    if (accepted) ticket.loggedIn();
  });
}

// Runs a handler; whatever it throws ends that request only: answer(second argument) then
// says 400 where that is still possible.
function guarded(handler, answer) {
  return (...args) => {
    try {
      handler(...args);
    } catch (error) {
      if (!(error instanceof BadRequest)) console.error('console_https: a request failed: ' + error.message);
      try {
        answer(args[1]);
      } catch {
        // The connection is gone already: nothing to answer.
      }
    }
  };
}

function answerResponse(response) {
  if (response.headersSent) {
    response.destroy();
  } else {
    response.writeHead(400, { Connection: 'close' }).end();
  }
}

const BAD_REQUEST = 'HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n';

// A socket that no HTTP response object speaks for (an upgrade, bytes the parser refused).
function answerSocket(socket) {
  if (!socket.writable || socket.destroyed) {
    socket.destroy();
    return;
  }
  socket.end(BAD_REQUEST);
  // A client that never closes its end must not keep the socket.
  socket.setTimeout(5000, () => socket.destroy());
}

const gate = new Gate('console_https', { loginMs: 10000 });
const server = https.createServer(
  { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile), minVersion: 'TLSv1.2',
    handshakeTimeout: gate.loginMs },
  guarded(serveFile, answerResponse));
server.on('upgrade', guarded(forwardUpgrade, answerSocket));
// A client that does not speak TLS: nothing to answer, only a count.
server.on('tlsClientError', (error, socket) => {
  gate.failed('TLS handshakes that failed (' + (error.code || error.message) + ')', socket.remoteAddress);
});
// Bytes that are no HTTP request: node's parser refused them. Node 18 goes on handing the
// parser what was read after the fault, so a second fault comes here too (and finds the socket
// answered); it marks the first with an error listener of its own, and finding that listener
// again it warns on standard error at every start. Only our listener is left on the socket.
server.on('clientError', (error, socket) => {
  socket.removeAllListeners('error');
  socket.on('error', () => {});
  answerSocket(socket);
});
listenBehind(gate, bind, port, (socket) => server.emit('connection', socket));
