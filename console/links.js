// The console's two MQTT 5 connections to the broker, and the words for what the broker says.
//
//   watch  open while the page is. It subscribes to the table without No Local, so the page
//          hears its own accepted writes as well as everyone else's, and it has no will: a
//          console that only watches disables nothing when it goes.
//   drive  open only while this console drives, from its enable until the robot is disabled
//          in force. Its will writes "enabled? false" (retained), so the broker disables the
//          robot when this console vanishes without a word: a tab killed, a laptop asleep or a
//          network gone (the broker notices within 1.5 keep-alive periods, 3 s). An enable is
//          only ever sent on it, once the broker has taken the will.
//
// Commands are published retained at QoS 1 and carry the console's name (user property
// "telvane-console"); the PUBACK's reason code says whether the broker took them. A command
// that finds no connection is not sent late, with one exception: an emergency stop waits for
// the link and goes out the moment it is back. Every command but the e-stop carries a deadline,
// the console's answer time (options.answerMs): the broker drops it unread after that (message
// expiry) and the simulator's store refuses it past the wall-clock time in "kessa-deadline",
// written on the simulator's own clock (learnOwnerClock), so a press the page reported as not
// done cannot take effect later.
//
// Everything here runs on the page's one thread.
(function (global) {
  'use strict';
  const CONSOLE_PROPERTY = 'telvane-console';
  const DEADLINE_PROPERTY = 'kessa-deadline';

  // MQTT 5 reason codes a broker gives for a refused PUBLISH.
  const REFUSALS = {
    128: 'refused by the broker',
    131: 'refused by the broker',
    135: 'this user may only watch',
    144: 'the broker does not accept this topic',
    151: 'the broker\'s quota is used up',
    153: 'the broker does not accept this payload',
  };

  function refusalWords(code) {
    return REFUSALS[code] || 'refused by the broker (reason ' + code + ')';
  }

  class Links {
    // options: {url, name, subscribe (topic filter), willTopic, onMessage(topic, text, packet),
    //           onStatus(state, why), onDriving(bool), onLoginNeeded(why), onPendingStop(),
    //           answerMs}
    constructor(options) {
      this.o = options;
      this.watch = null;
      this.drive = null;
      this.driveReady = null;  // a promise while the drive link connects
      this.credentials = null;
      this.stopWaiting = null; // [topic, payload] of an e-stop pressed with no link
      this.ownerOffsetMs = 0;  // the simulator's clock less this page's; 0 until it is heard
    }

    // `nowText`: the simulator's own time on a message it sent just now (user property
    // kessa-now, ms since the epoch). A deadline is judged by the simulator's clock, so it is
    // written on it: a laptop or phone whose clock is off still gets the answer time it asked for.
    learnOwnerClock(nowText) {
      const ms = Number(nowText);
      if (Number.isFinite(ms) && ms > 0) this.ownerOffsetMs = ms - Date.now();
    }

    get connected() { return !!(this.watch && this.watch.connected); }
    get driving() { return !!this.drive; }
    // Whether the broker holds the drive link's will now: only then can it disable the robot.
    get willHeld() { return !!(this.drive && this.drive.connected); }

    start(credentials) {
      this.credentials = credentials || this.credentials;
      if (typeof mqtt === 'undefined') {
        this.o.onStatus('missing', 'mqtt.min.js is missing next to this page: build with scripts/sim');
        return;
      }
      if (this.watch) this.watch.end(true);
      this.o.onStatus('connecting', 'Connecting to the broker');
      const watch = this.watch = this.open('telvane-watch-', null);
      // A broker this page never reached was not lost; one that wants a login is said so.
      let reached = false, loginNeeded = false;
      watch.on('connect', () => {
        if (watch !== this.watch) return;
        reached = true;
        this.o.onStatus('connected', null);
        // Without No Local: a press is confirmed by hearing it, or corrected by the owner.
        watch.subscribe(this.o.subscribe, { qos: 1, nl: false });
        if (this.stopWaiting) {
          const [topic, payload] = this.stopWaiting;
          this.stopWaiting = null;
          this.publishOn(watch, topic, payload).then((r) => this.o.onLateStop(r));
        }
      });
      watch.on('reconnect', () => {
        if (watch === this.watch) this.o.onStatus('connecting', 'Reconnecting to the broker');
      });
      watch.on('close', () => {
        if (watch !== this.watch) return;
        this.dropInFlight(watch);
        if (loginNeeded) return;
        this.o.onStatus('lost', (reached ? 'Lost the broker at ' : 'Cannot reach the broker at ') + this.o.url);
      });
      watch.on('error', (err) => {
        // 134 bad user name or password, 135 not authorised: the broker wants a login.
        if (err && (err.code === 134 || err.code === 135)) {
          loginNeeded = true;
          watch.end(true);
          this.o.onLoginNeeded(this.credentials ? 'The broker refused this user name or password.'
                                                : 'This broker only lets known users in.');
        }
      });
      watch.on('message', (topic, payload, packet) => {
        if (watch === this.watch) this.o.onMessage(topic, new TextDecoder().decode(payload), packet);
      });
    }

    open(prefix, will) {
      const options = {
        // A keep-alive of 3 s: a link that dies without a word shows within about 5 s.
        protocolVersion: 5, reconnectPeriod: 1000, connectTimeout: 4000, clean: true, keepalive: 3,
        clientId: prefix + Math.random().toString(16).slice(2, 10),
      };
      if (will) Object.assign(options, { will, keepalive: 2 });
      if (this.credentials) Object.assign(options, this.credentials);
      return mqtt.connect(this.o.url, options);
    }

    // A connection that goes drops what it had not yet delivered: a command must never reach
    // the robot seconds after the operator saw it fail.
    dropInFlight(client) {
      for (const id of Object.keys(client.outgoing)) client.removeOutgoingMessage(Number(id));
    }

    // `pressedAt`: this page's Date.now() when the operator pressed, from which the answer time
    // runs; null for a message with no deadline. A command that waited for the drive link keeps
    // the deadline of its press: the page says "no answer" at the answer time after the press,
    // and the robot must not take the command after that.
    publishOn(client, topic, payload, retain = true, pressedAt = null) {
      return new Promise((resolve) => {
        if (!client || !client.connected) {
          resolve({ ok: false, words: 'not sent, no link to the broker' });
          return;
        }
        const properties = { userProperties: { [CONSOLE_PROPERTY]: this.o.name } };
        if (pressedAt !== null) {
          const left = pressedAt + this.o.answerMs - Date.now();
          properties.messageExpiryInterval = Math.max(1, Math.ceil(left / 1000));
          properties.userProperties[DEADLINE_PROPERTY] =
            String(Math.round(pressedAt + this.ownerOffsetMs + this.o.answerMs));
        }
        client.publish(topic, payload, { qos: 1, retain, properties }, (err) => {
          if (!err) resolve({ ok: true });
          else if (typeof err.code === 'number') resolve({ ok: false, code: err.code, words: refusalWords(err.code) });
          else resolve({ ok: false, words: 'not confirmed, the link to the broker was lost' });
        });
      });
    }

    // A question that the owner of `topic` answers, such as "are you there?": not retained, so
    // that nobody who connects later takes it for a value, and at QoS 1, so that the PUBACK
    // says whether the broker lets this user ask. On the watch link, which is always open.
    ask(topic, payload) {
      return this.publishOn(this.watch, topic, payload, false);
    }

    // A command: on the drive link while there is one, so that it keeps its order after the
    // enable, else on the watch link. `pressedAt` as for publishOn; null is for what is shared
    // rather than obeyed (the practice match record), which later clients must still read.
    send(topic, payload, pressedAt = Date.now()) {
      return this.publishOn(this.drive && this.drive.connected ? this.drive : this.watch, topic, payload,
                            true, pressedAt);
    }

    // Disable and e-stop: on every open link. The drive link carries it after whatever it
    // carried before, so the last word on each link is the safe one. A stop has no deadline:
    // however late it arrives, it may only make the robot safer.
    sendSafety(topic, payload, isStop, retried) {
      const links = [this.watch, this.drive].filter((c) => c && c.connected);
      if (links.length === 0) {
        if (isStop) {
          this.stopWaiting = [topic, payload];
          return Promise.resolve({ ok: false, waiting: true,
                                   words: 'no link to the broker, it goes out as soon as the link is back' });
        }
        return Promise.resolve({ ok: false, words: 'not sent, no link to the broker' });
      }
      const pressedAt = isStop ? null : Date.now();
      const sent = links.map((c) => this.publishOn(c, topic, payload, true, pressedAt));
      return Promise.all(sent).then((results) => {
        const taken = results.find((r) => r.ok);
        if (taken) return taken;
        // The link died under it: a stop still goes out once it is back.
        if (isStop && !retried && results.every((r) => r.code === undefined)) {
          return this.sendSafety(topic, payload, true, true);
        }
        return results[0];
      });
    }

    // Resolves once the drive link is connected with its will, or rejects with words.
    holdDrive() {
      if (this.drive && this.drive.connected) return Promise.resolve();
      if (this.driveReady) return this.driveReady;
      const will = {
        topic: this.o.willTopic, payload: 'false', qos: 1, retain: true,
        properties: { userProperties: { [CONSOLE_PROPERTY]: this.o.name + ' (gone)' } },
      };
      const drive = this.drive = this.open('telvane-drive-', will);
      this.o.onDriving(true);
      drive.on('close', () => this.dropInFlight(drive));
      this.driveReady = new Promise((resolve, reject) => {
        const fail = (why) => {
          if (this.drive === drive) {
            this.drive = null;
            this.o.onDriving(false);
          }
          drive.end(true);
          reject(new Error(why));
        };
        const timer = setTimeout(() => fail('not sent, the broker did not take the deadman link'), 4000);
        drive.once('connect', () => { clearTimeout(timer); resolve(); });
        drive.once('error', (err) => {
          clearTimeout(timer);
          fail(err && err.code === 135 ? 'Not allowed: this user may only watch'
                                       : 'not sent, the deadman link failed (' + (err && err.message) + ')');
        });
      }).finally(() => { this.driveReady = null; });
      return this.driveReady;
    }

    // Ends the drive link with a normal DISCONNECT: the broker drops its will. A link still
    // connecting is left alone: a command is waiting for it.
    releaseDrive() {
      if (!this.drive || this.driveReady) return;
      const drive = this.drive;
      this.drive = null;
      drive.end(false);
      this.o.onDriving(false);
    }
  }

  global.TelvaneLinks = { Links, refusalWords, CONSOLE_PROPERTY };
})(this);
