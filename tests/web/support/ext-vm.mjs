// The extension's scripts loaded into a node `vm` context with a small stand-in of the browser's
// extension interfaces: recorded calls, storage that can be made to fail, firable events, and a
// stand-in of the program on a free 127.0.0.1 port that the worker is pointed at.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import vm from 'node:vm';

export const EXT_DIR =
    path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../extension/files');
export const EXT_ID = 'bmlhejdhagicmhmiahbabmfcdbkjkefj';

export function source(name) {
  return fs.readFileSync(path.join(EXT_DIR, name), 'utf8');
}

function event() {
  const listeners = [];
  return {
    listeners,
    addListener(f) { listeners.push(f); },
    removeListener(f) {
      const i = listeners.indexOf(f);
      if (i >= 0) listeners.splice(i, 1);
    },
    hasListener(f) { return listeners.includes(f); },
    fire(...args) { return listeners.map((f) => f(...args)); },
  };
}

function storageArea(data, failing) {
  return {
    data,
    async get(keys) {
      if (failing.reads) throw new Error('storage unavailable');
      const list = keys == null ? [...data.keys()] : [].concat(keys);
      const out = {};
      for (const k of list) if (data.has(k)) out[k] = structuredClone(data.get(k));
      return out;
    },
    async set(values) {
      if (failing.writes) throw new Error('quota exceeded');
      for (const [k, v] of Object.entries(values)) data.set(k, structuredClone(v));
    },
    async remove(keys) {
      for (const k of [].concat(keys)) data.delete(k);
    },
  };
}

// The browser global. Options: firefox (no file-name event, `browser` instead of `chrome`),
// noSession, installType, diskVersion (the version of manifest.json on disk), tabs.
export function fakeBrowser(opts = {}) {
  const calls = [];
  const record = (name, value) => (...args) => {
    calls.push({name, args});
    return Promise.resolve(typeof value === 'function' ? value(...args) : value);
  };
  const failing = {reads: false, writes: false};
  const local = storageArea(new Map(Object.entries(opts.local || {})), failing);
  const session = storageArea(new Map(), failing);
  const tabs = opts.tabs || [{id: 7, url: 'https://site.example/page', title: 'A page', active: true}];
  const b = {
    calls,
    failing,
    diskVersion: opts.diskVersion || '1.0.3',
    runtime: {
      id: EXT_ID,
      lastError: undefined,
      getManifest: () => ({version: opts.version || '1.0.3'}),
      getURL: (p) => `chrome-extension://${EXT_ID}/${p}`,
      reload: record('runtime.reload'),
      sendMessage: record('runtime.sendMessage'),
      onMessage: event(),
      onInstalled: event(),
      onStartup: event(),
    },
    management: {getSelf: async () => ({installType: opts.installType || 'development'})},
    storage: {local, ...(opts.noSession ? {} : {session})},
    action: {
      setIcon: record('action.setIcon'),
      setTitle: record('action.setTitle'),
      setBadgeText: record('action.setBadgeText'),
      setBadgeBackgroundColor: record('action.setBadgeBackgroundColor'),
    },
    downloads: {
      ...(opts.firefox ? {} : {onDeterminingFilename: event()}),
      onCreated: event(),
      cancel: record('downloads.cancel'),
      erase: record('downloads.erase'),
    },
    contextMenus: {
      removeAll: record('contextMenus.removeAll'),
      create: (o, cb) => {
        calls.push({name: 'contextMenus.create', args: [o]});
        if (cb) cb();
      },
      onClicked: event(),
    },
    tabs: {
      query: record('tabs.query', (q) => (q && q.active ? tabs.filter((t) => t.active) : tabs)),
      get: record('tabs.get', (id) => {
        const t = tabs.find((x) => x.id === id);
        if (!t) throw new Error('no tab');
        return t;
      }),
      sendMessage: record('tabs.sendMessage'),
      create: record('tabs.create'),
      onUpdated: event(),
      onRemoved: event(),
    },
    windows: {
      getLastFocused: record('windows.getLastFocused', {left: 100, top: 50, width: 1280, height: 800}),
      create: record('windows.create'),
    },
    cookies: {
      getAll: record('cookies.getAll', (q) => (opts.cookies ? opts.cookies(q) : [])),
      getAllCookieStores: record('cookies.getAllCookieStores',
                                 opts.cookieStores || [{id: '0'}, {id: '1'}]),
    },
    scripting: {executeScript: record('scripting.executeScript', (o) => (opts.inject ? opts.inject(o) : []))},
    alarms: {create: record('alarms.create'), onAlarm: event()},
    webRequest: {onBeforeRequest: event(), onHeadersReceived: event()},
  };
  b.named = (name) => calls.filter((c) => c.name === name);
  return b;
}

// A context with the scripts loaded in order; the browser global as `chrome` (or `browser`).
// `ports` maps the program's ports (28640 to 28644) to the stand-in's real port; a request to any
// other address fails as if nothing listened, so no test ever reaches a real program.
export function load(files, browser, {firefox = false, language = 'en-US', extra = {}, ports = {}} = {}) {
  const ctx = {
    console, URL, URLSearchParams, AbortController, setTimeout, clearTimeout, structuredClone,
    TextEncoder, crypto: globalThis.crypto,
    navigator: {userAgent: 'Mozilla/5.0 (X11; Linux x86_64) Chrome/156.0.0.0 Safari/537.36', language},
    fetch: (url, init) => {
      if (String(url).startsWith('chrome-extension://')) {
        return Promise.resolve(new Response(JSON.stringify({version: browser.diskVersion})));
      }
      const u = new URL(String(url));
      const to = u.hostname === '127.0.0.1' ? ports[u.port] : undefined;
      if (!to) return Promise.reject(new TypeError('fetch failed'));
      u.port = String(to);
      return fetch(u, init);
    },
    ...extra,
  };
  if (firefox) ctx.browser = browser;
  else ctx.chrome = browser;
  vm.createContext(ctx);
  for (const f of files) vm.runInContext(source(f), ctx, {filename: f});
  return ctx;
}

export function loadWorker(browser, opts) {
  return load(['i18n.js', 'update.js', 'background.js'], browser, opts);
}

// Waits until cond() holds, polling; fails after `within` ms.
export async function until(cond, within = 3000, what = 'condition') {
  const end = Date.now() + within;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// A stand-in of the program: routes (method + path without query) answered by handlers that
// get {method, path, query, headers, body} and give {status, body}; every request recorded.
// `port`: listen there (0: any free port).
export async function standIn(routes = {}, {port = 0} = {}) {
  const seen = [];
  const server = http.createServer((req, res) => {
    let raw = '';
    req.on('data', (c) => (raw += c));
    req.on('end', async () => {
      const u = new URL(req.url, 'http://127.0.0.1');
      let body = null;
      try { body = raw ? JSON.parse(raw) : null; } catch { body = raw; }
      const r = {method: req.method, path: u.pathname, query: Object.fromEntries(u.searchParams),
        headers: req.headers, body};
      seen.push(r);
      const h = s.routes[`${req.method} ${u.pathname}`];
      let a = {status: 404, body: {error: 'not found'}};
      if (h) a = await h(r);
      if (a && a.hang) return;  // never answered
      res.writeHead(a.status || 200, {'Content-Type': 'application/json'});
      res.end(typeof a.body === 'string' ? a.body : JSON.stringify(a.body ?? {}));
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  const s = {
    routes: {'GET /api/ping': () => ({body: {app: 'qlm', version: '1.0.3'}}), ...routes},
    seen,
    port: server.address().port,
    named: (m, p) => seen.filter((r) => r.method === m && r.path === p),
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  };
  return s;
}

// A stand-in on the first free port of the program's five, where the extension looks.
export async function standInOnProgramPort(routes = {}) {
  for (let port = 28640; port <= 28644; port++) {
    try {
      return await standIn(routes, {port});
    } catch (e) {
      if (e.code !== 'EADDRINUSE') throw e;
    }
  }
  throw new Error('all of the program\'s ports 28640 to 28644 are taken: stop what listens there');
}

// The usual program: pairs at once and answers the settings.
export function pairedRoutes(settings = {}) {
  return {
    'POST /api/ext/hello': () => ({body: {status: 'ok', token: 't'.repeat(64), version: '1.0.3'}}),
    'GET /api/ext/config': () => ({
      body: {version: '1.0.3', enabled: true, exts: ['zip', 'mp4'], minKB: 0, media: true,
        dialog: true, skipHosts: null, language: 'en', ...settings},
    }),
  };
}
