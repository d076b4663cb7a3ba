// How the main window reacts to change notices, against the stub server whose state the test
// moves: completions and failures, pairing requests and the note about an older extension.
import assert from 'node:assert/strict';
import test from 'node:test';

import {launch, WAIT} from './support/browser.mjs';
import {dictionary} from './support/dialog-pages.mjs';
import {assertClean, openMain, waitForStore} from './support/pages.mjs';
import {defaultSettings, startStub, view} from './support/stub-server.mjs';

const b = await launch();
test.after(() => b.close());

for (const lang of ['en', 'vi'])
  test(`reactions to change notices (${lang})`, async (t) => {
    const a = view({id: 'aaaaaaaaaaa1', fileName: 'one.zip', status: 'downloading', done: 10});
    const c = view({id: 'aaaaaaaaaaa2', fileName: 'two.zip', status: 'downloading', done: 10});
    const f = view({id: 'aaaaaaaaaaa3', fileName: 'retry.iso', status: 'downloading'});
    const g = view({id: 'aaaaaaaaaaa4', fileName: 'broken.iso', status: 'downloading'});
    const settings = defaultSettings();
    settings.completeDialog = true;
    settings.language = lang;
    const stub = await startStub({
      items: [a, c, f, g],
      settings,
      routes: {
        'GET /api/downloads/aaaaaaaaaaa1': () => [200, {...a, status: 'completed', done: a.size}],
        'GET /api/downloads/aaaaaaaaaaa2': () => [200, {...c, status: 'completed', done: c.size}],
      },
    });
    t.after(() => stub.close());
    const page = await openMain(b, stub);
    await page.waitForFunction(() => document.querySelectorAll('tbody tr.row').length === 4);
    assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
    const L = await dictionary(page);
    const toasts = () => page.locator('.toast').allTextContents();

    await t.test('two completions in one poll: one complete window, one toast', async () => {
      stub.upsert({...a, status: 'completed', done: a.size, exists: true});
      stub.upsert({...c, status: 'completed', done: c.size, exists: true});
      await page.locator('.win-done').first().waitFor({timeout: WAIT});
      await page.locator('.toast', {hasText: 'two.zip'}).waitFor({timeout: WAIT});
      assert.equal(await page.locator('.win-done').count(), 1);
      assert.equal(
          (await toasts()).filter((x) => x.includes('one.zip')).length, 0,
          'the download with the window gets no toast');
      await page.locator('.win-done .win-x').click();
    });

    await t.test('a failure with a retry time shows no toast; one without does', async () => {
      stub.upsert(
          {...f, status: 'error', errCode: 'network', err: 'reset', retryAt: Date.now() + 60000});
      stub.upsert({...g, status: 'error', errCode: 'network', err: 'reset'});
      await page.locator('.toast.error', {hasText: 'broken.iso'}).waitFor({timeout: WAIT});
      assert.equal((await toasts()).filter((x) => x.includes('retry.iso')).length, 0);
    });

    await t.test(
        'a waiting pairing request gets one prompt; a new one after it closes', async () => {
          const req = {
            origin: 'chrome-extension://abcdefghijklmnopabcdefghijklmnop',
            name: 'Other <b>ext</b>',
            browser: 'chrome'
          };
          stub.state.extra.pairing = [req];
          stub.bump();
          await page.locator('.win-pair').waitFor({timeout: WAIT});
          stub.bump();
          await page.waitForTimeout(1500);
          assert.equal(await page.locator('.win-pair').count(), 1, 'not shown twice');
          assert.ok(
              (await page.locator('.win-pair').textContent()).includes('Other <b>ext</b>'),
              'the name is text');
          // Closed while still waiting at the server: the next notice asks again (perhaps at
          // once), in a new window.
          const first = await page.locator('.win-pair').elementHandle();
          await page.keyboard.press('Escape');
          await page.waitForFunction((el) => !el.isConnected, first, {timeout: WAIT});
          stub.bump();
          await page.locator('.win-pair').waitFor({timeout: WAIT});
          stub.state.extra.pairing = [];
          stub.bump();
          await waitForStore(page, ({store}) => store.pairing.length === 0, null, {timeout: WAIT});
          await page.keyboard.press('Escape');
          await page.locator('.win-pair').waitFor({state: 'detached', timeout: WAIT});
        });

    await t.test(
        'the older-extension note: put away, and back when it shows up again', async () => {
          stub.state.extra.extOld = true;
          stub.bump();
          const note = page.locator('.notes .note', {hasText: L('ext.old')});
          await note.waitFor({timeout: WAIT});
          await note.locator('button').last().click();
          await note.waitFor({state: 'detached', timeout: WAIT});
          stub.bump();
          await page.waitForTimeout(1200);
          assert.equal(await note.count(), 0, 'stays away while the same report stands');
          delete stub.state.extra.extOld;
          stub.bump();
          await page.waitForTimeout(1200);
          stub.state.extra.extOld = true;
          stub.bump();
          await note.waitFor({timeout: WAIT});
        });

    await assertClean(page, ['404', 'Failed to load resource']);
  });
