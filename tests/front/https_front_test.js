// The console's HTTPS front answers every request it cannot take with 400 and goes on: a URL
// that does not decode, a header line it cannot read, an upgrade it cannot pass on.
'use strict';
const assert = require('node:assert');
const { after, before, test } = require('node:test');
const { FrontRig, statusOf } = require('./front_rig');

const rig = new FrontRig();
before(() => rig.start());
after(() => rig.close());

// Connection: close, so that the front closes the connection once it has answered.
const get = (target, headers = 'Connection: close\r\n') => `GET ${target} HTTP/1.1\r\nHost: x\r\n${headers}\r\n`;

test('each request gets its answer and the front stays up', async () => {
  const cases = [
    ['a URL that does not decode', get('/%E0%A4%A'), 400],
    ['a lone percent', get('/%'), 400],
    ['a percent before no digits', get('/%zz'), 400],
    ['a query that does not decode is not read', get('/index.html?x=%E0%A4%A'), 200],
    ['the page', get('/'), 200],
    ['a file by name', get('/index.html'), 200],
    ['HEAD', 'HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n', 200],
    ['a file that is not there', get('/missing.js'), 404],
    ['a way out of the folder', get('/%2e%2e%2f%2e%2e%2fetc%2fpasswd'), 404],
    ['a hidden file', get('/.env'), 404],
    ['another method', 'POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n', 405],
    ['a header line without a colon', get('/', 'no colon here\r\n'), 400],
    ['a request line that is no request', 'hello\r\n\r\n', 400],
    ['two lengths', 'GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n', 400],
  ];
  for (const [what, request, status] of cases) {
    const { text } = await rig.send(request);
    assert.strictEqual(statusOf(text), status, what + ': ' + JSON.stringify(text.slice(0, 80)));
    assert.ok(rig.running(), what + ': the front ended: ' + rig.stderr);
  }
  assert.doesNotMatch(rig.stderr, /failed/, rig.stderr);
});

test('an upgrade goes on to the broker as it came, also one whose URL does not decode', async () => {
  const upgrade = (target) => get(target, 'Upgrade: websocket\r\nConnection: Upgrade\r\n' +
                                          'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n');
  for (const target of ['/', '/%E0%A4%A']) {
    const seen = rig.standIn.requests.length;
    const { text } = await rig.send(upgrade(target) + 'ping', { until: (t) => t.endsWith('ping') });
    assert.strictEqual(statusOf(text), 101, target + ': ' + text);
    assert.match(text, /ping$/, 'the bytes after the upgrade flow both ways');
    assert.strictEqual(rig.standIn.requests[seen].split('\r\n')[0], `GET ${target} HTTP/1.1`);
    assert.ok(rig.running(), rig.stderr);
  }
});
