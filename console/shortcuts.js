// The console's keys. They are taken before the page sees them, wherever the focus is:
//   Enter    disables, in every field and on every button (it never submits a form, so it can
//            never start a match or press Enable);
//   Space    is the emergency stop, likewise, except where actions.typesSpace(target) leaves it
//            to the browser (the console's login form, before any link);
//   [ ] \    held together enable (not in a text field, where they are typed);
//   P        presses the focused button or picks the focused choice: the browser's own keys
//            for that, Enter and Space, are the two above.
// Physical keys (KeyboardEvent.code) are used so that the keys are the same on every layout.
(function (global) {
  'use strict';
  const CHORD = ['BracketLeft', 'BracketRight', 'Backslash'];
  const TEXT_TYPES = new Set(['text', 'password', 'search', 'email', 'url', 'tel']);
  const PRESS_KEY = 'KeyP';

  function inTextField(target) {
    if (!target || !target.tagName) return false;
    if (target.isContentEditable || target.tagName === 'TEXTAREA') return true;
    return target.tagName === 'INPUT' && TEXT_TYPES.has(target.type);
  }

  function pressable(target) {
    if (!target || !target.tagName || target.disabled) return false;
    if (target.tagName === 'BUTTON') return true;
    return target.tagName === 'INPUT' && (target.type === 'radio' || target.type === 'checkbox');
  }

  function isEnter(e) { return e.code === 'Enter' || e.code === 'NumpadEnter' || e.key === 'Enter'; }
  function isSpace(e) { return e.code === 'Space' || e.key === ' '; }

  // actions: {disable(), estop(), enable(), typesSpace(target) → bool (optional)}
  function install(target, actions) {
    const held = new Set();
    const typed = (e) => isSpace(e) && !!actions.typesSpace && actions.typesSpace(e.target);
    target.addEventListener('keydown', (e) => {
      if (typed(e)) return;
      // Modifiers do not matter: Ctrl+Enter or Shift+Space must not become something else.
      if (isEnter(e)) {
        e.preventDefault();
        e.stopPropagation();
        if (!e.repeat) actions.disable();
      } else if (isSpace(e)) {
        e.preventDefault();
        e.stopPropagation();
        if (!e.repeat) actions.estop();
      } else if (CHORD.includes(e.code) && !inTextField(e.target)) {
        e.preventDefault();
        const wasComplete = CHORD.every((c) => held.has(c));
        held.add(e.code);
        if (!wasComplete && CHORD.every((c) => held.has(c))) actions.enable();
      } else if (e.code === PRESS_KEY && !e.ctrlKey && !e.metaKey && !e.altKey &&
                 pressable(e.target)) {
        e.preventDefault();
        if (!e.repeat) e.target.click();
      }
    }, true);
    target.addEventListener('keyup', (e) => {
      held.delete(e.code);
      if (typed(e)) return;
      // A focused button is pressed by Space on key up; the key has already stopped the robot.
      if (isSpace(e) || isEnter(e)) {
        e.preventDefault();
        e.stopPropagation();
      }
    }, true);
    // Neither may reach a form or a button through the older keypress event either.
    target.addEventListener('keypress', (e) => {
      if ((isSpace(e) && !typed(e)) || isEnter(e)) e.preventDefault();
    }, true);
    // Keys released while the window had no focus never report their key up.
    global.addEventListener('blur', () => held.clear());
  }

  global.TelvaneShortcuts = { install, inTextField };
})(this);
