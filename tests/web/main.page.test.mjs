// The main window in Chromium against the stub server: the list and its safety with outside
// names, the sidebar, sorting, search, the selection by mouse and keys, pasting and dropping,
// live changes, the server going away, the status bar and the themes.
import assert from 'node:assert/strict';
import test from 'node:test';

import {launch, shot, WAIT} from './support/browser.mjs';
import {assertClean, openMain, synced} from './support/pages.mjs';
import {defaultSettings, startStub, view} from './support/stub-server.mjs';

const b = await launch();
test.after(() => b.close());

const MARKUP = '<img src=x onerror="window.__pwned=1">.zip';
const RTL = 'song\u202Egpj.mp3';
const LONG =
    'Bản ghi cuộc họp tháng 3 — phiên bản đầy đủ có phụ đề tiếng Việt và rất nhiều chữ nữa.mp4';

function fixture() {
  const now = Date.now();
  const at = (s) => now - s * 1000;
  return [
    view({
      id: 'd1',
      fileName: 'ubuntu-24.04-desktop-amd64.iso',
      category: 'compressed',
      size: 6e9,
      done: 2.5e9,
      status: 'downloading',
      speed: 5.2e6,
      eta: 640,
      conns: 8,
      created: at(50),
      lastTry: at(40)
    }),
    view({
      id: 'd2',
      fileName: 'report.pdf',
      category: 'documents',
      status: 'completed',
      done: 1048576,
      exists: true,
      created: at(90)
    }),
    view({
      id: 'd3',
      fileName: MARKUP,
      category: 'compressed',
      status: 'error',
      errCode: 'gone',
      err: 'HTTP 404 <b>gone</b>',
      created: at(80)
    }),
    view({
      id: 'd4',
      fileName: RTL,
      category: 'music',
      status: 'paused',
      done: 300000,
      created: at(70)
    }),
    view({
      id: 'd5',
      fileName: 'pending.bin',
      pending: true,
      status: 'downloading',
      speed: 1000,
      size: 5000,
      done: 100,
      created: at(60)
    }),
    view({
      id: 'd6',
      fileName: 'movie.mkv',
      category: 'video',
      status: 'queued',
      queue: 'main',
      qpos: 1,
      size: -1,
      desc: 'Holiday <i>clip</i>',
      created: at(100)
    }),
    view({
      id: 'd7',
      fileName: 'file10.txt',
      category: 'documents',
      status: 'paused',
      created: at(110)
    }),
    view({
      id: 'd8',
      fileName: 'file2.txt',
      category: 'documents',
      status: 'connecting',
      errCode: 'timeout',
      err: 'read timeout',
      created: at(120)
    }),
    view({
      id: 'd9',
      fileName: LONG,
      category: 'video',
      status: 'paused',
      size: 734003200,
      done: 734003200 * 0.8,
      created: at(130)
    }),
  ];
}

const rowIds = (page) =>
    page.evaluate(() => [...document.querySelectorAll('tbody tr.row')].map((r) => r.dataset.id));
const selectedIds = (page) => page.evaluate(
    () => [...document.querySelectorAll('tbody tr.row.sel')].map((r) => r.dataset.id));
const statusLine = (page) => page.evaluate(() => document.querySelector('.statusbar').textContent);
const row = (page, id) => page.locator(`tbody tr.row[data-id="${id}"]`);

// Replaces the dialog collection's entries and the main window's action hooks with recorders.
async function recordActions(page) {
  await page.evaluate(async () => {
    const {addDialogs} = await import('/js/dialogs.js');
    const {mainHooks} = await import('/js/main.js');
    window.__calls = [];
    const rec = (name) => (...args) => {
      window.__calls.push([name, ...args]);
      return null;
    };
    addDialogs({
      addUrl: rec('addUrl'),
      batch: rec('batch'),
      progress: rec('progress'),
      options: rec('options'),
      speedLimiter: rec('speedLimiter')
    });
    mainHooks.openFile = (v) => window.__calls.push(['openFile', v.id]);
    mainHooks.deleteSelection = rec('deleteSelection');
    mainHooks.pauseOrResume = rec('pauseOrResume');
    mainHooks.rowMenu = (x, y) => window.__calls.push(['rowMenu', typeof x, typeof y]);
    mainHooks.toggleLimit = rec('toggleLimit');
  });
}
const calls = async (page) => {
  const c = await page.evaluate(() => window.__calls.splice(0));
  return c;
};

test('the list shows every confirmed download, and outside names only as text', async () => {
  for (const lang of ['en', 'vi']) {
    for (const theme of ['light', 'dark']) {
      const stub = await startStub(
          {items: fixture(), settings: {...defaultSettings(), language: lang, theme}});
      try {
        const page = await openMain(b, stub);
        await page.waitForSelector('tbody tr.row');
        await page.waitForTimeout(700);
        assert.deepEqual(
            (await rowIds(page)).sort(), ['d1', 'd2', 'd3', 'd4', 'd6', 'd7', 'd8', 'd9'],
            'the pending download is left out');
        const facts = await page.evaluate(() => {
          const cells = (id) => [...document.querySelector(`tr[data-id="${id}"]`).cells];
          const rect = (el) => el.getBoundingClientRect();
          const rows = [...document.querySelectorAll('tbody tr.row')];
          return {
            made: document.querySelectorAll('tbody img, tbody b, tbody i').length,
            pwned: window.__pwned,
            markupName: cells('d3')[0].textContent,
            rtlName: cells('d4')[0].textContent,
            heights: [...new Set(rows.map((r) => Math.round(rect(r).height)))],
            // Every cell of a row sits on the row's line and inside its own column.
            aligned: rows.every((r) => {
              const cs = [...r.cells];
              return cs.every(
                  (c, i) => Math.abs(rect(c).top - rect(r).top) < 1 &&
                      (i === 0 || rect(c).left >= rect(cs[i - 1]).right - 1));
            }),
            columnLefts: rows.map((r) => Math.round(rect(r.cells[2]).left)),
            nameFits: rows.every(
                (r) => rect(r.cells[0].firstChild).right <= rect(r.cells[0]).right + 0.5),
            errTip: cells('d3')[3].title,
            retryTip: cells('d8')[3].title,
            queueTip: cells('d6')[1].querySelector('.q-mark')?.title,
            etaOnlyWhileDownloading:
                [cells('d1')[4].textContent !== '', cells('d4')[4].textContent],
            mini: ['d1', 'd2', 'd4', 'd7', 'd6'].map((id) => !!cells(id)[3].querySelector('.mini')),
            lang: document.documentElement.lang,
            theme: document.documentElement.dataset.theme,
            title: document.title,
            multiselectable:
                document.querySelector('table.list').getAttribute('aria-multiselectable'),
          };
        });
        assert.equal(facts.made, 0);
        assert.equal(facts.pwned, undefined);
        assert.equal(facts.markupName, MARKUP);
        assert.equal(facts.rtlName, RTL);
        assert.deepEqual(facts.heights, [29]);
        assert.equal(facts.aligned, true, 'no cell left its column');
        assert.equal(new Set(facts.columnLefts).size, 1, 'the size column lines up on every row');
        assert.equal(facts.nameFits, true, 'long names are cut inside their cell');
        assert.ok(facts.errTip.endsWith(' — HTTP 404 <b>gone</b>'), facts.errTip);
        assert.ok(facts.retryTip.endsWith(' — read timeout'), facts.retryTip);
        assert.equal(facts.queueTip, lang === 'en' ? 'Main queue' : 'Hàng đợi chính');
        assert.deepEqual(facts.etaOnlyWhileDownloading, [true, '']);
        assert.deepEqual(
            facts.mini, [true, false, true, false, false],
            'bars for running or partly received downloads');
        assert.deepEqual(
            [facts.lang, facts.theme, facts.title, facts.multiselectable],
            [lang, theme, 'Quillmere', 'true']);
        await row(page, 'd4').click();
        await row(page, 'd9').click({modifiers: ['Control']});
        await shot(page, `main-${lang}-${theme}`);
        await assertClean(page);
        await page.close();
      } finally {
        await stub.close();
      }
    }
  }
});

test('the sidebar counts and filters', async () => {
  const stub = await startStub({items: fixture()});
  try {
    const page = await openMain(b, stub);
    await page.waitForSelector('tbody tr.row');
    const sidebar = () => page.evaluate(
        () => [...document.querySelectorAll('.side .side-item')].map(
            (r) =>
                [r.querySelector('.side-label').textContent,
                 r.querySelector('.side-count')?.textContent ?? '',
                 r.classList.contains('on'),
    ]),
    );
    assert.deepEqual(await sidebar(), [
      ['All downloads', '8', true],
      ['Compressed', '2', false],
      ['Documents', '3', false],
      ['Music', '1', false],
      ['Programs', '', false],
      ['Video', '2', false],
      ['General', '', false],
      ['Unfinished', '7', false],
      ['Finished', '1', false],
      ['Main queue', '1', false],
    ]);
    const pick = (label) => page.click(`.side-item:has(.side-label:text-is("${label}"))`);

    await pick('Finished');
    assert.deepEqual(await rowIds(page), ['d2']);
    await pick('Documents');
    assert.deepEqual((await rowIds(page)).sort(), ['d2', 'd7', 'd8']);
    await pick('Main queue');
    assert.deepEqual(await rowIds(page), ['d6']);
    assert.deepEqual(
        await page.evaluate(() => JSON.parse(localStorage.getItem('qlm_ui')).filter),
        {type: 'queue', id: 'main'});

    // A download of the queue that completes leaves the queue's filter and count.
    stub.upsert({
      ...stub.state.items.find((v) => v.id === 'd6'),
      status: 'completed',
      size: 10,
      done: 10,
      exists: true
    });
    await page.waitForFunction(() => document.querySelectorAll('tbody tr.row').length === 0);
    assert.equal(await page.textContent('.empty'), 'Nothing here.');
    assert.deepEqual((await sidebar()).at(-1), ['Main queue', '', true]);

    // A running queue pulses in the sidebar, and stops pulsing when it ends with nothing to do.
    stub.state.queues = [{id: 'main', running: true, total: 0, waiting: 0, active: 0}];
    stub.bump();
    await page.waitForSelector('.side .run-badge');
    assert.match(await statusLine(page), /A queue is running/);
    stub.state.queues = [{id: 'main', running: false, total: 0, waiting: 0, active: 0}];
    stub.bump();
    await page.waitForSelector('.side .run-badge', {state: 'detached'});

    await page.reload();
    await page.waitForSelector('.shell');
    assert.equal(
        await page.textContent('.side-item.on .side-label'), 'Main queue',
        'the filter survives a reload');
    await assertClean(page);
    await page.close();
  } finally {
    await stub.close();
  }
});

test('sorting by the headers', async () => {
  const stub = await startStub({items: fixture()});
  try {
    const page = await openMain(b, stub);
    await page.waitForSelector('tbody tr.row');
    assert.deepEqual(
        await rowIds(page), ['d1', 'd4', 'd3', 'd2', 'd6', 'd7', 'd8', 'd9'],
        'newest first by default');
    const header = (col) => page.locator(`th.c-${col} .th-btn`);
    const sortState = () => page.evaluate(
        () => [...document.querySelectorAll('th')]
                  .filter((t) => t.hasAttribute('aria-sort'))
                  .map(
                      (t) =>
                          [t.className.split(' ')[0], t.getAttribute('aria-sort'),
                           !!t.querySelector('.th-arrow')]));

    await header('name').click();
    assert.deepEqual(await sortState(), [['c-name', 'ascending', true]]);
    const names = await page.evaluate(
        () => [...document.querySelectorAll('tbody tr.row')].map((r) => r.cells[0].textContent));
    assert.ok(
        names.indexOf('file2.txt') < names.indexOf('file10.txt'), 'digit runs compare as numbers');
    assert.equal(names.indexOf('movie.mkv') + 1, names.indexOf('report.pdf'));
    await header('name').click();
    assert.deepEqual(await sortState(), [['c-name', 'descending', true]]);

    await header('status').click();
    assert.deepEqual(await sortState(), [['c-status', 'descending', true]]);
    await header('status').click();
    // Running first; among equal statuses the one further along first (d9 80 %, d4 28 %, d7 0 %).
    assert.deepEqual(await rowIds(page), ['d1', 'd8', 'd6', 'd9', 'd4', 'd7', 'd3', 'd2']);

    await header('size').click();
    const sizes = await page.evaluate(
        () => [...document.querySelectorAll('tbody tr.row')].map((r) => r.dataset.id));
    assert.equal(sizes[0], 'd1', 'largest first');
    assert.equal(sizes.at(-1), 'd6', 'an unknown size last');
    assert.deepEqual(
        await page.evaluate(() => JSON.parse(localStorage.getItem('qlm_ui')).sort),
        {col: 'size', dir: -1});
    await assertClean(page);
    await page.close();
  } finally {
    await stub.close();
  }
});

test('every column header reads whole beside its sort arrow, in both languages', async () => {
  for (const language of ['en', 'vi']) {
    const stub = await startStub({items: fixture(), settings: {...defaultSettings(), language}});
    try {
      const page = await openMain(b, stub);
      await page.waitForSelector('tbody tr.row');
      const cols = await page.evaluate(
          () => [...document.querySelectorAll('.list th')].map((th) => th.className.split(' ')[0]));
      assert.equal(cols.length, 8);
      const cut = [];
      for (const col of cols) {
        await page.locator(`th.${col} .th-btn`).click();
        await page.evaluate(() => document.fonts.ready);
        const head = await page.evaluate((c) => {
          const th = document.querySelector('th.' + c);
          const text = th.querySelector('.th-text');
          return {
            arrow: !!th.querySelector('.th-arrow'),
            cut: text.scrollWidth > text.clientWidth,
            text: text.textContent,
          };
        }, col);
        assert.equal(head.arrow, true, col + ' shows its arrow');
        if (head.cut) cut.push(head.text);
      }
      assert.deepEqual(cut, [], language + ': headers cut');
      await assertClean(page);
      await page.close();
    } finally {
      await stub.close();
    }
  }
});

test('selecting with the mouse and the keys', async (t) => {
  const stub = await startStub({items: fixture()});
  const page = await openMain(b, stub);
  await page.waitForSelector('tbody tr.row');
  // Newest first: d1 d4 d3 d2 d6 d7 d8 d9

  await t.test('arrows, Home, End, Shift and Ctrl+A', async () => {
    await page.locator('body').press('ArrowUp');
    assert.deepEqual(await selectedIds(page), ['d1'], 'Up without a cursor takes the first row');
    await page.keyboard.press('Shift+ArrowDown');
    await page.keyboard.press('Shift+ArrowDown');
    assert.deepEqual(await selectedIds(page), ['d1', 'd4', 'd3']);
    await page.keyboard.press('End');
    assert.deepEqual(await selectedIds(page), ['d9']);
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await selectedIds(page), ['d9'], 'not past the last');
    await page.keyboard.press('Shift+Home');
    assert.equal((await selectedIds(page)).length, 8);
    await page.keyboard.press('Escape');
    assert.deepEqual(await selectedIds(page), []);
    await page.keyboard.press('Control+a');
    assert.equal((await selectedIds(page)).length, 8);
    await page.keyboard.press('Home');
    assert.deepEqual(await selectedIds(page), ['d1']);
    await page.keyboard.press('Escape');
  });

  await t.test('click, Ctrl-click, Shift-click and a click on the empty space', async () => {
    await row(page, 'd4').click();
    assert.deepEqual(await selectedIds(page), ['d4']);
    await row(page, 'd2').click({modifiers: ['Control']});
    assert.deepEqual(await selectedIds(page), ['d4', 'd2']);
    await row(page, 'd7').click({modifiers: ['Shift']});
    assert.deepEqual(await selectedIds(page), ['d2', 'd6', 'd7'], 'a range from the anchor');
    assert.match(await statusLine(page), /^3 of 8 selected/);
    await row(page, 'd6').click({modifiers: ['Control']});
    assert.deepEqual(await selectedIds(page), ['d2', 'd7']);
    assert.deepEqual(
        await page.evaluate(
            () => [...document.querySelectorAll('tbody tr.row')].map(
                (r) => r.getAttribute('aria-selected'))),
        ['false', 'false', 'false', 'true', 'false', 'true', 'false', 'false'],
    );
    await page.mouse.click(700, 650);
    assert.deepEqual(await selectedIds(page), []);
    assert.match(await statusLine(page), /^Files: 8/);
  });

  await t.test('a search hides rows but keeps them selected', async () => {
    await row(page, 'd4').click();
    await row(page, 'd8').click({modifiers: ['Control']});
    await page.keyboard.press('Control+f');
    assert.equal(await page.evaluate(() => document.activeElement.className), 'search-input');
    await page.keyboard.type('FILE');
    await page.waitForFunction(() => document.querySelectorAll('tbody tr.row').length === 2);
    assert.deepEqual(await rowIds(page), ['d7', 'd8']);
    assert.match(
        await statusLine(page), /^2 of 8 selected/, 'the hidden selected row still counts');
    // Shift+Down whose anchor (d8) shows extends; after the anchor is hidden it starts anew.
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Shift+ArrowUp');
    assert.deepEqual(await selectedIds(page), ['d7', 'd8']);
    await page.fill('.search-input', 'movie');
    await page.waitForFunction(() => document.querySelectorAll('tbody tr.row').length === 1);
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Shift+ArrowDown');
    assert.deepEqual(await selectedIds(page), ['d6'], 'a hidden anchor: only the next row');
    await page.fill('.search-input', 'nothing like this');
    await page.waitForFunction(() => !document.querySelector('.empty').hidden);
    assert.equal(await page.textContent('.empty'), 'Nothing matches the search.');
    await page.focus('.search-input');
    await page.keyboard.press('Escape');
    assert.equal(await page.inputValue('.search-input'), '');
    assert.equal((await rowIds(page)).length, 8);
    assert.notEqual(await page.evaluate(() => document.activeElement.className), 'search-input');
  });

  await assertClean(page);
  await page.close();
  await stub.close();
});

test('keys, pasting and dropping reach the dialogs and actions', async () => {
  const stub = await startStub({items: fixture()});
  try {
    const page = await openMain(b, stub);
    await page.waitForSelector('tbody tr.row');
    await recordActions(page);

    await page.keyboard.press('Control+n');
    await page.keyboard.press('Insert');
    assert.deepEqual(await calls(page), [['addUrl', undefined], ['addUrl', undefined]]);

    // Pasting outside any field: one address, several, none; and inside a field, nothing.
    const paste = (text, target = 'document') => page.evaluate(
        ([text, target]) => {
          const data = new DataTransfer();
          data.setData('text/plain', text);
          const el = target === 'document' ? document.body : document.querySelector(target);
          el.dispatchEvent(
              new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true}));
        },
        [text, target],
    );
    await paste('  https://example.com/a.zip  ');
    const three = 'see https://a.test/1.zip and\nftp://b.test/2.iso https://c.test/3';
    await paste(three);
    await paste('just some words, no address');
    await paste('https://example.com/typed.zip', '.search-input');
    assert.deepEqual(await calls(page), [
      ['addUrl', 'https://example.com/a.zip'],
      ['batch', {text: three}],
    ]);

    // Dropping: a uri-list whose comment lines do not count, plain text with several addresses.
    const drop = (type, text) => page.evaluate(
        ([type, text]) => {
          const data = new DataTransfer();
          data.setData(type, text);
          const over =
              new DragEvent('dragover', {dataTransfer: data, bubbles: true, cancelable: true});
          document.querySelector('.list-wrap').dispatchEvent(over);
          const ev = new DragEvent('drop', {dataTransfer: data, bubbles: true, cancelable: true});
          document.querySelector('.list-wrap').dispatchEvent(ev);
          return [over.defaultPrevented, ev.defaultPrevented];
        },
        [type, text],
    );
    assert.deepEqual(
        await drop(
            'text/uri-list', '# from https://page.test/where\r\nhttps://dl.test/file.bin\r\n'),
        [true, true]);
    await drop('text/plain', 'https://a.test/1 #https://b.test/2 https://c.test/3');
    assert.deepEqual(await calls(page), [
      ['addUrl', 'https://dl.test/file.bin'],
      ['batch', {text: 'https://a.test/1\nhttps://c.test/3'}],
    ]);

    // Rows: Enter, double-click, Delete, Space, right-click.
    await row(page, 'd2').click();
    await page.keyboard.press('Enter');
    await row(page, 'd7').dblclick();
    await page.keyboard.press('Delete');
    await page.keyboard.press(' ');
    await row(page, 'd3').click({button: 'right'});
    assert.deepEqual(
        await selectedIds(page), ['d3'], 'a right-click outside the selection selects the row');
    assert.deepEqual(await calls(page), [
      ['openFile', 'd2'],
      ['progress', 'd7'],
      ['deleteSelection', ['d7']],
      ['pauseOrResume', ['d7']],
      ['rowMenu', 'number', 'number'],
    ]);

    // The limit button: a click switches, a right-click opens the limit window.
    await page.click('.sb-btn');
    await page.click('.sb-btn', {button: 'right'});
    assert.deepEqual(await calls(page), [['toggleLimit'], ['speedLimiter']]);

    // With a modal window open, none of it reaches the list.
    await page.evaluate(async () => {
      const {openWindow} = await import('/js/win.js');
      window.__modal = openWindow({title: 'modal'});
    });
    await page.keyboard.press('Control+n');
    await paste('https://example.com/b.zip');
    await page.keyboard.press('Delete');
    assert.deepEqual(await drop('text/uri-list', 'https://dl.test/x'), [false, false]);
    await page.evaluate(() => window.__modal.close());
    assert.deepEqual(await calls(page), []);
    await assertClean(page);
    await page.close();
  } finally {
    await stub.close();
  }
});

test('live changes, and a server that stops answering', async () => {
  const stub = await startStub({items: fixture()});
  try {
    const page = await openMain(b, stub);
    await page.waitForSelector('tbody tr.row');
    // d1 downloads and d8 connects; the pending d5 runs too but is not counted.
    assert.match(await statusLine(page), /^Files: 8.*Downloading: 2 \(4\.96 MB\/s\)/);
    await row(page, 'd2').click();
    await row(page, 'd7').click({modifiers: ['Control']});

    const d1 = stub.state.items.find((v) => v.id === 'd1');
    stub.upsert({...d1, done: 3e9, speed: 0});
    stub.remove('d2');
    stub.upsert(view({id: 'n1', fileName: 'new.zip', category: 'compressed', created: Date.now()}));
    await synced(page, stub);
    await page.waitForFunction(() => !document.querySelector('tr[data-id="d2"]'));
    assert.equal(await row(page, 'd1').locator('.st-text').textContent(), '50.0%');
    assert.equal((await rowIds(page))[0], 'n1');
    assert.deepEqual(await selectedIds(page), ['d7'], 'a removed download leaves the selection');
    assert.match(await statusLine(page), /^Files: 8.*Downloading: 2 \(0 KB\/s\)/);

    stub.setOffline(true);
    await page.waitForSelector('.sb-off', {timeout: WAIT});
    assert.match(await statusLine(page), /QLM does not answer/);
    assert.equal((await rowIds(page)).length, 8, 'the list stays as it was');
    await shot(page, 'main-offline-en');
    stub.upsert({...d1, status: 'completed', done: 6e9, exists: true});
    stub.setOffline(false);
    await page.waitForSelector('.sb-off', {state: 'detached', timeout: WAIT});
    await synced(page, stub);
    await page.waitForFunction(
        () => document.querySelector('tr[data-id="d1"] .st-text').textContent === 'Completed');
    assert.match(await statusLine(page), /Downloading: 1 \(0 KB\/s\)/);
    await assertClean(page, ['ERR_', 'Failed to load resource']);
    await page.close();
  } finally {
    await stub.close();
  }
});

test('an empty list welcomes, a filter that matches nothing says so', async () => {
  for (const lang of ['en', 'vi']) {
    const stub = await startStub({
      items: [view({id: 'p1', pending: true, fileName: 'pending.bin'})],
      settings: {...defaultSettings(), language: lang}
    });
    try {
      const page = await openMain(b, stub);
      await page.waitForSelector('.welcome');
      assert.equal(
          await page.textContent('.empty-title'),
          lang === 'en' ? 'No downloads yet' : 'Chưa có tệp tải xuống nào');
      assert.equal(await page.locator('.welcome button').count(), 2);
      await recordActions(page);
      await page.click('.welcome .btn.primary');
      await page.click('.welcome .btn:not(.primary)');
      assert.deepEqual(await calls(page), [['addUrl', undefined], ['options', 'browser']]);
      await shot(page, `welcome-${lang}`);
      stub.upsert(view({id: 'c1', fileName: 'a.zip', status: 'paused'}));
      await page.waitForSelector('tr[data-id="c1"]');
      await page.click('.side-item:nth-child(9)');
      await page.waitForSelector('.empty-line');
      await assertClean(page);
      await page.close();
    } finally {
      await stub.close();
    }
  }
});

test('themes', async (t) => {
  const cases = [
    // setting, stored choice, system scheme, result
    ['dark', undefined, 'light', 'dark'],
    ['light', undefined, 'dark', 'light'],
    ['auto', undefined, 'dark', 'dark'],
    ['auto', undefined, 'light', 'light'],
    ['dark', 'light', 'dark', 'light'],
    [undefined, undefined, 'dark', 'light'],
  ];
  for (const [setting, stored, scheme, want] of cases) {
    await t.test(`setting ${setting}, choice ${stored}, system ${scheme} → ${want}`, async () => {
      const settings = defaultSettings();
      if (setting)
        settings.theme = setting;
      else
        delete settings.theme;
      const stub = await startStub({settings});
      try {
        const page = await openMain(b, stub, {colorScheme: scheme});
        if (stored) {
          await page.evaluate(
              (theme) => localStorage.setItem('qlm_ui', JSON.stringify({theme})), stored);
          await page.reload();
          await page.waitForSelector('.shell');
        }
        assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), want);
        await page.close();
      } finally {
        await stub.close();
      }
    });
  }

  await t.test(
      'a settings change re-applies the theme; the dark theme replaces 27 tokens', async () => {
        const stub = await startStub();
        try {
          const page = await openMain(b, stub);
          const tokens = () => page.evaluate(() => {
            const out = {};
            const style = getComputedStyle(document.documentElement);
            for (const sheet of document.styleSheets) {
              for (const rule of sheet.cssRules) {
                if (rule.selectorText !== ':root') continue;
                for (const name of rule.style)
                  if (name.startsWith('--')) out[name] = style.getPropertyValue(name).trim();
              }
            }
            return out;
          });
          const light = await tokens();
          stub.setSettings({...stub.state.settings, theme: 'dark'});
          await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
          const dark = await tokens();
          const changed = Object.keys(light).filter((k) => light[k] !== dark[k]).sort();
          assert.deepEqual(changed, [
            '--accent-text', '--amber',    '--amber-tint', '--blue',   '--blue-tint', '--brand-bg',
            '--brand-hover', '--green',    '--green-tint', '--hover',  '--ink',       '--line',
            '--line-strong', '--muted',    '--paper',      '--raised', '--red',       '--red-tint',
            '--scrim',       '--seg-done', '--sel',        '--shadow', '--surface',   '--text',
            '--tip-bg',      '--tip-text', '--track',
          ]);
          assert.equal(
              await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme),
              'dark');
          await assertClean(page);
          await page.close();
        } finally {
          await stub.close();
        }
      });
});

test('narrow pages drop the description column, then the sidebar', async () => {
  const stub = await startStub({items: fixture()});
  try {
    const page = await openMain(b, stub);
    await page.waitForSelector('tbody tr.row');
    const shown = () => page.evaluate(
        () =>
            [getComputedStyle(document.querySelector('th.c-desc')).display !== 'none',
             getComputedStyle(document.querySelector('.side')).display !== 'none',
             getComputedStyle(document.querySelector('.brand-name')).display !== 'none',
    ]);
    assert.deepEqual(await shown(), [true, true, true]);
    await page.setViewportSize({width: 1000, height: 700});
    assert.deepEqual(await shown(), [false, true, true]);
    await page.setViewportSize({width: 700, height: 600});
    assert.deepEqual(await shown(), [false, false, false]);
    await shot(page, 'main-narrow-en');
    await assertClean(page);
    await page.close();
  } finally {
    await stub.close();
  }
});
