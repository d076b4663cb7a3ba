// Quillmere's service worker: the only part of the extension that talks to the program. It finds
// the program on its loopback ports, pairs with it for a token, keeps the capture settings, takes
// over browser downloads the program can fetch itself, hands it addresses, links and page videos,
// offers the context-menu entries, and notes the media each tab loads.

var api = globalThis.browser || globalThis.chrome;
if (typeof qlmT !== 'function' && typeof importScripts === 'function') {
  importScripts('i18n.js', 'update.js');
}

// ---- State ---------------------------------------------------------------------------------

var PORTS = [28640, 28641, 28642, 28643, 28644];
var VERSION = (function () {
  try { return api.runtime.getManifest().version || ''; } catch (e) { return ''; }
})();
// Time constants, in ms; tests shorten the approval ones.
var TIMES = {
  ping: 900, request: 5000, okFresh: 20000, approvalStep: 2000, approvalWindow: 180000,
  cfgForCapture: 30000, cfgForStatus: 5000, capture: 16000, add: 12000, media: 14000,
  mediaFresh: 20000, postMemory: 120000,
};

function defaultCfg() {
  return { enabled: true, exts: [], minKB: 0, media: true, dialog: true, skipHosts: [],
    language: 'auto', at: 0 };
}

var conn = { port: 0, token: '', status: 'unknown', version: '', checked: 0 };
var cfg = defaultCfg();
var prefs = { paused: false, skip: [] };
var ytdlp = false;
var updatedFrom = '';
var pendingUntil = 0;
var pendingTimer = null;
var connecting = null;
var loading = null;

function T(key, values) { return qlmT(cfg.language, key, values); }

function store(values) {
  try {
    var p = api.storage.local.set(values);
    if (p && p.catch) p.catch(function () {});
  } catch (e) { /* the in-memory values stay in force */ }
}

function textList(v) {
  return Array.isArray(v) ? v.filter(function (x) { return typeof x === 'string'; }) : [];
}

// Loads the stored connection, choices and settings once; later callers share the load.
function ready() {
  if (!loading) {
    loading = (async function () {
      try {
        var got = (await api.storage.local.get(['conn', 'prefs', 'cfg'])) || {};
        if (got.conn && typeof got.conn === 'object') {
          var port = Number(got.conn.port);
          conn.port = PORTS.indexOf(port) >= 0 ? port : 0;
          conn.token = typeof got.conn.token === 'string' ? got.conn.token : '';
        }
        if (got.prefs && typeof got.prefs === 'object') {
          prefs.paused = !!got.prefs.paused;
          if (Array.isArray(got.prefs.skip)) prefs.skip = textList(got.prefs.skip);
        }
        if (got.cfg && typeof got.cfg === 'object') {
          var c = Object.assign(defaultCfg(), got.cfg);
          c.exts = textList(c.exts);
          c.skipHosts = textList(c.skipHosts);
          c.minKB = typeof c.minKB === 'number' && isFinite(c.minKB) ? c.minKB : 0;
          c.enabled = c.enabled !== false;
          c.media = c.media !== false;
          c.dialog = c.dialog !== false;
          c.language = typeof c.language === 'string' && c.language ? c.language : 'auto';
          c.at = 0;
          cfg = c;
        }
      } catch (e) { /* the defaults stay */ }
    })();
  }
  return loading;
}

// ---- Talking to the program ------------------------------------------------------------------

async function fetchJSON(port, path, options) {
  var o = options || {};
  var ctl = new AbortController();
  var timer = setTimeout(function () { ctl.abort(); }, o.timeout || TIMES.request);
  try {
    var headers = {};
    var body;
    if (o.body !== undefined) {
      headers['Content-Type'] = 'application/json';
      body = JSON.stringify(o.body);
    }
    if (o.token) headers['X-QLM-Token'] = o.token;
    var res = await fetch('http://127.0.0.1:' + port + path, {
      method: o.method || 'GET', headers: headers, body: body, cache: 'no-store',
      credentials: 'omit', signal: ctl.signal,
    });
    var data = {};
    try {
      data = await res.json();
      if (!data || typeof data !== 'object' || Array.isArray(data)) data = {};
    } catch (e) {
      data = {};
    }
    return { status: res.status, data: data };
  } finally {
    clearTimeout(timer);
  }
}

function browserName(ua) {
  var s = String(ua || '');
  if (s.indexOf('Edg/') >= 0) return 'Edge';
  if (s.indexOf('OPR/') >= 0) return 'Opera';
  if (/coc_coc_browser/i.test(s)) return 'Cốc Cốc';
  if (s.indexOf('Vivaldi') >= 0) return 'Vivaldi';
  if (s.indexOf('YaBrowser') >= 0) return 'Yandex';
  if (s.indexOf('Firefox/') >= 0) return 'Firefox';
  if (s.indexOf('Chrome/') >= 0) return 'Chrome';
  return 'Browser';
}

function userAgent() {
  try { return String(globalThis.navigator.userAgent || ''); } catch (e) { return ''; }
}

function configPath() {
  var p = '/api/ext/config?v=' + encodeURIComponent(VERSION);
  if (updatedFrom) p += '&was=' + encodeURIComponent(updatedFrom);
  return p;
}

// The first port of the five where the program answers its ping, the stored one tried first.
async function findPort() {
  var order = conn.port ? [conn.port].concat(PORTS.filter(function (p) { return p !== conn.port; }))
    : PORTS.slice();
  for (var i = 0; i < order.length; i++) {
    try {
      var r = await fetchJSON(order[i], '/api/ping', { timeout: TIMES.ping });
      if (r.status === 200 && r.data.app === 'qlm') {
        return { port: order[i], version: typeof r.data.version === 'string' ? r.data.version : '' };
      }
    } catch (e) { /* the next port */ }
  }
  return null;
}

function setStatus(status, extra) {
  Object.assign(conn, extra || {});
  conn.status = status;
  conn.checked = Date.now();
  var ok = status === 'ok';
  var path = ok ? { 16: 'icons/icon-16.png', 32: 'icons/icon-32.png' }
    : { 16: 'icons/off-16.png', 32: 'icons/off-32.png' };
  var title = 'Quillmere — ' + (ok ? T('connected', { v: conn.version }) : statusText());
  try {
    var p1 = api.action.setIcon({ path: path });
    if (p1 && p1.catch) p1.catch(function () {});
    var p2 = api.action.setTitle({ title: title });
    if (p2 && p2.catch) p2.catch(function () {});
  } catch (e) { /* no toolbar */ }
}

function statusText() {
  if (conn.status === 'pending') return T('pending');
  if (conn.status === 'denied') return T('denied');
  return T('off');
}

function applyConfig(data) {
  var d = data && typeof data === 'object' ? data : {};
  updatedFrom = '';
  var before = cfg.language;
  cfg = {
    enabled: d.enabled !== false,
    exts: textList(d.exts),
    minKB: typeof d.minKB === 'number' && isFinite(d.minKB) ? d.minKB : 0,
    media: d.media !== false,
    dialog: d.dialog !== false,
    skipHosts: textList(d.skipHosts),
    language: typeof d.language === 'string' && d.language ? d.language : 'auto',
    at: Date.now(),
  };
  store({ cfg: cfg });
  if (cfg.language !== before) buildMenus();
}

// Asks for one reload per newer version found in the extension's folder.
async function selfUpdate() {
  var v = '';
  try { v = await qlmReloadIfNewer(false); } catch (e) { v = ''; }
  if (!v) return false;
  try { api.runtime.reload(); } catch (e) { /* nothing more to do */ }
  return true;
}

function connect(force) {
  if (!force && conn.status === 'ok' && Date.now() - conn.checked < TIMES.okFresh) {
    return Promise.resolve(conn);
  }
  if (connecting) return connecting;
  connecting = doConnect().catch(function () { setStatus('off'); return conn; })
    .finally(function () { connecting = null; });
  return connecting;
}

async function doConnect() {
  await ready();
  if (await selfUpdate()) return conn;
  var found = await findPort();
  if (!found) {
    setStatus('off');
    return conn;
  }
  if (conn.token && conn.port === found.port) {
    try {
      var c = await fetchJSON(found.port, configPath(), { token: conn.token });
      if (c.status === 200) {
        applyConfig(c.data);
        setStatus('ok', { version: found.version });
        return conn;
      }
    } catch (e) { /* greet instead */ }
  }
  var r;
  try {
    r = await fetchJSON(found.port, '/api/ext/hello', {
      method: 'POST', body: { name: 'QLM', browser: browserName(userAgent()), version: VERSION },
    });
  } catch (e) {
    setStatus('off');
    return conn;
  }
  var word = r.status === 200 && typeof r.data.status === 'string' ? r.data.status : '';
  if (word === 'ok' && typeof r.data.token === 'string' && r.data.token) {
    conn.port = found.port;
    conn.token = r.data.token;
    store({ conn: { port: conn.port, token: conn.token } });
    setStatus('ok', { version: found.version });
    try {
      var s = await fetchJSON(found.port, configPath(), { token: conn.token });
      if (s.status === 200) applyConfig(s.data);
    } catch (e) { /* left to the next call */ }
    return conn;
  }
  if (word === 'pending' || word === 'busy' || word === 'denied') {
    conn.port = found.port;
    conn.token = '';
    store({ conn: { port: conn.port, token: '' } });
    setStatus(word === 'denied' ? 'denied' : 'pending');
    if (conn.status === 'pending') waitForApproval();
    return conn;
  }
  setStatus('off');
  return conn;
}

// Greets again every 2 s while the user has not answered, for at most 180 s.
function waitForApproval() {
  var now = Date.now();
  if (!pendingUntil || now > pendingUntil) pendingUntil = now + TIMES.approvalWindow;
  if (pendingTimer) return;
  pendingTimer = setTimeout(async function () {
    pendingTimer = null;
    if (Date.now() > pendingUntil) {
      pendingUntil = 0;
      return;
    }
    await connect(true);
    if (conn.status !== 'pending') pendingUntil = 0;
  }, TIMES.approvalStep);
}

// A request with the token; a rejected token is replaced by a new greeting and the request
// repeated once. Nothing when not connected or on a network failure.
async function call(path, options) {
  await connect();
  if (conn.status !== 'ok') return null;
  try {
    var o = Object.assign({}, options, { token: conn.token });
    var r = await fetchJSON(conn.port, path, o);
    if (r.status === 401) {
      conn.token = '';
      store({ conn: { port: conn.port, token: '' } });
      await connect(true);
      if (conn.status !== 'ok') return null;
      r = await fetchJSON(conn.port, path, Object.assign({}, options, { token: conn.token }));
    }
    return r;
  } catch (e) {
    setStatus('off');
    return null;
  }
}

async function refreshConfig() {
  var r = await call(configPath());
  if (r && r.status === 200) applyConfig(r.data);
}

// ---- Addresses and tabs --------------------------------------------------------------------

function isWeb(address) { return typeof address === 'string' && /^https?:\/\//i.test(address); }
function isFetchable(address) {
  return typeof address === 'string' && /^(https?|ftp):\/\//i.test(address);
}
function withoutFragment(address) {
  var s = String(address || '');
  var i = s.indexOf('#');
  return i >= 0 ? s.slice(0, i) : s;
}

function baseName(path) {
  var s = String(path || '');
  var i = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
  return s.slice(i + 1);
}

function extOf(name) {
  var s = String(name || '');
  var i = s.lastIndexOf('.');
  if (i <= 0 || i === s.length - 1) return '';
  var e = s.slice(i + 1).toLowerCase();
  return /^[a-z0-9]{1,8}$/.test(e) ? e : '';
}

function hostOf(address) {
  try { return new URL(address).hostname.toLowerCase(); } catch (e) { return ''; }
}

function nameFromURL(address) {
  var path;
  try { path = new URL(address).pathname; } catch (e) { return ''; }
  var seg = path.slice(path.lastIndexOf('/') + 1);
  try { return decodeURIComponent(seg); } catch (e) { return seg; }
}

function hostMatches(host, patterns) {
  if (!host) return false;
  var h = String(host).toLowerCase();
  var list = Array.isArray(patterns) ? patterns : [];
  for (var i = 0; i < list.length; i++) {
    if (typeof list[i] !== 'string') continue;
    var p = list[i].trim().toLowerCase();
    if (p.indexOf('*.') === 0) p = p.slice(2);
    else if (p.indexOf('.') === 0) p = p.slice(1);
    if (p && (h === p || h.endsWith('.' + p))) return true;
  }
  return false;
}

async function activeTab() {
  try {
    var tabs = await api.tabs.query({ active: true, lastFocusedWindow: true });
    return (tabs && tabs[0]) || null;
  } catch (e) {
    return null;
  }
}

async function openDialog(address, width, height) {
  var o = { url: address, type: 'popup', width: width, height: height, focused: true };
  try {
    var w = await api.windows.getLastFocused();
    if (w && [w.left, w.top, w.width, w.height].every(function (n) { return typeof n === 'number'; })) {
      o.left = Math.max(0, Math.round(w.left + (w.width - width) / 2));
      o.top = Math.max(0, Math.round(w.top + (w.height - height) / 3));
    }
  } catch (e) { /* no position known */ }
  try {
    await api.windows.create(o);
  } catch (e) {
    try { await api.tabs.create({ url: address }); } catch (e2) { /* nothing left to try */ }
  }
}

function tellTab(tab, text) {
  if (!tab || typeof tab.id !== 'number' || tab.id < 0) return;
  try {
    var p = api.tabs.sendMessage(tab.id, { type: 'qlm-toast', text: String(text) });
    if (p && p.catch) p.catch(function () {});
  } catch (e) { /* no page script there */ }
}

// The cookies of an address as a Cookie header, in the private store for a private window.
async function cookieHeader(address, incognito) {
  if (!isWeb(address) || !api.cookies || typeof api.cookies.getAll !== 'function') return '';
  try {
    var q = { url: address };
    if (incognito && typeof api.cookies.getAllCookieStores === 'function') {
      var stores = (await api.cookies.getAllCookieStores()) || [];
      var priv = stores.find(function (s) { return s.id === '1' || /private/i.test(String(s.id)); });
      if (priv) q.storeId = priv.id;
    }
    var list = (await api.cookies.getAll(q)) || [];
    return list.map(function (c) { return c.name + '=' + c.value; }).join('; ').slice(0, 8000);
  } catch (e) {
    return '';
  }
}

// ---- Browser downloads ---------------------------------------------------------------------

var posts = new Map();

function notePost(details) {
  if (details.method !== 'POST') return;
  var now = Date.now();
  posts.delete(details.url);
  posts.set(details.url, now);
  if (posts.size > 200) {
    posts.forEach(function (at, u) { if (now - at > TIMES.postMemory) posts.delete(u); });
  }
}

function postedRecently(address) {
  var at = address ? posts.get(address) : undefined;
  return at !== undefined && Date.now() - at < TIMES.postMemory;
}

function downloadSize(item) {
  if (item.totalBytes > 0) return item.totalBytes;
  if (item.fileSize > 0) return item.fileSize;
  return 0;
}

function shouldCapture(item) {
  if (prefs.paused || !cfg.enabled) return false;
  if (item.byExtensionId) return false;
  var address = item.finalUrl || item.url || '';
  if (!isFetchable(address) || !hostOf(address)) return false;
  var skip = cfg.skipHosts.concat(prefs.skip);
  if (hostMatches(hostOf(address), skip) || hostMatches(hostOf(item.referrer || ''), skip)) {
    return false;
  }
  var ext = extOf(baseName(item.filename || '')) || extOf(nameFromURL(address));
  var exts = cfg.exts.map(function (e) { return e.toLowerCase(); });
  if (!ext || exts.indexOf(ext) < 0) return false;
  var size = downloadSize(item);
  if (size > 0 && size < cfg.minKB * 1024) return false;
  if (postedRecently(address) || postedRecently(item.url)) return false;
  return true;
}

// Offers a browser download to the program; true when the program took it and the browser's
// own download was cancelled.
async function handleDownload(item) {
  await ready();
  if (!shouldCapture(item)) return false;
  await connect();
  if (conn.status !== 'ok') return false;
  if (Date.now() - cfg.at > TIMES.cfgForCapture) {
    await refreshConfig();
    if (!shouldCapture(item)) return false;
  }
  var candidates = [];
  [item.finalUrl, item.url].forEach(function (u) {
    if (isFetchable(u) && candidates.indexOf(u) < 0) candidates.push(u);
  });
  var tab = await activeTab();
  var pageUrl = tab && isWeb(tab.url) ? tab.url : (item.referrer || '');
  var taken = null;
  for (var i = 0; i < candidates.length && !taken; i++) {
    var r = await call('/api/ext/capture', {
      method: 'POST', timeout: TIMES.capture,
      body: {
        filename: baseName(item.filename || ''), size: item.totalBytes > 0 ? item.totalBytes : 0,
        mime: item.mime || '', referrer: item.referrer || '', userAgent: userAgent(),
        pageUrl: pageUrl, pageTitle: (tab && tab.title) || '', url: candidates[i],
        cookie: await cookieHeader(candidates[i], item.incognito),
      },
    });
    if (!r) return false;
    if (r.status === 200 && r.data.ok === true) taken = r.data;
    else if (r.data.reason === 'disabled') {
      cfg.enabled = false;
      return false;
    }
  }
  if (!taken) return false;
  try { await api.downloads.cancel(item.id); } catch (e) { /* already gone */ }
  try { await api.downloads.erase({ id: item.id }); } catch (e) { /* already gone */ }
  if (taken.dialog === true && typeof taken.dialogUrl === 'string' && taken.dialogUrl) {
    await openDialog(taken.dialogUrl, 640, 470);
  }
  return true;
}

function hookDownloads() {
  var d = api.downloads;
  if (!d) return;
  if (d.onDeterminingFilename) {
    // The browser waits for the decision before it names the file or asks where to save it.
    d.onDeterminingFilename.addListener(function (item, suggest) {
      handleDownload(item).catch(function () { return false; }).then(function () {
        try { suggest(); } catch (e) { /* the download is gone */ }
      });
      return true;
    });
  } else if (d.onCreated) {
    d.onCreated.addListener(function (item) { handleDownload(item).catch(function () {}); });
  }
}

// ---- Addresses and links -------------------------------------------------------------------

async function addUrl(address, tab, extra) {
  var x = extra || {};
  await connect();
  if (conn.status !== 'ok') {
    var t = statusText();
    tellTab(tab, t);
    return { ok: false, error: t };
  }
  var page = tab && isWeb(tab.url) ? tab.url : '';
  var r = await call('/api/ext/add', {
    method: 'POST', timeout: TIMES.add,
    body: {
      url: address, referrer: x.referrer || page,
      cookie: await cookieHeader(address, !!(tab && tab.incognito)), userAgent: userAgent(),
      pageUrl: page, pageTitle: (tab && tab.title) || '', kind: x.kind || '',
      variant: x.variant || '', audioUrl: x.audioUrl || '', label: x.label || '',
    },
  });
  if (r && r.status === 200 && r.data.ok) {
    if (r.data.dialog === true && typeof r.data.dialogUrl === 'string' && r.data.dialogUrl) {
      await openDialog(r.data.dialogUrl, 640, 470);
    }
    return { ok: true };
  }
  var msg = (r && typeof r.data.error === 'string' && r.data.error) || T('errAdd');
  tellTab(tab, msg);
  return { ok: false, error: msg };
}

// Runs inside each frame of the page: the addresses of its links (or of its selection).
function collectLinks(selectionOnly) {
  var out = [];
  var seen = new Set();
  var keep = function (u) {
    if (!u || out.length >= 5000) return;
    try {
      var a = new URL(u, document.baseURI);
      if (!/^(https?|ftp):$/.test(a.protocol) || seen.has(a.href)) return;
      seen.add(a.href);
      out.push(a.href);
    } catch (e) { /* not an address */ }
  };
  var sel = selectionOnly ? window.getSelection() : null;
  if (selectionOnly && (!sel || sel.rangeCount === 0 || sel.isCollapsed || !String(sel).trim())) {
    return [];
  }
  var links = document.querySelectorAll('a[href], area[href]');
  for (var i = 0; i < links.length && out.length < 5000; i++) {
    if (sel && !sel.containsNode(links[i], true)) continue;
    keep(links[i].href);
  }
  if (sel) {
    var found = String(sel).match(/(?:https?|ftp):\/\/[^\s<>"')\]]+/gi) || [];
    found.forEach(keep);
  } else {
    var media = document.querySelectorAll('img, video, audio, source');
    for (var j = 0; j < media.length && out.length < 5000; j++) {
      keep(media[j].currentSrc || media[j].src);
    }
  }
  return out.slice(0, 5000);
}

async function sendLinks(tab, selectionOnly) {
  await connect();
  if (conn.status !== 'ok') {
    var t = statusText();
    tellTab(tab, t);
    return { ok: false, error: t };
  }
  var urls = [];
  try {
    var res = await api.scripting.executeScript({
      target: { tabId: tab.id, allFrames: true }, func: collectLinks, args: [!!selectionOnly],
    });
    var seen = new Set();
    var page = withoutFragment(tab.url);
    (res || []).forEach(function (frame) {
      (Array.isArray(frame && frame.result) ? frame.result : []).forEach(function (u) {
        if (typeof u !== 'string' || seen.has(u) || withoutFragment(u) === page) return;
        seen.add(u);
        urls.push(u);
      });
    });
  } catch (e) {
    urls = [];
  }
  if (!urls.length) {
    tellTab(tab, T('noLinks'));
    return { ok: false, error: T('noLinks') };
  }
  if (selectionOnly && urls.length === 1) return addUrl(urls[0], tab, {});
  var r = await call('/api/ext/links', {
    method: 'POST', timeout: TIMES.add,
    body: {
      urls: urls.slice(0, 5000), referrer: tab.url || '',
      cookie: await cookieHeader(tab.url, !!tab.incognito), userAgent: userAgent(),
      pageUrl: tab.url || '', pageTitle: tab.title || '',
    },
  });
  if (r && r.status === 200 && typeof r.data.dialogUrl === 'string' && r.data.dialogUrl) {
    await openDialog(r.data.dialogUrl, 800, 660);
    return { ok: true };
  }
  var msg = (r && typeof r.data.error === 'string' && r.data.error) || T('noLinks');
  tellTab(tab, msg);
  return { ok: false, error: msg };
}

// ---- Context menu --------------------------------------------------------------------------

var MENUS = [
  ['qlm-link', 'menuLink', ['link']],
  ['qlm-media', 'menuMedia', ['video', 'audio']],
  ['qlm-image', 'menuImage', ['image']],
  ['qlm-sel', 'menuSelection', ['selection']],
  ['qlm-all', 'menuAll', ['page']],
];
var menuChain = Promise.resolve();

function buildMenus() {
  var m = api.contextMenus;
  if (!m) return menuChain;
  menuChain = menuChain.then(async function () {
    try { await m.removeAll(); } catch (e) { /* nothing there */ }
    MENUS.forEach(function (e) {
      try {
        m.create({ id: e[0], title: T(e[1]), contexts: e[2] }, function () {
          void (api.runtime && api.runtime.lastError);
        });
      } catch (err) { /* a context this browser lacks */ }
    });
  }).catch(function () {});
  return menuChain;
}

async function menuClick(info, tab) {
  await ready();
  var referrer = info.frameUrl || info.pageUrl || '';
  switch (info.menuItemId) {
    case 'qlm-link':
      return addUrl(info.linkUrl, tab, { referrer: referrer });
    case 'qlm-media':
      if (isFetchable(info.srcUrl)) return addUrl(info.srcUrl, tab, { referrer: referrer });
      if (!tab) return { ok: false };
      return pageVideo(tab, info.frameUrl && info.frameUrl !== info.pageUrl
        ? { url: info.frameUrl, frame: true } : {}, false);
    case 'qlm-image':
      if (isFetchable(info.srcUrl)) return addUrl(info.srcUrl, tab, { referrer: referrer });
      return { ok: false };
    case 'qlm-sel':
      return tab ? sendLinks(tab, true) : { ok: false };
    case 'qlm-all':
      return tab ? sendLinks(tab, false) : { ok: false };
  }
  return { ok: false };
}

// ---- Media notes ---------------------------------------------------------------------------

var MEDIA_EXT = /\.(mp4|m4v|webm|mkv|mov|flv|avi|wmv|mp3|m4a|aac|ogg|oga|opus|flac|wav)$/i;
var tabMedia = new Map();

function mediaArea() {
  return (api.storage && api.storage.session) || (api.storage && api.storage.local);
}

function isM3u8(address) { return /\.m3u8$/i.test(String(address).split(/[?#]/)[0]); }

// The media item a response stands for, or null (pieces of streams, small sounds, the rest).
function mediaOf(d) {
  if (!(d.statusCode >= 200 && d.statusCode <= 299)) return null;
  var header = function (name) {
    var hs = d.responseHeaders || [];
    for (var i = 0; i < hs.length; i++) {
      if (String(hs[i].name).toLowerCase() === name) return String(hs[i].value || '');
    }
    return '';
  };
  var ctype = header('content-type').split(';')[0].trim().toLowerCase();
  var path;
  try { path = new URL(d.url).pathname.toLowerCase(); } catch (e) { return null; }
  var av = /^(video|audio)\//.test(ctype);
  var type;
  if (ctype.indexOf('mpegurl') >= 0 || path.endsWith('.m3u8')) type = 'hls';
  else if (ctype === 'application/dash+xml' || path.endsWith('.mpd')) type = 'dash';
  else if (ctype === 'video/mp2t' || /\.(ts|m4s|cmfv|cmfa)$/.test(path)) return null;
  else if (d.type === 'media' && (av || MEDIA_EXT.test(path))) type = 'file';
  else if (MEDIA_EXT.test(path) && av) type = 'file';
  else return null;
  var size = 0;
  var range = /\/(\d+)\s*$/.exec(header('content-range'));
  if (range) size = Number(range[1]);
  else if (d.statusCode === 200 && /^\s*\d+\s*$/.test(header('content-length'))) {
    size = Number(header('content-length'));
  }
  if (type === 'file' && size > 0 && size < 300 * 1024) return null;
  return { url: d.url, type: type, mime: ctype, size: size };
}

function validItem(i) {
  return i && typeof i.url === 'string' && typeof i.type === 'string';
}

function tabRecord(id) {
  var r = tabMedia.get(id);
  if (r) return r;
  r = { page: '', items: [], resolved: null, resolvedAt: 0, chain: Promise.resolve() };
  tabMedia.set(id, r);
  r.chain = r.chain.then(async function () {
    try {
      var key = 'media:' + id;
      var got = (await mediaArea().get(key)) || {};
      var v = got[key];
      if (v && typeof v === 'object') {
        if (!r.page && typeof v.page === 'string') r.page = v.page;
        if (!r.items.length && Array.isArray(v.items)) r.items = v.items.filter(validItem).slice(-40);
      }
    } catch (e) { /* the record starts empty */ }
  });
  return r;
}

function changeTab(id, change) {
  var r = tabRecord(id);
  r.chain = r.chain.then(async function () {
    if (!change(r) || tabMedia.get(id) !== r) return;
    r.resolved = null;
    try {
      var o = {};
      o['media:' + id] = { page: r.page, items: r.items };
      await mediaArea().set(o);
    } catch (e) { /* the in-memory record stays */ }
    var n = r.items.filter(function (i) { return i.type !== 'dash'; }).length;
    try {
      var p1 = api.action.setBadgeText({ tabId: id, text: n ? String(n) : '' });
      if (p1 && p1.catch) p1.catch(function () {});
      var p2 = api.action.setBadgeBackgroundColor({ tabId: id, color: '#FF5A1F' });
      if (p2 && p2.catch) p2.catch(function () {});
    } catch (e) { /* no badge */ }
  }).catch(function () {});
  return r.chain;
}

function addMedia(id, item) {
  return changeTab(id, function (r) {
    if (r.items.some(function (i) { return i.url === item.url; })) return false;
    r.items.push(item);
    if (r.items.length > 40) r.items.splice(0, r.items.length - 40);
    return true;
  });
}

function resetTab(id, page) {
  return changeTab(id, function (r) {
    if (page && r.page === page) return false;
    var changed = r.items.length > 0 || r.page !== page;
    r.page = page;
    r.items = [];
    return changed;
  });
}

function forgetTab(id) {
  tabMedia.delete(id);
  try {
    var p = mediaArea().remove('media:' + id);
    if (p && p.catch) p.catch(function () {});
  } catch (e) { /* nothing stored */ }
}

function onResponse(d) {
  if (typeof d.tabId !== 'number' || d.tabId < 0) return;
  if (d.type === 'main_frame') {
    resetTab(d.tabId, withoutFragment(d.url));
    return;
  }
  var item = mediaOf(d);
  if (item) addMedia(d.tabId, item);
}

// The items of a tab that another's variants already stand for, and failed streams, go.
function dropCovered(list) {
  var covered = new Set();
  list.forEach(function (it) {
    (Array.isArray(it.variants) ? it.variants : []).forEach(function (v) {
      if (v && typeof v.url === 'string' && v.url !== it.url) covered.add(v.url);
      if (v && typeof v.audioUrl === 'string' && v.audioUrl && v.audioUrl !== it.url) {
        covered.add(v.audioUrl);
      }
    });
  });
  return list.filter(function (it) {
    if (it.type !== 'hls') return true;
    if (covered.has(it.url)) return false;
    return !(it.error && !(Array.isArray(it.variants) && it.variants.length));
  });
}

async function mediaFor(tab) {
  var r = tabRecord(tab.id);
  await r.chain;
  if (r.resolved && Date.now() - r.resolvedAt < TIMES.mediaFresh) return r.resolved;
  var list = r.items.filter(function (i) { return i.type !== 'dash'; }).slice(-24)
    .map(function (i) { return Object.assign({}, i); });
  var dash = r.items.some(function (i) { return i.type === 'dash'; });
  if (list.some(function (i) { return i.type === 'hls'; })) {
    var resp = await call('/api/ext/media', {
      method: 'POST', timeout: TIMES.media,
      body: {
        items: list.map(function (i) { return { url: i.url, type: i.type, mime: i.mime, size: i.size }; }),
        referrer: tab.url || '', cookie: await cookieHeader(tab.url, !!tab.incognito),
        userAgent: userAgent(),
      },
    });
    if (resp && resp.status === 200 && Array.isArray(resp.data.items)) {
      list = resp.data.items.filter(validItem);
      ytdlp = Array.isArray(resp.data.tools) && resp.data.tools.some(function (t) {
        return t && t.name === 'yt-dlp' && t.installed === true;
      });
    }
  }
  var answer = { items: dropCovered(list), dash: dash };
  r.resolved = answer;
  r.resolvedAt = Date.now();
  return answer;
}

// ---- The video site ------------------------------------------------------------------------

var YT_DOMAINS = ['youtube.com', 'youtube-nocookie.com', 'youtubekids.com'];
var YT_SHORT = 'youtu.be';
var YT_ID = /^[A-Za-z0-9_-]{11}$/;

function ytDomain(host) {
  var h = String(host || '').toLowerCase();
  return YT_DOMAINS.some(function (d) { return h === d || h.endsWith('.' + d); });
}

function ytPage(address) {
  var u;
  try { u = new URL(address); } catch (e) { return { yt: false, video: false }; }
  var host = u.hostname.toLowerCase();
  if (host === YT_SHORT) return { yt: true, video: /^\/[A-Za-z0-9_-]{11}(\/|$)/.test(u.pathname) };
  if (!ytDomain(host)) return { yt: false, video: false };
  var path = u.pathname;
  var id = '';
  if (path === '/watch' || path === '/watch/') id = u.searchParams.get('v') || '';
  else {
    var seg = path.split('/');
    if (['shorts', 'embed', 'live', 'v'].indexOf(seg[1]) >= 0) id = seg[2] || '';
  }
  var video = (YT_ID.test(id) && id !== 'videoseries' && id !== 'live_stream') ||
    path === '/playlist' || path === '/playlist/';
  return { yt: true, video: video };
}

function usableAddress(u) {
  return typeof u === 'string' && /^https?:\/\//i.test(u) && u.length <= 4096;
}

async function pageVideo(tab, want, quiet) {
  var w = want || {};
  var fail = function (text) {
    if (!quiet) tellTab(tab, text);
    return { ok: false, error: text };
  };
  await connect();
  if (conn.status !== 'ok') return fail(statusText());
  var address = '';
  var alt = '';
  if (usableAddress(w.url)) {
    address = w.url;
    if (w.frame && usableAddress(tab.url) && tab.url !== w.url) alt = tab.url;
  } else if (usableAddress(tab.url)) {
    address = tab.url;
  }
  if (!address) return fail(T('errAdd'));
  var p = ytPage(address);
  if (p.yt && !p.video) return fail(T('ytOpenVideo'));
  if (alt) {
    var q = ytPage(alt);
    if (q.yt && !q.video) alt = '';
  }
  var r = await call('/api/ext/video', {
    method: 'POST', body: { pageUrl: address, altUrl: alt, pageTitle: tab.title || '' },
  });
  if (r && r.status === 200 && typeof r.data.dialogUrl === 'string' && r.data.dialogUrl) {
    await openDialog(r.data.dialogUrl, 640, 560);
    return { ok: true };
  }
  return fail((r && typeof r.data.error === 'string' && r.data.error) || T('errAdd'));
}

// Runs in the page's own world: which video the site's player around the marked element plays.
function askYouTubePlayer(mark) {
  try {
    var videos = document.querySelectorAll('video');
    var v = null;
    for (var i = 0; i < videos.length; i++) {
      if (videos[i].getAttribute('data-qlm-probe') === mark) v = videos[i];
    }
    if (!v) return null;
    for (var el = v; el; el = el.parentElement) {
      if (typeof el.getVideoData === 'function') {
        var d = el.getVideoData();
        return {
          id: d && typeof d.video_id === 'string' ? d.video_id : '',
          ad: el.classList.contains('ad-showing') || el.classList.contains('ad-interrupting'),
        };
      }
    }
    return null;
  } catch (e) {
    return null;
  }
}

async function ytProbe(msg, sender) {
  if (!sender || !sender.tab || typeof sender.tab.id !== 'number') return null;
  if (!api.scripting || typeof api.scripting.executeScript !== 'function') return null;
  if (typeof msg.mark !== 'string' || !/^[0-9a-f]{16}$/.test(msg.mark)) return null;
  if (!ytDomain(hostOf(sender.url || ''))) return null;
  try {
    var res = await api.scripting.executeScript({
      target: { tabId: sender.tab.id, frameIds: [sender.frameId || 0] }, world: 'MAIN',
      func: askYouTubePlayer, args: [msg.mark],
    });
    return (res && res[0] && res[0].result) || null;
  } catch (e) {
    return null;
  }
}

// ---- Messages ------------------------------------------------------------------------------

async function tabFor(msg, sender) {
  if (sender && sender.tab) return sender.tab;
  if (typeof msg.tabId === 'number') {
    try { return await api.tabs.get(msg.tabId); } catch (e) { /* gone */ }
  }
  return activeTab();
}

async function handleMessage(msg, sender) {
  await ready();
  var tab;
  switch (msg.type) {
    case 'cfg':
      if (conn.status === 'unknown') connect().catch(function () {});
      return { media: cfg.media && !prefs.paused, lang: cfg.language, status: conn.status };
    case 'status': {
      await connect(!!msg.force);
      if (conn.status === 'ok' && Date.now() - cfg.at > TIMES.cfgForStatus) await refreshConfig();
      tab = await tabFor(msg, sender);
      var url = (tab && tab.url) || '';
      return {
        status: conn.status, version: conn.version, lang: cfg.language, enabled: cfg.enabled,
        paused: prefs.paused, skip: prefs.skip.slice(), host: isWeb(url) ? hostOf(url) : '',
        tabId: tab && typeof tab.id === 'number' ? tab.id : -1, web: isWeb(url),
      };
    }
    case 'setPrefs':
      prefs = { paused: !!msg.paused, skip: textList(msg.skip).slice(0, 500) };
      store({ prefs: { paused: prefs.paused, skip: prefs.skip } });
      return { ok: true };
    case 'openQlm': {
      var r = await call('/api/ext/show', { method: 'POST', body: {} });
      return { ok: !!r && r.status === 200 };
    }
    case 'download': {
      tab = await tabFor(msg, sender);
      var item = msg.item && typeof msg.item === 'object' ? msg.item : {};
      if (!tab || !isFetchable(item.url)) return { ok: false };
      return addUrl(item.url, tab, {
        kind: item.kind, variant: item.variant, audioUrl: item.audioUrl, label: item.label,
      });
    }
    case 'allLinks':
      tab = await tabFor(msg, sender);
      return tab ? sendLinks(tab, false) : { ok: false };
    case 'elementSrc':
      tab = await tabFor(msg, sender);
      if (tab && typeof tab.id === 'number' && isWeb(msg.src)) {
        await addMedia(tab.id, { url: msg.src, type: isM3u8(msg.src) ? 'hls' : 'file', mime: '', size: 0 });
      }
      return { ok: true };
    case 'media': {
      tab = await tabFor(msg, sender);
      if (!tab || typeof tab.id !== 'number') return { status: conn.status, items: [], lang: cfg.language };
      await connect();
      if (isWeb(msg.src)) {
        await addMedia(tab.id, { url: msg.src, type: isM3u8(msg.src) ? 'hls' : 'file', mime: '', size: 0 });
      }
      if (conn.status !== 'ok') {
        return { status: conn.status, items: [], lang: cfg.language, text: statusText() };
      }
      var m = await mediaFor(tab);
      return { status: 'ok', items: m.items, dash: m.dash, ytdlp: ytdlp, lang: cfg.language,
        web: isWeb(tab.url) };
    }
    case 'pageVideo':
      tab = await tabFor(msg, sender);
      if (!tab) return { ok: false };
      return pageVideo(tab, { url: msg.url, frame: !!msg.frame }, true);
    case 'ytProbe':
      return ytProbe(msg, sender);
  }
  return { ok: false };
}

function onMessage(msg, sender, sendResponse) {
  if (!msg || typeof msg.type !== 'string') return false;
  if (!sender || sender.id !== api.runtime.id) return false;
  handleMessage(msg, sender).then(
    function (a) { sendResponse(a); },
    function () { sendResponse({ ok: false }); });
  return true;
}

// ---- Start and upkeep ----------------------------------------------------------------------

async function injectOpenTabs() {
  try {
    var tabs = (await api.tabs.query({})) || [];
    tabs.forEach(function (t) {
      if (typeof t.id !== 'number' || t.discarded || !isWeb(t.url)) return;
      try {
        var p = api.scripting.executeScript({
          target: { tabId: t.id, allFrames: true }, files: ['i18n.js', 'content.js'],
        });
        if (p && p.catch) p.catch(function () {});
      } catch (e) { /* a page that cannot take scripts */ }
    });
  } catch (e) { /* no tabs to reach */ }
}

// Browsers check an event's arguments against its signature: only the ones given are passed.
function listen(event, fn, ...rest) {
  try { if (event) event.addListener(fn, ...rest); } catch (e) { /* the browser lacks it */ }
}

function start() {
  hookDownloads();
  listen(api.runtime.onMessage, onMessage);
  listen(api.runtime.onInstalled, function (d) {
    if (d && d.reason === 'update' && d.previousVersion && d.previousVersion !== VERSION) {
      updatedFrom = d.previousVersion;
    }
    ready().then(function () { buildMenus(); return connect(true); }).catch(function () {});
    if (d && (d.reason === 'install' || d.reason === 'update')) injectOpenTabs();
  });
  listen(api.runtime.onStartup, function () {
    ready().then(function () { buildMenus(); return connect(true); }).catch(function () {});
  });
  if (api.alarms) {
    try { api.alarms.create('qlm-ping', { periodInMinutes: 1 }); } catch (e) { /* no alarms */ }
    listen(api.alarms.onAlarm, function (a) {
      if (a && a.name === 'qlm-ping') connect(true).catch(function () {});
    });
  }
  if (api.contextMenus) {
    listen(api.contextMenus.onClicked, function (info, tab) {
      menuClick(info, tab).catch(function () {});
    });
  }
  if (api.webRequest) {
    listen(api.webRequest.onBeforeRequest, function (d) { notePost(d); },
      { urls: ['http://*/*', 'https://*/*'], types: ['main_frame', 'sub_frame', 'other'] });
    listen(api.webRequest.onHeadersReceived, function (d) { onResponse(d); },
      { urls: ['http://*/*', 'https://*/*'],
        types: ['main_frame', 'media', 'xmlhttprequest', 'object', 'other'] },
      ['responseHeaders']);
  }
  listen(api.tabs && api.tabs.onUpdated, function (id, change) {
    if (change && typeof change.url === 'string') resetTab(id, withoutFragment(change.url));
  });
  listen(api.tabs && api.tabs.onRemoved, function (id) { forgetTab(id); });
  ready().then(function () { return connect(); }).catch(function () {});
}

start();
