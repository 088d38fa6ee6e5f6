// The operator console: drives the control table "sim/DS_CONTROL" and shows the host's view
// "sim/DS_STATE". Controls only write entries; everything shown comes from the entries as the
// extension and the host wrote them, so a refused enable shows as disabled.
(function () {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const params = new URLSearchParams(location.search);
  // ?ns=NAME talks to a simulator started with KESSA_NAMESPACE=NAME.
  const prefix = params.get('ns') ? params.get('ns') + '/' : '';
  const CONTROL = prefix + 'sim/DS_CONTROL/';
  const STATE = prefix + 'sim/DS_STATE/';
  const MODES = ['teleop?', 'auto?', 'test?'];  // the mode entries, and the radios' values
  const brokerUrl = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/';

  const control = {};  // key below DS_CONTROL → decoded value
  const robot = {};    // key below DS_STATE → decoded value
  let client = null;
  let credentials = null;  // kept in memory only, never stored
  const tickSamples = [];  // [ms, ticks] over the last two seconds

  function setConnection(state, text, detail) {
    $('connection').dataset.state = state;
    $('connection-text').textContent = text;
    const d = $('connection-detail');
    d.hidden = !detail;
    d.textContent = detail || '';
  }

  // `path` is below the control table: "mode/enabled?", "alliance/station", "timing_hz".
  function write(path, value) {
    if (!client || !client.connected) {
      setConnection('lost', 'Lost', 'Not connected: the command was not sent.');
      return;
    }
    client.publish(CONTROL + path, TelvaneCodec.encode(value), { qos: 1, retain: true });
  }

  const match = new PracticeMatch(write, renderMatch);

  function connect() {
    if (typeof mqtt === 'undefined') {
      setConnection('lost', 'Not available',
                    'mqtt.min.js is missing next to this page: build with scripts/sim.');
      return;
    }
    if (client) client.end(true);
    setConnection('connecting', 'Connecting…', null);
    const options = {
      protocolVersion: 5, reconnectPeriod: 1000, connectTimeout: 4000, clean: true,
      clientId: 'telvane-console-' + Math.random().toString(16).slice(2, 10),
    };
    if (credentials) Object.assign(options, credentials);
    client = mqtt.connect(brokerUrl, options);
    client.on('connect', () => {
      setConnection('connected', 'Connected', null);
      $('login').hidden = true;
      // Our own writes too: the simulator answers only where the broker holds something other
      // than the value in force, so an accepted press is confirmed by its own echo, and a
      // refused or clamped one by the simulator's correction that follows it.
      client.subscribe(prefix + 'sim/#', { qos: 1 });
    });
    client.on('reconnect', () => setConnection('connecting', 'Connecting…', $('connection-detail').textContent));
    client.on('offline', () => setConnection('lost', 'Lost',
        'Cannot reach the broker at ' + brokerUrl + '. Is scripts/sim running? Retrying every second.'));
    client.on('error', (err) => {
      // 134 bad user name or password, 135 not authorised: the broker wants a login.
      if (err && (err.code === 134 || err.code === 135)) {
        client.end(true);
        setConnection('lost', 'Login needed', null);
        $('login-reason').textContent = credentials
          ? 'The broker refused this user name or password.'
          : 'This broker only lets known users in.';
        $('login').hidden = false;
        $('login-user').focus();
      }
    });
    client.on('message', onMessage);
  }

  function onMessage(topic, payload) {
    const value = TelvaneCodec.decode(new TextDecoder().decode(payload));
    if (topic.startsWith(CONTROL)) {
      const key = topic.slice(CONTROL.length);
      control[key] = value;
      if (key === 'mode/enabled?') {
        if (value === true) match.robotEnabled();
        else match.robotDisabled();
      }
      renderControl();
    } else if (topic.startsWith(STATE)) {
      const key = topic.slice(STATE.length);
      robot[key] = value;
      // The control entry keeps whatever a client wrote; the host's view is what was accepted.
      if (key === 'estop?' && value === true) match.stop('Match ended: emergency stop');
      if (key === 'ticks' && typeof value === 'number') {
        const now = performance.now();
        tickSamples.push([now, value]);
        while (tickSamples.length > 2 && now - tickSamples[0][0] > 2000) tickSamples.shift();
      }
      renderRobot();
    }
  }

  function check(name, value) {
    for (const input of document.querySelectorAll('input[name="' + name + '"]')) {
      input.checked = input.value === String(value);
    }
  }

  function renderControl() {
    for (const mode of MODES) {
      if (control['mode/' + mode] === true) check('mode', mode);
    }
    const enabled = control['mode/enabled?'] === true;
    const badge = $('enabled-state');
    badge.dataset.on = String(enabled);
    badge.textContent = enabled ? 'Enabled' : 'Disabled';
    if (typeof control['alliance/red?'] === 'boolean') check('alliance', control['alliance/red?']);
    if (typeof control['alliance/station'] === 'number') {
      check('station', Math.trunc(control['alliance/station']));
    }
    const rate = $('rate');
    if (typeof control['timing_hz'] === 'number' && document.activeElement !== rate) {
      rate.value = control['timing_hz'];
    }
  }

  function renderRobot() {
    const yesNo = (v) => (v === true ? 'yes' : v === false ? 'no' : '–');
    const modes = { teleop: 'Teleoperated', auto: 'Autonomous', test: 'Test' };
    $('robot-mode').textContent = modes[robot['mode']] || '–';
    $('robot-enabled').textContent = robot['enabled?'] === true ? 'Enabled'
        : robot['enabled?'] === false ? 'Disabled' : '–';
    const estop = robot['estop?'] === true;
    $('estop-state').dataset.on = String(estop);
    $('estop-state').textContent = estop ? 'E-stop: STOPPED' : 'E-stop: clear';
    $('robot-estop').textContent = robot['estop?'] === true ? 'STOPPED' : yesNo(robot['estop?']);
    const id = robot['station_id'];
    $('robot-station').textContent = typeof id !== 'number' ? '–'
        : id >= 0 && id <= 2 ? 'Red ' + (id + 1)
        : id >= 3 && id <= 5 ? 'Blue ' + (id - 2) : 'id ' + id;
    const ms = robot['match_time'];
    $('robot-time').textContent = typeof ms === 'number' ? (ms / 1000).toFixed(1) + ' s' : '–';
    if (tickSamples.length >= 2) {
      const [t0, n0] = tickSamples[0];
      const [t1, n1] = tickSamples[tickSamples.length - 1];
      $('robot-rate').textContent = t1 > t0 ? ((n1 - n0) * 1000 / (t1 - t0)).toFixed(0) : '–';
    }
  }

  function renderMatch() {
    $('match-phase').textContent = match.describe(performance.now());
    $('match-start').disabled = match.running;
  }

  function disable() {
    match.stop('Match ended: disabled');
    write('mode/enabled?', false);
  }
  function estop() {
    match.stop('Match ended: emergency stop');
    write('mode/estop?', true);
  }
  function enable() { write('mode/enabled?', true); }

  // Ticks stop arriving when the robot is disabled at a low rate; age the figure out.
  setInterval(() => {
    const last = tickSamples[tickSamples.length - 1];
    if (last && performance.now() - last[0] > 2500) {
      tickSamples.length = 0;
      $('robot-rate').textContent = '0';
    }
    match.tick(performance.now());
  }, 100);

  $('enable').addEventListener('click', enable);
  $('disable').addEventListener('click', disable);
  $('estop').addEventListener('click', estop);
  $('estop-clear').addEventListener('click', () => write('mode/estop?', false));
  for (const input of document.querySelectorAll('input[name="mode"]')) {
    input.addEventListener('change', () => write('mode/' + input.value, true));
  }
  for (const input of document.querySelectorAll('input[name="alliance"]')) {
    input.addEventListener('change', () => write('alliance/red?', input.value === 'true'));
  }
  for (const input of document.querySelectorAll('input[name="station"]')) {
    input.addEventListener('change', () => write('alliance/station', Number(input.value)));
  }
  $('rate-form').addEventListener('submit', (e) => {
    e.preventDefault();
    write('timing_hz', Number($('rate').value));
    $('rate').blur();
  });
  $('match-form').addEventListener('submit', (e) => {
    e.preventDefault();
    if (robot['estop?'] === true) {
      $('match-phase').textContent = 'Clear the emergency stop first.';
      return;
    }
    try {
      match.start({ auto: Number($('match-auto').value), pause: Number($('match-pause').value),
                    teleop: Number($('match-teleop').value) }, performance.now());
    } catch (err) {
      $('match-phase').textContent = err.message;
    }
  });
  $('login').addEventListener('submit', (e) => {
    e.preventDefault();
    credentials = { username: $('login-user').value, password: $('login-password').value };
    $('login-password').value = '';
    connect();
  });
  // Closing the page during a match leaves the robot disabled, not running unattended.
  window.addEventListener('pagehide', () => match.stop('Match ended: page closed'));

  TelvaneShortcuts.install(window, { disable, estop, enable });
  connect();
})();
