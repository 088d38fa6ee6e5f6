// Keyboard shortcuts that work wherever the focus is, except in a text field:
// Enter disables, Space is the emergency stop, [ ] \ held together enable.
// Physical keys (KeyboardEvent.code) are used so that the chord is the same on every layout.
(function (global) {
  'use strict';
  const CHORD = ['BracketLeft', 'BracketRight', 'Backslash'];
  const TEXT_TYPES = new Set(['text', 'number', 'password', 'search', 'email', 'url', 'tel']);

  function inTextField(target) {
    if (!target || !target.tagName) return false;
    if (target.isContentEditable || target.tagName === 'TEXTAREA') return true;
    return target.tagName === 'INPUT' && TEXT_TYPES.has(target.type);
  }

  function install(target, actions) {
    const held = new Set();
    target.addEventListener('keydown', (e) => {
      if (inTextField(e.target) || e.ctrlKey || e.metaKey || e.altKey) return;
      if (e.code === 'Enter' || e.code === 'NumpadEnter') {
        e.preventDefault();  // a focused button must not be pressed as well
        actions.disable();
      } else if (e.code === 'Space') {
        e.preventDefault();
        actions.estop();
      } else if (CHORD.includes(e.code)) {
        e.preventDefault();
        const wasComplete = CHORD.every((c) => held.has(c));
        held.add(e.code);
        if (!wasComplete && CHORD.every((c) => held.has(c))) actions.enable();
      }
    }, true);
    target.addEventListener('keyup', (e) => {
      held.delete(e.code);
      // Space activates a focused button on key up; it has already stopped the robot.
      if (e.code === 'Space' && !inTextField(e.target)) e.preventDefault();
    }, true);
    // Keys released while the window had no focus never report their key up.
    global.addEventListener('blur', () => held.clear());
  }

  global.TelvaneShortcuts = { install, inTextField };
})(this);
