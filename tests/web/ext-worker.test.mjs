// The service worker's flows in a vm context against a stand-in of the program on 127.0.0.1:
// finding and pairing, approval and denial, a revoked token, captures taken and refused, links,
// media notes and lists, page videos, the video site's player question, messages, the context
// menu, self-update, storage failures and the Firefox paths.
import assert from 'node:assert/strict';
import test from 'node:test';

import {EXT_ID, fakeBrowser, loadWorker, pairedRoutes, standIn, until} from './support/ext-vm.mjs';

const plain = (x) => JSON.parse(JSON.stringify(x));
const TOKEN = 't'.repeat(64);

// A worker whose program answers on `port` (28640 unless given) with these routes.
async function setup(routes = {}, {port = 28640, browser = {}, load = {}} = {}) {
  const s = await standIn({...pairedRoutes(), ...routes});
  const b = fakeBrowser(browser);
  const ports = {[port]: s.port};
  const c = loadWorker(b, {ports, ...load});
  c.TIMES.approvalStep = 40;
  await c.connect();
  return {s, b, c, ports};
}

function ask(b, msg, sender = {id: EXT_ID, tab: {id: 7, url: 'https://site.example/page', title: 'A page'}}) {
  return new Promise((resolve) => {
    const kept = b.runtime.onMessage.listeners.map((f) => f(msg, sender, resolve));
    if (!kept.includes(true)) resolve('unanswered');
  });
}

test('pairs at once with the trusted ID and reads the settings', async (t) => {
  const {s, b, c} = await setup();
  t.after(s.close);
  assert.equal(c.conn.status, 'ok');
  assert.equal(c.conn.port, 28640);
  const hello = s.named('POST', '/api/ext/hello')[0];
  assert.deepEqual(hello.body, {name: 'QLM', browser: 'Chrome', version: '1.0.3'});
  assert.equal(hello.headers['x-qlm-token'], undefined);
  assert.deepEqual(plain(b.storage.local.data.get('conn')), {port: 28640, token: TOKEN});
  const cfg = s.named('GET', '/api/ext/config')[0];
  assert.equal(cfg.headers['x-qlm-token'], TOKEN);
  assert.deepEqual(cfg.query, {v: '1.0.3'});
  assert.deepEqual([...c.cfg.exts], ['zip', 'mp4']);
  assert.equal(b.named('action.setTitle').at(-1).args[0].title, 'Quillmere — Connected to QLM 1.0.3');
  assert.equal(b.named('action.setIcon').at(-1).args[0].path[16], 'icons/icon-16.png');
  // A fresh ok is not checked again; a forced connect uses the stored token, no greeting.
  await c.connect();
  assert.equal(s.named('GET', '/api/ping').length, 1);
  await c.connect(true);
  assert.equal(s.named('POST', '/api/ext/hello').length, 1);
});

test('finds the program on another port of the five, passes over others, never outside', async (t) => {
  const other = await standIn({'GET /api/ping': () => ({body: {app: 'something', version: '9'}})});
  t.after(other.close);
  const s = await standIn(pairedRoutes());
  t.after(s.close);
  const b = fakeBrowser({local: {conn: {port: 28640, token: 'old'}}});
  const ports = {28640: other.port, 28643: s.port};
  const c = loadWorker(b, {ports});
  await c.connect(true);
  assert.equal(c.conn.status, 'ok');
  assert.equal(c.conn.port, 28643);
  // The token check is skipped on a new port: the greeting comes first and the port is stored.
  assert.equal(s.seen.filter((r) => r.path !== '/api/ping')[0].path, '/api/ext/hello');
  assert.equal(b.storage.local.data.get('conn').port, 28643);
  assert.equal(other.named('GET', '/api/ext/config').length, 0);

  // Nothing on the five ports (the program on 28645 is never asked): off, with the grey icon.
  for (const k of Object.keys(ports)) delete ports[k];
  ports[28645] = s.port;
  await c.connect(true);
  assert.equal(c.conn.status, 'off');
  assert.equal(b.named('action.setIcon').at(-1).args[0].path[16], 'icons/off-16.png');
  assert.equal(b.named('action.setTitle').at(-1).args[0].title,
               'Quillmere — QLM does not seem to be running. Start QLM.');
});

test('pending greets every step until allowed; denied stays denied', async (t) => {
  let answer = 'pending';
  const {s, b, c} = await setup({
    'POST /api/ext/hello': () => ({body: answer === 'ok' ? {status: 'ok', token: TOKEN} : {status: answer}}),
  });
  t.after(s.close);
  assert.equal(c.conn.status, 'pending');
  assert.equal(b.storage.local.data.get('conn').token, '');
  assert.match(b.named('action.setTitle').at(-1).args[0].title, /Press Allow/);
  await until(() => s.named('POST', '/api/ext/hello').length >= 3, 3000, 'repeated greetings');
  answer = 'ok';
  await until(() => c.conn.status === 'ok', 3000, 'approval');
  const n = s.named('POST', '/api/ext/hello').length;
  await new Promise((r) => setTimeout(r, 150));
  assert.equal(s.named('POST', '/api/ext/hello').length, n, 'no greeting after approval');

  answer = 'busy';
  c.conn.token = '';
  await c.connect(true);
  assert.equal(c.conn.status, 'pending', 'busy counts as pending');
  answer = 'denied';
  await until(() => c.conn.status === 'denied', 3000, 'denial');
  assert.match(b.named('action.setTitle').at(-1).args[0].title, /denied/);
  answer = 'strange';
  await c.connect(true);
  assert.equal(c.conn.status, 'off');
});

test('the approval wait ends after its window', async (t) => {
  const {s, c} = await setup({'POST /api/ext/hello': () => ({body: {status: 'pending'}})});
  t.after(s.close);
  c.TIMES.approvalWindow = 200;
  c.pendingUntil = Date.now() + 200;
  await until(() => c.pendingUntil === 0 && c.pendingTimer === null && c.connecting === null,
              3000, 'the end of the wait');
  const n = s.named('POST', '/api/ext/hello').length;
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(s.named('POST', '/api/ext/hello').length, n, 'greetings stopped');
  assert.equal(c.pendingTimer, null);
});

test('a revoked token greets again and repeats the request once', async (t) => {
  let revoked = false;
  let hellos = 0;
  const {s, c} = await setup({
    'POST /api/ext/hello': () => ({body: {status: 'ok', token: (++hellos === 1 ? 'a' : 'b').repeat(64)}}),
    'POST /api/ext/show': (r) => (revoked && r.headers['x-qlm-token'] === 'a'.repeat(64)
      ? {status: 401, body: {error: 'unauthorized'}} : {body: {ok: true}}),
  });
  t.after(s.close);
  revoked = true;
  const r = await c.call('/api/ext/show', {method: 'POST', body: {}});
  assert.equal(r.status, 200);
  assert.equal(c.conn.token, 'b'.repeat(64));
  const shows = s.named('POST', '/api/ext/show');
  assert.deepEqual(shows.map((x) => x.headers['x-qlm-token'][0]), ['a', 'b']);
});

test('a network failure turns the status off; the program\'s ping must say qlm', async (t) => {
  const {s, c, ports} = await setup();
  t.after(s.close);
  delete ports[28640];
  assert.equal(await c.call('/api/ext/show', {method: 'POST', body: {}}), null);
  assert.equal(c.conn.status, 'off');
  s.routes['GET /api/ping'] = () => ({body: {app: 'other'}});
  ports[28640] = s.port;
  await c.connect(true);
  assert.equal(c.conn.status, 'off');
});

const zip = {id: 31, url: 'https://first.example/get?id=1', finalUrl: 'https://cdn.example/a.zip',
  filename: 'a.zip', totalBytes: 5 << 20, mime: 'application/zip', referrer: 'https://site.example/page'};

test('capture: the final address refused, the first taken; the browser\'s download cancelled', async (t) => {
  const {s, b, c} = await setup({
    'POST /api/ext/capture': (r) => (r.body.url === zip.finalUrl
      ? {body: {ok: false, reason: 'the server offers a different file to QLM'}}
      : {body: {ok: true, id: 'd1', dialog: true, dialogUrl: 'http://127.0.0.1:28640/#c=x&r=dlg%2Fadd%2Fd1'}}),
  }, {browser: {cookies: () => [{name: 's', value: '1'}]}});
  t.after(s.close);
  let suggested = 0;
  const kept = b.downloads.onDeterminingFilename.listeners[0](zip, () => suggested++);
  assert.equal(kept, true, 'the browser waits for the decision');
  await until(() => suggested === 1, 5000, 'the naming step');
  const sent = s.named('POST', '/api/ext/capture');
  assert.deepEqual(sent.map((r) => r.body.url), [zip.finalUrl, zip.url]);
  assert.deepEqual(sent[0].body, {filename: 'a.zip', size: 5 << 20, mime: 'application/zip',
    referrer: 'https://site.example/page', userAgent: sent[0].body.userAgent,
    pageUrl: 'https://site.example/page', pageTitle: 'A page', url: zip.finalUrl, cookie: 's=1'});
  assert.deepEqual(plain(b.named('downloads.cancel').map((x) => x.args[0])), [31]);
  assert.deepEqual(plain(b.named('downloads.erase').map((x) => x.args[0])), [{id: 31}]);
  const w = b.named('windows.create')[0].args[0];
  assert.deepEqual(plain(w), {url: 'http://127.0.0.1:28640/#c=x&r=dlg%2Fadd%2Fd1', type: 'popup',
    width: 640, height: 470, focused: true, left: 420, top: 160});
});

test('capture refused, disabled, gone program: the browser keeps its download', async (t) => {
  let reason = 'the server answered with a web page (login needed?)';
  const {s, b, c, ports} = await setup({
    'POST /api/ext/capture': () => (reason === 'gone' ? {hang: true} : {body: {ok: false, reason}}),
  });
  t.after(s.close);
  assert.equal(await c.handleDownload({...zip}), false);
  assert.equal(s.named('POST', '/api/ext/capture').length, 2, 'both addresses were tried');

  reason = 'disabled';
  assert.equal(await c.handleDownload({...zip}), false);
  assert.equal(s.named('POST', '/api/ext/capture').length, 3, 'no second address after disabled');
  assert.equal(c.cfg.enabled, false);
  assert.equal(await c.handleDownload({...zip}), false);
  assert.equal(s.named('POST', '/api/ext/capture').length, 3, 'not offered until new settings');
  c.applyConfig({exts: ['zip']});

  // The program goes away in the middle of a capture: the request fails, nothing is cancelled.
  reason = 'gone';
  c.TIMES.capture = 300;
  assert.equal(await c.handleDownload({...zip}), false);
  assert.equal(c.conn.status, 'off');
  delete ports[28640];
  assert.equal(b.named('downloads.cancel').length, 0);
});

test('capture refreshes settings older than 30 s before it decides', async (t) => {
  let minKB = 0;
  const {s, c} = await setup({
    'GET /api/ext/config': () => ({body: {enabled: true, exts: ['zip'], minKB}}),
    'POST /api/ext/capture': () => ({body: {ok: true, id: 'x', dialog: false}}),
  });
  t.after(s.close);
  minKB = 100000;
  c.cfg.at = Date.now() - 31000;
  assert.equal(await c.handleDownload({...zip}), false, 'the new minimum applies');
  assert.equal(s.named('POST', '/api/ext/capture').length, 0);
});

test('Firefox: the browser global and the creation event', async (t) => {
  const s = await standIn({...pairedRoutes(),
    'POST /api/ext/capture': () => ({body: {ok: true, id: 'd', dialog: false}})});
  t.after(s.close);
  const b = fakeBrowser({firefox: true});
  const c = loadWorker(b, {firefox: true, ports: {28640: s.port}});
  assert.equal(c.chrome, undefined);
  assert.equal(b.downloads.onCreated.listeners.length, 1);
  await c.connect();
  assert.equal(c.conn.status, 'ok');
  b.downloads.onCreated.fire({...zip, id: 5});
  await until(() => b.named('downloads.cancel').length === 1, 5000, 'the cancel');
  assert.equal(b.named('windows.create').length, 0, 'dialog false opens nothing');
});

test('storage failures leave the defaults and the in-memory values in force', async (t) => {
  const s = await standIn(pairedRoutes({exts: ['iso']}));
  t.after(s.close);
  const b = fakeBrowser({local: {cfg: {exts: ['zip'], language: 'vi'}, prefs: {paused: true}}});
  b.failing.reads = true;
  b.failing.writes = true;
  const c = loadWorker(b, {ports: {}});
  await c.ready();
  assert.deepEqual([...c.cfg.exts], [], 'the defaults stay');
  assert.equal(c.prefs.paused, false);
  c.applyConfig({exts: ['iso'], language: 'vi'});
  assert.deepEqual([...c.cfg.exts], ['iso']);
  assert.equal(c.T('download'), 'Tải');
  const a = await ask(b, {type: 'setPrefs', paused: true, skip: ['a.example', 5]});
  assert.deepEqual(plain(a), {ok: true});
  assert.deepEqual(plain(c.prefs), {paused: true, skip: ['a.example']});
  // Stored values are read once, and sanitised.
  const b2 = fakeBrowser({local: {conn: {port: 9999, token: 5}, prefs: {paused: 1, skip: 'x'},
    cfg: {exts: 'zip', minKB: 'big', enabled: false, at: 77}}});
  const c2 = loadWorker(b2, {ports: {}});
  await c2.ready();
  assert.equal(c2.conn.port, 0, 'only the five ports');
  assert.equal(c2.conn.token, '');
  assert.deepEqual(plain(c2.prefs), {paused: true, skip: []});
  assert.equal(c2.cfg.enabled, false);
  assert.equal(c2.cfg.at, 0);
  assert.deepEqual([...c2.cfg.exts], []);
});

test('messages: only from this extension, always answered, the popup\'s status', async (t) => {
  const {s, b} = await setup();
  t.after(s.close);
  assert.equal(await ask(b, {type: 'cfg'}, {id: 'another-extension'}), 'unanswered');
  assert.equal(await ask(b, {kind: 'cfg'}), 'unanswered');
  assert.deepEqual(plain(await ask(b, {type: 'nope'})), {ok: false});
  assert.deepEqual(plain(await ask(b, {type: 'cfg'})), {media: true, lang: 'en', status: 'ok'});
  const st = await ask(b, {type: 'status', tabId: 7}, {id: EXT_ID});
  assert.deepEqual(plain(st), {status: 'ok', version: '1.0.3', lang: 'en', enabled: true,
    paused: false, skip: [], host: 'site.example', tabId: 7, web: true});
  await ask(b, {type: 'setPrefs', paused: true, skip: Array.from({length: 600}, (_, i) => 'h' + i)});
  assert.equal(b.storage.local.data.get('prefs').skip.length, 500);
  assert.deepEqual(plain(await ask(b, {type: 'cfg'})), {media: false, lang: 'en', status: 'ok'});
  s.routes['POST /api/ext/show'] = () => ({body: {ok: true}});
  assert.deepEqual(plain(await ask(b, {type: 'openQlm'}, {id: EXT_ID})), {ok: true});
  assert.deepEqual(plain(await ask(b, {type: 'download', item: {url: 'javascript:alert(1)'}})), {ok: false});
});

test('links: one selected address is added, two open the batch window; none is told', async (t) => {
  let frames = [];
  const {s, b, c} = await setup({
    'POST /api/ext/add': () => ({body: {ok: true, id: 'a', dialog: true, dialogUrl: 'http://127.0.0.1:28640/#r=add'}}),
    'POST /api/ext/links': () => ({body: {ok: true, dialogUrl: 'http://127.0.0.1:28640/#r=batch'}}),
  }, {browser: {inject: () => frames}});
  t.after(s.close);
  const tab = {id: 7, url: 'https://site.example/page#top', title: 'A page'};
  frames = [{result: ['https://site.example/a.zip', 'https://site.example/page']}];
  assert.deepEqual(plain(await c.sendLinks(tab, true)), {ok: true});
  assert.equal(s.named('POST', '/api/ext/add')[0].body.url, 'https://site.example/a.zip');
  assert.equal(b.named('windows.create').at(-1).args[0].width, 640);

  frames = [{result: ['https://site.example/a.zip', 'https://site.example/page#x']},
    {result: ['https://site.example/b.zip', 'https://site.example/a.zip', 5]}];
  assert.deepEqual(plain(await c.sendLinks(tab, true)), {ok: true});
  const links = s.named('POST', '/api/ext/links')[0].body;
  assert.deepEqual(links.urls, ['https://site.example/a.zip', 'https://site.example/b.zip']);
  assert.equal(links.pageUrl, tab.url);
  const w = b.named('windows.create').at(-1).args[0];
  assert.deepEqual([w.width, w.height, w.left, w.top], [800, 660, 340, 97]);

  frames = [];
  const none = await c.sendLinks(tab, false);
  assert.deepEqual(plain(none), {ok: false, error: 'This page has no downloadable links.'});
  assert.deepEqual(plain(b.named('tabs.sendMessage').at(-1).args),
                   [7, {type: 'qlm-toast', text: 'This page has no downloadable links.'}]);
  // A page where scripts cannot run counts as no links.
  b.scripting.executeScript = () => Promise.reject(new Error('cannot access'));
  assert.equal((await c.sendLinks(tab, false)).ok, false);
});

test('adding refused by the program tells the tab its error; not connected tells the status', async (t) => {
  const {s, b, c, ports} = await setup({
    'POST /api/ext/add': () => ({status: 400, body: {error: 'unsupported address'}}),
  });
  t.after(s.close);
  const tab = {id: 7, url: 'https://site.example/', title: '<img src=x onerror=alert(1)>'};
  assert.deepEqual(plain(await c.addUrl('https://x.example/a', tab, {referrer: 'https://f.example/'})),
                   {ok: false, error: 'unsupported address'});
  const body = s.named('POST', '/api/ext/add')[0].body;
  assert.equal(body.referrer, 'https://f.example/');
  assert.equal(body.pageTitle, tab.title);
  delete ports[28640];
  c.conn.checked = 0;
  const r = await c.addUrl('https://x.example/a', tab);
  assert.equal(r.ok, false);
  assert.equal(r.error, 'QLM does not seem to be running. Start QLM.');
  assert.equal(b.named('tabs.sendMessage').at(-1).args[1].text, r.error);
  // No notice to a tab without an ID.
  const before = b.named('tabs.sendMessage').length;
  c.tellTab({id: -1}, 'x');
  c.tellTab(undefined, 'x');
  assert.equal(b.named('tabs.sendMessage').length, before);
});

test('media notes: a master lists its qualities, pieces and DASH never, small sounds not', async (t) => {
  const {s, b, c} = await setup({
    'POST /api/ext/media': (r) => ({body: {
      items: r.body.items.map((i) => (i.url.endsWith('master.m3u8')
        ? {...i, variants: [{url: 'https://v.example/v0.m3u8', label: '180p', audioUrl: 'https://v.example/a.m3u8'},
          {url: 'https://v.example/v1.m3u8', label: '90p', audioUrl: 'https://v.example/a.m3u8'}]}
        : i.url.endsWith('broken.m3u8') ? {...i, error: 'not found'} : i)),
      tools: [{name: 'yt-dlp', installed: true}],
    }}),
  });
  t.after(s.close);
  const resp = (url, type, ctype, extra = {}) => b.webRequest.onHeadersReceived.fire({tabId: 7, url, type,
    statusCode: 200, responseHeaders: [{name: 'Content-Type', value: ctype},
      ...Object.entries(extra).map(([name, value]) => ({name, value}))]});
  resp('https://v.example/page', 'main_frame', 'text/html');
  resp('https://v.example/master.m3u8', 'xmlhttprequest', 'application/vnd.apple.mpegurl');
  resp('https://v.example/v0.m3u8', 'xmlhttprequest', 'application/vnd.apple.mpegurl');
  resp('https://v.example/a.m3u8', 'xmlhttprequest', 'application/vnd.apple.mpegurl');
  resp('https://v.example/broken.m3u8', 'xmlhttprequest', 'application/vnd.apple.mpegurl');
  resp('https://v.example/seg0.ts', 'xmlhttprequest', 'video/mp2t');
  resp('https://v.example/manifest.mpd', 'xmlhttprequest', 'application/dash+xml');
  resp('https://v.example/click.mp3', 'media', 'audio/mpeg', {'Content-Length': String(100 * 1024)});
  resp('https://v.example/song.mp3', 'media', 'audio/mpeg');
  b.webRequest.onHeadersReceived.fire({tabId: -1, url: 'https://v.example/x.m3u8', type: 'xmlhttprequest',
    statusCode: 200, responseHeaders: []});
  const a = await ask(b, {type: 'media'});
  assert.equal(a.status, 'ok');
  assert.deepEqual(a.items.map((i) => i.url), ['https://v.example/master.m3u8', 'https://v.example/song.mp3']);
  assert.equal(a.items[0].variants.length, 2);
  assert.equal(a.dash, true);
  assert.equal(a.ytdlp, true);
  assert.equal(a.web, true);
  const sent = s.named('POST', '/api/ext/media')[0].body.items;
  assert.ok(!sent.some((i) => i.type === 'dash'), 'DASH is never sent');
  // The badge counts what is not DASH.
  await c.tabRecord(7).chain;
  assert.deepEqual(plain(b.named('action.setBadgeText').at(-1).args[0]), {tabId: 7, text: '5'});
  assert.equal(b.named('action.setBadgeBackgroundColor').at(-1).args[0].color, '#FF5A1F');
  assert.deepEqual(plain(b.storage.session.data.get('media:7').items.map((i) => i.type)),
                   ['hls', 'hls', 'hls', 'hls', 'dash', 'file']);
  // A list built less than 20 s ago is reused.
  await ask(b, {type: 'media'});
  assert.equal(s.named('POST', '/api/ext/media').length, 1);
});

test('media notes: 40 kept, 24 listed, navigation resets, closing forgets', async (t) => {
  const {s, b, c} = await setup({}, {browser: {noSession: true}});
  t.after(s.close);
  await c.resetTab(9, 'https://p.example/');
  for (let i = 0; i < 45; i++) {
    await c.addMedia(9, {url: `https://p.example/${i}.mp4`, type: 'file', mime: 'video/mp4', size: 0});
  }
  await c.addMedia(9, {url: 'https://p.example/44.mp4', type: 'file', mime: '', size: 0});
  const r = c.tabRecord(9);
  assert.equal(r.items.length, 40);
  assert.equal(r.items[0].url, 'https://p.example/5.mp4');
  assert.ok(b.storage.local.data.has('media:9'), 'the local area without a session area');
  const list = await c.mediaFor({id: 9, url: 'https://p.example/'});
  assert.equal(list.items.length, 24);
  assert.equal(list.items[0].url, 'https://p.example/21.mp4');
  assert.equal(s.named('POST', '/api/ext/media').length, 0, 'no streams: no question');

  b.tabs.onUpdated.fire(9, {url: 'https://p.example/#comments'});
  await c.tabRecord(9).chain;
  assert.equal(c.tabRecord(9).items.length, 40, 'the same page without fragment keeps them');
  b.tabs.onUpdated.fire(9, {url: 'https://p.example/other'});
  await c.tabRecord(9).chain;
  assert.equal(c.tabRecord(9).items.length, 0);
  await c.addMedia(9, {url: 'https://p.example/x.mp4', type: 'file', mime: '', size: 0});
  b.tabs.onRemoved.fire(9);
  await until(() => !b.storage.local.data.has('media:9'), 2000, 'the stored record gone');
  assert.equal(c.tabMedia.has(9), false);

  // A restarted worker finds a tab's record in storage.
  b.storage.local.data.set('media:11', {page: 'https://q.example/', items: [
    {url: 'https://q.example/a.mp4', type: 'file', mime: '', size: 0}, {bad: 1}]});
  const again = await c.mediaFor({id: 11, url: 'https://q.example/'});
  assert.deepEqual(again.items.map((i) => i.url), ['https://q.example/a.mp4']);
});

test('page videos: a frame first with the page as altUrl; the video site\'s other pages refused', async (t) => {
  const {s, b, c} = await setup({
    'POST /api/ext/video': () => ({body: {ok: true, dialogUrl: 'http://127.0.0.1:28640/#r=video'}}),
  });
  t.after(s.close);
  const tab = {id: 7, url: 'https://blog.example/post', title: 'Post'};
  assert.deepEqual(plain(await c.pageVideo(tab, {url: 'https://player.example/embed/1', frame: true}, true)), {ok: true});
  assert.deepEqual(s.named('POST', '/api/ext/video')[0].body,
                   {pageUrl: 'https://player.example/embed/1', altUrl: 'https://blog.example/post', pageTitle: 'Post'});
  const w = b.named('windows.create').at(-1).args[0];
  assert.deepEqual([w.width, w.height], [640, 560]);

  const yt = {id: 7, url: 'https://www.youtube.com/', title: 'YouTube'};
  const refused = await c.pageVideo(yt, {}, false);
  assert.deepEqual(plain(refused), {ok: false, error: 'This page is not the page of one video.'});
  assert.equal(b.named('tabs.sendMessage').at(-1).args[1].text, refused.error);
  await c.pageVideo(yt, {url: 'https://www.youtube.com/embed/abcdefghijk', frame: true}, true);
  assert.equal(s.named('POST', '/api/ext/video')[1].body.altUrl, '', 'a site page of no video is dropped');
  const noAddress = await c.pageVideo({id: 7, url: 'chrome://newtab'}, {url: 'x'.repeat(10)}, true);
  assert.deepEqual(plain(noAddress), {ok: false, error: 'QLM did not take this address.'});
  const long = await c.pageVideo({id: 7, url: ''}, {url: 'https://a.example/' + 'x'.repeat(4100)}, true);
  assert.equal(long.ok, false);
  // Through a message, quiet: the page script shows the answer itself.
  const n = b.named('tabs.sendMessage').length;
  await ask(b, {type: 'pageVideo', url: '', frame: false}, {id: EXT_ID, tab: yt});
  assert.equal(b.named('tabs.sendMessage').length, n);
});

test('ytProbe asks the player only on the video site with a proper mark', async (t) => {
  const {s, b} = await setup({}, {browser: {inject: () => [{result: {id: 'abcdefghijk', ad: false}}]}});
  t.after(s.close);
  const yt = {id: EXT_ID, tab: {id: 7, url: 'https://www.youtube.com/'}, url: 'https://www.youtube.com/', frameId: 3};
  assert.deepEqual(plain(await ask(b, {type: 'ytProbe', mark: '0123456789abcdef'}, yt)), {id: 'abcdefghijk', ad: false});
  const call = b.named('scripting.executeScript').at(-1).args[0];
  assert.equal(call.world, 'MAIN');
  assert.deepEqual(plain(call.target), {tabId: 7, frameIds: [3]});
  assert.deepEqual(plain(call.args), ['0123456789abcdef']);
  const n = b.named('scripting.executeScript').length;
  assert.equal(await ask(b, {type: 'ytProbe', mark: '0123456789abcde'}, yt), null);
  assert.equal(await ask(b, {type: 'ytProbe', mark: '0123456789ABCDEF'}, yt), null);
  assert.equal(await ask(b, {type: 'ytProbe', mark: '0123456789abcdef'},
                         {...yt, url: 'https://evil.example/'}), null);
  assert.equal(b.named('scripting.executeScript').length, n);
});

test('context menu: five entries in the program\'s language, clicks hand over addresses', async (t) => {
  const {s, b, c} = await setup({
    'POST /api/ext/add': () => ({body: {ok: true, id: 'a', dialog: false}}),
    'POST /api/ext/video': () => ({body: {ok: true, dialogUrl: 'http://127.0.0.1:28640/#r=video'}}),
  });
  t.after(s.close);
  await c.buildMenus();
  assert.deepEqual(plain(b.named('contextMenus.create').slice(-5).map((x) => [x.args[0].id, x.args[0].contexts])), [
    ['qlm-link', ['link']], ['qlm-media', ['video', 'audio']], ['qlm-image', ['image']],
    ['qlm-sel', ['selection']], ['qlm-all', ['page']]]);
  assert.equal(b.named('contextMenus.create').at(-5).args[0].title, 'Download this link with QLM');
  c.applyConfig({language: 'vi'});
  await c.menuChain;
  assert.equal(b.named('contextMenus.create').at(-5).args[0].title, 'Tải liên kết này bằng QLM');
  assert.ok(b.named('contextMenus.removeAll').length >= 2);

  const tab = {id: 7, url: 'https://site.example/page', title: 'A page'};
  await c.menuClick({menuItemId: 'qlm-link', linkUrl: 'https://site.example/f.zip',
    frameUrl: 'https://frame.example/', pageUrl: tab.url}, tab);
  assert.equal(s.named('POST', '/api/ext/add')[0].body.referrer, 'https://frame.example/');
  await c.menuClick({menuItemId: 'qlm-image', srcUrl: 'data:image/png;base64,xx', pageUrl: tab.url}, tab);
  assert.equal(s.named('POST', '/api/ext/add').length, 1, 'a data image is not sent');
  await c.menuClick({menuItemId: 'qlm-media', srcUrl: 'blob:https://site.example/1',
    frameUrl: 'https://player.example/e', pageUrl: tab.url}, tab);
  assert.deepEqual(s.named('POST', '/api/ext/video')[0].body,
                   {pageUrl: 'https://player.example/e', altUrl: tab.url, pageTitle: 'A page'});
});

test('self-update: the worker asks one reload per newer version; a store copy never', async (t) => {
  const {s, b, c} = await setup({}, {browser: {diskVersion: '1.0.4'}});
  t.after(s.close);
  assert.equal(b.named('runtime.reload').length, 1);
  assert.equal(b.storage.local.data.get('reloadedFor'), '1.0.4');
  await c.connect(true);
  assert.equal(b.named('runtime.reload').length, 1, 'once per version');
  assert.equal(c.conn.status, 'ok', 'then it connects as usual');
  b.diskVersion = '1.0.5';
  await c.connect(true);
  assert.equal(b.named('runtime.reload').length, 2);

  const store = await setup({}, {browser: {diskVersion: '9.0', installType: 'normal'}});
  t.after(store.s.close);
  assert.equal(store.b.named('runtime.reload').length, 0);
  // A storage failure: rather no update than a reload every minute.
  const broken = fakeBrowser({diskVersion: '2.0'});
  broken.failing.writes = true;
  const c3 = loadWorker(broken, {ports: {}});
  assert.equal(await c3.qlmReloadIfNewer(false), '');
  assert.equal(await c3.qlmReloadIfNewer(true), '');
});

test('install and update: menus, a forced connection, page scripts into open web tabs', async (t) => {
  const tabs = [{id: 1, url: 'https://a.example/'}, {id: 2, url: 'chrome://settings'},
    {id: 3, url: 'http://b.example/', discarded: true}, {url: 'https://c.example/'}];
  const {s, b, c} = await setup({}, {browser: {tabs}});
  t.after(s.close);
  b.runtime.onInstalled.fire({reason: 'update', previousVersion: '1.0.2'});
  assert.equal(c.updatedFrom, '1.0.2');
  await until(() => s.named('GET', '/api/ext/config').some((r) => r.query.was === '1.0.2'), 3000, 'was');
  await until(() => b.named('scripting.executeScript').length === 1, 3000, 'injection');
  const inj = b.named('scripting.executeScript')[0].args[0];
  assert.deepEqual(plain(inj), {target: {tabId: 1, allFrames: true}, files: ['i18n.js', 'content.js']});
  await until(() => c.updatedFrom === '', 3000, 'the previous version heard once');
  assert.ok(b.named('contextMenus.create').length >= 5);
  assert.deepEqual(plain(b.named('alarms.create')[0].args), ['qlm-ping', {periodInMinutes: 1}]);
});
