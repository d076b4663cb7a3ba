// The scheduler, speed-limit, statistics, about and shortcuts windows against the real program:
// what they show from a prepared list and statistics file, the bodies they send, and each window
// drawn in both languages and both themes without a console error or a text left untranslated.
import assert from 'node:assert/strict';
import test from 'node:test';

import {launch, shot, WAIT} from './support/browser.mjs';
import {assertFits, dictionary} from './support/dialog-pages.mjs';
import {assertClean, waitForStore} from './support/pages.mjs';
import {apiCall, freePort, startProgram, storedRecord} from './support/real-program.mjs';

const deadPort = await freePort();
const DAY = 86400000;

// The day key of the statistics file: the local date n days ago.
function dayKey(n) {
  const d = new Date(Date.now() - n * DAY);
  const p = (x) => String(x).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

const statsFile = JSON.stringify({
  days: {
    [dayKey(40)]: {bytes: 9 << 20, files: 9},  // outside the 30 days shown
    [dayKey(12)]: {bytes: 3 << 20, files: 2},
    [dayKey(3)]: {bytes: 40 << 20, files: 5},
    [dayKey(1)]: {bytes: 1024, files: 1},
  },
  totalBytes: 200 << 20,
  totalFiles: 31,
  since: Date.now() - 90 * DAY,
});

async function storedList(folders) {
  const rec = (id, fileName, qpos) => storedRecord(
      folders, deadPort, id, fileName,
      {size: 4096, status: 'queued', queue: 'main', qpos, created: Date.now() - qpos * 1000});
  return [rec('0b1b2c3d4e01', 'first.bin', 1), rec('0b1b2c3d4e02', 'second.bin', 2)];
}

const open = (page, name, ...args) => page.evaluate(async ([n, a]) => {
  const {openDialog} = await import('/js/dialogs.js');
  await openDialog(n, ...a);
}, [name, args]);

// Texts in the window that look like dictionary keys ("sch.name"): a key without its text.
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

for (const lang of ['en', 'vi'])
  test(`the tool windows against the real program (${lang})`, async (t) => {
    const b = await launch();
    t.after(() => b.close());
    const prog = await startProgram({downloads: storedList, dataFiles: {'stats.json': statsFile}});
    t.after(() => prog.cleanup());
    t.after(() => prog.stop().catch(() => {}));

    const page = await b.newPage();
    const sent = [];
    page.on('request', (r) => {
      if (r.url().includes('/api/') && r.method() !== 'GET') {
        sent.push({method: r.method(), path: new URL(r.url()).pathname, body: r.postData()});
      }
    });
    await page.goto(prog.url);
    await page.waitForSelector('.shell');
    const token = await page.evaluate(() => localStorage.getItem('qlm_token'));
    const settingsNow = async () => (await apiCall(prog, token, 'GET', '/settings')).settings;
    const putSettings = async (change) =>
        apiCall(prog, token, 'PUT', '/settings', {...(await settingsNow()), ...change});
    await putSettings({language: lang, theme: 'light'});
    await page.reload();
    await page.waitForSelector('.shell');
    assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
    const L = await dictionary(page);
    const MAIN = L('queue.main');

    await t.test('a new queue saved and started runs under the ID the server gave', async () => {
      await open(page, 'scheduler');
      const win = page.locator('.win-sched');
      await win.waitFor();
      await win.getByRole('button', {name: L('sch.newQueue')}).click();
      await win.locator('.sched-panel input[type="text"]').fill('Night');
      sent.length = 0;
      await win.getByRole('button', {name: L('tb.startQueue')}).click();
      await waitForStore(
          page, ({store}) => store.settings.queues.some((q) => q.name === 'Night' && q.id), null,
          {timeout: WAIT});
      const q = (await settingsNow()).queues.find((x) => x.name === 'Night');
      assert.match(q.id, /^q[0-9a-f]{6}$/);
      await page.waitForFunction(
          (id) => performance.getEntriesByType('resource')
                      .some((e) => e.name.endsWith(`/api/queues/${id}/start`)),
          q.id, {timeout: WAIT});
      assert.deepEqual(
          sent.map((s) => s.method + ' ' + s.path),
          ['PUT /api/settings', `POST /api/queues/${q.id}/start`]);
      await page.locator('.toast.ok', {hasText: L('sch.started', {name: 'Night'})}).waitFor({
        timeout: WAIT
      });
    });

    await t.test('the main queue keeps its name and cannot be deleted', async () => {
      const win = page.locator('.win-sched');
      await win.locator('.sched-queues .side-item', {hasText: MAIN}).click();
      const name = win.locator('.sched-panel input[type="text"]');
      assert.equal(await name.inputValue(), MAIN);
      assert.equal(await name.isDisabled(), true);
      await win.getByRole('button', {name: L('sch.deleteQueue')}).click();
      await page.locator('.toast.error', {hasText: L('sch.cannotDeleteMain')}).waitFor({
        timeout: WAIT
      });
    });

    await t.test('the day boxes store every day as the empty list', async () => {
      const win = page.locator('.win-sched');
      const save = () => Promise.all([
        page.waitForResponse(
            (r) => r.url().endsWith('/api/settings') && r.request().method() === 'PUT'),
        win.getByRole('button', {name: L('btn.save')}).click(),
      ]);
      await win.locator('.sched-queues .side-item', {hasText: 'Night'}).click();
      await win.getByText(L('sch.enable')).click();
      const days = win.locator('.days input');
      assert.equal(await days.count(), 7);
      // One box off, then on again: every day.
      await days.nth(2).uncheck();
      await save();
      let q = (await settingsNow()).queues.find((x) => x.name === 'Night');
      assert.deepEqual(q.schedule.days, [0, 1, 3, 4, 5, 6]);
      assert.equal(q.schedule.enabled, true);
      await win.locator('.days input').nth(2).check();
      await save();
      q = (await settingsNow()).queues.find((x) => x.name === 'Night');
      assert.deepEqual(q.schedule.days ?? [], []);
      // All seven off: the schedule switches off and still means every day.
      for (let i = 0; i < 6; i++) await win.locator('.days input').nth(i).uncheck();
      await win.locator('.days input').nth(6).click();
      assert.equal(await win.locator('.sched-body.off').count(), 1, 'the schedule part is dimmed');
      assert.equal(await win.locator('.days input:checked').count(), 7, 'every day shows again');
      await save();
      q = (await settingsNow()).queues.find((x) => x.name === 'Night');
      assert.equal(q.schedule.enabled, false);
      assert.deepEqual(q.schedule.days ?? [], []);
    });

    await t.test('files move up and down in their queue', async () => {
      const win = page.locator('.win-sched');
      await win.locator('.sched-queues .side-item', {hasText: MAIN}).click();
      await win
          .getByRole('tab', {name: new RegExp(L('sch.tabFiles').replace(/\s*\(?\{n\}.*$/, ''))})
          .click();
      const rows = win.locator('.q-file');
      await rows.first().waitFor();
      assert.equal(await rows.count(), 2);
      assert.equal(await rows.nth(0).getByRole('button', {name: L('sch.up')}).isDisabled(), true);
      assert.equal(await rows.nth(1).getByRole('button', {name: L('sch.down')}).isDisabled(), true);
      sent.length = 0;
      await rows.nth(0).getByRole('button', {name: L('sch.down')}).click();
      await page.waitForFunction(
          () => document.querySelector('.q-file .fname')?.textContent === 'second.bin', null,
          {timeout: WAIT});
      assert.deepEqual(
          sent.map((s) => [s.path, JSON.parse(s.body)]),
          [['/api/queues/main/order', {ids: ['0b1b2c3d4e02', '0b1b2c3d4e01']}]]);
      await closeAll(page);
    });

    await t.test('the speed limit refuses 0 and letters and sends 1 as 1', async () => {
      await open(page, 'speedLimiter');
      const win = page.locator('.win', {hasText: L('lim.max')});
      await win.waitFor();
      const max = win.locator('input[type="number"]');
      const ok = win.getByRole('button', {name: L('btn.ok')});
      sent.length = 0;
      for (const bad of ['0', '', '1.5']) {
        await max.fill(bad);
        await ok.click();
        assert.equal(await win.isVisible(), true, `"${bad}" keeps the window open`);
      }
      assert.deepEqual(sent, []);
      await max.fill('1');
      await win.getByText(L('lim.on')).click();
      await ok.click();
      await win.waitFor({state: 'detached', timeout: WAIT});
      assert.deepEqual(
          sent.map((s) => [s.path, JSON.parse(s.body)]), [['/api/limit', {on: true, kb: 1}]]);
      const quick = await page.evaluate(async () => {
        const {fmtSize, t} = await import('/js/i18n.js');
        const {LIMIT_CHOICES} = await import('/js/dlg-tools.js');
        return LIMIT_CHOICES.map((kb) => fmtSize(kb * 1024) + '/' + t('unit.sec'));
      });
      assert.equal(quick[0], '256 KB/s');
    });

    await t.test('statistics from the stored file', async () => {
      await open(page, 'stats');
      const win = page.locator('.win-stats');
      await win.waitFor();
      const tiles = await win.locator('.stat-tile strong').allTextContents();
      assert.equal(tiles.length, 3);
      assert.equal(tiles[1], '31');
      assert.equal(await win.locator('.chart-col').count(), 30);
      assert.equal(await win.locator('.chart-peak').count(), 1);
      assert.match(await win.locator('.chart-peak').textContent(), /^40([.,]0+)? MB$/);
      await win.getByRole('button', {name: L('stat.showTable')}).click();
      assert.equal(await win.locator('.stat-table tbody tr').count(), 3);
      await win.getByRole('button', {name: L('stat.showChart')}).waitFor();
      await closeAll(page);
    });

    await t.test('thirty empty days give a flat chart and no peak', async () => {
      await page.route('**/api/stats*', (route) => route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({
          totalBytes: 0,
          totalFiles: 0,
          since: Date.now(),
          days: Array.from({length: 30}, (_, i) => ({day: dayKey(29 - i), bytes: 0, files: 0})),
          byCategory: {},
          byStatus: {},
          listBytes: 0,
          listCount: 0,
        }),
      }));
      await open(page, 'stats');
      const win = page.locator('.win-stats');
      await win.waitFor();
      assert.equal(await win.locator('.chart-peak').count(), 0);
      const heights =
          await win.locator('.chart-bar').evaluateAll((bars) => bars.map((b) => b.style.height));
      assert.ok(heights.every((x) => x === '0%'), heights.join());
      await win.getByRole('button', {name: L('stat.showTable')}).click();
      await win.getByText(L('stat.none')).waitFor();
      await closeAll(page);
      await page.unroute('**/api/stats*');
    });

    await t.test(
        'statistics rows keep name and count on one line; the peak stays inside', async () => {
          // On the page size where the window was seen to grow past the page.
          await page.setViewportSize({width: 1280, height: 800});
          const categories = (await settingsNow()).categories.map((c) => c.id);
          const answer = (peakAt) => ({
            totalBytes: 900 << 20,
            totalFiles: 120,
            since: Date.now() - 60 * DAY,
            days: Array.from({length: 30}, (_, i) => ({
                                             day: dayKey(29 - i),
                                             bytes: i === peakAt ? 235 << 20 : (i % 4) << 20,
                                             files: i % 3,
                                           })),
            byStatus: {completed: 40, downloading: 3, paused: 7, queued: 12, error: 2},
            byCategory: Object.fromEntries(categories.map((id, i) => [id, i + 1])),
            listBytes: 1 << 30,
            listCount: 64,
          });
          for (const [where, peakAt] of [['last', 29], ['first', 0], ['middle', 14]]) {
            await page.route('**/api/stats*', (route) => route.fulfill({json: answer(peakAt)}));
            await open(page, 'stats');
            const win = page.locator('.win-stats');
            await win.waitFor();
            const facts = await win.evaluate((w) => {
              const rect = (el) => el.getBoundingClientRect();
              const body = w.querySelector('.win-body');
              const plot = rect(w.querySelector('.chart-plot'));
              const peak = rect(w.querySelector('.chart-peak'));
              return {
                rows: [...w.querySelectorAll('.stat-row')].map((row) => {
                  const [name, count] = [...row.children].map(rect);
                  return name.right <= count.left && name.bottom > count.top &&
                      count.bottom > name.top;
                }),
                scrolls: body.scrollHeight > body.clientHeight + 1,
                peakInside: peak.left >= plot.left - 0.5 && peak.right <= plot.right + 0.5,
              };
            });
            assert.equal(facts.peakInside, true, `a peak at the ${where} day`);
            assert.deepEqual(
                facts.rows, Array(5 + categories.length).fill(true), 'each name beside its count');
            assert.equal(facts.scrolls, false, 'the window fits the page');
            await shot(page, `stats-peak-${where}-${lang}`);
            await assertFits(page, `statistics with the peak at the ${where} day`);
            await closeAll(page);
            await page.unroute('**/api/stats*');
          }
          await page.setViewportSize({width: 1180, height: 720});
        });

    await t.test('a failing statistics request opens nothing', async () => {
      await page.route(
          '**/api/stats*',
          (route) => route.fulfill(
              {status: 500, contentType: 'application/json', body: '{"error":"broken"}'}));
      await open(page, 'stats');
      await page.locator('.toast.error').first().waitFor({timeout: WAIT});
      assert.equal(await page.locator('.win-stats').count(), 0);
      await page.unroute('**/api/stats*');
    });

    await t.test('about and shortcuts', async () => {
      await open(page, 'about');
      const about = page.locator('.win-about');
      await about.waitFor();
      const text = await about.textContent();
      assert.ok(text.includes('127.0.0.1:' + prog.port), text);
      assert.ok(text.includes(prog.folders.data), text);
      await closeAll(page);
      await open(page, 'shortcuts');
      const keys = await page.locator('.win .kbd').allTextContents();
      assert.deepEqual(keys.slice(0, 3), ['Ctrl + N / Insert', 'Ctrl + V', 'Enter']);
      // Each cap sits beside its text, as wide as its own keys; the texts line up in one column.
      const caps =
          await page.locator('.win-keys .key-row').evaluateAll((rows) => rows.map((row) => {
            const [cap, text] = [...row.children].map((el) => el.getBoundingClientRect());
            return {
              beside: cap.right < text.left && cap.bottom > text.top && text.bottom > cap.top,
              width: cap.width,
              textLeft: Math.round(text.left),
            };
          }));
      assert.equal(caps.length, 9);
      assert.ok(caps.every((c) => c.beside), JSON.stringify(caps));
      assert.equal(new Set(caps.map((c) => c.textLeft)).size, 1, 'the texts line up');
      assert.ok(caps.at(-1).width < caps[0].width / 2, 'the Esc cap is not stretched');
      await closeAll(page);
    });

    await t.test('batch from a pattern adds to the chosen queue', async () => {
      await open(page, 'batch', {});
      const win = page.locator('.win-batch');
      await win.waitFor();
      assert.equal(await win.getByRole('button', {name: L('bat.addQueue')}).isDisabled(), true);
      await win.locator('input.mono').fill(`http://127.0.0.1:${deadPort}/img[01-12].jpg`);
      await win.locator('input.mono').press('Enter');
      await win.locator('.bat-row').nth(11).waitFor({timeout: WAIT});
      assert.equal(await win.locator('.bat-row').count(), 12);
      assert.equal(await win.locator('.bat-row .fname').first().textContent(), 'img01.jpg');
      // With a list there, Enter in the pattern field makes a new list and adds nothing.
      sent.length = 0;
      await win.locator('input.mono').fill(`http://127.0.0.1:${deadPort}/img[01-03].jpg`);
      await win.locator('input.mono').press('Enter');
      await page.waitForFunction(
          () => document.querySelectorAll('.win-batch .bat-row').length === 3, null,
          {timeout: WAIT});
      assert.deepEqual(sent.map((x) => x.path), ['/api/batch/expand']);
      await win.locator('input.mono').fill(`http://127.0.0.1:${deadPort}/img[01-12].jpg`);
      await win.locator('input.mono').press('Enter');
      await win.locator('.bat-row').nth(11).waitFor({timeout: WAIT});
      await win.locator('select').nth(1).selectOption({label: 'Night'});
      await win.getByRole('button', {name: L('bat.none')}).click();
      await win.locator('.bat-row input').nth(3).check();
      sent.length = 0;
      await win.getByRole('button', {name: L('bat.addQueue')}).click();
      await win.waitFor({state: 'detached', timeout: WAIT});
      const night = (await settingsNow()).queues.find((x) => x.name === 'Night');
      const body = JSON.parse(sent.find((x) => x.path === '/api/batch/add').body);
      assert.deepEqual(body, {
        urls: [`http://127.0.0.1:${deadPort}/img04.jpg`],
        start: false,
        queue: night.id,
        category: '',
        dir: '',
        batch: '',
        referrer: '',
      });
      await page.locator('.toast.ok', {hasText: L('bat.added', {n: 1})}).waitFor({timeout: WAIT});
    });

    await t.test(
        '3000 addresses from text show 1500 rows; a chip ticks its type among all', async () => {
          const lines = Array.from(
              {length: 3000},
              (_, i) => `http://127.0.0.1:${deadPort}/f${i}.${i % 3 === 0 ? 'zip' : 'iso'}`);
          let added = null;
          await page.route('**/api/batch/add', async (route) => {
            added = JSON.parse(route.request().postData());
            await route.fulfill(
                {contentType: 'application/json', body: JSON.stringify({added: 1000, failed: 2})});
          });
          await open(page, 'batch', {text: lines.join('\n')});
          const win = page.locator('.win-batch');
          await win.getByText(L('bat.more', {n: 1500})).waitFor({timeout: WAIT});
          assert.equal(await win.locator('.bat-row').count(), 1500);
          await win.getByRole('button', {name: '.zip (1000)'}).click();
          await win.getByText(L('bat.count', {n: 1000, total: 3000})).waitFor();
          await win.getByRole('button', {name: L('bat.startNow')}).click();
          await win.waitFor({state: 'detached', timeout: WAIT});
          assert.equal(added.urls.length, 1000);
          assert.ok(added.urls.every((u) => u.endsWith('.zip')));
          assert.equal(added.urls[999], lines[2997]);
          assert.equal(added.start, true);
          assert.equal(added.queue, '');
          await page
              .locator(
                  '.toast.error',
                  {hasText: L('bat.added', {n: 1000}) + ' ' + L('msg.someFailed', {n: 2})})
              .waitFor({timeout: WAIT});
          await page.unroute('**/api/batch/add');
        });

    await t.test('a link batch handed over by the extension', async () => {
      const origin = 'chrome-extension://bmlhejdhagicmhmiahbabmfcdbkjkefj';
      const ext = async (route, body, extToken) => {
        const headers = {'Content-Type': 'application/json', Origin: origin};
        if (extToken) headers['X-QLM-Token'] = extToken;
        const res = await fetch(prog.origin + '/api' + route, {
          method: 'POST',
          headers,
          body: JSON.stringify(body),
          signal: AbortSignal.timeout(5000)
        });
        assert.equal(res.status, 200, await res.clone().text());
        return res.json();
      };
      const hello =
          await ext('/ext/hello', {name: 'Quillmere', browser: 'chrome', version: '1.0.3'});
      assert.equal(hello.status, 'ok');
      const links = [1, 2, 3].map((i) => `http://127.0.0.1:${deadPort}/part${i}.rar`);
      const made = await ext(
          '/ext/links', {
            urls: [...links, 'mailto:x@y.test'],
            referrer: `http://127.0.0.1:${deadPort}/page.html`,
            pageTitle: 'Parts <i>page</i>',
          },
          hello.token);
      const route = new URL(made.dialogUrl).hash.match(/r=([^&]+)/)[1];
      const id = decodeURIComponent(route).split('/')[2];
      await open(page, 'batch', {batchId: id});
      const win = page.locator('.win-batch');
      await win.locator('.bat-row').nth(2).waitFor({timeout: WAIT});
      assert.equal(await win.locator('.bat-row').count(), 3);
      assert.equal(
          await win.locator('.win-title').textContent(), L('tb.batch') + ' — Parts <i>page</i>');
      let added = null;
      await page.route('**/api/batch/add', async (r) => {
        added = JSON.parse(r.request().postData());
        await r.fulfill(
            {contentType: 'application/json', body: JSON.stringify({added: 3, failed: 0})});
      });
      await win.getByRole('button', {name: L('bat.startNow')}).click();
      await win.waitFor({state: 'detached', timeout: WAIT});
      await page.unroute('**/api/batch/add');
      assert.deepEqual(added.urls, links);
      assert.equal(added.batch, id);
      assert.equal(added.referrer, `http://127.0.0.1:${deadPort}/page.html`);
    });

    await t.test('a link batch the server never had shows that it expired', async () => {
      await open(page, 'batch', {batchId: 'b0000000000000000'});
      const win = page.locator('.win-batch');
      await win.getByText(L('bat.expired'), {exact: false}).waitFor({timeout: WAIT});
      assert.equal(await win.locator('.tabs').count(), 0, 'a link batch has no tabs');
      await closeAll(page);
    });

    // This one walks both languages itself: once is enough.
    if (lang === 'en') {
      await t.test('every window in both languages and both themes', async () => {
        const windows = [
          ['scheduler', '.win-sched'],
          ['speedLimiter', '.win'],
          ['stats', '.win-stats'],
          ['about', '.win-about'],
          ['shortcuts', '.win'],
          [
            'batch', '.win-batch', {
              text: `see http://127.0.0.1:${deadPort}/a.zip and <b>http://127.0.0.1:${
                  deadPort}/\u05d0\u05d1.pdf</b>`
            }
          ],
        ];
        for (const lang of ['en', 'vi']) {
          for (const theme of ['light', 'dark']) {
            await putSettings({language: lang, theme});
            const fresh = await b.newPage();
            await fresh.goto(prog.origin + '/#r=main');
            await fresh.waitForSelector('.shell');
            await fresh.waitForFunction(
                (l) => document.documentElement.lang === l, lang, {timeout: WAIT});
            for (const [name, sel, arg] of windows) {
              await open(fresh, name, ...(arg ? [arg] : []));
              await fresh.locator(sel).first().waitFor();
              if (name === 'batch') await fresh.locator('.bat-row').nth(1).waitFor({timeout: WAIT});
              assert.deepEqual(await rawKeys(fresh, sel), [], `${name} in ${lang}`);
              await fresh.evaluate(() => document.fonts.ready);
              await shot(fresh, `${name}-${lang}-${theme}`);
              await assertFits(fresh, `${name} in ${lang} ${theme}`);
              await closeAll(fresh);
            }
            await assertClean(fresh);
            await fresh.close();
          }
        }
      });
    }

    await assertClean(page, ['500', '404']);
  });
