// The store's wire form: one retained MQTT message per entry, its payload UTF-8 text.
// "true"/"false" is a boolean, a whole payload that reads as a number (inf and nan too) is a
// number, anything else is a string.
(function (global) {
  'use strict';
  const NUMBER = /^[-]?(?:inf|nan|(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)$/;

  function decode(text) {
    if (text === 'true') return true;
    if (text === 'false') return false;
    if (NUMBER.test(text)) {
      if (text.endsWith('inf')) return text.startsWith('-') ? -Infinity : Infinity;
      if (text.endsWith('nan')) return NaN;
      return Number(text);
    }
    return text;
  }

  function encode(value) {
    if (typeof value === 'boolean') return value ? 'true' : 'false';
    if (typeof value === 'number') {
      if (Number.isNaN(value)) return 'nan';
      if (value === Infinity) return 'inf';
      if (value === -Infinity) return '-inf';
      return String(value);  // JavaScript's shortest round-trip form, as the store writes
    }
    return String(value);
  }

  global.TelvaneCodec = { decode, encode };
})(this);
