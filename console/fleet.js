// The fleet page: one row per simulator on the broker, found by its host's view
// ("<namespace>/sim/DS_STATE/..." in namespaces of up to MAX_LEVELS levels), and an
// emergency stop for all of them. Everything shown comes from the host's view, as the hosts
// wrote it.
//
// With many simulators the page must stay responsive: it subscribes to the five entries it
// shows only (not the clock fields, which change with every beat), and redraws the rows that
// changed once per animation frame.
(function () {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const MAX_LEVELS = 3;
  const VIEW = 'sim/DS_STATE/';
  const KEYS = ['alive?', 'mode', 'enabled?', 'estop?', 'station_id'];
  const brokerUrl = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/';

  const fleet = new Map();  // namespace ('' for none) → { state, row }
  const dirty = new Set();
  let frame = 0;
  let client = null;
  // ?token=SECRET: the login that scripts/sim made for this run's console (console.js).
  const token = new URLSearchParams(location.search).get('token');
  let credentials = token ? { username: 'console', password: token } : null;  // memory only
  let stopSent = null;     // the namespaces the last E-stop all was sent to

  function filters() {
    const out = [];
    let prefix = '';
    for (let level = 0; level <= MAX_LEVELS; ++level) {
      for (const key of KEYS) out.push(prefix + VIEW + key);
      prefix += '+/';
    }
    return out;
  }

  function setConnection(state, text, detail) {
    $('connection').dataset.state = state;
    $('connection-text').textContent = text;
    const d = $('connection-detail');
    d.hidden = !detail;
    d.textContent = detail || '';
  }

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
      clientId: 'telvane-fleet-' + Math.random().toString(16).slice(2, 10),
    };
    if (credentials) Object.assign(options, credentials);
    client = mqtt.connect(brokerUrl, options);
    client.on('connect', () => {
      setConnection('connected', 'Connected', null);
      $('login').hidden = true;
      client.subscribe(filters(), { qos: 1 });
    });
    client.on('reconnect', () => setConnection('connecting', 'Connecting…', $('connection-detail').textContent));
    client.on('offline', () => setConnection('lost', 'Lost',
        'Cannot reach the broker at ' + brokerUrl + '. Retrying every second.'));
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

  // "<namespace>/sim/DS_STATE/<key>" → [namespace, key], or null for another topic.
  function parse(topic) {
    const at = topic.lastIndexOf(VIEW);
    if (at < 0 || (at > 0 && topic[at - 1] !== '/')) return null;
    const key = topic.slice(at + VIEW.length);
    if (!KEYS.includes(key)) return null;
    return [at > 0 ? topic.slice(0, at - 1) : '', key];
  }

  function onMessage(topic, payload) {
    const parsed = parse(topic);
    if (!parsed) return;
    const [ns, key] = parsed;
    let sim = fleet.get(ns);
    if (!sim) {
      sim = { state: {}, row: null };
      fleet.set(ns, sim);
    }
    sim.state[key] = TelvaneCodec.decode(new TextDecoder().decode(payload));
    dirty.add(ns);
    if (!frame) frame = requestAnimationFrame(render);
  }

  function newRow(ns) {
    const row = document.createElement('tr');
    const name = document.createElement('td');
    const link = document.createElement('a');
    const query = String(new URLSearchParams({ ...(token && { token }), ...(ns && { ns }) }));
    link.href = query ? './?' + query : './';
    link.textContent = ns || '(no namespace)';
    name.appendChild(link);
    row.appendChild(name);
    for (const cls of ['mode-cell', 'enabled-cell', 'estop-cell', 'station-cell', 'alive-cell']) {
      const cell = document.createElement('td');
      cell.className = cls;
      row.appendChild(cell);
    }
    // Rows stay sorted by name, so a simulator is found where one expects it.
    const body = $('fleet-rows');
    const names = [...fleet.keys()].filter((n) => fleet.get(n).row).sort();
    const after = names.find((n) => n > ns);
    body.insertBefore(row, after !== undefined ? fleet.get(after).row : null);
    return row;
  }

  function render() {
    frame = 0;
    const modes = { teleop: 'Teleoperated', auto: 'Autonomous', test: 'Test' };
    const yesNo = (v) => (v === true ? 'yes' : v === false ? 'no' : '–');
    for (const ns of dirty) {
      const sim = fleet.get(ns);
      if (!sim.row) sim.row = newRow(ns);
      const s = sim.state;
      const cells = sim.row.children;
      cells[1].textContent = modes[s['mode']] || '–';
      cells[2].textContent = s['enabled?'] === true ? 'Enabled' : s['enabled?'] === false ? 'Disabled' : '–';
      cells[2].dataset.on = String(s['enabled?'] === true);
      cells[3].textContent = s['estop?'] === true ? 'STOPPED' : yesNo(s['estop?']);
      cells[3].dataset.on = String(s['estop?'] === true);
      const id = s['station_id'];
      cells[4].textContent = typeof id !== 'number' ? '–'
          : id >= 0 && id <= 2 ? 'Red ' + (id + 1) : id >= 3 && id <= 5 ? 'Blue ' + (id - 2) : 'id ' + id;
      cells[5].textContent = s['alive?'] === true ? 'yes' : 'no';
      sim.row.dataset.alive = String(s['alive?'] === true);
    }
    dirty.clear();
    const alive = [...fleet.values()].filter((sim) => sim.state['alive?'] === true).length;
    $('fleet-count').textContent = fleet.size === 0 ? 'No simulator seen yet.'
        : fleet.size + ' simulators, ' + alive + ' running.';
    renderResult();
  }

  function renderResult() {
    if (!stopSent) return;
    const stopped = stopSent.filter((ns) => fleet.get(ns).state['estop?'] === true).length;
    $('fleet-result').textContent = 'E-stop sent to ' + stopSent.length + ': ' + stopped + ' stopped.';
  }

  // Retained, so that a simulator cut off from the broker stops when it is back.
  function estopAll() {
    if (!client || !client.connected) {
      $('fleet-result').textContent = 'Not connected: the e-stop was not sent.';
      return;
    }
    stopSent = [...fleet.keys()];
    for (const ns of stopSent) {
      client.publish((ns ? ns + '/' : '') + 'sim/DS_CONTROL/mode/estop?', 'true', { qos: 1, retain: true });
    }
    renderResult();
  }

  $('estop-all').addEventListener('click', estopAll);
  window.addEventListener('keydown', (e) => {
    if (e.code !== 'Space' || TelvaneShortcuts.inTextField(e.target) || e.ctrlKey || e.metaKey || e.altKey) return;
    e.preventDefault();  // a focused link or button must not act as well
    estopAll();
  }, true);
  // Space activates a focused button on key up; the fleet has already been stopped.
  window.addEventListener('keyup', (e) => {
    if (e.code === 'Space' && !TelvaneShortcuts.inTextField(e.target)) e.preventDefault();
  }, true);
  $('login').addEventListener('submit', (e) => {
    e.preventDefault();
    credentials = { username: $('login-user').value, password: $('login-password').value };
    $('login-password').value = '';
    connect();
  });

  connect();
})();
