// The folder picker, the options window, the pairing prompt and the shutdown countdown, against
// the real program with its home and XDG folders in a temporary folder, stand-ins on its PATH for
// xdg-open and the browsers, a stand-in shutdown command and a folder picker script.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import test from 'node:test';

import {launch, WAIT} from './support/browser.mjs';
import {assertDrawn, dictionary, openDlg, recordCalls, until} from './support/dialog-pages.mjs';
import {makeStubs, startFilePeer, startToolMirror} from './support/dialog-peers.mjs';
import {apiCall, startProgram} from './support/real-program.mjs';

const UI_TOKEN = 'c'.repeat(64);
const PAIRED = 'chrome-extension://abcdefghijklmnopabcdefghijklmnop';
const config = {
  version: 1,
  uiToken: UI_TOKEN,
  extTokens: [{origin: PAIRED, token: 'f'.repeat(64), name: 'QLM helper', created: 1}],
};

const b = await launch();
const peer = await startFilePeer();
const mirror = await startToolMirror();
test.after(async () => {
  await b.close();
  await peer.close();
  await mirror.close();
});

async function start({picker}) {
  const stubs = await makeStubs({picker});
  const prog = await startProgram({
    dataFiles: {'config.json': JSON.stringify(config)},
    env: {...stubs.env, QLM_TOOLS_MIRROR: mirror.url},
  });
  const call = (method, route, body) => apiCall(prog, UI_TOKEN, method, route, body);
  // A language chosen, so that the one-time language question never covers these windows.
  const stored = (await call('GET', '/settings')).settings;
  await call('PUT', '/settings', {...stored, language: 'en'});
  return {prog, stubs, call};
}

// The texts of the page last opened, in its language.
let L;

async function mainPage(prog) {
  const page = await b.newPage();
  await page.goto(prog.url);
  await page.waitForSelector('.shell');
  L = await dictionary(page);
  return page;
}

const inputIn = (win, label) => win.locator('.field')
                                    .filter({has: win.page().locator(`label:text-is("${label}")`)})
                                    .locator('input, select, textarea')
                                    .first();
const pick = (page, initial) => page.evaluate(async (i) => {
  const {dialogs} = await import('/js/dialogs.js');
  window.__picked = 'waiting';
  dialogs.folderPicker(i).then((p) => {
    window.__picked = p === undefined ? null : p;
  });
}, initial);
const picked = (page) => until(async () => {
  const v = await page.evaluate(() => window.__picked);
  return v === 'waiting' ? false : {v};
}, 'the folder choice', WAIT * 2);

test('the folder picker with a picker program that answers, cancels or hangs', async (t) => {
  const {prog, stubs} = await start({picker: true});
  t.after(async () => {
    await prog.stop().catch(() => {});
    await prog.cleanup();
    await stubs.cleanup();
  });
  const page = await mainPage(prog);
  const calls = recordCalls(page);

  await t.test('an answer gives its folder; a cancel gives nothing', async () => {
    const chosen = path.join(prog.folders.files, 'chosen <folder>');
    await fs.mkdir(chosen);
    await stubs.setPicker('answer ' + chosen);
    await pick(page, prog.folders.files);
    assert.deepEqual(await picked(page), {v: chosen});
    assert.deepEqual(calls.to('/api/fs/pick')[0].body, {path: prog.folders.files});
    assert.ok((await stubs.calls()).includes('picker ' + prog.folders.files));
    await stubs.setPicker('cancel');
    await pick(page, '');
    assert.deepEqual(await picked(page), {v: null});
    assert.equal(await page.locator('.win-fp').count(), 0, 'a cancel shows no list');
  });

  await t.test('a dialog that does not come up: the veil offers the own list', async () => {
    await stubs.setPicker('hang');
    await pick(page, prog.folders.files);
    const veil = page.locator('.overlay.pick-wait');
    await veil.waitFor();
    assert.ok((await veil.textContent()).includes(L('fp.waiting')));
    await veil.locator('button', {hasText: L('fp.useOwn')}).click();
    const list = page.locator('.win-fp');
    await list.waitFor();
    assert.equal(await veil.count(), 0);
    assert.equal(calls.to('/api/fs/pick/cancel').length, 1);
    assert.deepEqual(calls.to('/api/fs/pick/cancel')[0].body, {});

    // The own list: the start folder, a new folder, Enter on a typed path, choosing.
    const pathField = inputIn(list, L('fp.path'));
    await until(async () => (await pathField.inputValue()) === prog.folders.files, 'the start');
    await list.locator('.win-foot button', {hasText: L('fp.new')}).click();
    const ask = page.locator('.win').last();
    await ask.locator('input').fill('  made <here>  ');
    await ask.locator('.win-foot button', {hasText: L('btn.create')}).click();
    // The server makes the name safe for every system.
    const made = path.join(prog.folders.files, 'made _here_');
    await until(async () => (await pathField.inputValue()) === made, 'the new folder');
    assert.ok((await fs.stat(made)).isDirectory());
    assert.deepEqual(
        calls.to('/api/fs/mkdir')[0].body, {path: prog.folders.files, name: 'made <here>'});
    await list.locator('.fp-row', {hasText: L('fp.up')}).click();
    await list.locator('.fp-row', {hasText: 'made _here_'}).waitFor();
    await pathField.fill(prog.folders.home);
    await pathField.press('Enter');
    await until(
        async () => (await list.locator('.fp-list').textContent()).includes(L('fp.up')) &&
            (await pathField.inputValue()) === prog.folders.home,
        'the typed folder');
    assert.equal(await list.count(), 1, 'Enter loads the path and keeps the window');
    // A folder that cannot be read: its error under the list, the places still usable. No
    // folder here is unreadable to the root user the tests may run as, so the answer is made.
    const unreadable = (url) => url.pathname === '/api/fs' && url.search.includes('locked');
    await page.route(unreadable, (route) => route.fulfill({
      json: {
        path: '/locked',
        parent: '/',
        sep: '/',
        entries: [],
        roots: [{name: 'home', path: prog.folders.home}],
        error: 'permission denied <b>x</b>',
      },
    }));
    await pathField.fill('/locked');
    await pathField.press('Enter');
    await list.locator('.form-err', {hasText: 'permission denied <b>x</b>'}).waitFor();
    assert.ok((await list.locator('.fp-list').textContent()).includes(L('fp.empty')));
    await page.unroute(unreadable);
    await list.locator('.fp-places .fp-row', {hasText: 'home'}).click();
    await until(async () => (await pathField.inputValue()) === prog.folders.home, 'a place');
    assert.equal(await list.locator('.form-err').isHidden(), true);
    await pathField.fill(prog.folders.files);
    await list.locator('.win-foot button', {hasText: L('fp.choose')}).click();
    assert.deepEqual(await picked(page), {v: prog.folders.files});
  });

  await t.test('another open folder dialog (409) counts as a cancel', async () => {
    await page.route('**/api/fs/pick', (route) => route.fulfill({
      status: 409,
      json: {error: 'a folder dialog is already open'},
    }));
    await pick(page, '');
    assert.deepEqual(await picked(page), {v: null});
    assert.equal(await page.locator('.win-fp').count(), 0);
    await page.unroute('**/api/fs/pick');
    // The system dialog is still used after a 409.
    await stubs.setPicker('answer ' + prog.folders.home);
    await pick(page, '');
    assert.deepEqual(await picked(page), {v: prog.folders.home});
  });
  await assertDrawn(page, 'the folder picker', ['Failed to load resource']);
});

test('without a picker program or zenity the own list serves the rest of the page', async (t) => {
  const {prog, stubs} = await start({picker: false});
  t.after(async () => {
    await prog.stop().catch(() => {});
    await prog.cleanup();
    await stubs.cleanup();
  });
  const page = await mainPage(prog);
  const calls = recordCalls(page);
  for (const round of [1, 2]) {
    await pick(page, prog.folders.files);
    const list = page.locator('.win-fp');
    await list.waitFor();
    await list.locator('.win-foot button', {hasText: L('btn.cancel')}).click();
    assert.deepEqual(await picked(page), {v: null}, 'round ' + round);
  }
  assert.equal(calls.to('/api/fs/pick').length, 1, 'the second choice goes straight to the list');
  await assertDrawn(page, 'the own folder list');
});

for (const lang of ['en', 'vi']) {
  test(`the options window, the pairing prompt and the countdown (${lang})`, async (t) => {
    const {prog, stubs, call} = await start({picker: true});
    t.after(async () => {
      await prog.stop().catch(() => {});
      await prog.cleanup();
      await stubs.cleanup();
    });
    // Stored passwords that no page ever sees.
    const stored = (await call('GET', '/settings')).settings;
    await call('PUT', '/settings', {
      ...stored,
      language: lang,
      maxConns: 10,
      proxy: {
        ...stored.proxy,
        mode: 'manual',
        url: 'http://127.0.0.1:9',
        user: 'pu',
        pass: 'proxy-secret'
      },
      siteLogins: [{host: 'files.example', user: 'lu', pass: 'login-secret'}],
    });
    const page = await mainPage(prog);
    const calls = recordCalls(page);
    const opts = page.locator('.win-options');
    const tab = (name) => opts.locator('.tab', {hasText: name}).click();
    const lastPut = () => calls.to('/api/settings').filter((c) => c.method === 'PUT').pop()?.body;
    // Each case starts on a freshly loaded main window, whatever the one before left open.
    const fresh = async () => {
      await page.reload();
      await page.waitForSelector('.shell');
      calls.clear();
    };

    await t.test('opening and saving untouched keeps every stored password', async () => {
      await openDlg(page, 'options');
      await opts.waitFor();
      await opts.locator('.win-foot button', {hasText: L('btn.ok')}).click();
      await opts.waitFor({state: 'detached'});
      const sent = lastPut();
      assert.equal(sent.proxy.pass, '');
      assert.equal(sent.proxy.hasPass, true);
      assert.deepEqual(
          sent.siteLogins.map((l) => [l.host, l.pass, l.hasPass]), [['files.example', '', true]]);
      const saved =
          JSON.parse(await fs.readFile(path.join(prog.folders.data, 'config.json'), 'utf8'));
      assert.ok(saved.settings.proxy.passEnc, 'the proxy password is still stored');
      assert.ok(saved.settings.siteLogins[0].passEnc, 'the site password is still stored');
      calls.clear();
    });

    await t.test('each control edits its setting', async () => {
      await page.evaluate(() => localStorage.setItem('qlm_ui', JSON.stringify({theme: 'dark'})));
      await page.reload();
      await page.waitForSelector('.shell');
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
      await openDlg(page, 'options', 'general');
      await opts.waitFor();
      await inputIn(opts, L('opt.theme')).selectOption('dark');
      await opts.locator('label.check', {hasText: L('opt.autostart')}).click();
      await opts.locator('label.check', {hasText: L('opt.notify')}).click();
      assert.equal(
          await opts.locator('label.check', {hasText: L('opt.clipboard')})
              .locator('input')
              .isDisabled(),
          true);
      const uiBrowser = inputIn(opts, L('opt.uiBrowser'));
      await until(async () => (await uiBrowser.locator('option').count()) > 1, 'the browsers');
      await uiBrowser.selectOption('chrome');

      await tab(L('opt.tabTypes'));
      await opts.locator('textarea').first().fill('.MP4, .mkv;; avi');
      const minSize = inputIn(opts, L('opt.minSize'));
      await minSize.fill('');
      await minSize.press('Tab');
      assert.equal(await minSize.inputValue(), '0', 'no number gives the minimum');
      await opts.locator('textarea').nth(1).fill('Files.Example\nCDN.test');
      await tab(L('opt.tabConn'));
      const conns = inputIn(opts, L('opt.maxConns'));
      assert.equal(await conns.inputValue(), '10', 'a stored count of 10 is offered');
      assert.ok((await conns.locator('option').allTextContents()).includes('10'));
      const idle = inputIn(opts, L('opt.idleTimeout'));
      await idle.fill('0');
      await idle.press('Tab');
      assert.equal(await idle.inputValue(), '5');
      await idle.fill('9999');
      await idle.press('Tab');
      assert.equal(await idle.inputValue(), '600');
      await inputIn(opts, L('opt.maxRetries')).fill('7');
      await inputIn(opts, 'User-Agent').fill('  Agent/1  ');
      await tab(L('opt.tabProxy'));
      await inputIn(opts, L('opt.proxyUrl')).fill(' socks5://127.0.0.1:1080 ');
      await inputIn(opts, L('add.pass')).fill('new-proxy-pass');
      await tab(L('opt.tabLogins'));
      await opts.locator('button', {hasText: L('opt.loginAdd')}).click();
      await opts.locator('.login-row').nth(1).locator('input').first().fill('  new.example ');
      await opts.locator('.login-row').first().locator('button').click();
      await tab(L('opt.tabSaveTo'));
      const catDir = path.join(prog.folders.files, 'music-here');
      const music = opts.locator('.cat-box', {hasText: L('cat.music')});
      await music.locator('input').first().fill('MP3 .ogg');
      await music.locator('input').nth(1).fill(catDir);
      await tab(L('opt.tabVideo'));
      await opts.locator('label.check', {hasText: L('opt.hlsToMp4')}).click();
      await inputIn(opts, 'ffmpeg').fill('  /opt/ffmpeg  ');
      await opts.locator('.win-foot button', {hasText: L('btn.apply')}).click();
      await page.locator('.toast', {hasText: L('msg.saved')}).waitFor();
      assert.equal(await opts.count(), 1, 'Apply keeps the window');

      const s = lastPut();
      assert.equal(s.theme, 'dark');
      assert.equal(s.autostart, true);
      assert.equal(s.notify, false);
      assert.equal(s.uiBrowser, 'chrome');
      assert.deepEqual(s.capture.exts, ['mp4', 'mkv', 'avi']);
      assert.equal(s.capture.minKB, 0);
      assert.deepEqual(s.capture.skipHosts, ['files.example', 'cdn.test']);
      assert.equal(s.idleTimeoutSec, 600);
      assert.equal(s.maxRetries, 7);
      assert.equal(s.maxConns, 10);
      assert.equal(s.userAgent, 'Agent/1');
      assert.deepEqual(
          [s.proxy.mode, s.proxy.url, s.proxy.pass, s.proxy.hasPass],
          ['manual', 'socks5://127.0.0.1:1080', 'new-proxy-pass', false]);
      assert.deepEqual(
          s.siteLogins.map((l) => [l.host, l.user, l.pass]), [['new.example', '', '']]);
      const cat = s.categories.find((c) => c.id === 'music');
      assert.deepEqual([cat.exts, cat.dir], [['mp3', 'ogg'], catDir]);
      assert.equal(s.hlsToMp4, !stored.hlsToMp4);
      assert.equal(s.ffmpegPath, '/opt/ffmpeg');
      // The server took it, and the View menu's own theme choice is gone.
      const now = (await call('GET', '/settings')).settings;
      assert.deepEqual([now.theme, now.maxRetries, now.userAgent], ['dark', 7, 'Agent/1']);
      assert.equal(
          await page.evaluate(() => JSON.parse(localStorage.getItem('qlm_ui') || '{}').theme),
          undefined);
      const autostart = path.join(prog.folders.config, 'autostart');
      assert.ok(
          (await fs.readdir(autostart)).length > 0, 'the autostart entry is in the test home');

      // A refused save keeps the edits.
      await tab(L('opt.tabConn'));
      await page.route(
          '**/api/settings',
          (route) => route.request().method() === 'PUT' ?
              route.fulfill({status: 400, json: {error: 'settings refused <b>x</b>'}}) :
              route.fallback());
      await inputIn(opts, L('opt.maxRetries')).fill('9');
      await opts.locator('.win-foot button', {hasText: L('btn.ok')}).click();
      await page.locator('.toast.error', {hasText: 'settings refused <b>x</b>'}).waitFor();
      assert.equal(await opts.count(), 1);
      assert.equal(await inputIn(opts, L('opt.maxRetries')).inputValue(), '9');
      await page.unroute('**/api/settings');
      await opts.locator('.win-foot button', {hasText: L('btn.cancel')}).click();
      assert.equal((await call('GET', '/settings')).settings.maxRetries, 7);
      calls.clear();
    });

    await t.test('every box flips its setting; the rest of the fields', async () => {
      await fresh();
      const before = (await call('GET', '/settings')).settings;
      const defaults = (await call('GET', '/settings')).defaultExts;
      await openDlg(page, 'options');
      await opts.waitFor();
      // tab, label of the box, the setting it edits
      const boxes = [
        ['opt.tabGeneral', 'opt.resumeOnStart', (x) => x.resumeOnStart],
        ['opt.tabGeneral', 'opt.completeDialog', (x) => x.completeDialog],
        ['opt.tabTypes', 'opt.captureOn', (x) => x.capture.enabled],
        ['opt.tabTypes', 'opt.captureDialog', (x) => x.capture.dialog],
        ['opt.tabTypes', 'opt.captureMedia', (x) => x.capture.media],
        ['opt.tabConn', 'opt.autoRetry', (x) => x.autoRetry],
        ['opt.tabConn', 'opt.serverTime', (x) => x.serverTime],
      ];
      for (const [tabKey, label] of boxes) {
        await tab(L(tabKey));
        await opts.locator('label.check', {hasText: L(label)}).click();
      }
      await tab(L('opt.tabTypes'));
      await opts.locator('button', {hasText: L('opt.typesDefault')}).click();
      assert.equal(await opts.locator('textarea').first().inputValue(), defaults.join(' '));
      await tab(L('opt.tabSaveTo'));
      await opts.locator('.tab-panel:not([hidden]) .opt-section')
          .first()
          .locator('input')
          .fill(prog.folders.files + ' ');
      await tab(L('opt.tabProxy'));
      await opts.locator('label.check', {hasText: L('opt.proxy_none')}).click();
      assert.equal(
          await inputIn(opts, L('opt.proxyUrl')).isHidden(), true,
          'the manual fields show only for manual');
      await opts.locator('label.check', {hasText: L('opt.proxy_manual')}).click();
      await inputIn(opts, L('add.user')).fill('proxy-user');
      await inputIn(opts, L('opt.proxyBypass')).fill('localhost; *.local');
      await tab(L('opt.tabVideo'));
      await inputIn(opts, 'yt-dlp').fill(' /opt/yt-dlp ');
      await opts.locator('.win-foot button', {hasText: L('btn.ok')}).click();
      await opts.waitFor({state: 'detached'});
      const sent = lastPut();
      for (const [, label, get] of boxes) assert.equal(get(sent), !get(before), label);
      assert.deepEqual(sent.capture.exts, defaults);
      assert.equal(sent.defaultDir, prog.folders.files);
      assert.deepEqual(
          [sent.proxy.mode, sent.proxy.user, sent.proxy.bypass],
          ['manual', 'proxy-user', 'localhost; *.local']);
      assert.equal(sent.ytdlpPath, '/opt/yt-dlp');
      const now = (await call('GET', '/settings')).settings;
      for (const [, label, get] of boxes) assert.equal(get(now), get(sent), 'stored: ' + label);
    });

    await t.test('the browser tab: open a browser, copy the folder, unpair', async () => {
      await fresh();
      await openDlg(page, 'options', 'browser');
      await opts.waitFor();
      const rows = opts.locator('.browser-list .browser-row');
      await until(async () => (await rows.count()) === 2, 'two browsers');
      const firefox = rows.filter({hasText: 'Firefox'});
      assert.ok((await firefox.textContent()).includes(L('opt.firefoxNote')));
      const chromium = rows.filter({hasNotText: 'Firefox'});
      await chromium.locator('button', {hasText: L('opt.extOpen')}).click();
      await page.locator('.toast', {hasText: L('opt.extOpened', {page: 'chrome://extensions'})})
          .waitFor();
      assert.deepEqual(calls.to('/api/browsers/open')[0].body, {id: 'chrome'});
      await until(
          async () => (await stubs.calls()).some((c) => c.startsWith('chromium')),
          'the browser stand-in');
      assert.equal(
          await inputIn(opts, L('opt.extFolder')).inputValue(),
          path.join(prog.folders.data, 'extension'));
      const paired = opts.locator('.paired-list');
      assert.ok((await paired.textContent()).includes('QLM helper'));
      assert.ok((await paired.textContent()).includes('chrome-extension://abcdefghi…'));
      await paired.locator('button', {hasText: L('opt.extRevoke')}).click();
      await paired.locator('.muted', {hasText: L('opt.extNone')}).waitFor();
      assert.deepEqual(calls.to('/api/pairing/revoke')[0].body, {origin: PAIRED});
      assert.deepEqual((await call('GET', '/browsers')).paired, []);
      // The notice of the opened browser covers the foot of the window for a while.
      await page.keyboard.press('Escape');
      await opts.waitFor({state: 'detached'});
      calls.clear();
    });

    await t.test('the tools list installs from the mirror and redraws meanwhile', async () => {
      await fresh();
      let gets = 0;
      page.on('request', (req) => {
        if (new URL(req.url()).pathname === '/api/tools') gets++;
      });
      await openDlg(page, 'options', 'video');
      await opts.waitFor();
      const yt = opts.locator('.tool-row[data-tool="yt-dlp"]');
      await yt.waitFor();
      const deno = opts.locator('.tool-row[data-tool="deno"]');
      assert.ok((await deno.textContent()).startsWith('Deno'));
      // yt-dlp may already be on this computer: then the same button updates it.
      await yt.locator('button').click();
      assert.deepEqual(calls.to('/api/tools/install')[0].body, {name: 'yt-dlp'});
      await yt.locator('button:disabled', {hasText: L('opt.toolInstalling')}).waitFor();
      await yt.locator('.pbar').waitFor();
      await yt.locator('button:not(:disabled)', {hasText: L('opt.toolUpdate')}).waitFor({
        timeout: WAIT * 2
      });
      assert.ok(gets >= 3, 'the list reloaded while installing: ' + gets);
      const installed = await yt.locator('.mono').textContent();
      assert.ok(installed.startsWith(prog.folders.data), installed);
      assert.ok(mirror.requests.includes('GET /yt-dlp/SHA2-256SUMS'), mirror.requests.join());
      const settled = gets;
      await page.waitForTimeout(1200);
      assert.equal(gets, settled, 'no reloads once nothing installs');
      // The new program's version is read after the installation; the tab shows it when it is
      // shown again.
      await until(
          async () => (await call('GET', '/tools')).tools[0].version === mirror.version,
          'the version read');
      await tab(L('opt.tabGeneral'));
      await tab(L('opt.tabVideo'));
      await yt.locator('.ok-chip', {hasText: L('opt.toolReady') + ' ' + mirror.version}).waitFor();
      await page.keyboard.press('Escape');
      await opts.waitFor({state: 'detached'});
    });

    await t.test(
        'the pairing prompt for a waiting hello: Escape denies, Allow allows', async () => {
          await fresh();
          // An extension says hello as a browser would send it, with its own origin.
          const hello = (origin, name) =>
              fetch(prog.origin + '/api/ext/hello', {
                method: 'POST',
                headers: {'Content-Type': 'application/json', 'Origin': origin},
                body: JSON.stringify({name, browser: 'Chromium', version: '1.0.3'}),
                signal: AbortSignal.timeout(5000),
              }).then((r) => r.json());
          const waiting = () =>
              page.evaluate(async () => (await import('/js/store.js')).store.pairing);
          const first = 'chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba';
          assert.equal((await hello(first, 'Helper <b>')).status, 'pending');
          const [req] = await until(async () => {
            const list = await waiting();
            return list.length ? list : null;
          }, 'the waiting request in the state');
          await openDlg(page, 'pairingPrompt', req);
          const prompt = page.locator('.win-pair');
          await prompt.waitFor();
          assert.ok((await prompt.textContent()).includes('Helper <b> — Chromium'));
          // The next hello goes once the server has answered the decision, not when the page
          // has only sent it.
          const decided = () => page.waitForResponse(
              (r) => new URL(r.url()).pathname === '/api/pairing' && r.request().method() === 'POST',
              {timeout: WAIT});
          let answered = decided();
          await page.keyboard.press('Escape');
          await answered;
          await until(() => calls.to('/api/pairing').length === 1, 'the denial');
          assert.deepEqual(calls.to('/api/pairing')[0].body, {origin: first, allow: false});
          assert.equal((await hello(first, 'Helper <b>')).status, 'denied');

          const second = 'chrome-extension://aaaabbbbccccddddaaaabbbbccccdddd';
          assert.equal((await hello(second, '')).status, 'pending');
          await until(async () => (await waiting()).some((r) => r.origin === second), 'the second');
          await openDlg(page, 'pairingPrompt', {origin: second, name: '', browser: ''});
          await prompt.waitFor();
          assert.ok((await prompt.textContent()).includes(L('opt.extUnnamed')));
          answered = decided();
          await prompt.locator('.win-foot button', {hasText: L('pair.allow')}).click();
          await answered;
          await until(() => calls.to('/api/pairing').length === 2, 'the allowance');
          assert.deepEqual(calls.to('/api/pairing')[1].body, {origin: second, allow: true});
          const ok = await hello(second, '');
          assert.equal(ok.status, 'ok');
          assert.match(ok.token, /^[0-9a-f]{64}$/);
        });

    await t.test('the shutdown countdown of a queue that ended with shutdown', async () => {
      await fresh();
      // The program must call the stand-in and never the system's shutdown: a cancel goes first,
      // which the stand-in records, before any queue may end with a shutdown.
      await call('POST', '/shutdown/cancel', {});
      const before = await stubs.calls();
      if (!before.includes('shutdown -c')) {
        throw new Error('the program does not call the shutdown stand-in; stopping: ' + before);
      }
      const s = (await call('GET', '/settings')).settings;
      s.queues[0].onDone = 'shutdown';
      await call('PUT', '/settings', s);
      await call('POST', '/downloads', {
        url: peer.url + '/quick/last-one.bin?size=2048',
        dir: prog.folders.files,
        queue: 'main',
      });
      await call('POST', '/queues/main/start', {});
      await until(
          async () => (await stubs.calls()).includes('shutdown -P +1'), 'the shutdown call',
          WAIT * 2);
      await until(
          () => page.evaluate(async () => (await import('/js/store.js')).store.shutdown > 0),
          'the countdown in the state');
      await openDlg(page, 'shutdownCountdown');
      const win = page.locator('.win-shutdown');
      await win.waitFor();
      assert.equal(await win.locator('.win-x').count(), 0, 'no close box');
      await page.keyboard.press('Escape');
      assert.equal(await win.count(), 1, 'Escape does nothing');
      const n = Number(await win.locator('.big-num').textContent());
      assert.ok(n > 0 && n <= 60, String(n));
      await win.locator('.win-foot button', {hasText: L('shut.cancel')}).click();
      await win.waitFor({state: 'detached'});
      assert.equal((await stubs.calls()).filter((c) => c === 'shutdown -c').length, 2);

      // A cancel from elsewhere: the next poll reports no countdown and the window closes itself.
      // The page must have seen the first countdown end, and the program must have begun the
      // second, before that cancel is sent.
      await until(
          () => page.evaluate(async () => (await import('/js/store.js')).store.shutdown === 0),
          'the first countdown gone from the state');
      await call('POST', '/downloads', {
        url: peer.url + '/quick/another.bin?size=2048',
        dir: prog.folders.files,
        queue: 'main',
      });
      await call('POST', '/queues/main/start', {});
      await until(
          () => page.evaluate(async () => (await import('/js/store.js')).store.shutdown > 0),
          'the second countdown', WAIT * 2);
      await until(
          async () => (await stubs.calls()).filter((c) => c === 'shutdown -P +1').length === 2,
          'the second shutdown call');
      await openDlg(page, 'shutdownCountdown');
      await win.waitFor();
      await call('POST', '/shutdown/cancel', {});
      await win.waitFor({state: 'detached'});
    });

    await t.test('a language change saves and reloads the page', async () => {
      await fresh();
      await openDlg(page, 'options');
      await opts.waitFor();
      const other = lang === 'en' ? 'vi' : 'en';
      await inputIn(opts, L('opt.language')).selectOption(other);
      const reloaded = page.waitForEvent('load', {timeout: WAIT});
      await opts.locator('.win-foot button', {hasText: L('btn.ok')}).click();
      await reloaded;
      await page.waitForSelector('.shell');
      assert.equal(await page.evaluate(() => document.documentElement.lang), other);
    });

    await assertDrawn(page, 'the options windows', ['Failed to load resource']);
  });
}
