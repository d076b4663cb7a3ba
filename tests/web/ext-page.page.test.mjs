// The extension in Debian's Chromium (headless), loaded from the folder the real program wrote,
// against a stand-in of the program on one of its five ports: the worker's ID and pairing, the
// page button over videos and its panel, a second injection, a video in a frame, notices, and the
// popup; screenshots of the button with its panel and of the popup in both languages.
import assert from 'node:assert/strict';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {fixtureSite, launchWithExtension, makeClip, openPopup, programExtension, saveShot,
  shadowNodes, tabOf, TRUSTED_ID, waitForObserver, waitShadow} from './support/ext-browser.mjs';
import {pairedRoutes, standInOnProgramPort, until} from './support/ext-vm.mjs';

const MARKUP = '<img src=x onerror="window.__owned=1">720p';
let ext;
let b;
let program;
let site;
let tmp;
let language = 'en';

function pageHTML(port) {
  return `<!doctype html><html><head><meta charset="utf-8"><title>Clips</title></head>
<body style="margin:0;font:14px sans-serif">
<video id="small" src="/clip.mp4" muted style="position:absolute;left:10px;top:10px;width:180px;height:100px;background:#345"></video>
<video id="a" src="/clip.mp4" muted style="position:absolute;left:220px;top:10px;width:320px;height:180px;background:#456"></video>
<video id="b" src="/clip.mp4?b" muted style="position:absolute;left:260px;top:60px;width:480px;height:270px;background:#567"></video>
<iframe src="http://site.test:${port}/embed.html" style="position:absolute;left:10px;top:350px;width:440px;height:260px;border:0"></iframe>
<script>fetch('/live/master.m3u8').catch(() => {});</script>
</body></html>`;
}

before(async () => {
  tmp = await fsp.mkdtemp(path.join(os.tmpdir(), 'qlm-extpage-'));
  const clip = makeClip(tmp);
  const files = {
    '/clip.mp4': {type: 'video/mp4', body: clip},
    '/embed.html': {type: 'text/html', body: '<!doctype html><body style="margin:0">' +
      '<video src="/clip.mp4?frame" muted style="width:400px;height:225px;background:#222"></video></body>'},
    '/live/master.m3u8': {type: 'application/vnd.apple.mpegurl', body: '#EXTM3U\n'},
  };
  site = await fixtureSite(files);
  files['/videos.html'] = {type: 'text/html', body: pageHTML(site.port)};
  files['/blob.html'] = {type: 'text/html', body: `<!doctype html><title>Blob</title><body style="margin:0">
    <video id="v" muted style="position:absolute;left:20px;top:20px;width:400px;height:225px;background:#333"></video>
    <script>const ms = new MediaSource(); document.getElementById('v').src = URL.createObjectURL(ms);</script></body>`};
  program = await standInOnProgramPort({
    ...pairedRoutes(),
    'GET /api/ext/config': () => ({body: {version: '1.0.3', enabled: true, exts: ['zip'], minKB: 0,
      media: true, dialog: true, skipHosts: null, language}}),
    'POST /api/ext/media': (r) => ({body: {items: r.body.items.map((i) => (i.type === 'hls'
      ? {...i, variants: [{url: `http://site.test:${site.port}/live/v0.m3u8`, label: MARKUP},
        {url: `http://site.test:${site.port}/live/v1.m3u8`, label: '360p'}]} : i)), tools: []}}),
    'POST /api/ext/add': () => ({body: {ok: true, id: 'd1', dialog: false}}),
    'POST /api/ext/video': () => ({body: {ok: true, dialogUrl: 'about:blank#video'}}),
    'POST /api/ext/show': () => ({body: {ok: true}}),
  });
  ext = await programExtension();
  b = await launchWithExtension(ext.dir);
  await waitForObserver(b, `http://site.test:${site.port}/embed.html`);
});

after(async () => {
  await b?.close();
  await ext?.cleanup();
  await program?.close();
  await site?.close();
  if (tmp) await fsp.rm(tmp, {recursive: true, force: true});
});

async function openVideos() {
  const page = await b.context.newPage();
  page.on('dialog', (d) => d.dismiss().catch(() => {}));
  await page.goto(`http://site.test:${site.port}/videos.html`);
  await page.waitForFunction(() => document.querySelectorAll('video').length === 3);
  return page;
}

// Rests the pointer at a point until the page script shows its button there.
async function hover(page, x, y, what) {
  const end = Date.now() + 5000;
  for (;;) {
    await page.mouse.move(x, y);
    await page.waitForTimeout(200);
    await page.mouse.move(x + 1, y + 1);
    const nodes = await shadowNodes(page);
    const wrap = nodes.find((n) => /\bwrap\b/.test(n.cls));
    if (wrap) return {nodes, wrap};
    await nodes.detach();
    if (Date.now() > end) throw new Error('no button over ' + what);
  }
}

async function clickNode(page, nodes, node) {
  const box = await nodes.box(node.nodeId);
  await page.mouse.click(box.x + Math.min(20, box.width / 2), box.y + box.height / 2);
}

test('the worker runs under the trusted ID, from a folder, and pairs with the program', async () => {
  assert.equal(b.id, TRUSTED_ID);
  const info = await b.sw.evaluate(async () => {
    await connect(true);
    return {type: (await chrome.management.getSelf()).installType, status: conn.status, port: conn.port};
  });
  assert.deepEqual(info, {type: 'development', status: 'ok', port: program.port});
  const hello = program.named('POST', '/api/ext/hello')[0];
  assert.equal(hello.headers.origin, 'chrome-extension://' + TRUSTED_ID);
  assert.deepEqual(hello.body, {name: 'QLM', browser: 'Chrome', version: '1.0.3'});
});

test('the button: not over a small video, over the larger of two; its panel keeps markup as text', async () => {
  const page = await openVideos();
  await page.mouse.move(100, 60);
  await page.waitForTimeout(200);
  await page.mouse.move(101, 61);
  await page.waitForTimeout(600);
  let nodes = await shadowNodes(page);
  assert.equal(nodes.filter((n) => /\bwrap\b/.test(n.cls)).length, 0, 'no button over 180 × 100');
  await nodes.detach();

  const shown = await hover(page, 300, 100, 'the overlap of two videos');
  nodes = shown.nodes;
  const box = await nodes.box(shown.wrap.nodeId);
  // Placed at the larger video's top right: its right edge 740, top 60.
  assert.equal(Math.round(box.y), 68);
  assert.ok(Math.abs(box.x + box.width - (740 - 8)) <= 2, `right edge ${box.x + box.width}`);
  const btn = nodes.find((n) => /\bbtn\b/.test(n.cls));
  assert.equal(btn.text, 'Download this video');
  await clickNode(page, nodes, btn);
  await nodes.detach();
  const {v: rows, nodes: after} = await waitShadow(page, (ns) => {
    const r = ns.filter((n) => /\brow\b/.test(n.cls));
    return r.length >= 4 ? r : null;
  }, 'the panel rows');
  assert.deepEqual(rows.map((r) => r.text), [MARKUP + 'HLS', '360pHLS', 'clip.mp4File',
    'Download the video of this page…']);
  assert.equal(after.filter((n) => n.tag === 'img').length, 0, 'no markup in the panel');
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  await saveShot('ext-button-panel-en', await page.screenshot());

  await clickNode(page, after, rows[0]);
  await after.detach();
  await until(() => program.named('POST', '/api/ext/add').length === 1, 5000, 'the add');
  const add = program.named('POST', '/api/ext/add')[0].body;
  assert.equal(add.kind, 'hls');
  assert.equal(add.url, `http://site.test:${site.port}/live/master.m3u8`);
  assert.equal(add.variant, `http://site.test:${site.port}/live/v0.m3u8`);
  assert.equal(add.label, MARKUP);
  assert.equal(add.pageUrl, `http://site.test:${site.port}/videos.html`);
  await page.close();
});

test('a second injection leaves one button', async () => {
  const page = await openVideos();
  await hover(page, 300, 100, 'the first copy').then((s) => s.nodes.detach());
  await b.sw.evaluate(async (tab) => {
    await chrome.scripting.executeScript({target: {tabId: tab.id, allFrames: true},
      files: ['i18n.js', 'content.js']});
  }, await tabOf(b, page));
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => document.querySelectorAll('qlm-quillmere').length), 0,
               'the first copy stopped and removed its element');
  const {nodes} = await hover(page, 400, 200, 'the second copy');
  assert.equal(nodes.filter((n) => /\bwrap\b/.test(n.cls)).length, 1);
  assert.equal(await page.evaluate(() => document.querySelectorAll('qlm-quillmere').length), 1);
  await nodes.detach();
  await page.close();
});

test('a video in a frame sends the frame\'s address first and the page as altUrl', async () => {
  const page = await openVideos();
  const {nodes} = await hover(page, 200, 460, 'the frame\'s video');
  const btn = nodes.find((n) => /\bbtn\b/.test(n.cls));
  await clickNode(page, nodes, btn);
  await nodes.detach();
  const {v: row, nodes: ns} = await waitShadow(page, (x) => x.find((n) => /\brow\b/.test(n.cls) &&
    n.text === 'Download the video of this page…'), 'the page-video row');
  await clickNode(page, ns, row);
  await ns.detach();
  await until(() => program.named('POST', '/api/ext/video').length === 1, 5000, 'the video request');
  assert.deepEqual(program.named('POST', '/api/ext/video')[0].body, {
    pageUrl: `http://site.test:${site.port}/embed.html`,
    altUrl: `http://site.test:${site.port}/videos.html`, pageTitle: 'Clips'});
  await page.close();
});

test('a video playing from a blob address with nothing noted goes straight to the video window', async () => {
  const page = await b.context.newPage();
  await page.goto(`http://site.test:${site.port}/blob.html`);
  await page.waitForFunction(() => document.getElementById('v').currentSrc.startsWith('blob:'));
  const before = program.named('POST', '/api/ext/video').length;
  const {nodes} = await hover(page, 200, 120, 'the blob video');
  await clickNode(page, nodes, nodes.find((n) => /\bbtn\b/.test(n.cls)));
  await nodes.detach();
  await until(() => program.named('POST', '/api/ext/video').length === before + 1, 5000, 'the video request');
  assert.deepEqual(program.named('POST', '/api/ext/video').at(-1).body,
                   {pageUrl: `http://site.test:${site.port}/blob.html`, altUrl: '', pageTitle: 'Blob'});
  await page.close();
});

test('a notice shows once, in the top frame, as text', async () => {
  const page = await openVideos();
  await page.waitForTimeout(300);
  await b.sw.evaluate(([tab, text]) => tellTab(tab, text), [await tabOf(b, page), '<b>bold</b> notice']);
  const {v: toasts, nodes} = await waitShadow(page, (ns) => {
    const t = ns.filter((n) => /\btoast\b/.test(n.cls));
    return t.length ? t : null;
  }, 'the notice');
  assert.equal(toasts.length, 1);
  assert.equal(toasts[0].text, '<b>bold</b> notice');
  assert.equal(nodes.filter((n) => n.tag === 'b').length, 0);
  await nodes.detach();
  await page.close();
});

test('screenshots of the button in Vietnamese and of the popup in both languages', async () => {
  for (const lang of ['en', 'vi']) {
    language = lang;
    await b.sw.evaluate(() => refreshConfig());
    const page = await openVideos();
    if (lang === 'vi') {
      const {nodes} = await hover(page, 300, 100, 'the overlap');
      const btn = nodes.find((n) => /\bbtn\b/.test(n.cls));
      assert.equal(btn.text, 'Tải video này');
      await clickNode(page, nodes, btn);
      await nodes.detach();
      const {nodes: ns} = await waitShadow(page, (x) => x.filter((n) => /\brow\b/.test(n.cls)).length >= 4,
                                           'the Vietnamese panel');
      assert.ok(ns.some((n) => n.text === 'Tải video của trang này…'));
      await ns.detach();
      await saveShot('ext-button-panel-vi', await page.screenshot());
    }
    const popup = await openPopup(b, page);
    try {
      const want = lang === 'vi' ? 'Đã kết nối với QLM 1.0.3' : 'Connected to QLM 1.0.3';
      const end = Date.now() + 5000;
      let state;
      for (;;) {
        state = await popup.evaluate(`({status: document.getElementById('status').textContent,
          lang: document.documentElement.lang, rows: [...document.querySelectorAll('#media .row')].map((r) => r.textContent),
          imgs: document.querySelectorAll('img').length, skip: document.getElementById('skipLabel').textContent})`);
        if (state.status === want && state.rows.includes(MARKUP + 'HLS')) break;
        if (Date.now() > end) throw new Error('popup not drawn: ' + JSON.stringify(state));
        await new Promise((r) => setTimeout(r, 100));
      }
      assert.equal(state.lang, lang);
      assert.equal(state.imgs, 1, 'only the header icon: labels stay text');
      assert.ok(state.rows.includes(MARKUP + 'HLS'));
      assert.match(state.skip, /site\.test/);
      const shot = await popup.send('Page.captureScreenshot', {format: 'png'});
      await saveShot('ext-popup-' + lang, shot.data);
    } finally {
      await popup.evaluate('window.close()').catch(() => {});
      popup.close();
    }
    await page.close();
  }
  language = 'en';
});
