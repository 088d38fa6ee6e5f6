// The console over HTTPS and WSS for scripts/sim --public: serves the console's files and
// hands every WebSocket upgrade on to the broker's WebSocket listener on loopback.
//
// mosquitto 2.0.11's own TLS on a websockets listener offers HTTP/2, and then serves no file
// over it (browsers fail with ERR_HTTP2_PROTOCOL_ERROR; curl gets an empty reply), so TLS for
// the console ends here instead; MQTT's own TLS listener is the broker's.
//
// usage: node console_https.js BIND PORT CERT KEY FOLDER BROKER_WS_PORT
// PORT 0 takes a free one and prints "console_https: listening on PORT".
// Runs until it is stopped; one line on standard error for each failure.
'use strict';
const fs = require('node:fs');
const https = require('node:https');
const net = require('node:net');
const path = require('node:path');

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

// Only the files directly in the folder, by their plain names: no path reaches outside it.
function serveFile(request, response) {
  const name = decodeURIComponent(new URL(request.url, 'https://x').pathname.slice(1)) || 'index.html';
  if (!['GET', 'HEAD'].includes(request.method)) {
    response.writeHead(405, { Allow: 'GET, HEAD' }).end();
    return;
  }
  if (!/^[A-Za-z0-9_.-]+$/.test(name) || name.startsWith('.')) {
    response.writeHead(404).end();
    return;
  }
  fs.readFile(path.join(folder, name), (error, body) => {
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
  });
}

// The upgrade request goes on as it came, and from then on the bytes flow both ways.
function forwardUpgrade(request, socket, head) {
  const upstream = net.connect(Number(brokerPort), '127.0.0.1');
  const lines = [`${request.method} ${request.url} HTTP/1.1`];
  for (let i = 0; i < request.rawHeaders.length; i += 2) {
    lines.push(`${request.rawHeaders[i]}: ${request.rawHeaders[i + 1]}`);
  }
  upstream.once('connect', () => {
    upstream.write(lines.join('\r\n') + '\r\n\r\n');
    if (head.length) upstream.write(head);
    socket.pipe(upstream).pipe(socket);
  });
  const close = () => { socket.destroy(); upstream.destroy(); };
  upstream.on('error', (error) => { console.error('console_https: broker: ' + error.message); close(); });
  socket.on('error', close);
  upstream.on('close', close);
  socket.on('close', close);
}

const server = https.createServer(
  { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile), minVersion: 'TLSv1.2' }, serveFile);
server.on('upgrade', forwardUpgrade);
server.on('tlsClientError', () => {});  // a client that does not speak TLS: nothing to answer
server.on('error', (error) => {
  console.error('console_https: ' + error.message);
  process.exit(1);
});
// With PORT 0 the kernel chooses, and the port is said on standard output (the tests read it).
server.listen(Number(port), bind, () => {
  if (Number(port) === 0) console.log('console_https: listening on ' + server.address().port);
});
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(0));
