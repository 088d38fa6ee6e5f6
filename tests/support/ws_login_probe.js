// Tries one MQTT 5 over WebSocket login, as a page would, with the console's mqtt package:
//   node ws_login_probe.js URL [USER PASSWORD_FILE]
// Exits 0 once connected, 3 when the broker refuses the login (its reason code on standard
// output), 4 when no answer comes within 5 s or the link fails otherwise. The password is
// read from a file, so that it is on no command line.
'use strict';
const fs = require('node:fs');
const mqtt = require('mqtt');

const [url, username, passwordFile] = process.argv.slice(2);
const options = { protocolVersion: 5, reconnectPeriod: 0, connectTimeout: 5000, clean: true };
if (username) Object.assign(options, { username, password: fs.readFileSync(passwordFile, 'utf8').trim() });
const client = mqtt.connect(url, options);
const end = (status, words) => {
  if (words) console.log(words);
  client.end(true);
  process.exit(status);
};
client.on('connect', () => end(0));
client.on('error', (error) => end(error.code === 134 || error.code === 135 ? 3 : 4, String(error.code)));
client.on('close', () => end(4, 'closed'));
setTimeout(() => end(4, 'no answer'), 6000).unref();
