// The page helpers that need no document: names, addresses, stored preferences, timing.
import assert from 'node:assert/strict';
import test from 'node:test';

import {clamp, debounce, extOf, loadPrefs, looksLikeURL, savePrefs, uid} from '../../web/static/js/util.js';

function fakeStorage(initial = {}, {failWrites = false, failReads = false} = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem(k) {
      if (failReads) throw new Error('denied');
      return data.has(k) ? data.get(k) : null;
    },
    setItem(k, v) {
      if (failWrites) throw new Error('quota');
      data.set(k, String(v));
    },
  };
}

function withStorage(storage, fn) {
  const saved = Object.getOwnPropertyDescriptor(globalThis, 'localStorage');
  Object.defineProperty(
      globalThis, 'localStorage', {value: storage, configurable: true, writable: true});
  try {
    return fn();
  } finally {
    if (saved)
      Object.defineProperty(globalThis, 'localStorage', saved);
    else
      delete globalThis.localStorage;
  }
}

test('extOf', () => {
  const cases = [
    ['Report.PDF', 'pdf'],
    ['archive.tar.GZ', 'gz'],
    ['.profile', ''],
    ['README', ''],
    ['name.', ''],
    ['', ''],
    [null, ''],
  ];
  for (const [name, want] of cases) assert.equal(extOf(name), want, String(name));
});

test('looksLikeURL', () => {
  const cases = [
    ['  https://example.com/a.zip  ', true],
    ['HTTP://EXAMPLE.COM', true],
    ['ftp://files.example.com/x', true],
    ['https://exa mple.com/a', false],
    ['https://', false],
    ['file:///etc/passwd', false],
    ['javascript:alert(1)', false],
    ['example.com/a.zip', false],
    ['', false],
    [undefined, false],
  ];
  for (const [s, want] of cases) assert.equal(looksLikeURL(s), want, JSON.stringify(s));
});

test('clamp and uid', () => {
  assert.equal(clamp(5, 1, 3), 3);
  assert.equal(clamp(-5, 1, 3), 1);
  assert.equal(clamp(2, 1, 3), 2);
  const ids = new Set(Array.from({length: 50}, () => uid()));
  assert.equal(ids.size, 50);
  for (const id of ids) assert.match(id, /^[0-9a-f]{16}$/);
});

test('debounce calls once with the last arguments', (t) => {
  t.mock.timers.enable({apis: ['setTimeout']});
  const calls = [];
  const fn = debounce((...a) => calls.push(a), 120);
  fn(1);
  t.mock.timers.tick(100);
  fn(2);
  t.mock.timers.tick(100);
  fn(3, 'x');
  assert.deepEqual(calls, []);
  t.mock.timers.tick(120);
  assert.deepEqual(calls, [[3, 'x']]);
});

test('stored preferences', async (t) => {
  const cases = [
    ['nothing stored', {}, {}],
    ['not JSON', {qlm_ui: '{broken'}, {}],
    ['an array', {qlm_ui: '[1,2]'}, {}],
    ['null', {qlm_ui: 'null'}, {}],
    [
      'a record', {qlm_ui: '{"noSidebar":true,"sort":{"col":"name","dir":1}}'},
      {noSidebar: true, sort: {col: 'name', dir: 1}}
    ],
  ];
  for (const [name, stored, want] of cases) {
    await t.test(
        name, () => withStorage(fakeStorage(stored), () => assert.deepEqual(loadPrefs(), want)));
  }
  await t.test('storage that refuses reads or writes', () => {
    withStorage(
        fakeStorage({qlm_ui: '{"a":1}'}, {failReads: true}),
        () => assert.deepEqual(loadPrefs(), {}));
    withStorage(
        fakeStorage({}, {failWrites: true}), () => assert.doesNotThrow(() => savePrefs({a: 1})));
  });
  await t.test('written as JSON under qlm_ui', () => {
    const s = fakeStorage();
    withStorage(s, () => savePrefs({theme: 'dark'}));
    assert.equal(s.data.get('qlm_ui'), '{"theme":"dark"}');
  });
});
