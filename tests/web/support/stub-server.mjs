// A small stand-in for the program's control server: it serves web/static with the pages' content
// security policy and answers the API routes the pages call with canned records in the program's
// shapes, keeping revisions the way the program's snapshots do.
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

export const STATIC_DIR =
    path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../web/static');

export const CSP =
    'default-src \'none\'; script-src \'self\'; style-src \'self\'; img-src \'self\' data:; font-src \'self\'; ' +
    'connect-src \'self\'; manifest-src \'self\'; base-uri \'none\'; form-action \'none\'; frame-ancestors \'none\'';

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.json': 'application/json; charset=utf-8',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
  '.webmanifest': 'application/manifest+json',
};

const SECURITY_HEADERS = {
  'X-Content-Type-Options': 'nosniff',
  'Referrer-Policy': 'no-referrer',
  'X-Frame-Options': 'DENY',
  'Cross-Origin-Resource-Policy': 'same-origin',
  'Cross-Origin-Opener-Policy': 'same-origin',
};

export const TOKEN = 'a'.repeat(64);

export function defaultSettings() {
  const cat = (id, name, exts) => ({id, name, exts, dir: '/home/u/Downloads/' + name});
  return {
    language: 'en',
    theme: 'light',
    defaultDir: '/home/u/Downloads',
    categories: [
      cat('compressed', 'Compressed', ['zip', 'rar', '7z']),
      cat('documents', 'Documents', ['pdf', 'docx']),
      cat('music', 'Music', ['mp3', 'flac']),
      cat('programs', 'Programs', ['exe', 'msi']),
      cat('video', 'Video', ['mp4', 'mkv']),
      {id: 'general', name: 'General', exts: null, dir: '/home/u/Downloads'},
    ],
    maxConns: 8,
    speedLimitOn: false,
    speedLimitKB: 0,
    proxy: {mode: 'system', url: '', user: '', pass: '', hasPass: false, bypass: ''},
    capture:
        {enabled: true, exts: ['zip', 'mp4'], minKB: 0, media: true, dialog: true, skipHosts: null},
    siteLogins: null,
    resumeOnStart: true,
    completeDialog: true,
    userAgent: '',
    maxRetries: 20,
    idleTimeoutSec: 45,
    autoRetry: true,
    serverTime: false,
    clipboard: true,
    autostart: false,
    notify: true,
    uiBrowser: 'auto',
    ytdlpPath: '',
    ffmpegPath: '',
    hlsToMp4: true,
    queues: [
      {
        id: 'main',
        name: 'Main queue',
        maxActive: 3,
        schedule: {enabled: false, start: '23:00', days: null, stopOn: false, stop: '07:00'},
        onDone: '',
      },
    ],
  };
}

// A View record with the program's keys; `over` replaces or adds fields.
export function view(over = {}) {
  const fileName = over.fileName ?? 'file.bin';
  const dir = over.dir ?? '/home/u/Downloads';
  return {
    id: over.id ?? 'd' + Math.random().toString(16).slice(2, 13),
    url: 'https://example.test/' + encodeURIComponent(fileName),
    kind: 'http',
    dir,
    fileName,
    path: dir + '/' + fileName,
    category: 'general',
    size: 1048576,
    done: 0,
    status: 'paused',
    resumable: 1,
    maxConns: 8,
    conns: 0,
    speed: 0,
    eta: -1,
    created: Date.now() - 3600000,
    exists: false,
    rev: 0,
    ...over,
  };
}

function isActive(v) {
  return v.status === 'connecting' || v.status === 'downloading' || v.status === 'finishing';
}

export async function startStub(init = {}) {
  const state = {
    token: TOKEN,
    codes: new Set(init.codes || []),
    about: {
      name: 'Quillmere',
      version: '1.0.3',
      os: 'windows',
      arch: 'amd64',
      dataDir: 'C:\\Users\\u\\AppData\\Roaming\\Quillmere',
      port: 0,
      exe: 'C:\\Program Files\\Quillmere\\qlm.exe',
      toolchain: 'test',
      sep: '\\',
      extDir: 'C:\\Users\\u\\AppData\\Roaming\\Quillmere\\extension',
      sysLang: 'en',
      langChosen: true,
      ...(init.about || {}),
    },
    settings: init.settings || defaultSettings(),
    settingsRev: 1,
    rev: 0,
    items: [],
    tombs: [],
    queues: null,
    limitOn: false,
    limitKB: 0,
    extra: {},
    offline: false,
    requests: [],
    // More routes a test answers itself: "METHOD /api/path" → (url, body) → [status, value].
    routes: {...(init.routes || {})},
  };

  const api = {
    state,
    // Adds or replaces a download, stamping it with the next revision.
    upsert(v) {
      const rec = {...v, rev: ++state.rev};
      const i = state.items.findIndex((x) => x.id === v.id);
      if (i >= 0)
        state.items[i] = rec;
      else
        state.items.push(rec);
      return rec;
    },
    remove(id) {
      const i = state.items.findIndex((x) => x.id === id);
      if (i < 0) return;
      state.items.splice(i, 1);
      state.tombs.push({id, rev: ++state.rev});
    },
    setSettings(settings) {
      state.settings = settings;
      state.settingsRev++;
      state.rev++;
    },
    bump() {
      state.rev++;
    },
    requestsTo(p) {
      return state.requests.filter((r) => r.path === p);
    },
  };
  for (const v of init.items || []) api.upsert(v);

  const sockets = new Set();

  async function serveStatic(req, res, pathname) {
    for (const [k, v] of Object.entries(SECURITY_HEADERS)) res.setHeader(k, v);
    let name = path.posix.normalize('/' + pathname).replace(/\/+$/, '');
    if (name === '' || name === '/') name = '/index.html';
    const file = path.join(STATIC_DIR, name);
    let data;
    try {
      if (!file.startsWith(STATIC_DIR + path.sep)) throw new Error('outside');
      data = await fs.readFile(file);
    } catch {
      res.writeHead(404, {'Content-Type': 'text/plain; charset=utf-8'});
      res.end('404 page not found\n');
      return;
    }
    const ext = path.extname(name).toLowerCase();
    res.writeHead(200, {
      'Content-Type': MIME[ext] || 'application/octet-stream',
      'Cache-Control': 'no-cache',
      'Content-Security-Policy': CSP,
      'Content-Length': data.length,
    });
    res.end(req.method === 'HEAD' ? undefined : data);
  }

  function json(res, status, value) {
    const body = JSON.stringify(value) + '\n';
    res.writeHead(status, {
      ...SECURITY_HEADERS,
      'Content-Type': 'application/json; charset=utf-8',
      'Cache-Control': 'no-store',
    });
    res.end(body);
  }

  function snapshot(since) {
    const full = since === 0 || since > state.rev;
    const items = full ? state.items : state.items.filter((v) => v.rev > since);
    const removed = full ? [] : state.tombs.filter((t) => t.rev > since).map((t) => t.id);
    const running = state.items.filter(isActive);
    const queues = state.queues ||
        state.settings.queues.map(
            (q) => ({
              id: q.id,
              running: false,
              total: state.items
                         .filter((v) => !v.pending && v.queue === q.id && v.status !== 'completed')
                         .length,
              waiting:
                  state.items.filter((v) => !v.pending && v.queue === q.id && v.status === 'queued')
                      .length,
              active:
                  state.items.filter((v) => !v.pending && v.queue === q.id && isActive(v)).length,
            }));
    const answer = {
      rev: state.rev,
      full,
      items,
      speed: running.reduce((s, v) => s + (v.speed || 0), 0),
      active: running.length,
      queues,
      settingsRev: state.settingsRev,
      limitOn: state.limitOn,
      limitKB: state.limitKB,
      ...state.extra,
      now: Date.now(),
    };
    if (removed.length) answer.removed = removed;
    return answer;
  }

  async function readBody(req) {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const text = Buffer.concat(chunks).toString('utf8');
    try {
      return text ? JSON.parse(text) : {};
    } catch {
      return {invalid: text};
    }
  }

  async function serveApi(req, res, url) {
    const body = req.method === 'POST' || req.method === 'PUT' ? await readBody(req) : undefined;
    state.requests.push({
      method: req.method,
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      token: req.headers['x-qlm-token'] ?? null,
      contentType: req.headers['content-type'] ?? null,
      body,
    });
    if (url.pathname === '/api/auth/exchange' && req.method === 'POST') {
      if (body && state.codes.delete(body.code)) return json(res, 200, {token: state.token});
      return json(res, 401, {error: 'the code is not valid any more'});
    }
    if (req.headers['x-qlm-token'] !== state.token) return json(res, 401, {error: 'unauthorized'});
    if (url.pathname === '/api/about' && req.method === 'GET') return json(res, 200, state.about);
    if (url.pathname === '/api/settings' && req.method === 'GET') {
      return json(res, 200, {
        settings: state.settings,
        rev: state.settingsRev,
        defaultExts: ['7z', 'zip', 'mp4'],
        defaultUA: 'Mozilla/5.0 (test)',
      });
    }
    if (url.pathname === '/api/state' && req.method === 'GET') {
      const since = Number.parseInt(url.searchParams.get('since') || '0', 10);
      return json(res, 200, snapshot(Number.isFinite(since) && since >= 0 ? since : 0));
    }
    const own = state.routes[req.method + ' ' + url.pathname];
    if (own) {
      const [status, value] = own(url, body);
      return json(res, status, value);
    }
    return json(res, 404, {error: 'not found'});
  }

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname.startsWith('/api/')) {
      if (state.offline) {
        req.socket.destroy();
        return;
      }
      serveApi(req, res, url).catch((err) => {
        res.destroy(err);
      });
      return;
    }
    serveStatic(req, res, url.pathname);
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  state.about.port = port;

  return Object.assign(api, {
    port,
    url: 'http://127.0.0.1:' + port,
    setOffline(on) {
      state.offline = on;
      if (on)
        for (const s of sockets) s.destroy();
    },
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  });
}
