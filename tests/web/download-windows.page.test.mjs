// The windows that follow a download, against the real program on a stored list in a temporary
// data folder, with a file server on 127.0.0.1 as the download peer: the add window and what it
// sends, the file-information window and its confirmation, the stand-alone confirm page, the
// progress window, the complete window, the properties, a new address, and deleting.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import test from 'node:test';

import {launch, WAIT} from './support/browser.mjs';
import {assertDrawn, dictionary, openDlg, pageSize, recordCalls, topWin, until, winTitles} from './support/dialog-pages.mjs';
import {makeStubs, startFilePeer} from './support/dialog-peers.mjs';
import {apiCall, startProgram} from './support/real-program.mjs';

const peer = await startFilePeer();
const base = Date.parse('2026-03-01T10:00:00Z');
const EVIL = '<img src=x onerror="window.__pwned=1">\u202Egpj.exe';
const ID = {
  done: '0b0000000001',
  error: '0b0000000002',
  paused: '0b0000000003',
  evil: '0b0000000004',
};

async function storedList(folders) {
  await fs.writeFile(path.join(folders.files, 'report.pdf'), 'x'.repeat(4096));
  const rec = (id, fileName, over) => ({
    id,
    url: peer.url + '/sized/' + encodeURIComponent(fileName) + '?size=4096',
    kind: 'http',
    dir: folders.files,
    fileName,
    category: 'general',
    size: 4096,
    done: 0,
    status: 'paused',
    resumable: 1,
    created: base,
    ...over,
  });
  return [
    rec(ID.done, 'report.pdf', {
      category: 'documents',
      status: 'completed',
      done: 4096,
      finished: base + 5000,
      activeMs: 5000,
      avgSpeed: 819,
      desc: 'old words',
      checksum: {algo: 'sha256', expected: 'ab'.repeat(32), actual: 'ab'.repeat(32), ok: true},
    }),
    rec(ID.error, 'expired.zip', {
      category: 'compressed',
      status: 'error',
      errCode: 'http',
      err: 'HTTP 403 Forbidden',
      done: 1024,
    }),
    rec(ID.paused, 'half.iso', {done: 2048}),
    rec(ID.evil, EVIL, {desc: '<b>bold</b>\u202Ebackwards', done: 1000}),
  ];
}

const b = await launch();
test.after(async () => {
  await b.close();
  await peer.close();
});

// One program per language run, and the page's texts of that language.
let prog;
let token = '';
let L;
const call = (method, route, body) => apiCall(prog, token, method, route, body);

async function mainPage() {
  const page = await b.newPage();
  await page.goto(prog.url);
  await page.waitForSelector('.shell');
  token = await page.evaluate(() => localStorage.getItem('qlm_token'));
  await page.waitForFunction(() => document.querySelectorAll('tbody tr.row').length >= 4);
  return page;
}

const inputIn = (win, label) => win.locator('.field')
                                    .filter({has: win.page().locator(`label:text-is("${label}")`)})
                                    .locator('input, select, textarea')
                                    .first();
const tr = (page, key, vars) =>
    page.evaluate(async ([k, v]) => (await import('/js/i18n.js')).t(k, v), [key, vars]);
const toastText = (page) => page.locator('.toast .msg').allTextContents();
const detailOf = (id) => call('GET', '/downloads/' + id);
// The detail polls of one download's windows, for answers changed on the way.
const detailRoutes = new Map();
function detailRoute(id) {
  if (!detailRoutes.has(id)) {
    detailRoutes.set(id, (url) => url.pathname === '/api/downloads/' + id && url.search !== '');
  }
  return detailRoutes.get(id);
}

async function addPending(name, mode = 'sized', extra = {}) {
  const answer = await call('POST', '/downloads', {
    url:
        peer.url + '/' + mode + '/' + encodeURIComponent(name) + '?size=' + (extra.size || 4 << 20),
    dir: prog.folders.files,
    pending: true,
    ...extra.body,
  });
  return answer.download.id;
}

for (const lang of ['en', 'vi']) {
  test(`the download windows against the real program (${lang})`, async (t) => {
    const stubs = await makeStubs();
    prog = await startProgram({downloads: storedList, env: stubs.env});
    t.after(async () => {
      await prog.stop().catch(() => {});
      await prog.cleanup();
      await stubs.cleanup();
    });
    const page = await mainPage();
    const calls = recordCalls(page);
    await call(
        'PUT', '/settings',
        {...(await call('GET', '/settings')).settings, language: lang, theme: 'light'});
    await page.reload();
    await page.waitForSelector('.shell');
    L = await dictionary(page);
    assert.equal(await page.evaluate(() => document.documentElement.lang), lang);

    await t.test('the add window: addresses, the sign-in and more sub-forms', async () => {
      await openDlg(page, 'addUrl', '');
      const win = topWin(page);
      await win.locator('.win-title', {hasText: L('add.title')}).waitFor();
      const addr = inputIn(win, L('add.address'));
      const ok = win.locator('.win-foot button', {hasText: L('btn.ok')});

      await addr.fill('word');
      await ok.click();
      await win.locator('.form-err', {hasText: await tr(page, 'add.badUrl')}).waitFor();
      assert.equal(calls.to('/api/downloads').length, 0, 'a bare word is not sent');

      // A user name typed into the sign-in form and then hidden is not sent; a connection count
      // outside 1 to 32 is not sent either.
      await win.locator('label.check', {hasText: L('add.useAuth')}).click();
      await inputIn(win, L('add.user')).fill('someone');
      await inputIn(win, L('add.pass')).fill('secret');
      await win.locator('label.check', {hasText: L('add.useAuth')}).click();
      await win.locator('label.check', {hasText: L('add.more')}).click();
      await inputIn(win, L('add.referer')).fill('  https://page.example/list  ');
      await inputIn(win, L('add.checksum')).fill('   ');
      await inputIn(win, L('add.conns')).fill('40');
      await addr.fill(`127.0.0.1:${new URL(peer.url).port}/sized/typed.bin?size=4096`);
      await ok.click();
      const info = page.locator('.win-info');
      await info.waitFor();
      const sent = calls.to('/api/downloads');
      assert.equal(sent.length, 1);
      assert.deepEqual(sent[0].body, {
        url: `https://127.0.0.1:${new URL(peer.url).port}/sized/typed.bin?size=4096`,
        pending: true,
        referer: 'https://page.example/list',
      });
      // Cancel removes the pending download with its files.
      await info.locator('.win-foot button', {hasText: L('btn.cancel')}).click();
      await until(() => calls.to(/\/remove$/).length === 1, 'the removal');
      assert.deepEqual(calls.to(/\/remove$/)[0].body, {deleteFile: true});
      calls.clear();

      // A password with an empty user name is not sent; a user name with the box shown is.
      await openDlg(page, 'addUrl', peer.url + '/sized/auth.bin?size=4096');
      const w2 = topWin(page);
      await w2.locator('label.check', {hasText: L('add.useAuth')}).click();
      await inputIn(w2, L('add.pass')).fill('secret');
      await w2.locator('.win-foot button', {hasText: L('btn.ok')}).click();
      await page.locator('.win-info').waitFor();
      assert.deepEqual(
          calls.to('/api/downloads')[0].body,
          {url: peer.url + '/sized/auth.bin?size=4096', pending: true});
      await page.keyboard.press('Escape');
      await until(() => calls.to(/\/remove$/).length === 1, 'the removal on Escape');
      calls.clear();
    });

    await t.test('file information: typed and focused fields are kept, then start', async () => {
      const id = await addPending('server-name.bin');
      // The server renames the file and moves it while the user types: the detail answers are
      // changed on the way, as a server that learned a new name would send them.
      let rename = '';
      let moveTo = '';
      await page.route(detailRoute(id), async (route) => {
        const res = await route.fetch();
        const body = await res.json();
        if (rename) body.fileName = rename;
        if (moveTo) body.dir = moveTo;
        await route.fulfill({response: res, json: body});
      });
      await openDlg(page, 'fileInfo', id, {duplicates: ['x']});
      const win = page.locator('.win-info');
      const name = inputIn(win, L('info.fileName'));
      await until(async () => (await name.inputValue()) === 'server-name.bin', 'the server name');
      assert.ok(await win.locator('.note', {hasText: L('info.duplicate')}).count());
      await name.fill('my-name.bin');
      rename = 'renamed-by-server.bin';
      const dir = inputIn(win, L('info.saveTo'));
      await dir.focus();
      moveTo = '/somewhere/else';
      await page.waitForTimeout(1200);
      assert.equal(await name.inputValue(), 'my-name.bin', 'a typed name stays');
      assert.equal(await dir.inputValue(), prog.folders.files, 'a focused folder stays');
      await page.unroute(detailRoute(id));
      await page.waitForTimeout(700);

      // A folder name without its path is refused with the example; quotes are dropped.
      await dir.fill('Downloads');
      await win.locator('.win-foot button', {hasText: L('btn.start')}).click();
      await win.locator('.form-err', {hasText: '/home/…/Downloads'}).waitFor();
      assert.equal(calls.to(/\/confirm$/).length, 0);
      await dir.fill(`"${prog.folders.files}"`);
      await inputIn(win, L('info.desc')).fill('  for <b>later</b>  ');
      await win.locator('.win-foot button', {hasText: L('btn.start')}).click();
      await page.locator('.win-progress').waitFor();
      const [confirm] = calls.to(/\/confirm$/);
      assert.deepEqual(
          confirm.body, {later: false, desc: 'for <b>later</b>', fileName: 'my-name.bin'},
          'the unquoted folder equals the server\'s, so it is not sent');
      assert.equal(calls.to(/\/remove$/).length, 0, 'a decision removes nothing');
      await page.locator('.win-progress .win-foot button', {hasText: L('btn.close')}).click();
      await call('POST', `/downloads/${id}/pause`, {});
      calls.clear();
    });

    await t.test(
        'a folder the server cannot use stays in the window; remember sends after', async () => {
          const blocker = path.join(prog.folders.files, 'a-file');
          await fs.writeFile(blocker, 'not a folder');
          const id = await addPending('placed.bin');
          await openDlg(page, 'fileInfo', id);
          const win = page.locator('.win-info');
          await until(
              async () => (await inputIn(win, L('info.fileName')).inputValue()) === 'placed.bin',
              'name');
          await inputIn(win, L('info.saveTo')).fill(path.join(blocker, 'sub'));
          await win.locator('label.check', {hasText: L('info.rememberFor', {name: ''}).slice(0, 8)})
              .click();
          await win.locator('.win-foot button', {hasText: L('btn.start')}).click();
          await win.locator('.form-err', {hasText: await tr(page, 'err.folder')}).waitFor();
          assert.equal(
              calls.to('/api/categories/dir').length, 0, 'a refused folder is not remembered');
          assert.equal(await win.count(), 1, 'the window stays');

          const good = path.join(prog.folders.files, 'kept-here');
          await inputIn(win, L('info.saveTo')).fill(good);
          await win.locator('.win-foot button', {hasText: L('btn.later')}).click();
          await page.locator('.toast', {hasText: L('info.addedLater')}).waitFor();
          await until(() => calls.to('/api/categories/dir').length === 1, 'the category folder');
          assert.deepEqual(calls.to('/api/categories/dir')[0].body, {id: 'programs', dir: good});
          const confirm = calls.to(/\/confirm$/).pop();
          assert.equal(confirm.body.later, true);
          assert.equal(confirm.body.dir, good);
          calls.clear();

          // The same folder as the category's: nothing is sent.
          const id2 = await addPending('again.bin', 'sized', {body: {dir: good}});
          await openDlg(page, 'fileInfo', id2);
          const win2 = page.locator('.win-info');
          await until(
              async () => (await inputIn(win2, L('info.fileName')).inputValue()) === 'again.bin',
              'name');
          await win2
              .locator('label.check', {hasText: L('info.rememberFor', {name: ''}).slice(0, 8)})
              .click();
          await win2.locator('.win-foot button', {hasText: L('btn.later')}).click();
          await until(() => calls.to(/\/confirm$/).length === 1, 'the confirmation');
          await page.waitForTimeout(300);
          assert.equal(calls.to('/api/categories/dir').length, 0);
          calls.clear();
        });

    await t.test('an HLS master offers its qualities; one variant shows no row', async () => {
      const master = peer.url + '/hls/three.m3u8';
      const chosen = peer.url + '/hls/v720.m3u8';
      const answer = await call('POST', '/downloads', {
        url: master,
        kind: 'hls',
        variant: chosen,
        referer: 'https://page.example/watch',
        dir: prog.folders.files,
        pending: true,
      });
      const id = answer.download.id;
      const probed = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/probe');
      await openDlg(page, 'fileInfo', id);
      const probe = await probed;
      assert.deepEqual(
          probe.request().postDataJSON(),
          {url: master, kind: 'hls', referer: 'https://page.example/watch'});
      const variants = (await probe.json()).variants;
      assert.equal(variants.length, 3);
      const win = page.locator('.win-info');
      const quality = inputIn(win, L('info.quality'));
      await quality.waitFor();
      assert.equal(
          await quality.locator('option:checked').textContent(),
          variants.find((v) => v.url === chosen).label, 'the server\'s choice');
      await quality.selectOption({index: 2});
      await win.locator('.win-foot button', {hasText: L('btn.later')}).click();
      await until(() => calls.to(/\/confirm$/).length === 1, 'the confirmation');
      const body = calls.to(/\/confirm$/)[0].body;
      assert.deepEqual(
          [body.variant, body.audioUrl, body.label],
          [variants[2].url, variants[2].audioUrl || '', variants[2].label]);
      calls.clear();

      const single = await call('POST', '/downloads', {
        url: peer.url + '/hls/one.m3u8',
        kind: 'hls',
        dir: prog.folders.files,
        pending: true,
      });
      const again = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/probe');
      await openDlg(page, 'fileInfo', single.download.id);
      assert.ok(((await (await again).json()).variants || []).length <= 1);
      await page.waitForTimeout(200);
      assert.equal(
          await page
              .locator(
                  '.win-info .field', {has: page.locator(`label:text-is("${L('info.quality')}")`)})
              .isHidden(),
          true);
      await page.keyboard.press('Escape');
      // The removal is sent after the key: left unawaited, it lands in the next test's record.
      await until(() => calls.to(/\/remove$/).length === 1, 'the removal on Escape');
      assert.equal(calls.to(/\/remove$/)[0].path, `/api/downloads/${single.download.id}/remove`);
      calls.clear();
    });

    await t.test('a download that is gone closes its window with a notice', async () => {
      const id = await addPending('vanishing.bin');
      await openDlg(page, 'fileInfo', id);
      await page.locator('.win-info').waitFor();
      await call('POST', `/downloads/${id}/remove`, {deleteFile: true});
      await page.locator('.toast', {hasText: L('info.gone')}).waitFor();
      assert.equal(await page.locator('.win-info').count(), 0);
      assert.equal(calls.to(/\/remove$/).length, 0, 'a gone download is not removed again');
    });

    await t.test(
        'one confirm window per download; leaving the main window removes nothing', async () => {
          const id = await addPending('twice.bin');
          let polls = 0;
          const count = (req) => {
            const u = new URL(req.url());
            if (u.pathname === '/api/downloads/' + id && u.search) polls++;
          };
          page.on('request', count);
          await openDlg(page, 'fileInfo', id);
          await openDlg(page, 'fileInfo', id);
          await page.locator('.win-info').waitFor();
          assert.equal(await page.locator('.win-info').count(), 1);
          polls = 0;
          await page.waitForTimeout(2000);
          page.off('request', count);
          assert.ok(polls <= 5, 'one poll every 500 ms: ' + polls);
          // The server's silence limit removes it later, not the page.
          await page.reload();
          await page.waitForSelector('.shell');
          await page.waitForTimeout(300);
          assert.equal(calls.to(`/api/downloads/${id}/remove`).length, 0);
          assert.equal((await detailOf(id)).pending, true);
        });

    await t.test('closing the stand-alone confirm page removes the download at once', async () => {
      const id = await addPending('standalone.bin');
      await until(async () => (await detailOf(id)).done > 0, 'some bytes on disk', WAIT * 2);
      const part = await fs.readdir(prog.folders.files);
      assert.ok(part.some((f) => f.startsWith('standalone.bin')), part.join(', '));
      const alone = await b.newPage();
      await alone.goto(prog.origin + '/#r=' + encodeURIComponent('dlg/add/' + id));
      await alone.locator('.win-root.win-info').waitFor();
      await assertDrawn(alone, 'stand-alone confirm page');
      await alone.close({runBeforeUnload: true});
      await until(async () => {
        try {
          await detailOf(id);
          return false;
        } catch (err) {
          return /404/.test(err.message);
        }
      }, 'the removal of the pending download');
      const left = await fs.readdir(prog.folders.files);
      assert.ok(!left.some((f) => f.startsWith('standalone.bin')), left.join(', '));
    });

    await t.test('the stand-alone pages: progress to complete, later closes, gone', async () => {
      // The page closes itself, or says that it may be closed when the browser refuses.
      const ended = (p) => until(
          async () => p.isClosed() || (await p.locator('.boot-text').count()) > 0, 'the page end');
      const answer = await call('POST', '/downloads', {
        url: peer.url + '/sized/alone-done.bin?size=' + 48 * 1024,
        dir: prog.folders.files,
        start: true,
      });
      const alone = await b.newPage();
      await alone.goto(
          prog.origin + '/#r=' + encodeURIComponent('dlg/progress/' + answer.download.id));
      await alone.locator('.win-root.win-done').waitFor({timeout: WAIT * 2});
      assert.equal(await alone.title(), L('done.title'));
      await assertDrawn(alone, 'stand-alone complete page');
      await alone.locator('.win-foot button', {hasText: L('btn.close')}).click();
      await ended(alone);
      if (!alone.isClosed()) await alone.close();

      const id = await addPending('alone-later.bin');
      const later = await b.newPage();
      await later.goto(prog.origin + '/#r=' + encodeURIComponent('dlg/add/' + id));
      const win = later.locator('.win-root.win-info');
      await until(
          async () => (await inputIn(win, L('info.fileName')).inputValue()) === 'alone-later.bin',
          'the name');
      await win.locator('.win-foot button', {hasText: L('btn.later')}).click();
      const shown = Date.now();
      await later.locator('.toast', {hasText: L('info.addedLater')}).waitFor();
      await ended(later);
      assert.ok(Date.now() - shown >= 600, 'the page stays a moment for the notice');
      if (!later.isClosed()) await later.close();
      const kept = await detailOf(id);
      assert.ok(!kept.pending, 'the download was confirmed, not removed');

      const gone = await b.newPage();
      await gone.goto(prog.origin + '/#r=' + encodeURIComponent('dlg/done/ffffffffffff'));
      await gone.locator('.boot-text', {hasText: L('info.gone')}).waitFor();
      await gone.close();
      // The main window opened its own complete window for the stand-alone download that
      // finished; the cases below start without it.
      await page.reload();
      await page.waitForSelector('.shell');
    });

    await t.test('progress of a download with an open size', async () => {
      const answer = await call('POST', '/downloads', {
        url: peer.url + '/open/stream.bin',
        dir: prog.folders.files,
        start: true,
      });
      const id = answer.download.id;
      await openDlg(page, 'progress', id);
      const win = page.locator('.win-progress');
      await win.locator('.pbar.indeterminate').waitFor();
      await win.locator('.segbar.indeterminate').waitFor();
      const value = (label) => win.locator('.kv-row', {hasText: label}).locator('.kv-val');
      assert.equal(await value(L('pg.eta')).textContent(), '—');
      assert.equal(await value(L('pg.size')).textContent(), L('info.sizeUnknown'));
      assert.equal(
          await page.evaluate(
              (i) => import('/js/dialogs.js').then((m) => m.dialogs.hasProgressWindow(i)), id),
          true);

      // The limit tab: ticked with 0 sends 1024 bytes per second, unticked sends 0.
      await win.locator('.tab', {hasText: L('pg.tabLimit')}).click();
      const field = win.locator('input[type="number"]');
      const updates = () => calls.to(`/api/downloads/${id}/update`).map((c) => c.body);
      assert.equal(await field.inputValue(), '500', 'no limit yet: the field offers 500');
      await win.locator('label.check', {hasText: L('pg.limitThis')}).click();
      await field.fill('0');
      await field.press('Tab');
      await until(() => updates().length === 2, 'the limit');
      assert.deepEqual(updates(), [{limit: 500 * 1024}, {limit: 1024}]);
      assert.equal(await field.inputValue(), '1');
      await win.locator('label.check', {hasText: L('pg.limitThis')}).click();
      await until(() => updates().length === 3, 'no limit');
      assert.deepEqual(updates()[2], {limit: 0});
      await win.locator('.tab', {hasText: L('pg.tabDone')}).click();
      await win.locator('label.check', {hasText: L('pg.openDone')}).click();
      await until(() => updates().length === 4, 'open when done');
      assert.deepEqual(updates()[3], {openDone: true});

      // Pause, then resume.
      await win.locator('.tab', {hasText: L('pg.tabStatus')}).click();
      await win.locator('.win-foot button', {hasText: L('btn.pause')}).click();
      await win.locator('.win-foot button.primary', {hasText: L('btn.resume')}).waitFor();
      assert.equal(calls.to(`/api/downloads/${id}/pause`).length, 1);
      await win.locator('.win-foot button', {hasText: L('pg.hideDetails')}).click();
      assert.equal(await win.locator('.pg-details').isHidden(), true);
      await win.locator('.win-foot button', {hasText: L('pg.showDetails')}).click();
      await win.locator('.win-foot button', {hasText: L('btn.close')}).click();
      calls.clear();
    });

    await t.test(
        'more than 32 busy connections list 32; a silent server is waited out', async () => {
          let silent = false;
          const id = ID.paused;
          await page.route(detailRoute(id), async (route) => {
            if (silent) {
              await route.abort('connectionrefused');
              return;
            }
            const res = await route.fetch();
            const body = await res.json();
            body.status = 'downloading';
            body.size = 40 * 1024;
            body.segs = Array.from({length: 40}, (_, i) => ({
                                                   start: i * 1024,
                                                   end: (i + 1) * 1024,
                                                   recv: i * 1024 + 512,
                                                   busy: true,
                                                   state: 'receiving',
                                                 }));
            await route.fulfill({response: res, json: body});
          });
          await openDlg(page, 'progress', id);
          const win = page.locator('.win-progress');
          await until(
              async () => (await win.locator('.grid-table tbody tr').count()) === 32, '32 rows');
          assert.equal(await win.locator('.segbar .seg').count(), 40);
          silent = true;
          await page.waitForTimeout(1500);
          assert.equal(await page.locator('.boot-box').count(), 0, 'no lock screen');
          assert.equal(await win.count(), 1, 'the window stays');
          silent = false;
          await page.unroute(detailRoute(id));
          await win.locator('.grid-table tbody td', {hasText: L('pg.connStopped')}).waitFor();
          await win.locator('.win-foot button', {hasText: L('btn.close')}).click();
        });

    await t.test('a completion turns the progress window into the complete window', async () => {
      const answer = await call('POST', '/downloads', {
        url: peer.url + '/sized/soon-done.bin?size=' + 48 * 1024,
        dir: prog.folders.files,
        start: true,
      });
      const id = answer.download.id;
      await openDlg(page, 'progress', id);
      const done = page.locator('.win-done');
      await done.waitFor({timeout: WAIT * 2});
      assert.equal(await page.locator('.win-progress').count(), 0);
      assert.ok((await done.textContent()).includes('soon-done.bin'));
      // A second request gives the same one window; ticking the box turns the setting off once.
      await openDlg(page, 'complete', id);
      await openDlg(page, 'complete', id);
      await page.waitForTimeout(300);
      assert.equal(await page.locator('.win-done').count(), 1);
      await done.locator('label.check', {hasText: L('done.noMore')}).click();
      await done.locator('.win-foot button', {hasText: L('btn.close')}).click();
      await until(() => calls.to('/api/settings').length === 1, 'the settings');
      const put = calls.to('/api/settings')[0];
      assert.equal(put.method, 'PUT');
      assert.equal(put.body.completeDialog, false);
      assert.equal((await call('GET', '/settings')).settings.completeDialog, false);

      // With the window off, a completion in the main window is a notice.
      const next = await call('POST', '/downloads', {
        url: peer.url + '/sized/quiet-done.bin?size=' + 48 * 1024,
        dir: prog.folders.files,
        start: true,
      });
      await openDlg(page, 'progress', next.download.id);
      await page
          .locator('.toast', {hasText: L('msg.completed', {name: '\u2068quiet-done.bin\u2069'})})
          .waitFor({timeout: WAIT * 2});
      assert.equal(await page.locator('.win-done').count(), 0);
      // The main window hears of the same completion from its state poll: one notice only.
      await page.waitForTimeout(1500);
      assert.equal(await page.locator('.toast', {hasText: 'quiet-done.bin'}).count(), 1);
      await call(
          'PUT', '/settings', {...(await call('GET', '/settings')).settings, completeDialog: true});
      calls.clear();
    });

    await t.test(
        'the complete window opens the file and its folder through the system', async () => {
          await openDlg(page, 'complete', ID.done);
          const done = page.locator('.win-done');
          await done.waitFor();
          const text = await done.textContent();
          assert.ok(text.includes('SHA256 ✓'), text);
          await done.locator('.win-foot button', {hasText: L('act.openFolder')}).click();
          await done.waitFor({state: 'detached'});
          await until(
              async () => (await stubs.calls()).some((c) => c.startsWith('xdg-open ')), 'xdg-open');
          // A file that is no longer there: the notice, and the window stays.
          await fs.rm(path.join(prog.folders.files, 'report.pdf'));
          await openDlg(page, 'complete', ID.done);
          await done.waitFor();
          await done.locator('.win-foot button', {hasText: L('act.open')}).click();
          await page.locator('.toast.error', {hasText: await tr(page, 'msg.fileGone')}).waitFor();
          assert.equal(await done.count(), 1);
          await done.locator('.win-foot button', {hasText: L('btn.close')}).click();
          calls.clear();
        });

    await t.test('properties of a failed download name the error once', async () => {
      await openDlg(page, 'properties', ID.error);
      const win = page.locator('.win-props');
      await win.waitFor();
      const line = await win.locator('.st-line').textContent();
      const words = await tr(page, 'err.http');
      assert.equal(line.split(words).length - 1, 1, line);
      await page.keyboard.press('Escape');
      await win.waitFor({state: 'detached'});
    });

    await t.test('a window opened with the mouse draws no focus ring; Tab draws one', async () => {
      const focus = () => page.evaluate(() => {
        const a = document.activeElement;
        const s = getComputedStyle(a);
        return {
          inWindow: !!a.closest('.win'),
          ring: s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0,
        };
      });
      for (const id of [ID.paused, ID.error]) {
        await page.locator(`tr[data-id="${id}"]`).dblclick();
        const win = page.locator('.win-progress');
        await win.waitFor();
        await until(async () => (await focus()).inWindow, 'the first focus inside the window');
        assert.deepEqual(await focus(), {inWindow: true, ring: false}, id + ' opened');
        // The window holding the focus itself (as after a window above it closed) draws none.
        await win.evaluate((el) => el.focus());
        assert.deepEqual(await focus(), {inWindow: true, ring: false}, id + ' window');
        await page.keyboard.press('Tab');
        assert.deepEqual(await focus(), {inWindow: true, ring: true}, id + ' after Tab');
        await page.keyboard.press('Escape');
        await win.waitFor({state: 'detached'});
      }
    });

    await t.test('properties: a completed download sends only its description', async () => {
      await openDlg(page, 'properties', ID.done);
      const win = page.locator('.win-props');
      await win.waitFor();
      assert.equal(
          await inputIn(win, L('add.referer')).count(), 0, 'no edits of a finished download');
      await inputIn(win, L('info.desc')).fill('new words');
      await win.locator('.win-foot button', {hasText: L('btn.save')}).click();
      await win.waitFor({state: 'detached'});
      assert.deepEqual(calls.to(`/api/downloads/${ID.done}/update`)[0].body, {desc: 'new words'});

      // An unfinished one sends what changed.
      await openDlg(page, 'properties', ID.paused);
      await win.waitFor();
      await inputIn(win, L('add.conns')).fill('40');
      await inputIn(win, L('add.referer')).fill(' https://ref.example/ ');
      await inputIn(win, L('add.pass')).fill('pw');
      await win.locator('.win-foot button', {hasText: L('btn.save')}).click();
      await win.waitFor({state: 'detached'});
      assert.deepEqual(
          calls.to(`/api/downloads/${ID.paused}/update`)[0].body,
          {desc: '', referer: 'https://ref.example/', pass: 'pw'});
      calls.clear();
    });

    await t.test('markup and right-to-left names stay text', async () => {
      await openDlg(page, 'properties', ID.evil);
      const win = page.locator('.win-props');
      await win.waitFor();
      assert.equal(await win.locator('.done-name').textContent(), EVIL);
      await openDlg(page, 'progress', ID.evil);
      await page.locator('.win-progress').waitFor();
      await until(
          async () =>
              (await page.locator('.win-progress .win-title').textContent()).includes('gpj'),
          'the title');
      assert.equal(await page.locator('.win img').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await page.locator('.win-progress .win-foot button', {hasText: L('btn.close')}).click();
      await win.locator('.win-foot button', {hasText: L('btn.cancel')}).click();
    });

    await t.test(
        'an expired address: help in the progress window, then a new address', async () => {
          await openDlg(page, 'progress', ID.error);
          const win = page.locator('.win-progress');
          await win.locator('.pg-err').waitFor();
          await win.locator('.pg-err button', {hasText: L('act.refreshAddr')}).click();
          const refresh = page.locator('.win-refresh');
          await refresh.waitFor();
          const have = L('props.have', {size: await pageSize(page, 1024)}) + ' / ' +
              await pageSize(page, 4096);
          assert.ok((await refresh.textContent()).includes(have));
          const field = refresh.locator('input');
          await field.fill('not an address');
          await refresh.locator('.win-foot button', {hasText: L('refresh.go')}).click();
          await refresh.locator('.form-err', {hasText: await tr(page, 'add.badUrl')}).waitFor();
          await field.fill(`127.0.0.1:${new URL(peer.url).port}/sized/expired.zip?size=4096`);
          await refresh.locator('.win-foot button', {hasText: L('refresh.go')}).click();
          await refresh.waitFor({state: 'detached'});
          const sent = calls.all().filter((c) => c.path.startsWith(`/api/downloads/${ID.error}/`));
          assert.deepEqual(sent.map((c) => [c.path.split('/').pop(), c.body]), [
            [
              'update',
              {url: `https://127.0.0.1:${new URL(peer.url).port}/sized/expired.zip?size=4096`}
            ],
            ['start', {}],
          ]);
          await win.locator('.win-foot button', {hasText: L('btn.close')}).click();
          calls.clear();
        });

    await t.test('deleting: the files box only when something is completed', async () => {
      const ask = page.locator('.win-confirm');
      await openDlg(page, 'deleteItems', [ID.paused]);
      await ask.waitFor();
      assert.equal(await ask.locator('input[type="checkbox"]').count(), 0);
      assert.ok((await ask.textContent()).includes(L('ask.deletePartial')));
      await ask.locator('.win-foot button', {hasText: L('btn.removeFromList')}).click();
      await until(() => calls.to('/api/bulk').length === 1, 'the removal');
      assert.deepEqual(
          calls.to('/api/bulk')[0].body, {ids: [ID.paused], action: 'remove', deleteFile: false});

      await openDlg(page, 'deleteItems', [ID.done, ID.evil]);
      await ask.waitFor();
      assert.ok((await ask.textContent()).includes(L('ask.deleteMany', {n: 2})));
      await ask.locator('label.check').click();
      await ask.locator('.win-foot button', {hasText: L('btn.removeFromList')}).click();
      await until(() => calls.to('/api/bulk').length === 2, 'the second removal');
      assert.deepEqual(
          calls.to('/api/bulk')[1].body,
          {ids: [ID.done, ID.evil], action: 'remove', deleteFile: true});
      await openDlg(page, 'deleteItems', ['ffffffffffff']);
      await until(() => page.evaluate(() => window.__dlgResult === false), 'false for nothing');
    });

    assert.deepEqual(await winTitles(page), [], 'every window was closed');
    // The refusals and lost connections above were caused on purpose; nothing else may show.
    await assertDrawn(
        page, 'the main window after the download windows', ['Failed to load resource']);
  });
}
