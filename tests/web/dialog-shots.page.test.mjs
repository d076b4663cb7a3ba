// Every window of the download and options modules drawn by the real program's pages in both
// languages and both themes: no text that is a dictionary key, no console error, no policy
// violation; a screenshot of each is kept under the build folder as window-language-theme.png.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import test from 'node:test';

import {launch, shot, WAIT} from './support/browser.mjs';
import {assertDrawn, openDlg, until} from './support/dialog-pages.mjs';
import {makeStubs, startFilePeer} from './support/dialog-peers.mjs';
import {apiCall, startProgram} from './support/real-program.mjs';

const UI_TOKEN = 'd'.repeat(64);
const base = Date.parse('2026-03-01T10:00:00Z');
const ID = {
  done: '0c0000000001',
  error: '0c0000000002',
  paused: '0c0000000003'
};

const peer = await startFilePeer({slice: 2048, everyMs: 120});
const b = await launch();
const stubs = await makeStubs();
const config = {
  version: 1,
  uiToken: UI_TOKEN,
  extTokens: [{
    origin: 'chrome-extension://abcdefghijklmnopabcdefghijklmnop',
    token: 'e'.repeat(64),
    name: 'QLM helper',
    created: 1,
  }],
};
const prog = await startProgram({
  dataFiles: {'config.json': JSON.stringify(config)},
  downloads: async (folders) => {
    await fs.writeFile(path.join(folders.files, 'Báo cáo quý.pdf'), 'x'.repeat(8192));
    const rec = (id, fileName, over) => ({
      id,
      url: peer.url + '/sized/' + encodeURIComponent(fileName) + '?size=8192',
      kind: 'http',
      dir: folders.files,
      fileName,
      category: 'documents',
      size: 8192,
      done: 0,
      status: 'paused',
      resumable: 1,
      created: base,
      ...over,
    });
    return [
      rec(ID.done, 'Báo cáo quý.pdf', {
        status: 'completed',
        done: 8192,
        finished: base + 65000,
        activeMs: 65000,
        avgSpeed: 126,
        desc: 'Quarter report <b>draft</b>',
        checksum: {algo: 'sha256', expected: 'cd'.repeat(32), actual: 'cd'.repeat(32), ok: true},
      }),
      rec(ID.error, 'installer-\u202Eexe.zip', {
        category: 'compressed',
        status: 'error',
        errCode: 'http',
        err: 'HTTP 403 Forbidden',
        done: 3000,
      }),
      rec(ID.paused, 'ubuntu-24.04-desktop-amd64.iso', {category: 'compressed', done: 4096}),
    ];
  },
  env: stubs.env,
});
const call = (method, route, body) => apiCall(prog, UI_TOKEN, method, route, body);
test.after(async () => {
  await b.close();
  await prog.stop().catch(() => {});
  await prog.cleanup();
  await stubs.cleanup();
  await peer.close();
});

const TOOLS = {
  tools: [
    {
      name: 'yt-dlp',
      path: '/home/u/.local/share/qlm/tools/yt-dlp',
      version: '2026.01.01',
      installed: true,
      installing: false,
      progress: 0,
      canInstall: true,
    },
    {
      name: 'ffmpeg',
      path: '',
      version: '',
      installed: false,
      installing: true,
      progress: 0.4,
      canInstall: true,
    },
    {
      name: 'deno',
      path: '',
      version: '',
      installed: false,
      installing: false,
      progress: 0,
      canInstall: true,
      error: 'the download failed: HTTP 404',
    },
  ],
};

// One entry per window: how to open it and what shows once it is drawn.
const WINDOWS = [
  [
    'add',
    async (page) => {
      await openDlg(page, 'addUrl', 'https://example.test/files/archive.zip');
      await page.locator('.win-add label.check').nth(1).click();
      return '.win-add';
    }
  ],
  [
    'info',
    async (page) => {
      const answer = await call('POST', '/downloads', {
        url: peer.url + '/sized/' + encodeURIComponent('Phim tài liệu.mp4') + '?size=' + (64 << 20),
        dir: prog.folders.files,
        pending: true,
      });
      await openDlg(page, 'fileInfo', answer.download.id, {duplicates: ['x']});
      await page.locator('.win-info .info-line b').waitFor();
      return '.win-info';
    }
  ],
  [
    'progress',
    async (page) => {
      const answer = await call('POST', '/downloads', {
        url: peer.url + '/sized/dataset.tar?size=' + (32 << 20),
        dir: prog.folders.files,
        start: true,
      });
      await openDlg(page, 'progress', answer.download.id);
      await page.locator('.win-progress .grid-table tbody tr td.num').first().waitFor({
        timeout: WAIT
      });
      await page.locator('.win-progress .seg').first().waitFor({timeout: WAIT});
      return '.win-progress';
    }
  ],
  [
    'progress-error',
    async (page) => {
      await openDlg(page, 'progress', ID.error);
      await page.locator('.win-progress .pg-err button').waitFor();
      return '.win-progress';
    }
  ],
  [
    'done',
    async (page) => {
      await openDlg(page, 'complete', ID.done);
      return '.win-done';
    }
  ],
  [
    'props',
    async (page) => {
      await openDlg(page, 'properties', ID.paused);
      return '.win-props';
    }
  ],
  [
    'refresh',
    async (page) => {
      await openDlg(page, 'refreshAddress', ID.error);
      return '.win-refresh';
    }
  ],
  [
    'delete',
    async (page) => {
      await openDlg(page, 'deleteItems', [ID.error]);
      return '.win-confirm';
    }
  ],
  [
    'folders',
    async (page) => {
      await page.evaluate(async () => {
        (await import('/js/dialogs.js')).dialogs.folderPicker('');
      });
      await page.locator('.win-fp .fp-row').first().waitFor();
      return '.win-fp';
    }
  ],
  [
    'options',
    async (page) => {
      await openDlg(page, 'options', 'general');
      return '.win-options';
    }
  ],
  [
    'options-saveto',
    async (page) => {
      await openDlg(page, 'options', 'saveto');
      return '.win-options';
    }
  ],
  [
    'options-browser',
    async (page) => {
      await openDlg(page, 'options', 'browser');
      await page.locator('.win-options .browser-row').first().waitFor();
      return '.win-options';
    }
  ],
  [
    'options-video',
    async (page) => {
      // A made tools answer shows a ready, an installing and a failed tool in one picture.
      await page.route('**/api/tools', (route) => route.fulfill({json: TOOLS}));
      await openDlg(page, 'options', 'video');
      await page.locator('.win-options .tool-row').first().waitFor();
      return '.win-options';
    }
  ],
  [
    'pair',
    async (page) => {
      await openDlg(page, 'pairingPrompt', {
        origin: 'chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba',
        name: 'QLM helper',
        browser: 'Chromium',
      });
      return '.win-pair';
    }
  ],
  [
    'shutdown',
    async (page) => {
      // The state poll stops so that the countdown shows the number set here.
      await page.evaluate(async () => {
        const s = await import('/js/store.js');
        s.stopPolling();
        s.store.shutdown = 57;
      });
      await openDlg(page, 'shutdownCountdown');
      return '.win-shutdown';
    }
  ],
];

test('every window in both languages and both themes', async (t) => {
  const page = await b.newPage();
  await page.goto(prog.url);
  await page.waitForSelector('.shell');
  const stored = (await call('GET', '/settings')).settings;
  for (const lang of ['en', 'vi']) {
    for (const theme of ['light', 'dark']) {
      await call('PUT', '/settings', {...stored, language: lang, theme});
      await t.test(`${lang} ${theme}`, async () => {
        for (const [name, open] of WINDOWS) {
          // The downloads that a window before started stop, so the list stays short.
          await call('POST', '/stop-all', {});
          await page.goto(prog.origin + '/#r=main');
          await page.reload();
          await page.waitForSelector('.shell');
          await page.waitForFunction(() => document.querySelectorAll('tbody tr.row').length > 0);
          assert.deepEqual(
              await page.evaluate(
                  () => [document.documentElement.lang, document.documentElement.dataset.theme]),
              [lang, theme]);
          const sel = await open(page);
          await page.locator(sel).last().waitFor();
          // Fonts and the first poll settle before the picture.
          await page.evaluate(() => document.fonts.ready);
          await page.waitForTimeout(250);
          await until(async () => (await page.locator('.toast').count()) === 0, 'no notice', WAIT);
          await shot(page, `${name}-${lang}-${theme}`);
          await assertDrawn(page, `${name} ${lang} ${theme}`);
          await page.unroute('**/api/tools');
        }
      });
    }
  }
});
