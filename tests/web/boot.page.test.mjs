// Page start-up in Chromium: the window code, the stored token, the route, and the lock, offline
// and gone screens.
import assert from 'node:assert/strict';
import test from 'node:test';

import {launch, shot} from './support/browser.mjs';
import {assertClean, openMain, openRoute} from './support/pages.mjs';
import {startStub, TOKEN, view} from './support/stub-server.mjs';

const b = await launch();
test.after(() => b.close());

async function screenOf(page) {
  return page.evaluate(
      () => ({
        title: document.querySelector('.boot-title')?.textContent ?? null,
        text: document.querySelector('.boot-text')?.textContent ?? null,
        buttons: [...document.querySelectorAll('.boot-box button')].map((x) => x.textContent),
        role: document.querySelector('.boot-box')?.getAttribute('role') ?? null,
        lang: document.documentElement.lang,
      }));
}

test('a window code is traded for the token, which later windows find', async () => {
  const stub = await startStub({items: [view({id: 'x1', fileName: 'a.zip'})]});
  try {
    const page = await openMain(b, stub);
    assert.equal(
        await page.evaluate(() => location.hash), '#r=main', 'the spent code left the address');
    assert.equal(await page.evaluate(() => localStorage.getItem('qlm_token')), TOKEN);
    assert.equal(await page.title(), 'Quillmere');
    const [exchange] = stub.requestsTo('/api/auth/exchange');
    assert.equal(exchange.token, null, 'the exchange carries no token');
    assert.equal(exchange.contentType, 'application/json');
    assert.match(exchange.body.code, /^code\d+$/);
    const state = stub.requestsTo('/api/state')[0];
    assert.deepEqual(Object.keys(state.query), ['since', 'cid', 'view']);
    assert.equal(state.query.view, 'main');
    assert.match(state.query.cid, /^[0-9a-f]{16}$/);
    await assertClean(page);

    // A second window of the same origin whose code is refused still opens with the stored token.
    const second = await b.newPage();
    await second.goto(stub.url + '/#c=spent&r=main');
    await second.waitForSelector('.shell');
    await assertClean(second, ['401']);
    await page.close();
    await second.close();
  } finally {
    await stub.close();
  }
});

test('screens', async (t) => {
  await t.test('no code and no token: the lock screen, in the browser language', async () => {
    const stub = await startStub();
    try {
      for (const [locale, lang, title] of [
               ['en-US', 'en', 'This window is not authorised by QLM'],
               ['vi-VN', 'vi', 'Cửa sổ này chưa được QLM cấp quyền'],
      ]) {
        const page = await openRoute(b, stub, {code: false, locale});
        const s = await screenOf(page);
        assert.equal(s.title, title);
        assert.equal(s.lang, lang);
        assert.equal(s.role, 'alert');
        assert.equal(s.buttons.length, 1, 'a retry button');
        assert.equal(stub.requestsTo('/api/about').length, 0, 'nothing is asked without a token');
        await shot(page, `lock-${lang}`);
        await assertClean(page);
        await page.close();
      }
    } finally {
      await stub.close();
    }
  });

  await t.test('a spent code without a stored token: the lock screen', async () => {
    const stub = await startStub();
    try {
      const page = await b.newPage();
      await page.goto(stub.url + '/#c=used&r=main');
      await page.waitForSelector('.boot-text');
      assert.equal((await screenOf(page)).title, 'This window is not authorised by QLM');
      assert.equal(await page.evaluate(() => location.hash), '#r=main');
      await assertClean(page, ['401']);
      await page.close();
    } finally {
      await stub.close();
    }
  });

  await t.test('a stale stored token: the lock screen after the first request', async () => {
    const stub = await startStub();
    try {
      const page = await openMain(b, stub);
      stub.state.token = 'b'.repeat(64);
      await page.reload();
      await page.waitForSelector('.boot-text');
      assert.equal((await screenOf(page)).title, 'This window is not authorised by QLM');
      await assertClean(page, ['401']);
      await page.close();
    } finally {
      await stub.close();
    }
  });

  await t.test('the server not answering at start: the offline screen, and retry', async () => {
    const stub = await startStub();
    try {
      const page = await openMain(b, stub);
      stub.setOffline(true);
      await page.reload();
      await page.waitForSelector('.boot-text');
      const s = await screenOf(page);
      assert.equal(s.title, 'Not available');
      assert.equal(s.buttons.length, 1);
      await shot(page, 'offline-en');
      stub.setOffline(false);
      await page.click('.boot-box button');
      await page.waitForSelector('.shell');
      await assertClean(page, ['ERR_', 'Failed to load resource']);
      await page.close();
    } finally {
      await stub.close();
    }
  });

  await t.test('routes without a dialog: the gone screen, without a button', async () => {
    const stub = await startStub();
    try {
      // The confirm and progress windows open at once and close on their first 404 instead.
      for (const route of ['dlg/done/3fa9', 'dlg/video/aHR0cHM6Ly9hLmI', 'dlg/nothing/1', 'dlg/']) {
        const page = await openRoute(b, stub, {route});
        const s = await screenOf(page);
        assert.deepEqual(
            [s.title, s.text, s.buttons.length],
            ['Not available', 'This download is no longer there.', 0], route);
        assert.equal(await page.evaluate(() => location.hash), '#r=' + encodeURIComponent(route));
        if (route === 'dlg/done/3fa9') await shot(page, 'gone-en');
        // Looking up a download that is gone is a 404 that the browser logs.
        await assertClean(page, ['Failed to load resource']);
        await page.close();
      }
      assert.equal(stub.requestsTo('/api/state').length, 0, 'a dialog page never polls the state');
      const page = await openRoute(b, stub, {route: 'foo'});
      await page.waitForSelector('.shell');
      await page.close();
    } finally {
      await stub.close();
    }
  });
});

test('a route reaches the dialog of the collection with its arguments', async () => {
  const stub = await startStub();
  try {
    const page = await openRoute(b, stub, {route: 'dlg/nothing'});
    const got = await page.evaluate(async () => {
      const {addDialogs} = await import('/js/dialogs.js');
      const {openWindow} = await import('/js/win.js');
      const {openRoute, decodeRoute} = await import('/js/boot.js');
      const calls = [];
      addDialogs({
        video: (page, opts) => {
          calls.push([page, opts]);
          return openWindow({title: 'video'});
        },
        fileInfo: (id) => {
          calls.push([id]);
          return null;
        },
        complete: async (id) => {
          calls.push([id]);
          return openWindow({title: 'done ' + id});
        },
      });
      const b64 = (s) => btoa(String.fromCharCode(...new TextEncoder().encode(s)))
                             .replace(/\+/g, '-')
                             .replace(/\//g, '_');
      const page = 'https://ví.dụ/watch?v=1&t=2';
      const win1 = await openRoute(
          'dlg/video/' + b64(page).replace(/=+$/, '') + '/' +
          '%%%');
      win1.close(undefined, {keepPage: true});
      const win2 = await openRoute('dlg/video/@@/' + b64('https://a.b/frame'));
      win2.close(undefined, {keepPage: true});
      const gone = await openRoute('dlg/add/abc');
      const done = await openRoute('dlg/done/xyz');
      return {
        calls,
        gone: gone === null,
        doneTitle: done && document.title,
        decoded: [
          decodeRoute(b64('plain')),
          decodeRoute(b64('plain') + '=='),
          decodeRoute('_-8'),
          decodeRoute('/w'),
          decodeRoute('a'),
          decodeRoute(''),
        ],
      };
    });
    assert.deepEqual(got.calls, [
      ['https://ví.dụ/watch?v=1&t=2', {alt: ''}],
      ['', {alt: 'https://a.b/frame'}],
      ['abc'],
      ['xyz'],
    ]);
    assert.equal(got.gone, true, 'a dialog that gives no window shows the gone screen');
    assert.equal(got.doneTitle, 'done xyz', 'the dialog became the page');
    assert.deepEqual(got.decoded, ['plain', 'plain', '', '', '', '']);
    await assertClean(page);
    await page.close();
  } finally {
    await stub.close();
  }
});
