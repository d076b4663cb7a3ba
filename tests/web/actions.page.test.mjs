// What the main window does, against the real program: the enable rules of the toolbar, the
// menus and the row menu over selections, the bulk bodies they send, the queue choice, the
// limit switch, export and import, the language question, the other-copy note and quitting.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import test from 'node:test';

import {launch, shot, WAIT} from './support/browser.mjs';
import {dictionary} from './support/dialog-pages.mjs';
import {assertClean, waitForStore} from './support/pages.mjs';
import {apiCall, freePort, startProgram, storedRecord} from './support/real-program.mjs';

const deadPort = await freePort();
const base = Date.now() - 3600000;

async function storedList(folders) {
  await fs.writeFile(path.join(folders.files, 'done.pdf'), 'x'.repeat(100));
  const rec = (id, fileName, over) => storedRecord(folders, deadPort, id, fileName, over);
  return [
    rec('0c1b2c3d4e01', 'paused.zip'),
    rec('0c1b2c3d4e02', 'done.pdf', {status: 'completed', done: 100, finished: base}),
    rec('0c1b2c3d4e03', 'queued.iso', {status: 'queued', queue: 'main', qpos: 1}),
    rec('0c1b2c3d4e04', 'video.mp4', {kind: 'ytdlp', url: `http://127.0.0.1:${deadPort}/watch`}),
  ];
}
const [PAUSED, DONE, QUEUED, VIDEO] =
    ['0c1b2c3d4e01', '0c1b2c3d4e02', '0c1b2c3d4e03', '0c1b2c3d4e04'];

const select = (page, ids) => page.evaluate(async (list) => {
  const {mainWindow} = await import('/js/main.js');
  mainWindow.setSelection(list);
}, ids);

const toolState = (page) => page.evaluate(() => {
  const out = {};
  for (const b of document.querySelectorAll('.toolbar .tool')) out[b.dataset.tool] = !b.disabled;
  return out;
});

// The entries of the open menu as [label, enabled].
const menuState = (page) => page.evaluate(
    () => [...document.querySelectorAll('.menu .menu-item')].map(
        (b) => [b.querySelector('.menu-label').textContent, !b.disabled]));

const closeMenus = (page) => page.keyboard.press('Escape');

for (const lang of ['en', 'vi'])
  test(`the main window's actions against the real program (${lang})`, async (t) => {
    const b = await launch();
    t.after(() => b.close());
    const other = await fs.mkdtemp(path.join((await import('node:os')).tmpdir(), 'qlm-other-'));
    t.after(() => fs.rm(other, {recursive: true, force: true}));
    await fs.writeFile(path.join(other, 'qlm'), '#!/bin/sh\nexit 0\n', {mode: 0o755});
    await fs.writeFile(path.join(other, 'uninstall'), '#!/bin/sh\nexit 0\n', {mode: 0o755});
    const prog = await startProgram({
      downloads: storedList,
      env: {LANG: 'en_US.UTF-8', LC_ALL: '', LANGUAGE: '', QLM_OTHER_INSTALL: other},
    });
    t.after(() => prog.cleanup());
    t.after(() => prog.stop().catch(() => {}));

    const page = await b.newPage({acceptDownloads: true});
    const sent = [];
    page.on('request', (r) => {
      if (r.url().includes('/api/') && r.method() !== 'GET') {
        sent.push({
          path: new URL(r.url()).pathname,
          body: r.postData() ? JSON.parse(r.postData()) : null
        });
      }
    });
    await page.goto(prog.url);
    await page.waitForSelector('.shell');
    const token = await page.evaluate(() => localStorage.getItem('qlm_token'));
    const settingsNow = async () => (await apiCall(prog, token, 'GET', '/settings')).settings;

    // The question comes once per install: the English run answers it, the other stores its
    // language straight away.
    if (lang === 'en') {
      await t.test('the language question, then English chosen', async () => {
        const q = page.locator('.win-lang');
        await q.waitFor({timeout: WAIT});
        assert.equal(await q.locator('.win-title').textContent(), 'Ngôn ngữ / Language');
        await shot(page, 'language-question');
        await Promise.all(
            [page.waitForEvent('load'), q.getByRole('button', {name: 'English'}).click()]);
        await page.waitForSelector('.shell');
        assert.equal((await settingsNow()).language, 'en');
        await page.waitForTimeout(600);
        assert.equal(
            await page.locator('.win-lang').count(), 0, 'a chosen language is not asked again');
      });
    } else {
      await apiCall(prog, token, 'PUT', '/settings', {...(await settingsNow()), language: lang});
      await page.reload();
      await page.waitForSelector('.shell');
    }
    assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
    const L = await dictionary(page);
    const MAIN = L('queue.main');
    const TO_MAIN = L('act.moveToQueue', {name: MAIN});

    await t.test('toolbar and row menu follow the selection', async () => {
      const cases = [
        {ids: [], tools: {resume: false, stop: false, delete: false}},
        {ids: [PAUSED], tools: {resume: true, stop: false, delete: true}},
        {ids: [DONE], tools: {resume: false, stop: false, delete: true}},
        {ids: [QUEUED], tools: {resume: true, stop: true, delete: true}},
        {ids: [DONE, QUEUED], tools: {resume: true, stop: true, delete: true}},
      ];
      for (const c of cases) {
        await select(page, c.ids);
        const s = await toolState(page);
        for (const [k, v] of Object.entries(c.tools))
          assert.equal(s[k], v, `${k} for ${c.ids.join()}`);
        assert.equal(s.stopQueue, false, 'no queue runs');
        assert.equal(s.stopAll, false, 'nothing runs');
      }
      const rowMenu = async (id, extra = []) => {
        await select(page, [id, ...extra]);
        await page.locator(`tbody tr.row[data-id="${id}"]`).click({button: 'right'});
        await page.locator('.menu').waitFor();
        const m = Object.fromEntries(await menuState(page));
        await closeMenus(page);
        return m;
      };
      let m = await rowMenu(DONE);
      assert.equal(m[L('act.open')], true);
      assert.equal(m[L('act.showProgress')], false);
      assert.equal(m[L('act.refreshAddr')], false);
      assert.equal(m[TO_MAIN], false, 'a completed download moves nowhere');
      m = await rowMenu(VIDEO);
      assert.equal(m[L('act.open')], false);
      assert.equal(m[L('act.refreshAddr')], false, 'a web video has no address to refresh');
      assert.equal(m[L('act.showProgress')], true);
      m = await rowMenu(QUEUED);
      assert.equal(m[TO_MAIN], false, 'already there');
      assert.equal(m[L('act.removeFromQueue')], true);
      m = await rowMenu(PAUSED, [QUEUED]);
      assert.equal(m[L('act.open')], false, 'not with several');
      assert.equal(m[L('act.props')], false);
      assert.equal(m[TO_MAIN], true);
    });

    await t.test('bulk actions send only what applies', async () => {
      await select(page, [PAUSED, DONE, QUEUED]);
      sent.length = 0;
      await page.locator('.tool[data-tool="resume"]').click();
      await page.waitForFunction(() => true);
      await page.waitForTimeout(200);
      assert.deepEqual(
          sent.filter((s) => s.path === '/api/bulk').map((s) => s.body),
          [{ids: [PAUSED, QUEUED], action: 'start'}]);
      await apiCall(prog, token, 'POST', '/stop-all', {});
      await select(page, [PAUSED]);
      await page.locator(`tbody tr.row[data-id="${PAUSED}"]`).click({button: 'right'});
      sent.length = 0;
      await page.locator('.menu .menu-item', {hasText: TO_MAIN}).click();
      await page.waitForTimeout(200);
      assert.deepEqual(sent.map((s) => s.body), [{ids: [PAUSED], action: 'queue', queue: 'main'}]);
    });

    await t.test('queue choice: one queue at once, two through a menu', async () => {
      sent.length = 0;
      await page.locator('.tool[data-tool="stopQueue"]').evaluate((b) => (b.disabled = false));
      await page.locator('.tool[data-tool="startQueue"]').click();
      await page.waitForTimeout(200);
      assert.deepEqual(sent.map((s) => s.path), ['/api/queues/main/start']);
      await apiCall(prog, token, 'POST', '/queues/main/stop', {});
      const s = await settingsNow();
      await apiCall(prog, token, 'PUT', '/settings', {
        ...s,
        queues: [
          ...s.queues, {
            id: '',
            name: 'Night',
            maxActive: 1,
            schedule: {enabled: false, start: '23:00', days: [], stopOn: false, stop: '07:00'},
            onDone: ''
          }
        ],
      });
      await page.reload();
      await page.waitForSelector('.shell');
      sent.length = 0;
      await page.locator('.tool[data-tool="startQueue"]').click();
      await page.locator('.menu').waitFor();
      assert.deepEqual((await menuState(page)).map(([l]) => l), [MAIN, 'Night']);
      assert.deepEqual(sent, [], 'nothing before a choice');
      await closeMenus(page);
    });

    await t.test('the limit switch opens the window while no limit is stored', async () => {
      sent.length = 0;
      await page.locator('.sb-btn').click();
      await page.locator('.win', {hasText: L('lim.max')}).waitFor({timeout: WAIT});
      assert.deepEqual(sent, []);
      await page.keyboard.press('Escape');
    });

    await t.test('export: every confirmed address with CRLF', async () => {
      await apiCall(prog, token, 'POST', '/downloads', {
        url: `http://127.0.0.1:${deadPort}/pending.bin`,
        dir: prog.folders.files,
        pending: true,
      });
      await waitForStore(
          page, ({store}) => [...store.items.values()].some((v) => v.pending), null,
          {timeout: WAIT});
      await select(page, []);
      await page.locator('.menubar-item[data-menu="tasks"]').click();
      const [download] = await Promise.all([
        page.waitForEvent('download'),
        page.locator('.menu .menu-item', {hasText: L('act.export')}).click(),
      ]);
      assert.equal(download.suggestedFilename(), 'qlm-links.txt');
      const text = await fs.readFile(await download.path(), 'utf8');
      const lines = text.split('\r\n');
      assert.equal(lines.pop(), '', 'the last address ends with CRLF too');
      assert.equal(lines.length, 4, 'the pending download is left out');
      assert.ok(!text.includes('pending.bin'));
    });

    await t.test('import: 8 MiB open the batch window, one byte more is refused', async () => {
      const dir = await fs.mkdtemp(path.join(prog.folders.root, 'imp-'));
      const ok = path.join(dir, 'ok.txt');
      const big = path.join(dir, 'big.txt');
      const line = `http://127.0.0.1:${deadPort}/a.zip\n`;
      const body = line + ' '.repeat(8388608 - line.length);
      await fs.writeFile(ok, body);
      await fs.writeFile(big, body + ' ');
      for (const [file, opens] of [[big, false], [ok, true]]) {
        await page.locator('.menubar-item[data-menu="tasks"]').click();
        const [chooser] = await Promise.all([
          page.waitForEvent('filechooser'),
          page.locator('.menu .menu-item', {hasText: L('act.import')}).click(),
        ]);
        await chooser.setFiles(file);
        if (opens) {
          // The window opens with the text; the server may find it too large to search.
          // Chromium lays out 8 MiB in a text field for seconds (about 3 s on a quiet machine).
          await page.locator('.win-batch').waitFor({timeout: WAIT * 6});
          assert.equal((await page.locator('.win-batch textarea').inputValue()).length, 8388608);
          await page.locator('.win-batch .win-x').click();
        } else {
          await page.locator('.toast.error', {hasText: L('msg.fileTooBig')}).waitFor({
            timeout: WAIT
          });
          assert.equal(await page.locator('.win-batch').count(), 0);
        }
      }
    });

    await t.test('menus open under their titles and move with the arrow keys', async () => {
      await page.locator('.menubar-item[data-menu="file"]').click();
      await page.locator('.menu').waitFor();
      assert.equal(await page.locator('.menubar-item.open').getAttribute('data-menu'), 'file');
      await page.keyboard.press('ArrowRight');
      assert.equal(await page.locator('.menubar-item.open').getAttribute('data-menu'), 'downloads');
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('ArrowLeft');
      assert.equal(
          await page.locator('.menubar-item.open').getAttribute('data-menu'), 'help', 'wraps');
      await page.locator('.menubar-item[data-menu="view"]').hover();
      assert.equal(await page.locator('.menubar-item.open').getAttribute('data-menu'), 'view');
      await shot(page, `menu-view-${lang}`);
      await page.locator('.menubar-item[data-menu="view"]').click();
      assert.equal(await page.locator('.menu').count(), 0, 'a second click closes it');
    });

    await t.test('the other-copy note, put away for a week', async () => {
      const note = page.locator('.notes .note', {hasText: other});
      await note.waitFor({timeout: WAIT});
      await note.getByRole('button', {name: L('copy.later')}).click();
      assert.equal(await note.count(), 0);
      await page.reload();
      await page.waitForSelector('.shell');
      await page.waitForTimeout(800);
      assert.equal(
          await page.locator('.notes .note', {hasText: other}).count(), 0,
          'still away after a reload');
      await page.evaluate(
          () => localStorage.setItem('qlm_copy_later', String(Date.now() - 8 * 86400000)));
      await page.reload();
      await page.locator('.notes .note', {hasText: other}).waitFor({timeout: WAIT});
    });

    // Quitting ends the program: once is enough.
    if (lang === 'en') {
      await t.test('quit asks, then ends the program and dims the page', async () => {
        await page.locator('.menubar-item[data-menu="tasks"]').click();
        await page.locator('.menu .menu-item', {hasText: 'Exit'}).click();
        const ask = page.locator('.win-confirm');
        await ask.getByText(/Exit Quillmere/).waitFor();
        await ask.getByRole('button', {name: 'Exit'}).click();
        await page.waitForFunction(
            () => document.body.classList.contains('bye'), null, {timeout: WAIT});
        const res =
            await Promise.race([prog.exited, new Promise((r) => setTimeout(() => r(null), 15000))]);
        assert.notEqual(res, null, 'the program ended');
        assert.equal(res.code, 0);
        // The browser keeps a tab it did not open by script: the page then says it may be closed,
        // instead of a dimmed list that no longer moves.
        await page.locator('.boot-box .boot-text', {hasText: L('win.canClose')}).waitFor({
          timeout: WAIT
        });
        assert.deepEqual(
            await page.evaluate(
                () =>
                    [!!document.querySelector('.shell'), document.body.classList.contains('bye')]),
            [false, false]);
        // No poll goes out for the program that is gone.
        const polls = [];
        page.on('request', (r) => {
          if (new URL(r.url()).pathname === '/api/state') polls.push(r.url());
        });
        await page.waitForTimeout(1500);
        assert.deepEqual(polls, []);
      });
    }

    // The test's tab was not opened by a script, so the browser refuses to close it and says so.
    await assertClean(page, ['Failed to load resource', 'net::ERR', 'Scripts may close only']);
  });
