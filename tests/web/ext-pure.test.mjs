// The extension's pure functions, run in a vm context: texts and their fall-backs, version
// comparisons, the capture decision, host and name rules, the video site's addresses, the media
// type of a response, sizes and media rows, and the cookie text's cut.
import assert from 'node:assert/strict';
import test from 'node:test';
import vm from 'node:vm';

import {fakeBrowser, load, loadWorker, source} from './support/ext-vm.mjs';

// Values of the vm's realm as plain values of this one, for deep comparisons.
const plain = (x) => JSON.parse(JSON.stringify(x));

function texts(language = 'en-US') {
  return load(['i18n.js'], fakeBrowser(), {language});
}

test('qlmT: languages, fall-backs and placeholders', () => {
  const c = texts('vi-VN');
  const vi = Object.keys(c.QLM_TEXTS.vi);
  const en = Object.keys(c.QLM_TEXTS.en);
  assert.equal(vi.length, 34);
  assert.deepEqual(vi, en);
  assert.equal(c.qlmT('vi', 'download'), 'Tải');
  assert.notEqual(c.qlmT('en', 'download'), 'Tải');
  // auto follows the browser: vi-VN gives Vietnamese, fr English.
  assert.equal(c.qlmT('auto', 'download'), 'Tải');
  assert.equal(texts('fr').qlmT('auto', 'download'), 'Download');
  assert.equal(c.qlmT('de', 'download'), 'Tải', 'an unknown setting falls back to the browser');
  // A key missing in Vietnamese comes from English; missing everywhere gives the key.
  delete c.QLM_TEXTS.vi.retry;
  assert.equal(c.qlmT('vi', 'retry'), 'Try again');
  assert.equal(c.qlmT('vi', 'noSuchKey'), 'noSuchKey');
  // Placeholders: filled when given, kept as written when not.
  assert.equal(c.qlmT('en', 'connected', {v: '1.0.3'}), 'Connected to QLM 1.0.3');
  assert.equal(c.qlmT('en', 'connected'), 'Connected to QLM {v}');
  assert.match(c.qlmT('en', 'updateByHand', {v: '1.0.4'}), /\{old\}.*1\.0\.4/);
  assert.equal(c.qlmT('en', 'skipSite', {host: '<b>x</b>'}), 'Do not catch downloads on <b>x</b>');
});

test('qlmNewerVersion', () => {
  const c = load(['update.js'], fakeBrowser());
  const cases = [
    ['1.0.10', '1.0.9', true],
    ['1.0.9', '1.0.10', false],
    ['1.0', '1.0.0', false],
    ['1.0.0', '1.0', false],
    ['1.0.3', '1.0.3', false],
    ['1.1', '1.0.3', true],
    ['1.x', '1.0', false],
    ['2', '1.9.9', true],
    ['', '0.1', false],
    ['0.1', '', true],
  ];
  for (const [a, b, want] of cases) assert.equal(c.qlmNewerVersion(a, b), want, `${a} vs ${b}`);
});

test('shouldCapture', () => {
  const c = loadWorker(fakeBrowser());
  const base = {url: 'https://files.example/a.zip', filename: '/home/u/Downloads/a.zip',
    totalBytes: 5 << 20, referrer: 'https://site.example/page'};
  const settings = {enabled: true, exts: ['zip', 'mp4'], minKB: 1024, skipHosts: ['*.blocked.example']};
  const cases = [
    ['a zip of a known type', {}, {}, true],
    ['paused in the popup', {}, {paused: true}, false],
    ['capture off in the program', {}, {cfg: {enabled: false}}, false],
    ['started by an extension', {byExtensionId: 'x'}, {}, false],
    ['a data address', {url: 'data:application/zip,xx'}, {}, false],
    ['a blob address', {url: 'blob:https://x/1'}, {}, false],
    ['ftp is fine', {url: 'ftp://files.example/a.zip'}, {}, true],
    ['the final address decides', {finalUrl: 'https://files.example/b.exe', filename: ''}, {}, false],
    ['host in the program\'s skip list', {url: 'https://dl.blocked.example/a.zip'}, {}, false],
    ['skip pattern matches the host itself', {url: 'https://blocked.example/a.zip'}, {}, false],
    ['referrer host skipped', {referrer: 'https://www.blocked.example/'}, {}, false],
    ['host in the popup\'s skip list', {}, {skip: ['files.example']}, false],
    ['type not in the list', {filename: 'a.pdf', url: 'https://files.example/a.pdf'}, {}, false],
    ['no usable name: the address names it', {filename: ''}, {}, true],
    ['an extension of 9 characters is none', {filename: 'a.zip12345', url: 'https://f.example/get'}, {}, false],
    ['an extension with other characters is none', {filename: 'a.z-p', url: 'https://f.example/x'}, {}, false],
    ['size unknown is offered', {totalBytes: 0}, {}, true],
    ['file size stands in for total', {totalBytes: 0, fileSize: 10}, {}, false],
    ['a size below minKB', {totalBytes: 1023 * 1024}, {}, false],
    ['exactly minKB', {totalBytes: 1024 * 1024}, {}, true],
    ['upper-case names', {filename: 'A.ZIP'}, {cfg: {exts: ['ZIP']}}, true],
    ['a form answer', {}, {post: 'https://files.example/a.zip'}, false],
    ['a form answer before redirects', {finalUrl: 'https://cdn.example/a.zip'},
      {post: 'https://files.example/a.zip'}, false],
    ['an old form post is forgotten', {}, {post: 'https://files.example/a.zip', postAge: 121000}, true],
  ];
  for (const [name, over, state, want] of cases) {
    c.cfg = {...c.defaultCfg(), ...settings, ...(state.cfg || {})};
    c.prefs = {paused: !!state.paused, skip: state.skip || []};
    c.posts.clear();
    if (state.post) c.posts.set(state.post, Date.now() - (state.postAge || 1000));
    assert.equal(c.shouldCapture({...base, ...over}), want, name);
  }
});

test('form posts are remembered for 2 minutes, pruned past 200', () => {
  const c = loadWorker(fakeBrowser());
  c.notePost({method: 'GET', url: 'https://a.example/get'});
  assert.equal(c.posts.size, 0);
  for (let i = 0; i < 200; i++) c.posts.set('https://old.example/' + i, Date.now() - 130000);
  c.notePost({method: 'POST', url: 'https://a.example/form'});
  assert.equal(c.posts.size, 1, 'old entries dropped once the map passed 200');
  assert.ok(c.postedRecently('https://a.example/form'));
});

test('hostMatches, extOf, baseName, nameFromURL, hostOf', () => {
  const c = loadWorker(fakeBrowser());
  const hm = [
    ['example.com', ['example.com'], true],
    ['www.example.com', ['example.com'], true],
    ['www.example.com', ['*.example.com'], true],
    ['example.com', ['.example.com'], true],
    ['badexample.com', ['example.com'], false],
    ['EXAMPLE.com', ['  Example.COM  '], true],
    ['example.com', [''], false],
    ['', ['example.com'], false],
    ['example.com', [null, 3], false],
  ];
  for (const [h, p, want] of hm) assert.equal(c.hostMatches(h, p), want, `${h} ~ ${p}`);
  const ext = [['a.ZIP', 'zip'], ['.zip', ''], ['a.', ''], ['a', ''], ['a.tar.gz', 'gz'],
    ['a.12345678', '12345678'], ['a.123456789', ''], ['a.zi_p', ''], ['a.mp4?x', '']];
  for (const [n, want] of ext) assert.equal(c.extOf(n), want, n);
  assert.equal(c.baseName('C:\\Users\\u\\Downloads\\a.zip'), 'a.zip');
  assert.equal(c.baseName('/home/u/a.zip'), 'a.zip');
  const names = [['https://h.example/dir/My%20File.zip?x=1#f', 'My File.zip'],
    ['https://h.example/', ''], ['https://h.example/bad%E0%A4%A', 'bad%E0%A4%A'], ['not a url', '']];
  for (const [u, want] of names) assert.equal(c.nameFromURL(u), want, u);
  assert.equal(c.hostOf('https://WWW.Example.COM:8080/x'), 'www.example.com');
  assert.equal(c.hostOf('nope'), '');
});

test('browserName', () => {
  const c = loadWorker(fakeBrowser());
  const cases = [
    ['Mozilla/5.0 Chrome/120.0 Safari/537.36 Edg/120.0', 'Edge'],
    ['Mozilla/5.0 Chrome/120.0 Safari/537.36 OPR/105.0', 'Opera'],
    ['Mozilla/5.0 Chrome/120.0 COC_COC_BROWSER/118.0 Safari/537.36', 'Cốc Cốc'],
    ['Mozilla/5.0 Chrome/120.0 Vivaldi/6.5', 'Vivaldi'],
    ['Mozilla/5.0 Chrome/120.0 YaBrowser/24.1 Safari/537.36', 'Yandex'],
    ['Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0', 'Firefox'],
    ['Mozilla/5.0 Chrome/120.0 Safari/537.36', 'Chrome'],
    ['curl/8', 'Browser'],
    ['', 'Browser'],
  ];
  for (const [ua, want] of cases) assert.equal(c.browserName(ua), want, ua);
});

test('configPath carries was only after an update, until settings arrive', () => {
  const c = loadWorker(fakeBrowser({version: '1.0.3+a b'}));
  assert.equal(c.configPath(), '/api/ext/config?v=1.0.3%2Ba%20b');
  c.updatedFrom = '1.0.2';
  assert.equal(c.configPath(), '/api/ext/config?v=1.0.3%2Ba%20b&was=1.0.2');
  c.applyConfig({});
  assert.equal(c.configPath(), '/api/ext/config?v=1.0.3%2Ba%20b');
});

test('applyConfig takes only what the answer says, defaults otherwise', () => {
  const b = fakeBrowser();
  const c = loadWorker(b);
  c.applyConfig({enabled: 0, exts: 'zip', minKB: '5', media: null, dialog: false,
    skipHosts: ['a.example', 3], language: 'vi'});
  assert.equal(c.cfg.enabled, true, 'only false turns capture off');
  assert.deepEqual([...c.cfg.exts], []);
  assert.equal(c.cfg.minKB, 0);
  assert.equal(c.cfg.media, true);
  assert.equal(c.cfg.dialog, false);
  assert.deepEqual([...c.cfg.skipHosts], ['a.example']);
  assert.equal(c.cfg.language, 'vi');
  assert.ok(c.cfg.at > 0);
  assert.equal(b.storage.local.data.get('cfg').language, 'vi');
});

test('ytPage and the page script\'s ytId', () => {
  const w = loadWorker(fakeBrowser());
  const page = vm.createContext({URL, URLSearchParams});
  vm.runInContext(source('content.js'), page);  // no extension runtime: only the helpers
  const H = page.qlmPageHelpers;
  const cases = [
    // address, ytPage.yt, ytPage.video, ytId
    ['https://www.youtube.com/watch?v=dQw4w9WgXcQ', true, true, 'dQw4w9WgXcQ'],
    ['https://www.youtube.com/watch/?v=dQw4w9WgXcQ&t=3', true, true, 'dQw4w9WgXcQ'],
    ['https://m.youtube.com/watch?v=short', true, false, ''],
    ['https://www.youtube.com/shorts/abcdefghijk', true, true, 'abcdefghijk'],
    ['https://www.youtube-nocookie.com/embed/abcdefghijk?rel=0', true, true, 'abcdefghijk'],
    ['https://www.youtube.com/embed/videoseries?list=PL1', true, false, ''],
    ['https://www.youtube.com/live/abc_def-123', true, true, 'abc_def-123'],
    ['https://www.youtube.com/live_stream?channel=x', true, false, ''],
    ['https://www.youtube.com/embed/live_stream', true, false, ''],
    ['https://www.youtubekids.com/v/abcdefghijk', true, true, 'abcdefghijk'],
    ['https://youtu.be/abcdefghijk', true, true, 'abcdefghijk'],
    ['https://youtu.be/abcdefghijk/', true, true, 'abcdefghijk'],
    ['https://youtu.be/abcdefghij', true, false, ''],
    ['https://www.youtube.com/playlist?list=PL1', true, true, ''],
    ['https://www.youtube.com/', true, false, ''],
    ['https://www.youtube.com/results?search_query=cats', true, false, ''],
    ['https://music.youtube.com/watch?v=abcdefghijk', true, true, 'abcdefghijk'],
    ['https://notyoutube.com/watch?v=abcdefghijk', false, false, ''],
    ['https://vimeo.com/12345', false, false, ''],
    ['not an address', false, false, ''],
  ];
  for (const [u, yt, video, id] of cases) {
    const p = w.ytPage(u);
    assert.equal(p.yt, yt, 'yt ' + u);
    assert.equal(p.video, video, 'video ' + u);
    assert.equal(H.ytId(u), id, 'id ' + u);
  }
  assert.equal(H.ytId('/watch?v=abcdefghijk', 'https://www.youtube.com/feed'), 'abcdefghijk');
  assert.equal(H.watchAddress('music.youtube.com', 'abcdefghijk'),
               'https://music.youtube.com/watch?v=abcdefghijk');
  assert.equal(H.watchAddress('www.youtube.com', 'abcdefghijk'),
               'https://www.youtube.com/watch?v=abcdefghijk');
  const own = [['127.0.0.1', '28640', true], ['localhost', '28644', true],
    ['127.0.0.1', '28645', false], ['127.0.0.1', '', false], ['example.com', '28640', false]];
  for (const [hostname, port, want] of own) {
    assert.equal(H.isProgramWindow({hostname, port}), want, hostname + ':' + port);
  }
});

test('the media type of a response', () => {
  const c = loadWorker(fakeBrowser());
  const r = (url, type, status, headers) => ({url, type, statusCode: status,
    responseHeaders: Object.entries(headers).map(([name, value]) => ({name, value}))});
  const big = String(5 << 20);
  const cases = [
    ['master by type', r('https://h/x', 'xmlhttprequest', 200, {'Content-Type': 'application/vnd.apple.mpegURL; charset=x'}), 'hls'],
    ['master by path', r('https://h/a/Master.M3U8?t=1', 'xmlhttprequest', 200, {}), 'hls'],
    ['DASH by type', r('https://h/x', 'xmlhttprequest', 200, {'Content-Type': 'application/dash+xml'}), 'dash'],
    ['DASH by path', r('https://h/m.mpd', 'other', 200, {}), 'dash'],
    ['a .ts piece', r('https://h/seg1.ts', 'media', 200, {'Content-Type': 'video/mp2t', 'Content-Length': big}), null],
    ['an .m4s piece', r('https://h/seg1.m4s', 'media', 200, {'Content-Type': 'video/mp4', 'Content-Length': big}), null],
    ['a piece by type alone', r('https://h/seg', 'xmlhttprequest', 200, {'Content-Type': 'video/MP2T'}), null],
    ['a media request of video type', r('https://h/play', 'media', 200, {'Content-Type': 'video/webm', 'Content-Length': big}), 'file'],
    ['a media request by path', r('https://h/a.mp4', 'media', 206, {'Content-Range': 'bytes 0-1/' + big}), 'file'],
    ['an XHR of a media path and type', r('https://h/a.mp3', 'xmlhttprequest', 200, {'Content-Type': 'audio/mpeg', 'Content-Length': big}), 'file'],
    ['an XHR of a media path without media type', r('https://h/a.mp3', 'xmlhttprequest', 200, {'Content-Type': 'text/plain'}), null],
    ['an XHR of video type on another path', r('https://h/api', 'xmlhttprequest', 200, {'Content-Type': 'video/mp4'}), null],
    ['a failed answer', r('https://h/a.m3u8', 'xmlhttprequest', 404, {}), null],
    ['a 100 KB sound', r('https://h/click.mp3', 'media', 200, {'Content-Type': 'audio/mpeg', 'Content-Length': String(100 * 1024)}), null],
    ['a sound of no given size', r('https://h/song.mp3', 'media', 200, {'Content-Type': 'audio/mpeg'}), 'file'],
    ['an HTML page', r('https://h/', 'xmlhttprequest', 200, {'Content-Type': 'text/html'}), null],
  ];
  for (const [name, d, want] of cases) {
    const m = c.mediaOf(d);
    assert.equal(m ? m.type : null, want, name);
  }
  const sized = (hs, status = 200) => c.mediaOf(r('https://h/a.mp4', 'media', status, hs)).size;
  assert.equal(sized({'Content-Range': 'bytes 0-99/734003200  '}, 206), 734003200);
  assert.equal(sized({'Content-Length': '734003200'}), 734003200);
  assert.equal(sized({'Content-Length': '734003200'}, 206), 0, 'a part\'s length is no total');
  assert.equal(sized({'Content-Range': 'bytes 0-99/*', 'Content-Length': '900000'}), 900000);
  assert.equal(c.mediaOf(r('https://h/a.mp4', 'media', 200, {'Content-Type': 'Video/MP4; codecs=x'})).mime, 'video/mp4');
});

test('qlmFmtSize and qlmMediaRows', () => {
  const c = texts();
  const sizes = [[0, ''], [-5, ''], [undefined, ''], [512, '0.5 KB'], [1536 * 1024, '1.5 MB'],
    [230 * 1024, '230 KB'], [99.5 * 1024, '99.5 KB'], [5 * 1024 ** 3, '5.0 GB'],
    [2048 * 1024 ** 3, '2048 GB']];
  for (const [n, want] of sizes) assert.equal(c.qlmFmtSize(n), want, String(n));
  const t = (k) => c.qlmT('en', k);
  const list = c.qlmMediaRows([
    {url: 'https://h/live.m3u8', type: 'hls', live: true},
    {url: 'https://h/master.m3u8', type: 'hls', variants: [
      {url: 'https://h/v0.m3u8', label: '180p', audioUrl: 'https://h/a.m3u8'},
      {url: 'https://h/v1.m3u8', label: ''}]},
    {url: 'https://h/plain.m3u8', type: 'hls'},
    {url: 'https://h/dir/My%20Clip.mp4?x', type: 'file', size: 1536 * 1024},
    {url: 'https://h/', type: 'file', size: 0},
    {url: 'https://h/tune.mp3', type: 'file', size: 0},
    {url: 42, type: 'file'},
  ], t);
  assert.equal(list.live, true);
  assert.deepEqual(plain(list.rows.map((r) => [r.label, r.side])), [
    ['180p', 'HLS'], ['Video stream', 'HLS'], ['Video stream', 'HLS'],
    ['My Clip.mp4', '1.5 MB'], ['h', 'File'], ['tune.mp3', 'Audio']]);
  assert.deepEqual(plain(list.rows[0].item), {url: 'https://h/master.m3u8', kind: 'hls',
    variant: 'https://h/v0.m3u8', audioUrl: 'https://h/a.m3u8', label: '180p'});
  assert.deepEqual(plain(list.rows[2].item), {url: 'https://h/plain.m3u8', kind: 'hls',
    variant: 'https://h/plain.m3u8', audioUrl: '', label: ''});
  assert.deepEqual(plain(list.rows[3].item), {url: 'https://h/dir/My%20Clip.mp4?x'});
});

test('cookie text: the private store, cut to 8000 characters, empty on failure', async () => {
  const long = [];
  for (let i = 0; i < 400; i++) long.push({name: 'c' + i, value: 'v'.repeat(20)});
  const b = fakeBrowser({cookies: (q) => (q.storeId === 'firefox-private' ? [{name: 'p', value: '1'}] : long),
    cookieStores: [{id: 'firefox-default'}, {id: 'firefox-private'}]});
  const c = loadWorker(b);
  const text = await c.cookieHeader('https://h.example/a', false);
  assert.equal(text.length, 8000);
  assert.ok(text.startsWith('c0=vvvv'));
  assert.equal(await c.cookieHeader('https://h.example/a', true), 'p=1');
  assert.equal(await c.cookieHeader('ftp://h.example/a', false), '');
  b.cookies.getAll = () => Promise.reject(new Error('no'));
  assert.equal(await c.cookieHeader('https://h.example/a', false), '');
});
