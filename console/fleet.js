// The fleet page: one row per simulator on the broker, found by its host's view
// ("<namespace>/sim/DS_STATE/..." in namespaces of up to MAX_LEVELS levels), and an
// emergency stop for all of them. Everything shown comes from the host's view, as the hosts
// wrote it. A simulator counts as running only while it answers: the page asks each one "are
// you there?" (<namespace>/sim/DS_STATE/ping) as the console does, and judges its answers with
// the console's own rules (freshness.js), so a frozen one reads "not answering" within a second.
// A topic whose namespace has an empty level ("/sim/DS_STATE/...", "a//b/sim/...") names no
// simulator anyone can start, and is ignored.
//
// With many simulators the page must stay responsive: it subscribes to the entries it shows and
// the two that answer a question only, and redraws the rows that changed once per animation
// frame.
(function () {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const MAX_LEVELS = 3;
  const VIEW = 'sim/DS_STATE/';
  const KEYS = ['alive?', 'mode', 'enabled?', 'estop?', 'station_id', 'heartbeat', 'ticks'];
  const SHOWN = new Set(['alive?', 'mode', 'enabled?', 'estop?', 'station_id']);
  // The page does not follow each simulator's tick rate: its clock counts as stopped only at
  // the slowest rate's limit. Whether it answers is judged at every rate alike.
  const SLOWEST_RATE_HZ = 1;
  // A user the broker does not let ask tries again this much later only.
  const ASK_AGAIN_MS = 5000;
  const brokerUrl = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/';

  const fleet = new Map();  // namespace ('' for none) → { state, row, freshness, asking, shown }
  const dirty = new Set();
  let frame = 0;
  let client = null;
  // ?token=SECRET: the login that scripts/sim made for this run's console (console.js).
  const token = new URLSearchParams(location.search).get('token');
  let credentials = token ? { username: 'console', password: token } : null;  // memory only
  let stopSent = null;     // the namespaces the last E-stop all was sent to
  let refusedAt = -Infinity;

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
      refusedAt = -Infinity;
      $('login').hidden = true;
      client.subscribe(filters(), { qos: 1 });
    });
    client.on('reconnect', () => setConnection('connecting', 'Connecting…', $('connection-detail').textContent));
    client.on('offline', () => {
      setConnection('lost', 'Lost', 'Cannot reach the broker at ' + brokerUrl + '. Retrying every second.');
      // Nobody's answers can arrive now: each simulator has to answer again once back.
      for (const [ns, sim] of fleet) {
        sim.freshness.reset();
        sim.asking = false;
        dirty.add(ns);
      }
      if (!frame) frame = requestAnimationFrame(render);
    });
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

  // "<namespace>/sim/DS_STATE/<key>" → [namespace, key], or null for another topic or a
  // namespace with an empty level.
  function parse(topic) {
    const at = topic.lastIndexOf(VIEW);
    if (at < 0 || (at > 0 && topic[at - 1] !== '/')) return null;
    const key = topic.slice(at + VIEW.length);
    if (!KEYS.includes(key)) return null;
    const ns = at > 0 ? topic.slice(0, at - 1) : '';
    if (at > 0 && ns.split('/').some((level) => level === '')) return null;
    return [ns, key];
  }

  function onMessage(topic, payload, packet) {
    const parsed = parse(topic);
    if (!parsed) return;
    const [ns, key] = parsed;
    let sim = fleet.get(ns);
    if (!sim) {
      sim = { state: {}, row: null, freshness: new TelvaneFreshness(), asking: false, shown: null };
      fleet.set(ns, sim);
    }
    const value = TelvaneCodec.decode(new TextDecoder().decode(payload));
    const props = (packet.properties && packet.properties.userProperties) || {};
    // A value replayed on subscribing, or one another client wrote, is no answer.
    sim.freshness.saw(key, value, !packet.retain, performance.now(), props['kessa-owner'] !== undefined);
    if (!SHOWN.has(key)) return;
    sim.state[key] = value;
    dirty.add(ns);
    if (!frame) frame = requestAnimationFrame(render);
  }

  // 'yes' while it answers, 'not answering' while its host's view says it runs but it does not
  // answer, 'no' once it has stopped.
  function running(sim) {
    if (sim.freshness.judge(performance.now(), SLOWEST_RATE_HZ).fresh) return 'yes';
    return sim.state['alive?'] === true ? 'not answering' : 'no';
  }

  // "Are you there?" to every simulator listed, at the console's pace, one question each at a
  // time: not retained, at QoS 1, so that the PUBACK says whether this user may ask.
  function askAll() {
    if (!client || !client.connected || performance.now() - refusedAt < ASK_AGAIN_MS) return;
    for (const [ns, sim] of fleet) {
      if (sim.asking || sim.state['alive?'] === false) continue;
      sim.asking = true;
      const asked = client;
      asked.publish((ns ? ns + '/' : '') + VIEW + 'ping', '1', { qos: 1, retain: false }, (err) => {
        if (asked !== client) return;
        sim.asking = false;
        if (err && typeof err.code === 'number') refusedAt = performance.now();
        if (!err || typeof err.code === 'number') sim.freshness.asking(!err);
      });
    }
  }

  // Answers stop without a message: judged again at every question.
  function judgeAll() {
    for (const [ns, sim] of fleet) {
      const now = running(sim);
      if (now !== sim.shown) dirty.add(ns);
    }
    if (dirty.size && !frame) frame = requestAnimationFrame(render);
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
      sim.shown = running(sim);
      cells[5].textContent = sim.shown;
      sim.row.dataset.alive = String(sim.shown === 'yes');
    }
    dirty.clear();
    const alive = [...fleet.values()].filter((sim) => sim.shown === 'yes').length;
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

  setInterval(() => {
    askAll();
    judgeAll();
  }, TelvaneFreshness.ASK_EVERY_MS);
  connect();
})();
