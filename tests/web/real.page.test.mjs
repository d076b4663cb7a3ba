// The main window served by the real program, started on a stored download list in a temporary
// data folder: it loads cleanly, lists every stored download with its status, selects with the
// mouse, and follows the theme at once and the language after a reload when the settings change.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import test from 'node:test';

import {launch, shot, WAIT} from './support/browser.mjs';
import {assertClean, waitForStore} from './support/pages.mjs';
import {apiCall, freePort, startProgram} from './support/real-program.mjs';
import {startSlowServer} from './support/slow-server.mjs';

// An address where nothing answers, so no stored download can make progress by accident.
const deadPort = await freePort();
const at = (name) => `http://127.0.0.1:${deadPort}/${encodeURIComponent(name)}`;
const base = Date.parse('2026-03-01T10:00:00Z');

// Listed newest first, so the rows come in this order.
async function storedList(folders) {
  await fs.writeFile(path.join(folders.files, 'kept.pdf'), 'x'.repeat(2048));
  const rec = (id, fileName, over) => ({
    id,
    url: at(fileName),
    kind: 'http',
    dir: folders.files,
    fileName,
    category: 'general',
    size: 2048,
    done: 0,
    status: 'paused',
    resumable: 1,
    created: base - Number(id.slice(-2)) * 60000,
    ...over,
  });
  return [
    rec('0a1b2c3d4e01', 'paused-half.zip', {category: 'compressed', done: 1024, lastTry: base}),
    rec('0a1b2c3d4e02', 'waiting.mkv',
        {category: 'video', status: 'queued', queue: 'main', qpos: 1}),
    rec('0a1b2c3d4e03', 'broken.mp3', {
      category: 'music',
      status: 'error',
      err: 'connection refused',
      errCode: 'network',
      resumable: 0,
      size: -1,
    }),
    rec('0a1b2c3d4e04', 'kept.pdf', {
      category: 'documents',
      status: 'completed',
      done: 2048,
      finished: base,
    }),
    rec('0a1b2c3d4e05', 'vanished.pdf', {
      category: 'documents',
      status: 'completed',
      done: 2048,
      finished: base,
    }),
  ];
}

const IDS = ['0a1b2c3d4e01', '0a1b2c3d4e02', '0a1b2c3d4e03', '0a1b2c3d4e04', '0a1b2c3d4e05'];

const rowIds = (page) =>
    page.evaluate(() => [...document.querySelectorAll('tbody tr.row')].map((r) => r.dataset.id));
const selectedIds = (page) => page.evaluate(
    () => [...document.querySelectorAll('tbody tr.row.sel')].map((r) => r.dataset.id));
const statuses = (page) => page.evaluate(
    () => [...document.querySelectorAll('tbody tr.row')].map(
        (r) => [r.dataset.id, r.querySelector('.st-text').textContent]));
const row = (page, id) => page.locator(`tbody tr.row[data-id="${id}"]`);
const htmlState = (page) =>
    page.evaluate(() => [document.documentElement.lang, document.documentElement.dataset.theme]);

// The page's own words for the stored error's code, in its current language.
const errMessage = (page) =>
    page.evaluate(async () => (await import('/js/i18n.js')).t('err.network'));

async function waitForRows(page) {
  await page.waitForSelector('.shell');
  await page.waitForFunction(
      (n) => document.querySelectorAll('tbody tr.row').length === n, IDS.length);
}

test('the real program serves the main window over its stored list', async (t) => {
  const b = await launch();
  t.after(() => b.close());
  const prog = await startProgram({downloads: storedList});
  t.after(() => prog.cleanup());
  try {
    const page = await b.newPage();
    await page.goto(prog.url);
    await waitForRows(page);
    // Policy violations are gathered per document: look at the first load before any reload.
    await assertClean(page);
    const token = await page.evaluate(() => localStorage.getItem('qlm_token'));
    assert.match(token ?? '', /^[0-9a-f]{16,}$/i, 'the page keeps the traded UI token');
    assert.equal(new URL(page.url()).hash, '#r=main', 'the used code leaves the address');

    const settingsNow = async () => (await apiCall(prog, token, 'GET', '/settings')).settings;
    const putSettings = async (change) =>
        apiCall(prog, token, 'PUT', '/settings', {...(await settingsNow()), ...change});

    await putSettings({language: 'en', theme: 'light'});
    await page.reload();
    await waitForRows(page);
    assert.deepEqual(await htmlState(page), ['en', 'light']);

    await t.test('every stored download is listed with its status', async () => {
      assert.deepEqual(await rowIds(page), IDS);
      const networkErr = await errMessage(page);
      assert.deepEqual(await statuses(page), [
        [IDS[0], 'Stopped 50.0%'],
        [IDS[1], 'Queued'],
        [IDS[2], 'Error: ' + networkErr],
        [IDS[3], 'Completed'],
        [IDS[4], 'Completed'],
      ]);
      const facts = await page.evaluate(async () => {
        const {store} = await import('/js/store.js');
        const v = (id) => store.items.get(id);
        return {
          exists: [v('0a1b2c3d4e04')?.exists, v('0a1b2c3d4e05')?.exists],
          errTip: document.querySelector('tr[data-id="0a1b2c3d4e03"]').cells[3].title,
          queued: !!document.querySelector('tr[data-id="0a1b2c3d4e02"] .q-mark'),
        };
      });
      assert.deepEqual(
          facts.exists, [true, false], 'the program tells a kept file from a gone one');
      assert.ok(facts.errTip.endsWith('connection refused'), facts.errTip);
      assert.equal(facts.queued, true, 'the queued download shows its queue mark');
    });

    await t.test('click, Ctrl-click and Shift-click select', async () => {
      await row(page, IDS[1]).click();
      assert.deepEqual(await selectedIds(page), [IDS[1]]);
      await row(page, IDS[3]).click({modifiers: ['Control']});
      assert.deepEqual(await selectedIds(page), [IDS[1], IDS[3]]);
      await row(page, IDS[4]).click({modifiers: ['Shift']});
      assert.deepEqual(await selectedIds(page), [IDS[3], IDS[4]], 'a range from the anchor');
      await row(page, IDS[0]).click({modifiers: ['Shift']});
      assert.deepEqual(await selectedIds(page), IDS.slice(0, 4));
      await row(page, IDS[2]).click({modifiers: ['Control']});
      assert.deepEqual(await selectedIds(page), [IDS[0], IDS[1], IDS[3]]);
      await row(page, IDS[0]).click();
      assert.deepEqual(await selectedIds(page), [IDS[0]]);
      await shot(page, 'real-en-light');
    });

    await t.test(
        'the theme follows a settings change at once, the language after a reload', async () => {
          await putSettings({theme: 'dark'});
          await page.waitForFunction(
              () => document.documentElement.dataset.theme === 'dark', null, {timeout: WAIT});
          assert.equal((await htmlState(page))[0], 'en');
          await shot(page, 'real-en-dark');

          await putSettings({language: 'vi'});
          await waitForStore(
              page, ({store}) => store.settings?.language === 'vi', null, {timeout: WAIT});
          await page.reload();
          await waitForRows(page);
          assert.deepEqual(await htmlState(page), ['vi', 'dark']);
          assert.deepEqual((await statuses(page)).map(([, s]) => s), [
            'Đã dừng 50,0%',
            'Đang chờ',
            'Lỗi: ' + await errMessage(page),
            'Hoàn tất',
            'Hoàn tất',
          ]);
          await row(page, IDS[2]).click();
          await row(page, IDS[4]).click({modifiers: ['Control']});
          await shot(page, 'real-vi-dark');

          await putSettings({theme: 'light'});
          await page.waitForFunction(
              () => document.documentElement.dataset.theme === 'light', null, {timeout: WAIT});
          await shot(page, 'real-vi-light');
        });

    await t.test('a live download from a throttled server shows its active status', async () => {
      const slow = await startSlowServer();
      try {
        const added = await apiCall(prog, token, 'POST', '/downloads', {
          url: slow.url + '/live.iso',
          dir: prog.folders.files,
          fileName: 'live.iso',
          start: true,
        });
        const id = added.download.id;
        assert.match(id, /^[0-9a-f]{12}$/);
        const live = page.locator(`tbody tr.row[data-id="${id}"]`);
        await live.locator('.dot.st-downloading').waitFor({timeout: WAIT});
        await page.waitForFunction((rowId) => {
          const r = document.querySelector(`tr[data-id="${rowId}"]`);
          return r && r.cells[5].textContent.trim() !== '' && r.cells[4].textContent !== '';
        }, id, {timeout: WAIT});
        assert.match(await live.locator('.st-text').textContent(), /^\d+(,\d)?%$/);
        assert.ok(await live.locator('.mini').count(), 'a running download shows its bar');
        await live.click();
        await shot(page, 'real-vi-light-live');
        await apiCall(prog, token, 'POST', `/downloads/${id}/pause`, {});
        await live.locator('.dot.st-paused').waitFor({timeout: WAIT});
        assert.match(await live.locator('.st-text').textContent(), /^Đã dừng/);
      } finally {
        await slow.close();
      }
    });

    await assertClean(page);
    await page.close();
  } finally {
    const res = await prog.stop();
    // SIGTERM runs the program's own exit sequence, which ends with status 0.
    assert.deepEqual(res, {code: 0, sig: null}, prog.stderr);
  }
  // The stored list survives the run: every record is still there after the exit.
  const saved = JSON.parse(await fs.readFile(path.join(prog.folders.data, 'state.json'), 'utf8'));
  const savedIds = new Set(saved.downloads.map((d) => d.id));
  assert.deepEqual(IDS.filter((id) => !savedIds.has(id)), []);
});
