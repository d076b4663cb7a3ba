// The page button on the video site in Debian's Chromium: fixture pages served over HTTPS (a
// certificate made at test time; the site's names are preloaded for HTTPS) under the site's host
// names mapped to 127.0.0.1, against a stand-in of the program on one of its five ports. A watch
// page names its video, a preview's player is asked which video it plays (and the button sits at
// the left), a page where nothing names a video says so, and the music host keeps its own.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {launchWithExtension, programExtension, saveShot, shadowNodes, waitForObserver, waitShadow}
  from './support/ext-browser.mjs';
import {pairedRoutes, standInOnProgramPort, until} from './support/ext-vm.mjs';

let ext;
let b;
let program;
let server;
let port;
let tmp;

const player = (id, extra = '') => `<div id="${id}" class="html5-video-player" style="position:absolute;left:40px;top:40px">
  <video muted style="display:block;width:480px;height:270px;background:#223"></video>${extra}</div>`;

const PAGES = {
  '/watch': player('movie_player'),
  '/': `${player('inline-preview-player')}
    <script>document.getElementById('inline-preview-player').getVideoData = () => ({video_id: 'previewid01'});</script>`,
  '/results': player('plain-player'),
  '/feed': `<div>${player('ad-player')}<a href="/watch?v=fromlink001" style="position:absolute;top:400px">a</a></div>
    <script>const p = document.getElementById('ad-player'); p.classList.add('ad-showing');
    p.getVideoData = () => ({video_id: 'advert00001'});</script>`,
};

function makeCert(dir) {
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  try {
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
      '-days', '1', '-subj', '/CN=www.youtube.com',
      '-addext', 'subjectAltName=DNS:www.youtube.com,DNS:music.youtube.com'], {stdio: 'ignore', timeout: 30000});
  } catch (e) {
    throw new Error('openssl could not make a test certificate (install the Debian package "openssl"): ' + e.message);
  }
  return {key: fs.readFileSync(key), cert: fs.readFileSync(cert)};
}

before(async () => {
  tmp = await fsp.mkdtemp(path.join(os.tmpdir(), 'qlm-extsite-'));
  server = https.createServer(makeCert(tmp), (req, res) => {
    const u = new URL(req.url, 'https://x');
    const body = PAGES[u.pathname];
    if (body === undefined) {
      res.writeHead(404, {'Content-Type': 'text/plain'});
      res.end();
      return;
    }
    res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
    res.end(`<!doctype html><html><head><title>Site</title></head><body style="margin:0">${body}</body></html>`);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  port = server.address().port;
  program = await standInOnProgramPort({
    ...pairedRoutes(),
    'POST /api/ext/video': () => ({body: {ok: true, dialogUrl: 'about:blank#video'}}),
    'POST /api/ext/media': (r) => ({body: {items: r.body.items, tools: []}}),
  });
  ext = await programExtension();
  b = await launchWithExtension(ext.dir, {extraArgs: ['--ignore-certificate-errors']});
  await waitForObserver(b, `https://www.youtube.com:${port}/results`);
  await b.sw.evaluate(() => connect(true));
});

after(async () => {
  await b?.close();
  await ext?.cleanup();
  await program?.close();
  if (server) {
    server.closeAllConnections();
    await new Promise((r) => server.close(r));
  }
  if (tmp) await fsp.rm(tmp, {recursive: true, force: true});
});

async function pressOn(address) {
  const page = await b.context.newPage();
  await page.goto(address);
  const end = Date.now() + 5000;
  let nodes;
  let wrap;
  for (;;) {
    await page.mouse.move(250, 150);
    await page.waitForTimeout(200);
    await page.mouse.move(252, 152);
    nodes = await shadowNodes(page);
    wrap = nodes.find((n) => /\bwrap\b/.test(n.cls));
    if (wrap) break;
    await nodes.detach();
    if (Date.now() > end) throw new Error('no button on ' + address);
  }
  const box = await nodes.box(wrap.nodeId);
  const btn = nodes.find((n) => /\bbtn\b/.test(n.cls));
  const bb = await nodes.box(btn.nodeId);
  await page.mouse.click(bb.x + 10, bb.y + bb.height / 2);
  await nodes.detach();
  return {page, box};
}

async function videoRequest(n) {
  await until(() => program.named('POST', '/api/ext/video').length === n, 5000, 'the video request');
  return program.named('POST', '/api/ext/video')[n - 1].body;
}

test('a watch page names its own video; the button sits at the right', async () => {
  const {page, box} = await pressOn(`https://www.youtube.com:${port}/watch?v=abcdefghijk&t=10`);
  assert.ok(box.x > 300, 'right-aligned over the player: ' + box.x);
  const req = await videoRequest(1);
  assert.equal(req.pageUrl, 'https://www.youtube.com/watch?v=abcdefghijk');
  assert.equal(req.altUrl, '');
  await page.close();
});

test('a preview on the start page: the player is asked, the button sits at the left', async () => {
  const {page, box} = await pressOn(`https://www.youtube.com:${port}/`);
  assert.equal(Math.round(box.x), 48, 'left-aligned over the preview');
  await saveShot('ext-site-preview', await page.screenshot());
  const req = await videoRequest(2);
  assert.equal(req.pageUrl, 'https://www.youtube.com/watch?v=previewid01');
  const attr = await page.evaluate(() => document.querySelector('video').getAttribute('data-qlm-probe'));
  assert.equal(attr, null, 'the mark is removed again');
  await page.close();
});

test('nothing names the video: the panel says so; an advertisement is not taken for it', async () => {
  const {page} = await pressOn(`https://www.youtube.com:${port}/results`);
  const {v} = await waitShadow(page, (ns) => ns.find((n) => /\bnote\b/.test(n.cls) && /Cannot tell/.test(n.text)),
                               'the which-video note');
  assert.match(v.text, /Open the video’s own page first/);
  await page.close();
  // On a page with an advertisement playing, the one link around names the video instead.
  const ad = await pressOn(`https://www.youtube.com:${port}/feed`);
  const req = await videoRequest(3);
  assert.equal(req.pageUrl, 'https://www.youtube.com/watch?v=fromlink001');
  await ad.page.close();
});

test('the music host keeps its watch addresses', async () => {
  const {page} = await pressOn(`https://music.youtube.com:${port}/watch?v=musicvideo1`);
  const req = await videoRequest(4);
  assert.equal(req.pageUrl, 'https://music.youtube.com/watch?v=musicvideo1');
  await page.close();
});
