// The video window against the real program: the formats of a probe answer and the placement
// they lead to, the second address, a look-up asked for while one runs, the tool notes (installs
// followed every 900 ms, an old yt-dlp), the download it sends, a real look-up through Debian's
// yt-dlp of a local page, and the window in both languages and both themes.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';

import {launch, shot, WAIT} from './support/browser.mjs';
import {assertFits} from './support/dialog-pages.mjs';
import {startToolMirror} from './support/dialog-peers.mjs';
import {fixtureSite, makeClip} from './support/ext-browser.mjs';
import {assertClean} from './support/pages.mjs';
import {apiCall, freePort, startProgram} from './support/real-program.mjs';

const deadPort = await freePort();
const page1 = `http://127.0.0.1:${deadPort}/watch?v=1`;
const page2 = `http://127.0.0.1:${deadPort}/embed/1`;
const MB = 1 << 20;

// A probe answer with a picture format and a sound-only one.
function answer(over = {}) {
  return {
    kind: 'ytdlp',
    title: 'A <b>talk</b>',
    duration: 3725,
    formats: [
      {
        selector: '137+140',
        label: '1080p MP4',
        ext: 'mp4',
        height: 1080,
        size: 50 * MB,
        audio: false
      },
      {selector: '22', label: '720p MP4', ext: 'mp4', height: 720, size: 0, audio: false},
      {selector: '140', label: 'Sound M4A', ext: 'm4a', height: 0, size: 3 * MB, audio: true},
    ],
    needFfmpeg: false,
    bestHeight: 1080,
    listCount: 0,
    fileName: 'A talk [x1]',
    ...over,
  };
}

const tool = (name, over = {}) => ({
  name,
  path: '/opt/' + name,
  version: '',
  installed: true,
  installing: false,
  progress: 0,
  canInstall: true,
  ...over,
});

const open = (page, ...args) => page.evaluate(async (a) => {
  const {openDialog} = await import('/js/dialogs.js');
  await openDialog('video', ...a);
}, args);

// Bounded polling of a condition of the test process.
async function until(fn, what, within = WAIT) {
  const end = Date.now() + within;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Probe answers in turn (an object, an error {status, code, error}, or a function of the body
// that may wait); the bodies and the times the requests came and were answered.
async function routeProbe(page, answers) {
  const calls = [];
  await page.route('**/api/probe', async (route) => {
    const call = {body: route.request().postDataJSON(), at: Date.now(), done: 0};
    calls.push(call);
    let a = answers[Math.min(calls.length, answers.length) - 1];
    if (typeof a === 'function') a = await a(call.body);
    call.done = Date.now();
    if (a && a.status) {
      await route.fulfill(
          {status: a.status, contentType: 'application/json', body: JSON.stringify(a)});
    } else {
      await route.fulfill({contentType: 'application/json', body: JSON.stringify(a)});
    }
  });
  return calls;
}

// The tools list as the n-th GET (from 0) sees it; the times of the GETs.
async function routeTools(page, listFor) {
  const gets = [];
  await page.route('**/api/tools', async (route) => {
    gets.push(Date.now());
    await route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({tools: listFor(gets.length - 1)}),
    });
  });
  return gets;
}

// Texts in the window that are dictionary keys: a key without its text.
const rawKeys = (page, sel) => page.evaluate(async (s) => {
  const {has} = await import('/js/i18n.js');
  const out = [];
  const walk = document.createTreeWalker(document.querySelector(s), NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const v = n.textContent.trim();
    if (/^[a-z]+\.[a-zA-Z]+$/.test(v) && has(v)) out.push(v);
  }
  return out;
}, sel);

const closeAll = (page) => page.evaluate(() => {
  for (const x of document.querySelectorAll('.win .win-x')) x.click();
});

test('the video window against the real program', async (t) => {
  const b = await launch();
  t.after(() => b.close());
  const prog = await startProgram();
  t.after(() => prog.cleanup());
  t.after(() => prog.stop().catch(() => {}));

  const page = await b.newPage();
  const sent = [];
  page.on('request', (r) => {
    if (r.url().includes('/api/') && r.method() !== 'GET') {
      sent.push({path: new URL(r.url()).pathname, body: r.postData()});
    }
  });
  await page.goto(prog.url);
  await page.waitForSelector('.shell');
  const token = await page.evaluate(() => localStorage.getItem('qlm_token'));
  const settingsNow = async () => (await apiCall(prog, token, 'GET', '/settings')).settings;
  const putSettings = async (change) =>
      apiCall(prog, token, 'PUT', '/settings', {...(await settingsNow()), ...change});
  await putSettings({language: 'en', theme: 'light'});
  await page.reload();
  await page.waitForSelector('.shell');
  const cats = Object.fromEntries((await settingsNow()).categories.map((c) => [c.id, c.dir]));
  const win = page.locator('.win-video');
  const nameField = win.locator('.vid-place input[type="text"]').nth(1);
  const dirField = win.locator('.vid-place input[type="text"]').nth(0);
  const catField = win.locator('.vid-place select');
  const download = win.getByRole('button', {name: 'Download', exact: true});

  await t.test('formats, placement by format and the download sent', async () => {
    const calls = await routeProbe(page, [answer()]);
    await open(page, page1, {});
    await win.locator('.vid-format').nth(2).waitFor();
    assert.deepEqual(calls.map((c) => c.body), [{url: page1, kind: 'video'}]);
    assert.equal(await win.locator('.vid-title').textContent(), 'A <b>talk</b>');
    await win.getByText('Length: 1:02:05').waitFor();
    const labels = await win.locator('.vid-format').allTextContents();
    assert.equal(labels.length, 3);
    assert.match(labels[0], /^1080p MP4≈ 50(\.0+)? MB$/);
    assert.equal(labels[1], '720p MP4');
    assert.match(labels[2], /^Sound M4A≈ 3(\.0+)? MB$/);
    assert.equal(await win.locator('.vid-format input').first().isChecked(), true);
    assert.equal(await download.isDisabled(), false);
    assert.equal(await catField.inputValue(), 'video');
    assert.equal(await dirField.inputValue(), cats.video);
    assert.equal(await nameField.inputValue(), 'A talk [x1].mp4');

    // A sound-only format moves category, folder and extension.
    await win.locator('.vid-format').nth(2).click();
    assert.equal(await catField.inputValue(), 'music');
    assert.equal(await dirField.inputValue(), cats.music);
    assert.equal(await nameField.inputValue(), 'A talk [x1].m4a');

    // A typed name keeps its text; its extension still follows the format.
    await nameField.fill('My talk.m4a');
    await win.locator('.vid-format').nth(1).click();
    assert.equal(await nameField.inputValue(), 'My talk.mp4');
    assert.equal(await catField.inputValue(), 'video');

    // A category the user chose stays for every format.
    await catField.selectOption('general');
    await win.locator('.vid-format').nth(2).click();
    assert.equal(await catField.inputValue(), 'general');
    assert.equal(await dirField.inputValue(), cats.general);

    sent.length = 0;
    await download.click();
    await page.locator('.win-progress').waitFor({timeout: WAIT});
    assert.equal(await win.count(), 0);
    const add = sent.find((s) => s.path === '/api/downloads');
    assert.deepEqual(JSON.parse(add.body), {
      url: page1,
      kind: 'ytdlp',
      format: '140',
      label: 'Sound M4A',
      audioOnly: true,
      title: 'A <b>talk</b>',
      start: true,
      category: 'general',
      dir: cats.general,
      fileName: 'My talk.m4a',
    });
    await closeAll(page);
    await page.unroute('**/api/probe');
  });

  await t.test('a folder that is not a full path is refused at the folder', async () => {
    await routeProbe(page, [answer()]);
    await open(page, page1, {});
    await win.locator('.vid-format').first().waitFor();
    await dirField.fill('Downloads');
    sent.length = 0;
    await download.click();
    await win.getByText('/home/…/Downloads', {exact: false}).waitFor();
    assert.deepEqual(sent.filter((s) => s.path === '/api/downloads'), []);
    await closeAll(page);
    await page.unroute('**/api/probe');
  });

  await t.test('with needFfmpeg no format is chosen until the user picks one', async () => {
    await routeProbe(page, [answer({needFfmpeg: true, bestHeight: 2160})]);
    await routeTools(
        page,
        () =>
            [tool('yt-dlp'), tool('ffmpeg', {installed: false, path: '', approxMB: 80}),
             tool('deno')]);
    await open(page, page1, {});
    await win.locator('.vid-format').first().waitFor();
    assert.equal(await win.locator('.vid-format input:checked').count(), 0);
    assert.equal(await download.isDisabled(), true);
    const warn = win.locator('.note.warn');
    await warn.waitFor();
    assert.equal(
        (await warn.textContent()).trim(),
        'This video needs ffmpeg to join picture and sound. With it, up to 2160p can be ' +
            'downloaded.Install (about 80 MB)');
    assert.match(await warn.locator('button').getAttribute('class'), /primary/);
    await win.locator('.vid-format').nth(1).click();
    assert.equal(await download.isDisabled(), false);
    await closeAll(page);
    await page.unroute('**/api/probe');
    await page.unroute('**/api/tools');
  });

  await t.test('the second address is tried when the first offers nothing', async () => {
    const calls = await routeProbe(page, [answer({formats: [], title: 'Nothing'}), answer()]);
    await open(page, page1, {alt: page2});
    await win.locator('.vid-format').first().waitFor();
    assert.deepEqual(calls.map((c) => c.body.url), [page1, page2]);
    assert.equal(await win.locator('input[type="url"]').inputValue(), page2);
    assert.equal(await win.locator('.vid-title').textContent(), 'A <b>talk</b>');
    await closeAll(page);
    await page.unroute('**/api/probe');
  });

  await t.test('a failed look-up without a second address shows the sentence', async () => {
    await routeProbe(page, [{status: 502, code: 'site', error: 'ERROR: refused'}]);
    await open(page, page1, {});
    await win.getByText('The site refused yt-dlp.', {exact: false}).waitFor();
    const err = await win.locator('.vid-err').textContent();
    assert.equal(
        err, (await page.evaluate(async () => (await import('/js/i18n.js')).t('err.site'))));
    assert.equal(await win.locator('.vid-place').isHidden(), true);
    await closeAll(page);
    await page.unroute('**/api/probe');
  });

  await t.test('Enter twice runs a second look-up after the first answered', async () => {
    let release;
    const held = new Promise((r) => {
      release = r;
    });
    const calls = await routeProbe(page, [
      async () => {
        await held;
        return answer({title: 'First'});
      },
      answer({title: 'Second'}),
    ]);
    await open(page, '', {});
    const field = win.locator('input[type="url"]');
    await field.fill(page1);
    await field.press('Enter');
    await until(() => calls.length === 1, 'the first look-up');
    await field.press('Enter');
    await new Promise((r) => setTimeout(r, 150));
    assert.equal(calls.length, 1, 'no second request while the first runs');
    release();
    await until(() => calls.length === 2, 'the second look-up');
    assert.ok(calls[1].at >= calls[0].done, 'the second starts after the first answered');
    await win.locator('.vid-title', {hasText: 'Second'}).waitFor();
    await new Promise((r) => setTimeout(r, 150));
    assert.equal(calls.length, 2);
    assert.equal(await win.locator('.vid-title').textContent(), 'Second');
    await closeAll(page);
    await page.unroute('**/api/probe');
  });

  await t.test('Enter in the address field looks up instead of downloading', async () => {
    const calls = await routeProbe(page, [answer(), answer({title: 'Other'})]);
    await open(page, page1, {});
    await win.locator('.vid-format').first().waitFor();
    assert.equal(await download.isDisabled(), false);
    sent.length = 0;
    await win.locator('input[type="url"]').fill(page2);
    await win.locator('input[type="url"]').press('Enter');
    await win.locator('.vid-title', {hasText: 'Other'}).waitFor();
    assert.deepEqual(calls.map((c) => c.body.url), [page1, page2]);
    assert.deepEqual(sent.filter((s) => s.path === '/api/downloads'), []);
    assert.equal(await win.count(), 1);
    await closeAll(page);
    await page.unroute('**/api/probe');
  });

  await t.test('a text that is no address is refused without a look-up', async () => {
    const calls = await routeProbe(page, [answer()]);
    await open(page, '', {});
    await win.locator('input[type="url"]').fill('  not an address ');
    await win.locator('input[type="url"]').press('Enter');
    await win.locator('.vid-err', {hasText: 'This does not look like a download address'})
        .waitFor();
    assert.equal(calls.length, 0);
    await closeAll(page);
    await page.unroute('**/api/probe');
  });

  await t.test(
      'a refused download: a folder error at the folder, others in the error line', async () => {
        await routeProbe(page, [answer()]);
        const refusals = [
          {code: 'folder', error: 'cannot write there'},
          {code: 'format', error: 'requested format not available'},
          {code: 'weird', error: 'the server said no'},
        ];
        let n = 0;
        await page.route('**/api/downloads', (route) => route.fulfill({
          status: 400,
          contentType: 'application/json',
          body: JSON.stringify(refusals[Math.min(n++, refusals.length - 1)]),
        }));
        const L = await page.evaluate(async () => {
          const {t} = await import('/js/i18n.js');
          return {folder: t('err.folder'), format: t('err.format')};
        });
        await open(page, page1, {});
        await win.locator('.vid-format').first().waitFor();
        await download.click();
        await win.locator('.pick-col .form-err', {hasText: L.folder}).waitFor();
        assert.equal(await win.locator('.vid-err').isHidden(), true);
        await download.click();
        await win.locator('.vid-err', {hasText: L.format}).waitFor();
        await download.click();
        await win.locator('.vid-err', {hasText: 'the server said no'}).waitFor();
        assert.equal(await win.count(), 1, 'the window stays');
        await closeAll(page);
        await page.unroute('**/api/probe');
        await page.unroute('**/api/downloads');
      });

  await t.test('installing from the note follows it every 900 ms and looks up after', async () => {
    const installs = [];
    await page.route('**/api/tools/install', async (route) => {
      installs.push(route.request().postDataJSON().name);
      await route.fulfill({contentType: 'application/json', body: '{}'});
    });
    // yt-dlp and ffmpeg missing; once both are asked for, three GETs of progress, then done.
    let firstInstallGet = -1;
    const gets = await routeTools(page, (n) => {
      if (installs.length < 2) {
        return [
          tool('yt-dlp', {installed: false, path: '', approxMB: 35}),
          tool('ffmpeg', {installed: false, path: '', approxMB: 80}),
          tool('deno'),
        ];
      }
      if (firstInstallGet < 0) firstInstallGet = n;
      const step = n - firstInstallGet;
      if (step < 3) {
        return [
          tool('yt-dlp', {installed: false, installing: true, progress: 0.25 * (step + 1)}),
          tool('ffmpeg', {installed: false, installing: true}),
          tool('deno'),
        ];
      }
      return [tool('yt-dlp', {version: '2099.1.1'}), tool('ffmpeg'), tool('deno')];
    });
    const calls = await routeProbe(page, [answer()]);
    await open(page, page1, {});
    const warn = win.locator('.note.warn');
    await warn.getByText('yt-dlp is needed to download videos of web pages.').waitFor();
    assert.equal(calls.length, 0, 'no look-up without yt-dlp');
    await warn.getByRole('button', {name: 'Install (about 115 MB)'}).click();
    await win.getByText('Installing: yt-dlp 25.0% · ffmpeg 0.0%').waitFor();
    await win.getByText('Installing: yt-dlp 50.0% · ffmpeg 0.0%').waitFor();
    await win.getByText('Installing: yt-dlp 75.0% · ffmpeg 0.0%').waitFor();
    await win.locator('.vid-format').first().waitFor({timeout: WAIT});
    assert.deepEqual(installs, ['yt-dlp', 'ffmpeg']);
    assert.equal(calls.length, 1, 'one look-up once installed');
    const gaps = gets.slice(firstInstallGet + 1, firstInstallGet + 4)
                     .map((g, i) => g - gets[firstInstallGet + i]);
    assert.equal(gaps.length, 3);
    for (const g of gaps) assert.ok(g >= 850 && g < 2500, `redrawn after ${g} ms`);
    assert.equal(await win.locator('.note.warn').count(), 0);
    // Closed, the window asks for nothing more.
    await closeAll(page);
    const after = gets.length;
    await new Promise((r) => setTimeout(r, 300));
    assert.ok(gets.length - after <= 1, 'no more tool lists after closing');
    await page.unroute('**/api/probe');
    await page.unroute('**/api/tools');
    await page.unroute('**/api/tools/install');
  });

  await t.test('a failed install shows the tool error', async () => {
    await routeTools(
        page,
        () =>
            [tool('yt-dlp'),
             tool('ffmpeg', {installed: false, path: '', error: 'checksum mismatch', approxMB: 80}),
             tool('deno'),
    ]);
    await open(page, '', {});
    await win.getByText('Installing ffmpeg failed: checksum mismatch').waitFor();
    await closeAll(page);
    await page.unroute('**/api/tools');
  });

  await t.test('an old yt-dlp is offered an update; a recent one is not', async () => {
    // Debian's yt-dlp 2023.03.04 through the real tools list, once the program learned its version.
    let real;
    await until(async () => {
      real = (await apiCall(prog, token, 'GET', '/tools')).tools;
      return real.find((x) => x.name === 'yt-dlp')?.version;
    }, 'the version of yt-dlp');
    const yt = real.find((x) => x.name === 'yt-dlp');
    assert.match(yt.version, /^2023\.03\.04/);
    assert.equal(yt.canInstall, true);
    await open(page, '', {});
    const note = win.locator('.note', {hasText: 'is old'});
    await note.waitFor();
    assert.equal((await note.textContent()).includes(`yt-dlp ${yt.version} is old`), true);
    await note.getByRole('button', {name: 'Update yt-dlp'}).waitFor();
    await closeAll(page);

    const day = (n) => {
      const d = new Date(Date.now() - n * 86400000);
      return `${d.getUTCFullYear()}.${d.getUTCMonth() + 1}.${d.getUTCDate()}`;
    };
    for (const [ver, shown] of [[day(61), true], [day(1), false]]) {
      // Deno missing gives a note in both cases: the sign that the notes are drawn.
      await routeTools(
          page,
          () =>
              [tool('yt-dlp', {version: ver}),
               tool('ffmpeg'),
               tool('deno', {installed: false, path: '', approxMB: 50}),
      ]);
      await open(page, '', {});
      await win.getByText('Some sites also need Deno.').waitFor();
      assert.equal(
          await win.getByRole('button', {name: 'Update yt-dlp'}).count(), shown ? 1 : 0, ver);
      await closeAll(page);
      await page.unroute('**/api/tools');
    }
  });

  await t.test('a real look-up and download of a local page through yt-dlp', async () => {
    const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'qlm-vid-'));
    t.after(() => fs.rm(dir, {recursive: true, force: true}));
    const clip = makeClip(dir);
    const site = await fixtureSite({
      '/show.html': {
        type: 'text/html',
        body: '<!doctype html><title>Local show</title>' +
            '<video controls src="/media/clip.mp4"></video>',
      },
      '/media/clip.mp4': {type: 'video/mp4', body: clip},
    });
    t.after(() => site.close());
    const url = `http://127.0.0.1:${site.port}/show.html`;
    await open(page, url, {});
    await win.locator('.vid-format').first().waitFor({timeout: 30000});
    assert.equal(await win.locator('.vid-format input:checked').count(), 1);
    assert.equal(await download.isDisabled(), false);
    const name = await nameField.inputValue();
    assert.match(name, /\.mp4$/);
    assert.equal(await catField.inputValue(), 'video');
    const [added] = await Promise.all([
      page.waitForResponse(
          (r) => r.url().endsWith('/api/downloads') && r.request().method() === 'POST'),
      download.click(),
    ]);
    const id = (await added.json()).download.id;
    // The progress window takes over and turns into the complete window.
    await page.locator('.win-done').waitFor({timeout: 30000});
    const v = await apiCall(prog, token, 'GET', '/downloads/' + id);
    assert.equal(v.kind, 'ytdlp');
    assert.equal(v.status, 'completed');
    assert.equal(v.category, 'video');
    const saved = await fs.stat(v.path);
    assert.ok(saved.size > 1000, `saved ${saved.size} bytes`);
    await closeAll(page);
  });

  await t.test('the stand-alone route tries its second address and hands over', async () => {
    const b64 = (text) => Buffer.from(text).toString('base64url');
    const solo = await b.newPage();
    const calls = await routeProbe(solo, [answer({formats: []}), answer()]);
    const adds = [];
    await solo.route('**/api/downloads', async (route) => {
      adds.push(route.request().postDataJSON());
      await route.continue();
    });
    await solo.goto(
        prog.origin + '/#r=' + encodeURIComponent(`dlg/video/${b64(page1)}/${b64(page2)}`));
    const w = solo.locator('.win-video.win-root');
    await w.locator('.vid-format').first().waitFor();
    assert.deepEqual(calls.map((c) => c.body.url), [page1, page2]);
    assert.equal(await w.locator('input[type="url"]').inputValue(), page2);
    await w.getByRole('button', {name: 'Download', exact: true}).click();
    await solo.locator('.win-progress.win-root').waitFor();
    assert.equal(adds.length, 1);
    assert.equal(adds[0].url, page2);
    assert.equal(adds[0].format, '137+140');
    assert.equal(solo.isClosed(), false);
    await assertClean(solo);
    await solo.close();
  });

  await t.test('the window in both languages and both themes', async () => {
    for (const lang of ['en', 'vi']) {
      for (const theme of ['light', 'dark']) {
        await putSettings({language: lang, theme});
        const fresh = await b.newPage();
        await routeProbe(fresh, [answer({
                           listCount: 4,
                           bestHeight: 2160,
                           needFfmpeg: true,
                           title: 'A <b>talk</b> \u05e9\u05dc\u05d5\u05dd (2026)',
                         })]);
        await routeTools(
            fresh,
            () =>
                [tool('yt-dlp', {version: '2023.03.04'}),
                 tool('ffmpeg', {installed: false, path: '', approxMB: 80}),
                 tool('deno', {installed: false, path: '', canInstall: false}),
        ]);
        await fresh.goto(prog.origin + '/#r=main');
        await fresh.waitForSelector('.shell');
        await fresh.waitForFunction(
            (l) => document.documentElement.lang === l, lang, {timeout: WAIT});
        await open(fresh, page1, {});
        const w = fresh.locator('.win-video');
        await w.locator('.vid-format').first().waitFor();
        await w.locator('.note.warn').waitFor();
        await w.locator('.notes .hint').nth(1).waitFor();  // the manual hint and the list note
        assert.deepEqual(await rawKeys(fresh, '.win-video'), [], `${lang} ${theme}`);
        await fresh.evaluate(() => document.fonts.ready);
        await shot(fresh, `video-${lang}-${theme}`);
        await assertFits(fresh, `video ${lang} ${theme}`);
        await closeAll(fresh);
        await assertClean(fresh);
        await fresh.close();
      }
    }
    await putSettings({language: 'en', theme: 'light'});
  });

  await assertClean(page, ['502', '400']);
});

test('updating an old yt-dlp from the note installs it from the mirror', async (t) => {
  const b = await launch();
  t.after(() => b.close());
  const d = new Date(Date.now() - 86400000);
  const recent = `${d.getUTCFullYear()}.${d.getUTCMonth() + 1}.${d.getUTCDate()}`;
  const mirror = await startToolMirror({version: recent, everyMs: 150});
  t.after(() => mirror.close());
  const prog = await startProgram({env: {QLM_TOOLS_MIRROR: mirror.url}});
  t.after(() => prog.cleanup());
  t.after(() => prog.stop().catch(() => {}));

  const page = await b.newPage();
  await page.goto(prog.url);
  await page.waitForSelector('.shell');
  const token = await page.evaluate(() => localStorage.getItem('qlm_token'));
  const settings = (await apiCall(prog, token, 'GET', '/settings')).settings;
  await apiCall(prog, token, 'PUT', '/settings', {...settings, language: 'en'});
  await page.reload();
  await page.waitForSelector('.shell');
  // The program learns the version of Debian's yt-dlp in the background.
  await until(
      async () => (await apiCall(prog, token, 'GET', '/tools'))
                      .tools.find((x) => x.name === 'yt-dlp')
                      ?.version,
      'the version of yt-dlp');
  const gets = [];
  page.on('request', (r) => {
    if (r.method() === 'GET' && new URL(r.url()).pathname === '/api/tools') gets.push(Date.now());
  });
  await open(page, '', {});
  const win = page.locator('.win-video');
  const note = win.locator('.note', {hasText: 'is old'});
  await note.getByRole('button', {name: 'Update yt-dlp'}).click();
  await win.getByText(/Installing: yt-dlp \d/).waitFor();
  await win.getByText('Installing:').waitFor({state: 'detached', timeout: 15000});
  // The installed copy is recent: no more update note, and no failure.
  await win.getByText('Some sites also need Deno.').waitFor();
  assert.equal(await win.getByText('is old').count(), 0);
  assert.equal(await win.locator('.form-err:not([hidden])').count(), 0);
  assert.ok(mirror.requests.includes('GET /yt-dlp/yt-dlp_linux'), mirror.requests.join());
  const yt = (await apiCall(prog, token, 'GET', '/tools')).tools.find((x) => x.name === 'yt-dlp');
  assert.equal(yt.installed, true);
  assert.equal(yt.path.startsWith(prog.folders.data), true, yt.path);
  // While it installed, the note was drawn again every 900 ms or so.
  const gaps = gets.slice(1).map((g, i) => g - gets[i]).slice(1, -1);
  assert.ok(gaps.length >= 1, 'redrawn while installing');
  for (const g of gaps) assert.ok(g >= 850 && g < 3000, `redrawn after ${g} ms`);
  await assertClean(page);
});
