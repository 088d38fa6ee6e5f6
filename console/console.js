// The operator console: drives the control table "sim/DS_CONTROL" and shows the host's view
// "sim/DS_STATE". Nothing shown is assumed: a control shows what the table holds, a press
// stays pending until the value in force comes back, and when the broker or the simulator is
// gone the band says so and every value is marked unknown.
(function () {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const params = new URLSearchParams(location.search);
  // ?ns=NAME talks to a simulator started with KESSA_NAMESPACE=NAME.
  const namespace = params.get('ns') || '';
  const prefix = namespace ? namespace + '/' : '';
  // ?token=SECRET: the login that scripts/sim made for this run's console, without which its
  // broker lets no page in.
  const token = params.get('token');
  const CONTROL = prefix + 'sim/DS_CONTROL/';
  const STATE = prefix + 'sim/DS_STATE/';
  const MATCH = prefix + 'sim/CONSOLE/match';
  const MODES = { 'teleop?': 'teleop', 'auto?': 'auto', 'test?': 'test' };
  const MODE_NAMES = { teleop: 'Teleoperated', auto: 'Autonomous', test: 'Test' };
  const brokerUrl = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/';
  const { encode, decode } = TelvaneCodec;
  const { describeRecord } = PracticeMatchRecord;

  const consoleId = Math.random().toString(16).slice(2, 6);
  let name = 'console ' + consoleId;
  const control = {};  // key below DS_CONTROL → decoded value; empty while not connected
  const host = {};     // key below DS_STATE → decoded value; empty while not connected
  let link = 'connecting';
  let linkWhy = 'Connecting to the broker';
  let sharedMatch = null;  // the last match record another console (or this one) published
  const lastWords = {};    // group → the words of its last outcome, until its next press
  const lastTone = {};     // group → 'accepted' where those words say it is in force
  function note(group, words, tone) {
    lastWords[group] = words;
    if (tone) lastTone[group] = tone;
    else delete lastTone[group];
  }
  const freshness = new TelvaneFreshness();
  const log = new TelvaneEventLog($('log'));
  let shownBand = null;
  // The broker refuses this user's questions, so also its commands. An ACL that lets a user
  // drive but not ask is the exception the first command the broker takes corrects.
  let watchOnly = false;
  let tookCommand = false;  // the broker took a command of this user
  const WATCH_ONLY_WORDS = 'Not allowed: this user may only watch';
  const NOT_AUTHORISED = 135;  // the broker's reason code for a write this user may not make

  const view = () => ({ control, host, fresh: robotState().fresh });
  const commands = new TelvanePendingCommands((command, outcome, words) => {
    if (outcome === 'accepted' && !words) {
      delete lastWords[command.group];
      log.add(command.label + ': in force', 'accepted', name);
    } else {
      // A late outcome replaces the "no answer" beside the control with what happened.
      note(command.group, words, outcome === 'accepted' ? 'accepted' : null);
      log.add(words, outcome, name);
    }
    releaseDriveIfDone();
    render();
  });

  const links = new TelvaneLinks.Links({
    url: brokerUrl, name, subscribe: prefix + 'sim/#', willTopic: CONTROL + 'mode/enabled?',
    onMessage, onStatus, onLoginNeeded,
    onDriving: () => render(),
    answerMs: TelvanePendingCommands.TIMEOUT_MS,
    onLateStop: (result) => log.add(result.ok ? 'Emergency stop sent once the link was back'
                                              : 'Emergency stop: ' + result.words,
                                    result.ok ? 'accepted' : 'refused', name),
  });

  function robotState() {
    return freshness.judge(performance.now(), typeof control['timing_hz'] === 'number'
                                             ? control['timing_hz'] : 50);
  }

  // ---- connection -------------------------------------------------------------------------

  function onStatus(state, why) {
    const was = link;
    link = state;
    linkWhy = why;
    if (state !== 'connected') {
      // Nothing the page knew stays true without the broker.
      for (const k of Object.keys(control)) delete control[k];
      for (const k of Object.keys(host)) delete host[k];
      freshness.reset();
      commands.dropAll('not confirmed: the link to the broker was lost');
    }
    if (was !== state && (state === 'connected' || was === 'connected')) {
      log.add(state === 'connected' ? 'Connected to the broker' : 'Lost the broker', 'info');
    }
    if (state === 'connected') {
      $('login').hidden = true;
      delete lastWords.match;  // "not sent, no link" is no longer true
      refusedAt = -Infinity;   // a new connection may be a new user: ask at once
    }
    render();
  }

  function onLoginNeeded(why) {
    onStatus('login', 'The broker wants a login');
    $('login-reason').textContent = why;
    $('login').hidden = false;
    $('login-user').focus();
  }

  // ---- what arrives -----------------------------------------------------------------------

  function onMessage(topic, text, packet) {
    const now = performance.now();
    const live = !packet.retain;  // a replay on subscribing has the retain flag set
    const props = (packet.properties && packet.properties.userProperties) || {};
    const fromOwner = props['kessa-owner'] !== undefined;
    // The simulator's clock, said live (a replay's is as old as the message): deadlines are
    // written on it.
    if (fromOwner && live) links.learnOwnerClock(props['kessa-now']);
    const by = fromOwner ? 'the simulator' : props[TelvaneLinks.CONSOLE_PROPERTY] ||
               (live ? 'another client' : null);
    const own = props[TelvaneLinks.CONSOLE_PROPERTY] === name;
    if (topic === MATCH) {
      // An empty payload clears the record; one that is not sane is left unread, as if it had
      // never come, so that no client can hold every console's match start for days.
      let record;
      try {
        record = text === '' ? null : JSON.parse(text);
      } catch {
        record = undefined;
      }
      const problem = record === null ? null : PracticeMatchRecord.recordProblem(record, Date.now());
      if (problem === null) sharedMatch = record;
      else log.add('Practice match record ignored: ' + problem, 'refused', by);
    } else if (topic.startsWith(CONTROL)) {
      const key = topic.slice(CONTROL.length);
      const value = decode(text);
      const before = control[key];
      control[key] = value;
      // Hearing its own accepted write is what confirms a rate: the host's view has none.
      const pending = commands.forKey(key);
      if (pending && value === pending.value && !fromOwner) pending.heard = true;
      if (live && !own && !Object.is(before, value)) {
        log.add(fromOwner ? 'The simulator restated ' + key + ' = ' + text : describeWrite(key, value),
                'info', fromOwner ? null : by);
      }
      commands.check(view(), fromOwner ? { key, value } : null);
    } else if (topic.startsWith(STATE)) {
      const key = topic.slice(STATE.length);
      const value = decode(text);
      // A question, this console's or another's: the simulator's answer follows.
      if (key === 'ping') return;
      const before = host[key];
      host[key] = value;
      freshness.saw(key, value, live, now, fromOwner);
      if (live && before !== undefined && !Object.is(before, value)) logHostChange(key, value);
      if (key === 'enabled?') {
        if (value === true) match.robotEnabled();
        else match.robotDisabled();
      }
      if (key === 'estop?' && value === true) match.stop('Match ended: emergency stop');
      commands.check(view(), null, live && fromOwner ? key : undefined);
      releaseDriveIfDone();
    }
    render();
  }

  function describeWrite(key, value) {
    const words = {
      'mode/enabled?': value === true ? 'Enable written' : 'Disable written',
      'mode/estop?': value === true ? 'Emergency stop written' : 'Clear e-stop written',
      'alliance/red?': value === true ? 'Red alliance written' : 'Blue alliance written',
      'alliance/station': 'Station ' + value + ' written',
      'timing_hz': 'Ticks per second ' + value + ' written',
    };
    if (key.startsWith('mode/') && MODES[key.slice(5)] && value === true) {
      return MODE_NAMES[MODES[key.slice(5)]] + ' written';
    }
    return words[key] || key + ' = ' + value;
  }

  function logHostChange(key, value) {
    const words = {
      'enabled?': value ? 'Robot enabled' : 'Robot disabled',
      'estop?': value ? 'Robot e-stopped' : 'E-stop cleared on the robot',
      'mode': 'Robot mode: ' + (MODE_NAMES[value] || value),
      'alive?': value ? 'Simulator running' : 'Simulator stopped',
    };
    if (words[key]) log.add(words[key], 'info', 'the robot');
  }

  // ---- commands ---------------------------------------------------------------------------

  const stationId = () => host['station_id'];
  const stationWords = (id) => typeof id !== 'number' ? 'unknown' : id >= 0 && id <= 2 ? 'Red ' + (id + 1)
      : id >= 3 && id <= 5 ? 'Blue ' + (id - 2) : 'id ' + id;
  // What the robot holds now, in words, and the entry of its view that shows it.
  const IN_FORCE = {
    'mode': [() => MODE_NAMES[host['mode']] || 'unknown', 'mode'],
    'enabled': [() => host['enabled?'] === true ? 'enabled' : host['enabled?'] === false ? 'disabled'
                                                 : 'unknown', 'enabled?'],
    'estop': [() => host['estop?'] === true ? 'e-stop set' : host['estop?'] === false ? 'no e-stop'
                                             : 'unknown', 'estop?'],
    'alliance': [() => stationWords(stationId()), 'station_id'],
    'station': [() => stationWords(stationId()), 'station_id'],
    'rate': [() => String(control['timing_hz']), undefined],
  };
  const DONE = {
    'mode': (value) => () => host['mode'] === value,
    'enabled': (value) => () => host['enabled?'] === value,
    'estop': (value) => () => host['estop?'] === value,
    'alliance': (red) => () => typeof stationId() === 'number' && (stationId() < 3) === red,
    'station': (n) => () => typeof stationId() === 'number' && stationId() % 3 === n - 1,
  };

  function refusalFor(group, value) {
    return (v, inForce) => {
      if (group === 'enabled' && value === true) {
        return v.host['estop?'] === true || v.control['mode/estop?'] === true
          ? 'Enable refused: emergency stop is set; the robot stays disabled'
          : 'Enable refused by the robot; it stays disabled';
      }
      if (group === 'rate') return 'Ticks per second: the robot took ' + inForce + ', not ' + value;
      return labelFor(group, value) + ' refused by the robot; in force: ' + inForce;
    };
  }

  function labelFor(group, value) {
    switch (group) {
      case 'mode': return MODE_NAMES[value];
      case 'enabled': return value ? 'Enable' : 'Disable';
      case 'estop': return value ? 'Emergency stop' : 'Clear e-stop';
      case 'alliance': return value ? 'Red alliance' : 'Blue alliance';
      case 'station': return 'Station ' + value;
      default: return 'Ticks per second ' + value;
    }
  }

  // Sends one command and tracks it until it is in force. `how`: 'safety' on every link,
  // 'drive' only once the deadman link holds, otherwise the link that commands go on.
  function command(group, key, value, how) {
    // Before the answer time starts: the deadline must not end after the page's "no answer".
    const pressedAt = Date.now();
    const modeValue = group === 'mode' ? MODES[key.slice(5)] : value;
    const c = commands.add({
      group, key, value, label: labelFor(group, modeValue),
      done: group === 'rate' ? () => c.heard === true : DONE[group](modeValue),
      refusal: refusalFor(group, modeValue),
      inForce: IN_FORCE[group][0], watches: IN_FORCE[group][1],
    }, performance.now());
    delete lastWords[group];
    delete lastTone[group];
    const settle = (result) => {
      if (result.ok) {
        tookCommand = true;
        watchOnly = false;
        commands.acked(c, view());
      } else if (result.waiting) {
        commands.resolve(c, 'unconfirmed', c.label + ': ' + result.words);
      } else {
        commands.resolve(c, 'refused', result.code === NOT_AUTHORISED ? WATCH_ONLY_WORDS
                                                                       : c.label + ': ' + result.words);
      }
      render();
    };
    const topic = CONTROL + key;
    const payload = encode(value);
    if (how === 'safety') {
      links.sendSafety(topic, payload, key === 'mode/estop?').then(settle);
    } else if (how === 'drive') {
      links.holdDrive().then(() => {
        // A disable pressed while the link was opening replaced this command: drop it.
        if (commands.get(group) === c) return links.send(topic, payload, pressedAt).then(settle);
      }, (err) => {
        commands.resolve(c, 'refused', /^Not allowed/.test(err.message) ? err.message
                                                                        : c.label + ': ' + err.message);
        render();
      });
    } else {
      links.send(topic, payload, pressedAt).then(settle);
    }
    render();
    return c;
  }

  function enable() {
    if (!links.connected) return notConnected('Enable');
    if (watchOnly) {
      note('enabled', WATCH_ONLY_WORDS);
      return render();
    }
    command('enabled', 'mode/enabled?', true, 'drive');
  }
  function disable() {
    match.stop('Match ended: disabled');
    command('enabled', 'mode/enabled?', false, 'safety');
    endSharedMatch('Match ended: disabled');
  }
  function estop() {
    match.stop('Match ended: emergency stop');
    command('estop', 'mode/estop?', true, 'safety');
    endSharedMatch('Match ended: emergency stop');
  }
  // A match that another console started (or someone forged) ends for every console too, so
  // that no record keeps "Start practice match" held once the robot is stopped. After the
  // command: the stop never waits for this.
  function endSharedMatch(reason) {
    if (match.running) return;  // ended above, and shared by its own record
    const ended = PracticeMatchRecord.endedRecord(sharedMatch, Date.now(), reason, name);
    if (!ended) return;
    sharedMatch = ended;
    links.send(MATCH, JSON.stringify(ended), null).then((r) => {
      if (!r.ok) log.add('Practice match not ended for the other consoles: ' + r.words, 'refused', name);
    });
    log.add(reason, 'info', name);
    render();
  }
  function notConnected(label) {
    const words = label + ': not sent, no link to the broker';
    note(label === 'Enable' ? 'enabled' : 'match', words);
    log.add(words, 'refused', name);
    render();
  }

  // The deadman link lives while this console may be holding the robot enabled.
  let startingMatch = false;
  function releaseDriveIfDone() {
    if (!links.driving || match.running || startingMatch || commands.get('enabled')) return;
    if (host['enabled?'] === false && control['mode/enabled?'] === false) links.releaseDrive();
  }

  // ---- practice match ---------------------------------------------------------------------

  let publishedMatchState = null;
  const match = new PracticeMatch((path, value) => {
    if (path === 'mode/enabled?') command('enabled', path, value, value ? 'drive' : 'safety');
    else command('mode', path, true, 'drive');
  }, () => {
    const record = match.record(name);
    if (record.state !== publishedMatchState) {
      publishedMatchState = record.state;
      sharedMatch = record;
      links.send(MATCH, JSON.stringify(record), null).then((r) => {
        if (!r.ok) log.add('Practice match not shared with other consoles: ' + r.words, 'refused', name);
      });
      log.add(record.state === 'running' ? 'Practice match started' : record.reason, 'info', name);
    }
    render();
  });

  function startMatch() {
    if (!links.connected) return notConnected('Practice match');
    if (host['estop?'] === true) {
      note('match', 'Clear the emergency stop first.');
      return render();
    }
    let durations;
    try {
      durations = { auto: Number($('match-auto').value), pause: Number($('match-pause').value),
                    teleop: Number($('match-teleop').value) };
      PracticeMatchRecord.checkDurations(durations);
    } catch (err) {
      note('match', err.message);
      return render();
    }
    delete lastWords.match;
    // The deadman link first: every write of the match goes on it, in order.
    startingMatch = true;
    links.holdDrive().then(() => {
      startingMatch = false;
      match.start(durations);
    }, (err) => {
      startingMatch = false;
      note('match', err.message);
      render();
    });
  }

  // ---- rendering --------------------------------------------------------------------------

  function check(name, value) {
    for (const input of document.querySelectorAll('input[name="' + name + '"]')) {
      input.checked = value !== undefined && input.value === String(value);
      const pending = commands.get(input.dataset.group);
      input.parentElement.dataset.pending = String(!!pending && input.value === String(
          input.dataset.group === 'mode' ? pending.key.slice(5) : pending.value));
    }
  }

  function showAck(group, id) {
    const pending = commands.get(group);
    $(id).dataset.outcome = pending ? 'pending' : lastWords[group] ? lastTone[group] || 'refused' : '';
    show(id, pending ? pending.label + ': waiting for the robot…' : lastWords[group] || '');
  }

  // Writes only what changed: a live region announces every write, and the page renders ten
  // times a second.
  function show(id, text) {
    const el = $(id);
    if (el.textContent !== text) el.textContent = text;
  }

  function render() {
    const robot = robotState();
    const connected = link === 'connected';
    const known = connected && robot.fresh;
    const band = TelvaneBand.bandState({ link, linkWhy, robot, host });
    const bandEl = $('band');
    bandEl.dataset.tone = band.tone;
    show('band-word', band.word);
    show('band-mode', band.mode || '');
    show('band-detail', band.detail);
    if (shownBand !== null && shownBand !== band.word) {
      log.add('State: ' + band.word + (band.mode ? ' ' + band.mode : ''), 'info');
    }
    shownBand = band.word;
    document.body.dataset.known = String(known);
    show('whoami', 'This console: ' + name);

    // The table as the broker holds it, while the robot runs: without it nobody restates what
    // the broker holds, which may not be what the robot was told.
    let mode;
    for (const [key, m] of Object.entries(MODES)) if (control['mode/' + key] === true) mode = key;
    check('mode', known ? mode : undefined);
    check('alliance', known ? control['alliance/red?'] : undefined);
    const station = control['alliance/station'];
    check('station', known && typeof station === 'number' ? Math.trunc(station) : undefined);
    const rate = $('rate');
    if (document.activeElement !== rate) {
      rate.value = known && typeof control['timing_hz'] === 'number' ? control['timing_hz'] : '';
    }
    // Only a will the broker holds can disable the robot if this console goes.
    $('deadman').hidden = !(connected && links.willHeld);
    $('watch-only').hidden = !watchOnly;
    for (const el of document.querySelectorAll('[data-drives]')) el.disabled = watchOnly;
    for (const group of ['mode', 'enabled', 'estop', 'alliance', 'station', 'rate']) {
      showAck(group, 'ack-' + group);
    }
    $('enable').setAttribute('aria-busy', String(!!(commands.get('enabled') && commands.get('enabled').value)));

    // What the robot was told: unknown unless it is current.
    const unknown = 'unknown';
    const yesNo = (v) => (v === true ? 'yes' : v === false ? 'no' : unknown);
    const set = (id, text) => {
      show(id, known ? text : unknown);
      $(id).dataset.unknown = String(!known || text === unknown);
    };
    set('robot-mode', MODE_NAMES[host['mode']] || unknown);
    set('robot-enabled', host['enabled?'] === true ? 'Enabled' : host['enabled?'] === false ? 'Disabled' : unknown);
    set('robot-estop', host['estop?'] === true ? 'STOPPED' : yesNo(host['estop?']));
    set('robot-station', stationWords(host['station_id']));
    const ms = host['match_time'];
    set('robot-time', typeof ms === 'number' ? (ms / 1000).toFixed(1) + ' s' : unknown);
    set('robot-rate', typeof control['timing_hz'] === 'number' ? String(control['timing_hz']) : unknown);
    show('robot-sim', !connected ? unknown : robot.fresh ? 'running' : robot.why);
    $('robot-sim').dataset.unknown = String(!known);

    // The practice match, whoever started it.
    const record = match.running ? match.record(name) : sharedMatch;
    const text = connected ? describeRecord(record, Date.now(), host['enabled?'] === true) : unknown;
    const runningElsewhere = !!record && record.state === 'running' && / s left$/.test(text);
    show('match-phase', lastWords.match || text);
    show('match-by', record && record.by && runningElsewhere ? 'Started by ' + record.by : '');
    $('match-start').disabled = runningElsewhere || watchOnly;
  }

  // ---- wiring -----------------------------------------------------------------------------

  // "Are you there?" on a steady beat, whatever the round trip to the broker; a link that holds
  // the questions up gets no more than MAX_ASKING of them at once.
  // A user the broker does not let ask tries again every few seconds only.
  // A refusal of the question (135, not authorised) is how the page learns that this user may
  // only watch, before any press.
  const MAX_ASKING = 5, ASK_AGAIN_MS = 5000;
  let asking = 0, refusedAt = -Infinity;
  setInterval(() => {
    if (asking >= MAX_ASKING || !links.connected) return;
    if (performance.now() - refusedAt < ASK_AGAIN_MS) return;
    ++asking;
    links.ask(STATE + 'ping', '1').then((r) => {
      --asking;
      if (r.code !== undefined) refusedAt = performance.now();
      if (r.ok || r.code !== undefined) freshness.asking(r.ok);
      if (r.ok || r.code === NOT_AUTHORISED) {
        watchOnly = !r.ok && !tookCommand;
        render();
      }
    });
  }, TelvaneFreshness.ASK_EVERY_MS);

  setInterval(() => {
    match.tick();
    commands.expire(performance.now());
    render();
  }, 100);

  $('enable').addEventListener('click', enable);
  $('disable').addEventListener('click', disable);
  $('estop').addEventListener('click', estop);
  $('estop-clear').addEventListener('click', () => command('estop', 'mode/estop?', false));
  for (const input of document.querySelectorAll('input[name="mode"]')) {
    input.addEventListener('change', () => command('mode', 'mode/' + input.value, true));
  }
  for (const input of document.querySelectorAll('input[name="alliance"]')) {
    input.addEventListener('change', () => command('alliance', 'alliance/red?', input.value === 'true'));
  }
  for (const input of document.querySelectorAll('input[name="station"]')) {
    input.addEventListener('change', () => command('station', 'alliance/station', Number(input.value)));
  }
  $('rate-set').addEventListener('click', () => {
    const value = Number($('rate').value);
    if (!Number.isFinite(value) || value < 1 || value > 100 || $('rate').value.trim() === '') {
      note('rate', 'Ticks per second must be a number from 1 to 100.');
      return render();
    }
    command('rate', 'timing_hz', value);
    $('rate').blur();
  });
  $('match-start').addEventListener('click', startMatch);
  // Forms group fields only: nothing is ever submitted (Enter disables instead).
  for (const form of document.querySelectorAll('form')) {
    form.addEventListener('submit', (e) => e.preventDefault());
  }
  $('login-submit').addEventListener('click', () => {
    const user = $('login-user').value;
    watchOnly = tookCommand = false;  // until the broker says so of this user
    const credentials = { username: user, password: $('login-password').value };
    $('login-password').value = '';
    name = user + ' · console ' + consoleId;
    links.o.name = name;
    links.start(credentials);
  });
  // A console that drives disables the robot before it goes (its will covers a page that
  // goes without a word); one that only watches leaves the robot alone.
  window.addEventListener('pagehide', () => {
    if (match.running) match.stop('Match ended: the starting console was closed');
    if (links.driving) links.sendSafety(CONTROL + 'mode/enabled?', 'false', false);
  });

  // In the login form Space is the browser's: it types into the fields, where a password may
  // hold one, and presses "Log in". There is no link then, so a stop would only wait for the
  // login and fire with it, long after it was pressed. A page that still drives the robot keeps
  // Space as its stop.
  const typesSpace = (target) => !$('login').hidden && $('login').contains(target) && !links.driving;
  TelvaneShortcuts.install(window, { disable, estop, enable, typesSpace });
  $('band-ns').textContent = 'Namespace: ' + (namespace || 'none (the default)');
  document.title = 'Telvane console · ' + (namespace || 'default namespace');
  render();
  links.start(token ? { username: 'console', password: token } : null);
})();
