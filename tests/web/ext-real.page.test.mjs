// The extension in Debian's Chromium against the real program on one of its five ports, loaded
// from the folder that program wrote: pairing at once under the product's ID; a copy with
// another ID waiting, allowed, revoked and denied; a zip taken and completed by the program with
// its SHA-256, the add window on its route, a login page and capture switched off left to the
// browser; links to the batch window; an HLS stream's qualities; a frame's video to the video
// window; and the program outside the five ports never found.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {fixtureSite, launchWithExtension, shadowNodes, tabOf, TRUSTED_ID, waitForObserver, waitShadow}
  from './support/ext-browser.mjs';
import {until} from './support/ext-vm.mjs';
import {apiCall, startProgram} from './support/real-program.mjs';

let tmp;
let site;
let prog;
let token;
let b;
const zipBody = crypto.randomBytes(2 << 20);
const sha = (buf) => crypto.createHash('sha256').update(buf).digest('hex');

function portFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

async function programPort() {
  for (let p = 28640; p <= 28644; p++) if (await portFree(p)) return p;
  throw new Error('all of the program\'s ports 28640 to 28644 are taken: stop what listens there');
}

// An ffmpeg-made HLS stream with a master playlist, its one variant and its pieces.
function makeHLS(dir) {
  try {
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=10',
      '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100', '-t', '3', '-c:v', 'libx264',
      '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-f', 'hls', '-hls_time', '1', '-hls_playlist_type', 'vod',
      '-master_pl_name', 'master.m3u8', '-var_stream_map', 'v:0,a:0', path.join(dir, 'v%v.m3u8')],
    {timeout: 60000});
  } catch (e) {
    throw new Error('ffmpeg could not make a test stream (install the Debian package "ffmpeg"): ' + e.message);
  }
  const files = {};
  for (const f of fs.readdirSync(dir)) {
    const type = f.endsWith('.m3u8') ? 'application/vnd.apple.mpegurl' : 'video/mp2t';
    files['/hls/' + f] = {type, body: fs.readFileSync(path.join(dir, f))};
  }
  return files;
}

const settings = async () => (await apiCall(prog, token, 'GET', '/settings')).settings;
async function setCapture(change) {
  const s = await settings();
  await apiCall(prog, token, 'PUT', '/settings', {...s, capture: {...s.capture, ...change}});
  await b.sw.evaluate(() => refreshConfig());
}

before(async () => {
  tmp = await fsp.mkdtemp(path.join(os.tmpdir(), 'qlm-extreal-'));
  const hlsDir = path.join(tmp, 'hls');
  await fsp.mkdir(hlsDir);
  const files = makeHLS(hlsDir);
  site = await fixtureSite({
    ...files,
    '/dl.html': {type: 'text/html', body: `<!doctype html><title>Files</title><body>
      <a id="zip" href="/files/a.zip">zip</a> <a id="zip2" href="/files/b.zip">zip</a>
      <a id="login" href="/files/login.zip">login</a> <a id="off" href="/files/off.zip">off</a>
      <p><a href="/files/c.zip">c</a> <a href="/files/d.zip">d</a></p></body>`},
    '/files/a.zip': {type: 'application/zip', body: zipBody},
    '/files/b.zip': {type: 'application/zip', body: zipBody},
    '/files/off.zip': {type: 'application/zip', body: zipBody},
    // The browser (with its session) gets the file; anyone else a login page.
    '/files/login.zip': (req) => (req.headers['sec-fetch-dest']
      ? {type: 'application/zip', body: zipBody, headers: {'Content-Disposition': 'attachment'}}
      : {type: 'text/html; charset=utf-8', body: '<!doctype html><form>Sign in</form>'}),
    '/stream.html': {type: 'text/html', body: `<!doctype html><body style="margin:0">
      <video src="/hls/master.m3u8" muted autoplay style="position:absolute;left:20px;top:20px;width:480px;height:270px"></video>
      <audio src="/click.mp3" preload="auto"></audio><script>fetch('/show.mpd');</script></body>`},
    '/click.mp3': {type: 'audio/mpeg', body: crypto.randomBytes(100 * 1024)},
    '/show.mpd': {type: 'application/dash+xml', body: '<MPD/>'},
    '/framed.html': {type: 'text/html', body: `<!doctype html><title>Framed</title><body style="margin:0">
      <iframe src="/hls-frame.html" style="position:absolute;left:20px;top:20px;width:520px;height:320px;border:0"></iframe></body>`},
    '/hls-frame.html': {type: 'text/html', body: `<!doctype html><body style="margin:0">
      <video src="/hls/master.m3u8" muted autoplay style="width:480px;height:270px"></video></body>`},
  });
  const stub = path.join(tmp, 'yt-dlp');
  await fsp.writeFile(stub, `#!/bin/sh\necho "$@" >> "${path.join(tmp, 'yt-dlp.args')}"\nexit 1\n`, {mode: 0o755});
  prog = await startProgram({port: await programPort()});
  const code = new URLSearchParams(new URL(prog.url).hash.slice(1)).get('c');
  const res = await fetch(prog.origin + '/api/auth/exchange', {method: 'POST',
    headers: {'Content-Type': 'application/json'}, body: JSON.stringify({code}), signal: AbortSignal.timeout(5000)});
  token = (await res.json()).token;
  const s = await settings();
  await apiCall(prog, token, 'PUT', '/settings', {...s, ytdlpPath: stub,
    capture: {...s.capture, enabled: true, dialog: false, minKB: 0, skipHosts: []}});
  b = await launchWithExtension(path.join(prog.folders.data, 'extension'));
  await waitForObserver(b, `http://127.0.0.1:${site.port}/dl.html`);
});

after(async () => {
  await b?.close();
  await prog?.stop().catch(() => {});
  await prog?.cleanup();
  await site?.close();
  if (tmp) await fsp.rm(tmp, {recursive: true, force: true});
});

async function downloadsPage() {
  const page = await b.context.newPage();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Browser.setDownloadBehavior', {behavior: 'default'});
  await page.goto(`http://127.0.0.1:${site.port}/dl.html`);
  return page;
}

const items = async () => (await apiCall(prog, token, 'GET', '/state')).items || [];
const browserHas = (name) => b.sw.evaluate(async (n) =>
  (await chrome.downloads.search({})).filter((d) => d.url.endsWith('/' + n)).map((d) => d.state), name);
const windowWith = (part) => until(() => b.sw.evaluate(async (p) => (await chrome.windows.getAll({populate: true}))
  .find((w) => w.tabs.some((t) => (t.url || t.pendingUrl || '').includes(p))), part), 8000, 'a window on ' + part);

test('pairs at once under the product\'s ID', async () => {
  assert.equal(b.id, TRUSTED_ID);
  const conn = await b.sw.evaluate(async () => { await connect(true); return conn; });
  assert.equal(conn.status, 'ok');
  assert.equal(conn.port, prog.port);
  assert.match(conn.token, /^[0-9a-f]{64}$/);
});

test('a zip is taken and completed by the program with its SHA-256; the browser\'s is erased', async () => {
  const page = await downloadsPage();
  await page.click('#zip');
  const done = await until(async () => (await items()).find((d) => d.url.endsWith('/a.zip') &&
    d.status === 'completed'), 20000, 'the program\'s download');
  assert.equal(sha(await fsp.readFile(done.path)), sha(zipBody));
  await until(async () => (await browserHas('a.zip')).length === 0, 5000, 'the erase');
  await page.close();
});

test('with the add dialog on, the add window opens on its route', async () => {
  await setCapture({dialog: true});
  const page = await downloadsPage();
  await page.click('#zip2');
  const w = await windowWith('r=dlg%2Fadd%2F');
  assert.equal(w.type, 'popup');
  await b.sw.evaluate((id) => chrome.windows.remove(id), w.id);
  await until(async () => (await browserHas('b.zip')).length === 0, 5000, 'the erase');
  await setCapture({dialog: false});
  await page.close();
});

test('a login page, capture off in the program, minKB and skip lists leave the download to the browser', async () => {
  const page = await downloadsPage();
  await b.sw.evaluate(() => {
    self.asked = [];
    const real = fetchJSON;
    fetchJSON = (port, p, o) => { self.asked.push(p); return real(port, p, o); };
  });
  await page.click('#login');
  await until(() => fs.existsSync(path.join(b.downloads, 'login.zip')), 20000, 'the browser\'s download');
  assert.ok(!(await items()).some((d) => d.url.endsWith('/login.zip')), 'the program removed its attempt');
  assert.ok((await b.sw.evaluate(() => self.asked)).includes('/api/ext/capture'), 'it was offered');

  // Off in the program while the worker still thinks it on: the answer says disabled.
  const s = await settings();
  await apiCall(prog, token, 'PUT', '/settings', {...s, capture: {...s.capture, enabled: false}});
  await page.click('#off');
  await until(() => fs.existsSync(path.join(b.downloads, 'off.zip')), 20000, 'the browser\'s download');
  assert.equal(await b.sw.evaluate(() => cfg.enabled), false);
  await setCapture({enabled: true});

  // A minimum size above the file's, then the site in the skip list: not even offered.
  for (const change of [{minKB: 4096}, {skipHosts: ['127.0.0.1']}]) {
    await setCapture(change);
    await b.sw.evaluate(() => { self.asked = []; });
    await page.evaluate(() => {
      const a = document.createElement('a');
      a.href = `/files/a.zip?again=${Date.now()}`;
      a.download = '';
      document.body.append(a);
      a.click();
    });
    await until(async () => (await b.sw.evaluate(async () => (await chrome.downloads.search({}))
      .filter((d) => d.url.includes('again=') && d.state === 'complete').length)) >= 1, 20000, 'the browser\'s download');
    assert.ok(!(await b.sw.evaluate(() => self.asked)).includes('/api/ext/capture'), JSON.stringify(change));
    await b.sw.evaluate(async () => {
      for (const d of await chrome.downloads.search({})) if (d.url.includes('again=')) await chrome.downloads.erase({id: d.id});
    });
    await setCapture({minKB: 0, skipHosts: []});
  }
  await page.close();
});

test('links of a page open the batch window', async () => {
  const page = await b.context.newPage();
  await page.goto(`http://127.0.0.1:${site.port}/dl.html`);
  const r = await b.sw.evaluate((t) => sendLinks(t, false), await tabOf(b, page));
  assert.deepEqual(r, {ok: true});
  const w = await windowWith('r=dlg%2Fbatch%2F');
  await b.sw.evaluate((id) => chrome.windows.remove(id), w.id);
  await page.close();
});

test('an HLS stream lists only its master with the program\'s qualities; pieces, DASH and small sounds never', async () => {
  const page = await b.context.newPage();
  await page.goto(`http://127.0.0.1:${site.port}/stream.html`);
  const tab = await tabOf(b, page);
  await until(() => b.sw.evaluate((id) => tabRecord(id).items.length >= 2 &&
    tabRecord(id).items.some((i) => i.type === 'dash'), tab.id), 10000, 'the stream noted');
  await page.waitForFunction(() => {
    const au = document.querySelector('audio');
    return au.error || au.readyState > 0;
  });
  const a = await b.sw.evaluate((id) => handleMessage({type: 'media', tabId: id}, {id: chrome.runtime.id}), tab.id);
  assert.equal(a.status, 'ok');
  assert.deepEqual(a.items.map((i) => i.url), [`http://127.0.0.1:${site.port}/hls/master.m3u8`]);
  assert.ok(a.items[0].variants.length >= 1, JSON.stringify(a.items[0]));
  const noted = await b.sw.evaluate((id) => tabRecord(id).items.map((i) => i.url), tab.id);
  assert.ok(!noted.some((u) => u.endsWith('.ts')), 'pieces are never noted');
  assert.ok(!noted.some((u) => u.endsWith('/click.mp3')), 'a 100 KB sound is not noted');
  assert.ok(noted.some((u) => u.endsWith('/show.mpd')), 'the DASH manifest is noted');
  assert.equal(a.dash, true, 'but only marks the list');
  await page.close();
});

test('a frame\'s video goes to the video window with the frame first', async () => {
  const page = await b.context.newPage();
  await page.goto(`http://127.0.0.1:${site.port}/framed.html`);
  const frame = `http://127.0.0.1:${site.port}/hls-frame.html`;
  const r = await b.sw.evaluate(([t, f]) => pageVideo(t, {url: f, frame: true}, true), [await tabOf(b, page), frame]);
  assert.deepEqual(r, {ok: true});
  const b64 = (s) => Buffer.from(s).toString('base64url');
  const w = await windowWith('r=dlg%2Fvideo%2F' + b64(frame) + '%2F' + b64(page.url()));
  await b.sw.evaluate((id) => chrome.windows.remove(id), w.id);
  await page.close();
});

test('a copy under another ID waits, is allowed, revoked and denied', async () => {
  const copy = path.join(tmp, 'copy');
  await fsp.cp(path.join(prog.folders.data, 'extension'), copy, {recursive: true});
  const mf = JSON.parse(await fsp.readFile(path.join(copy, 'manifest.json'), 'utf8'));
  delete mf.key;  // the ID then follows from the folder
  await fsp.writeFile(path.join(copy, 'manifest.json'), JSON.stringify(mf));
  const other = await launchWithExtension(copy);
  try {
    assert.notEqual(other.id, TRUSTED_ID);
    const origin = 'chrome-extension://' + other.id;
    const status = () => other.sw.evaluate(() => conn.status);
    await other.sw.evaluate(() => connect(true));
    await until(async () => (await status()) === 'pending', 5000, 'pending');
    const state = await apiCall(prog, token, 'GET', '/state');
    assert.ok((state.pairing || []).some((p) => p.origin === origin), JSON.stringify(state.pairing));
    await apiCall(prog, token, 'POST', '/pairing', {origin, allow: true});
    const t0 = Date.now();
    await until(async () => (await status()) === 'ok', 4000, 'approval');
    assert.ok(Date.now() - t0 < 3500, 'ok within about 2 s');

    // Revoked: the next call gets 401 and greets again; the user denies this time.
    await apiCall(prog, token, 'POST', '/pairing/revoke', {origin});
    await other.sw.evaluate(() => call('/api/ext/show', {method: 'POST', body: {}}));
    await until(async () => (await status()) === 'pending', 5000, 'pending again');
    await apiCall(prog, token, 'POST', '/pairing', {origin, allow: false});
    await until(async () => (await status()) === 'denied', 5000, 'denied');
  } finally {
    await other.close();
  }
});

test('the program outside the five ports is never found', async () => {
  const outside = await startProgram();
  try {
    const ext = path.join(outside.folders.data, 'extension');
    const stray = await launchWithExtension(ext);
    try {
      // The program of the other tests still runs on the five: stop looking there first.
      await prog.stop();
      const st = await stray.sw.evaluate(async () => { await connect(true); return conn.status; });
      assert.equal(st, 'off');
    } finally {
      await stray.close();
    }
  } finally {
    await outside.stop().catch(() => {});
    await outside.cleanup();
  }
});
