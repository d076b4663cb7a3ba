// Debian's Chromium, headless through playwright-core, with the extension that the real program
// wrote into its data folder: the worker, pages of fixture sites mapped to 127.0.0.1, the
// closed shadow root of the page script reached through the DevTools protocol, the popup through
// the debugging port, and downloads that land in a folder of the test's.
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import {SHOTS_DIR, WAIT} from './browser.mjs';
import {connectCDP} from './cdp-socket.mjs';
import {startProgram} from './real-program.mjs';

export const TRUSTED_ID = 'bmlhejdhagicmhmiahbabmfcdbkjkefj';

function findChromium() {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const file = path.join(dir || '.', 'chromium');
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch { /* next folder */ }
  }
  throw new Error('chromium was not found on PATH: install the Debian package "chromium"');
}

// Runs the real program once (on a port outside the five) so that it writes its extension, and
// gives that folder; the program is stopped again.
export async function programExtension() {
  const proc = await startProgram();
  await proc.stop();
  const dir = path.join(proc.folders.data, 'extension');
  if (!fs.existsSync(path.join(dir, 'manifest.json'))) {
    await proc.cleanup();
    throw new Error('the program wrote no extension into ' + dir + ': ' + proc.stderr);
  }
  return {dir, cleanup: () => proc.cleanup()};
}

export async function launchWithExtension(extDir, {extraArgs = []} = {}) {
  let chromium;
  try {
    ({chromium} = await import('playwright-core'));
  } catch {
    throw new Error('playwright-core is not installed: run "npm ci --prefix tests/web"');
  }
  const home = await fsp.mkdtemp(path.join(os.tmpdir(), 'qlm-ext-'));
  const profile = path.join(home, 'profile');
  const downloads = path.join(home, 'downloads');
  await fsp.mkdir(path.join(profile, 'Default'), {recursive: true});
  await fsp.mkdir(downloads, {recursive: true});
  // A download the browser keeps lands here once the browser's own download handling is on.
  await fsp.writeFile(path.join(profile, 'Default', 'Preferences'), JSON.stringify({
    download: {default_directory: downloads, prompt_for_download: false, directory_upgrade: true},
    savefile: {default_directory: downloads},
  }));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: findChromium(),
    headless: true,
    chromiumSandbox: process.getuid?.() !== 0,
    args: [
      `--disable-extensions-except=${extDir}`, `--load-extension=${extDir}`, '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-gpu', '--host-resolver-rules=MAP * 127.0.0.1', '--remote-debugging-port=0',
      '--autoplay-policy=no-user-gesture-required', ...extraArgs,
    ],
    env: {...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_CACHE_HOME: path.join(home, 'cache'), XDG_DATA_HOME: path.join(home, 'data')},
    viewport: {width: 1000, height: 640},
    acceptDownloads: false,
    timeout: 30000,
  });
  context.setDefaultTimeout(WAIT);
  let sw = context.serviceWorkers().find((w) => w.url().startsWith('chrome-extension://'));
  if (!sw) sw = await context.waitForEvent('serviceworker', {timeout: WAIT * 2});
  const id = new URL(sw.url()).host;
  const portFile = path.join(profile, 'DevToolsActivePort');
  const end = Date.now() + WAIT;
  while (!fs.existsSync(portFile) && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
  const debugPort = Number(fs.readFileSync(portFile, 'utf8').split('\n')[0]);
  return {
    context, sw, id, debugPort, downloads, profile,
    async close() {
      await context.close().catch(() => {});
      await fsp.rm(home, {recursive: true, force: true}).catch(() => {});
    },
  };
}

// The worker's record of the tab that shows the page.
export async function tabOf(b, page) {
  const url = page.url();
  const tab = await b.sw.evaluate(async (u) => (await chrome.tabs.query({})).find((t) => t.url === u), url);
  if (!tab) throw new Error('no tab shows ' + url);
  return tab;
}

// The debugging port's targets.
export async function targets(b) {
  const res = await fetch(`http://127.0.0.1:${b.debugPort}/json/list`, {signal: AbortSignal.timeout(WAIT)});
  return res.json();
}

// Opens the toolbar popup over the page's window from the worker and joins it through its
// WebSocket.
export async function openPopup(b, page) {
  const tab = await tabOf(b, page);
  await page.bringToFront();
  await b.sw.evaluate(async (windowId) => {
    await chrome.windows.update(windowId, {focused: true});
    await chrome.action.openPopup({windowId});
  }, tab.windowId);
  const end = Date.now() + WAIT;
  for (;;) {
    const t = (await targets(b)).find((x) => x.url.endsWith('/popup.html'));
    if (t) return connectCDP(t.webSocketDebuggerUrl);
    if (Date.now() > end) throw new Error('the popup did not open');
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The page script's elements inside its closed shadow root: a flat list of {nodeId, cls, text}.
export async function shadowNodes(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const {root} = await cdp.send('DOM.getDocument', {depth: -1, pierce: true});
    const out = [];
    const textOf = (n) => (n.nodeType === 3 ? n.nodeValue : (n.children || []).map(textOf).join(''));
    const walk = (n, inShadow) => {
      if (inShadow && n.nodeType === 1) {
        const attrs = n.attributes || [];
        const i = attrs.indexOf('class');
        out.push({nodeId: n.nodeId, tag: n.nodeName.toLowerCase(), cls: i >= 0 ? attrs[i + 1] : '',
          text: textOf(n), hidden: attrs.includes('hidden')});
      }
      for (const c of n.children || []) walk(c, inShadow);
      for (const s of n.shadowRoots || []) walk(s, true);
      if (n.contentDocument) walk(n.contentDocument, inShadow);
    };
    walk(root, false);
    out.box = async (nodeId) => {
      const {model} = await cdp.send('DOM.getBoxModel', {nodeId});
      const q = model.border;
      return {x: q[0], y: q[1], width: q[2] - q[0], height: q[5] - q[1]};
    };
    out.detach = () => cdp.detach().catch(() => {});
    return out;
  } catch (e) {
    await cdp.detach().catch(() => {});
    throw e;
  }
}

// Polls the shadow tree until pick(nodes) gives something; bounded.
export async function waitShadow(page, pick, what, within = WAIT) {
  const end = Date.now() + within;
  for (;;) {
    const nodes = await shadowNodes(page);
    const v = pick(nodes);
    if (v) return {v, nodes};
    await nodes.detach();
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export async function saveShot(name, base64OrBuffer) {
  await fsp.mkdir(SHOTS_DIR, {recursive: true});
  const data = typeof base64OrBuffer === 'string' ? Buffer.from(base64OrBuffer, 'base64') : base64OrBuffer;
  await fsp.writeFile(path.join(SHOTS_DIR, name + '.png'), data);
}

// A fixture web server: path → {type, body} (or a function of the request); records requests.
export async function fixtureSite(files) {
  const seen = [];
  const server = http.createServer(async (req, res) => {
    const u = new URL(req.url, 'http://x');
    seen.push({method: req.method, host: req.headers.host, path: u.pathname});
    let f = files[u.pathname];
    if (typeof f === 'function') f = await f(req);
    if (!f) {
      res.writeHead(404, {'Content-Type': 'text/plain'});
      res.end('not found');
      return;
    }
    const body = Buffer.isBuffer(f.body) ? f.body : Buffer.from(String(f.body));
    res.writeHead(f.status || 200, {'Content-Type': f.type, 'Content-Length': body.length, ...(f.headers || {})});
    res.end(req.method === 'HEAD' ? undefined : body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port, seen,
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  };
}

// A short H.264 clip made by ffmpeg at test time.
export function makeClip(dir) {
  const out = path.join(dir, 'clip.mp4');
  try {
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
      'testsrc=size=320x180:rate=10', '-t', '2', '-pix_fmt', 'yuv420p', '-c:v', 'libx264', out],
    {timeout: 30000});
  } catch (e) {
    throw new Error('ffmpeg could not make a test clip (install the Debian package "ffmpeg"): ' + e.message);
  }
  return fs.readFileSync(out);
}

// The browser takes the worker's response observer into use a moment after the worker started:
// loads a page (any http address of the test's) until the worker has seen its main frame.
export async function waitForObserver(b, url) {
  const page = await b.context.newPage();
  try {
    const end = Date.now() + WAIT * 2;
    for (let i = 0; ; i++) {
      await page.goto(url + (url.includes('?') ? '&' : '?') + 'warm=' + i);
      const seen = await b.sw.evaluate((u) => [...tabMedia.values()].some((r) => r.page === u),
                                       page.url());
      if (seen) return;
      if (Date.now() > end) throw new Error('the worker never saw a page load');
      await page.waitForTimeout(200);
    }
  } finally {
    await page.close();
  }
}
