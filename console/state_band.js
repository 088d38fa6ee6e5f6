// The state band's word, tone and detail, from what the page knows. The order is the order
// of trust: without the broker nothing is known; without a running simulator its view is
// old; only then do the robot's own e-stop and enable flags speak.
(function (global) {
  'use strict';
  const MODE_WORDS = { teleop: 'TELEOPERATED', auto: 'AUTONOMOUS', test: 'TEST' };

  // s: {link: 'connected' | 'connecting' | 'lost' | 'login' | 'missing', linkWhy,
  //     robot: {fresh, why}, host: {mode, 'enabled?', 'estop?'}}
  function bandState(s) {
    if (s.link !== 'connected') {
      return { word: 'NOT CONNECTED', tone: 'offline',
               detail: (s.linkWhy || 'No link to the broker') + ': the robot\'s state is unknown' };
    }
    if (!s.robot.fresh) {
      return { word: 'NO ROBOT', tone: 'norobot',
               detail: 'No robot: ' + s.robot.why + '; what it does is unknown' };
    }
    const mode = MODE_WORDS[s.host.mode] || 'UNKNOWN MODE';
    if (s.host['estop?'] === true) {
      return { word: 'E-STOPPED', tone: 'estop', detail: 'Emergency stop set: the robot is disabled' };
    }
    if (s.host['enabled?'] === true) {
      return { word: 'ENABLED', tone: 'enabled', mode, detail: 'The robot is enabled in ' + mode.toLowerCase() };
    }
    if (s.host['enabled?'] === false) {
      return { word: 'DISABLED', tone: 'disabled', mode, detail: 'The robot is disabled' };
    }
    return { word: 'NO ROBOT', tone: 'norobot', detail: 'No robot: its state has not arrived yet' };
  }

  global.TelvaneBand = { bandState };
})(this);
