// The toolbar popup: the connection status, capture on or off, the current site's exclusion, the
// tab's media list, all links of the page and the program's window; and the reload into a newer
// extension that the program has written into the folder.

var api = globalThis.browser || globalThis.chrome;
var lang = 'auto';
var state = null;
var redrawTimer = null;

function $(id) { return document.getElementById(id); }
function T(key, values) { return qlmT(lang, key, values); }

function send(msg) {
  try {
    return Promise.resolve(api.runtime.sendMessage(msg)).then(
      function (a) { return a === undefined ? null : a; }, function () { return null; });
  } catch (e) {
    return Promise.resolve(null);
  }
}

function closePopup() {
  try { window.close(); } catch (e) { /* a tab, not a popup */ }
}

function el(tag, cls, text) {
  var e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = String(text);
  return e;
}

function setLanguage() {
  document.documentElement.lang = qlmT(lang, 'download') === 'Tải' ? 'vi' : 'en';
}

function statusLine(text, kind) {
  var s = $('status');
  s.textContent = text;
  s.className = kind || '';
}

function showError(text) {
  var e = $('error');
  e.textContent = text || '';
  e.hidden = !text;
}

async function render(force) {
  clearTimeout(redrawTimer);
  var a = (await send({ type: 'status', force: !!force })) || { status: 'off' };
  state = a;
  if (typeof a.lang === 'string' && a.lang) lang = a.lang;
  setLanguage();
  var text = a.status === 'ok' ? T('connected', { v: a.version || '' })
    : a.status === 'pending' ? T('pending') : a.status === 'denied' ? T('denied') : T('off');
  statusLine(text, a.status === 'ok' ? 'ok' : a.status === 'pending' ? 'wait' : '');
  if (a.status !== 'ok') {
    $('main').hidden = true;
    $('offline').hidden = false;
    $('offlineText').textContent = text;
    $('retry').textContent = T('retry');
    if (a.status === 'pending') redrawTimer = setTimeout(function () { render(true); }, 2000);
    return;
  }
  $('offline').hidden = true;
  $('main').hidden = false;
  var capture = $('capture');
  capture.checked = !a.paused && a.enabled !== false;
  capture.disabled = a.enabled === false;
  $('captureLabel').textContent = T('capture');
  $('captureHint').textContent = T('captureOffInQlm');
  $('captureHint').hidden = a.enabled !== false;
  var showSkip = !!a.host && !!a.web;
  $('skipRow').hidden = !showSkip;
  if (showSkip) {
    $('skipLabel').textContent = T('skipSite', { host: a.host });
    $('skip').checked = (a.skip || []).indexOf(a.host) >= 0;
  }
  $('mediaTitle').textContent = T('mediaTitle');
  $('allLinks').textContent = T('allLinks');
  $('allLinks').disabled = !a.web;
  $('openQlm').textContent = T('openQlm');
  showError('');
  loadMedia();
}

function savePrefs() {
  if (!state) return;
  var skip = (state.skip || []).filter(function (h) { return h !== state.host; });
  if (!$('skipRow').hidden && $('skip').checked && state.host) skip.push(state.host);
  state.skip = skip;
  // While the program has capture off the box is disabled and unticked: it says nothing of
  // the user's own pause then.
  if (!$('capture').disabled) state.paused = !$('capture').checked;
  send({ type: 'setPrefs', paused: state.paused, skip: skip });
}

function mediaRow(label, side, msg) {
  var b = el('button', 'row');
  b.type = 'button';
  b.appendChild(el('span', 'label', label));
  if (side) b.appendChild(el('span', 'side', side));
  b.addEventListener('click', async function () {
    b.disabled = true;
    showError('');
    var a = await send(msg);
    if (a && a.ok) {
      closePopup();
      return;
    }
    b.disabled = false;
    showError((a && typeof a.error === 'string' && a.error) || T('errAdd'));
  });
  return b;
}

async function loadMedia() {
  var box = $('media');
  box.replaceChildren(el('div', 'note', T('looking')));
  var tabId = state ? state.tabId : -1;
  var a = await send({ type: 'media', tabId: tabId });
  if (!a || a.status !== 'ok') {
    box.replaceChildren(el('div', 'note', (a && typeof a.text === 'string' && a.text) || T('off')));
    return;
  }
  if (typeof a.lang === 'string' && a.lang) lang = a.lang;
  var list = qlmMediaRows(a.items, T);
  var kids = [];
  if (list.live) kids.push(el('div', 'note', T('live')));
  list.rows.forEach(function (r) {
    kids.push(mediaRow(r.label, r.side, { type: 'download', item: r.item, tabId: tabId }));
  });
  if (a.web) kids.push(mediaRow(T('pageVideo'), '', { type: 'pageVideo', tabId: tabId }));
  else if (!list.rows.length) kids.push(el('div', 'note', T('none')));
  box.replaceChildren.apply(box, kids);
}

async function start() {
  var v = '';
  try { v = await qlmReloadIfNewer(true); } catch (e) { v = ''; }
  if (!v) {
    await render(false);
    var w = await qlmNewerOnDisk();
    if (w) {
      var running = '';
      try { running = api.runtime.getManifest().version; } catch (e) { /* unknown */ }
      $('stale').textContent = T('updateByHand', { v: w, old: running });
      $('stale').hidden = false;
    }
    return;
  }
  try {
    var got = (await api.storage.local.get('cfg')) || {};
    if (got.cfg && typeof got.cfg.language === 'string') lang = got.cfg.language;
  } catch (e) { /* the browser's language */ }
  setLanguage();
  statusLine(T('updating', { v: v }), 'wait');
  $('offline').hidden = true;
  $('main').hidden = true;
  setTimeout(function () {
    try {
      api.runtime.reload();
    } catch (e) {
      render(false);
    }
  }, 900);
}

$('retry').addEventListener('click', function () { render(true); });
$('capture').addEventListener('change', savePrefs);
$('skip').addEventListener('change', savePrefs);
$('allLinks').addEventListener('click', async function () {
  showError('');
  var a = await send({ type: 'allLinks', tabId: state ? state.tabId : -1 });
  if (a && a.ok) closePopup();
  else showError((a && typeof a.error === 'string' && a.error) || T('noLinks'));
});
$('openQlm').addEventListener('click', async function () {
  await send({ type: 'openQlm' });
  closePopup();
});
start();
