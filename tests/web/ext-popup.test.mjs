// The toolbar popup in a vm context with a small stand-in document: the self-update limit (two
// reloads per version, then the manual hint with both versions), the language it draws in, the
// redraw while pairing waits, and the choices it stores. A real browser cannot be made to show
// these: its reload of a folder extension unloads it.
import assert from 'node:assert/strict';
import test from 'node:test';

import {fakeBrowser, load, source, until} from './support/ext-vm.mjs';

const plain = (x) => JSON.parse(JSON.stringify(x));

class Element {
  constructor(tag, id = '') {
    this.tagName = tag.toUpperCase();
    this.id = id;
    this.textContent = '';
    this.className = '';
    this.hidden = false;
    this.checked = false;
    this.disabled = false;
    this.children = [];
    this.listeners = {};
    this.attrs = {};
    this.type = '';
  }
  addEventListener(type, f) { (this.listeners[type] ||= []).push(f); }
  setAttribute(k, v) { this.attrs[k] = String(v); }
  appendChild(c) { this.children.push(c); return c; }
  replaceChildren(...kids) { this.children = kids; }
  async fire(type) { for (const f of this.listeners[type] || []) await f({type}); }
  get text() { return [this.textContent, ...this.children.map((c) => c.text)].join(''); }
}

function popupDocument() {
  const ids = [...source('popup.html').matchAll(/id="([^"]+)"/g)].map((m) => m[1]);
  const byId = Object.fromEntries(ids.map((id) => [id, new Element('div', id)]));
  for (const id of ['stale', 'offline', 'main', 'captureHint', 'skipRow', 'error']) byId[id].hidden = true;
  return {
    byId,
    documentElement: {lang: 'en'},
    getElementById: (id) => byId[id] || null,
    createElement: (tag) => new Element(tag),
  };
}

// Opens the popup once: its document, the browser and a record of the window's close.
function openPopup(b, answers = {}) {
  const document = popupDocument();
  const closed = [];
  const asked = [];
  b.runtime.sendMessage = async (msg) => {
    asked.push(msg);
    const a = answers[msg.type];
    return typeof a === 'function' ? a(msg) : a;
  };
  const fast = (f, ms) => setTimeout(f, ms >= 900 ? 5 : ms);
  load(['i18n.js', 'update.js', 'popup.js'], b, {
    extra: {document, window: {close: () => closed.push(1)}, setTimeout: fast},
  });
  return {document, closed, asked, $: document.byId};
}

const ok = {status: 'ok', version: '1.0.3', lang: 'en', enabled: true, paused: false, skip: [],
  host: 'site.example', tabId: 7, web: true};

test('the popup reloads at most twice per version, then shows the manual hint', async () => {
  const b = fakeBrowser({diskVersion: '1.0.4', local: {cfg: {language: 'vi'}}});
  for (let i = 1; i <= 2; i++) {
    const p = openPopup(b, {status: ok, media: {status: 'ok', items: [], web: true}});
    await until(() => b.named('runtime.reload').length === i, 2000, 'reload ' + i);
    assert.match(p.$.status.textContent, /Đang cập nhật lên phiên bản 1\.0\.4/);
    assert.equal(p.$.status.className, 'wait');
    assert.equal(p.$.main.hidden, true);
    assert.equal(p.document.documentElement.lang, 'vi', 'the stored settings\' language');
  }
  assert.deepEqual(plain(b.storage.local.data.get('reloadTries')), {v: '1.0.4', n: 2});
  const p = openPopup(b, {status: {...ok, lang: 'en'}, media: {status: 'ok', items: [], web: true}});
  await until(() => !p.$.stale.hidden, 2000, 'the hint');
  assert.equal(b.named('runtime.reload').length, 2);
  assert.equal(p.$.stale.textContent, 'The running extension is the older version 1.0.3 while QLM has ' +
    '1.0.4: reload it on the browser’s extensions page or restart the browser.');
  assert.equal(p.$.main.hidden, false);

  // A newer version on disk starts the count again; a store copy never reloads.
  b.diskVersion = '1.0.5';
  openPopup(b, {status: ok});
  await until(() => b.named('runtime.reload').length === 3, 2000, 'a reload for 1.0.5');
  const store = fakeBrowser({diskVersion: '2.0', installType: 'normal'});
  const s = openPopup(store, {status: ok, media: {status: 'ok', items: []}});
  await until(() => s.$.status.textContent !== '', 2000, 'drawn');
  await new Promise((r) => setTimeout(r, 50));
  assert.equal(store.named('runtime.reload').length, 0);
  assert.equal(s.$.stale.hidden, true);
});

test('the popup draws in the program\'s language and tells it by the word for download', async () => {
  for (const [lang, want, text] of [['vi', 'vi', 'Đã kết nối với QLM 1.0.3'], ['en', 'en', 'Connected to QLM 1.0.3']]) {
    const b = fakeBrowser();
    const p = openPopup(b, {status: {...ok, lang}, media: {status: 'ok', items: [], web: false}});
    await until(() => p.$.status.textContent === text, 2000, 'the status line in ' + lang);
    assert.equal(p.document.documentElement.lang, want);
    assert.equal(p.$.status.className, 'ok');
    await until(() => p.$.media.children.length === 1 && p.$.media.children[0].textContent !== '' &&
      !/…/.test(p.$.media.children[0].textContent), 2000, 'the media box');
    assert.equal(p.$.media.text, lang === 'vi' ? 'Chưa thấy video nào tải thẳng được.' :
      'No directly downloadable video found yet.');
  }
});

test('the popup redraws while pairing waits and stops once allowed', async () => {
  const b = fakeBrowser();
  let status = 'pending';
  const p = openPopup(b, {status: () => ({...ok, status}), media: {status: 'ok', items: [], web: true}});
  await until(() => p.asked.filter((m) => m.type === 'status' && m.force).length >= 2, 6000, 'redraws');
  assert.equal(p.$.offline.hidden, false);
  assert.match(p.$.offlineText.textContent, /Press Allow/);
  assert.equal(p.$.retry.textContent, 'Try again');
  status = 'ok';
  await until(() => !p.$.main.hidden, 6000, 'connected');
  const n = p.asked.filter((m) => m.type === 'status').length;
  await new Promise((r) => setTimeout(r, 2300));
  assert.equal(p.asked.filter((m) => m.type === 'status').length, n, 'no more redraws');
});

test('the popup stores its choices and lists media rows that send the item', async () => {
  const b = fakeBrowser();
  const items = [{url: 'https://h/master.m3u8', type: 'hls', variants: [{url: 'https://h/v0.m3u8', label: '720p'}]},
    {url: 'https://h/live.m3u8', type: 'hls', live: true}];
  let downloadAnswer = {ok: false, error: 'no space'};
  const p = openPopup(b, {
    status: {...ok, skip: ['other.example'], enabled: false},
    media: {status: 'ok', items, web: true},
    setPrefs: {ok: true},
    download: () => downloadAnswer,
  });
  await until(() => p.$.media.children.length === 3, 2000, 'rows');
  assert.equal(p.$.capture.disabled, true, 'capture off in the program');
  assert.equal(p.$.captureHint.hidden, false);
  assert.equal(p.$.skipLabel.textContent, 'Do not catch downloads on site.example');
  assert.deepEqual(p.$.media.children.map((c) => c.text), ['Live streams are not supported yet.',
    '720pHLS', 'Download the video of this page…']);
  p.$.skip.checked = true;
  await p.$.skip.fire('change');
  assert.deepEqual(plain(p.asked.at(-1)), {type: 'setPrefs', paused: false, skip: ['other.example', 'site.example']});
  const row = p.$.media.children[1];
  await row.fire('click');
  assert.deepEqual(plain(p.asked.at(-1)), {type: 'download', tabId: 7,
    item: {url: 'https://h/master.m3u8', kind: 'hls', variant: 'https://h/v0.m3u8', audioUrl: '', label: '720p'}});
  assert.equal(p.$.error.textContent, 'no space');
  assert.equal(row.disabled, false);
  downloadAnswer = {ok: true};
  await row.fire('click');
  assert.equal(p.closed.length, 1);
});
