// The page toolkit in Chromium: the element builder, in-page windows, menus, tabs, toasts, form
// rows, and the stand-alone dialog page with the fitting of its browser window.
import assert from 'node:assert/strict';
import test from 'node:test';

import {launch, shot} from './support/browser.mjs';
import {assertClean, openMain, openRoute} from './support/pages.mjs';
import {defaultSettings, startStub} from './support/stub-server.mjs';

const b = await launch();
const stub = await startStub();
test.after(async () => {
  await b.close();
  await stub.close();
});

// Runs `fn` in the page with the toolkit modules as its first argument. The function goes in as
// an expression for the browser's debugger, which the pages' policy against eval does not cover.
async function inPage(page, fn, arg) {
  await page.evaluate(async () => {
    window.__kit ||= {
      ...(await import('/js/util.js')),
      ...(await import('/js/win.js')),
      ...(await import('/js/icons.js')),
      ...(await import('/js/i18n.js')),
    };
  });
  return page.evaluate(`(${fn.toString()})(window.__kit, ${JSON.stringify(arg ?? null)})`);
}

const key = (page, k) => page.keyboard.press(k);

test('the element builder puts outside text in as text', async () => {
  const page = await openMain(b, stub);
  const evil = '<img src=x onerror="window.__pwned=1"><b>bold</b>&amp;';
  const rtl = 'report\u202Egpj.exe';
  const got = await inPage(
      page,
      ({h, setKids, svgEl}, {evil, rtl}) => {
        const clicks = [];
        const host = h(
            'div',
            {id: 'host', class: 'pad', title: evil, 'data-x': evil, data: {name: evil}},
            evil,
            h('span', {text: evil}),
            [['nested', null, false, true, undefined, [rtl]], 42],
            h('button', {
              type: 'button',
              onClick: () => clicks.push('click'),
              disabled: false,
              hidden: false,
              'aria-pressed': true
            },
              'go'),
            h('input', {value: evil, readOnly: true, style: {width: '80px', '--x': '3'}}),
        );
        document.body.appendChild(host);
        host.querySelector('button').click();
        const svg = svgEl(
            'svg', {viewBox: '0 0 1 1', fill: null, stroke: false}, svgEl('title', null, evil));
        const box = h('div', null, 'old', h('i'));
        setKids(box, 'new', evil);
        return {
          made: host.querySelectorAll('img, b').length + svg.querySelectorAll('img, b').length +
              box.querySelectorAll('img, b, i').length,
          texts: [...host.childNodes].map((n) => n.textContent),
          attrs: [host.title, host.getAttribute('data-x'), host.dataset.name],
          clicks,
          button: [
            host.querySelector('button').disabled, host.querySelector('button').hidden,
            host.querySelector('button').getAttribute('aria-pressed')
          ],
          input: [
            host.querySelector('input').value, host.querySelector('input').style.width,
            host.querySelector('input').style.getPropertyValue('--x')
          ],
          svg: [
            svg.namespaceURI, svg.hasAttribute('fill'), svg.hasAttribute('stroke'), svg.textContent
          ],
          box: box.textContent,
        };
      },
      {evil, rtl},
  );
  await page.waitForTimeout(100);
  assert.equal(got.made, 0, 'no element came from the text');
  assert.deepEqual(got.texts, [evil, evil, 'nested', rtl, '42', 'go', '']);
  assert.deepEqual(got.attrs, [evil, evil, evil]);
  assert.deepEqual(got.clicks, ['click']);
  assert.deepEqual(got.button, [false, false, '']);
  assert.deepEqual(got.input, [evil, '80px', '3']);
  assert.deepEqual(got.svg, ['http://www.w3.org/2000/svg', false, false, evil]);
  assert.equal(got.box, 'new' + evil);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await assertClean(page);
  await page.close();
});

test('in-page windows', async (t) => {
  const page = await openMain(b, stub);
  const windowCount = () => page.evaluate(() => document.querySelectorAll('#layer .win').length);
  const closeAll = () => inPage(page, ({topWindow}) => {
    for (let w = topWindow(); w; w = topWindow()) w.close();
  });

  await t.test('one window per key: a second open raises the first', async () => {
    const same = await inPage(page, ({openWindow}) => {
      const a = openWindow({title: 'Add', key: 'addUrl'});
      const z1 = Number(a.el.parentElement.style.zIndex);
      const other = openWindow({title: 'Other'});
      const b = openWindow({title: 'Add again', key: 'addUrl'});
      const z2 = Number(a.el.parentElement.style.zIndex);
      other.close();
      return {same: a === b, raised: z2 > z1, title: a.el.querySelector('.win-title').textContent};
    });
    assert.deepEqual(same, {same: true, raised: true, title: 'Add'});
    assert.equal(await windowCount(), 1);
    await closeAll();
  });

  await t.test(
      'footer buttons: false or keepOpen keep the window, a result closes it', async () => {
        await inPage(page, ({openWindow}) => {
          window.__results = [];
          window.__win = openWindow({
            title: 'Buttons',
            onClose: (r) => window.__results.push(r),
            buttons: [
              {label: 'Refuse', id: 'refuse', onClick: () => false},
              {label: 'Keep', id: 'keep', keepOpen: true, result: 'kept'},
              {
                label: 'Broken',
                id: 'broken',
                onClick: () => {
                  throw new Error('broken on purpose');
                }
              },
              null,
              {spacer: true},
              {
                label: 'Slow',
                id: 'slow',
                onClick: () => new Promise((resolve) => {
                  window.__release = resolve;
                }),
                result: 'slow',
              },
            ],
          });
        });
        for (const id of ['refuse', 'keep', 'broken']) {
          await page.click(
              `#layer .win-foot button:has-text("${id[0].toUpperCase() + id.slice(1)}")`);
          assert.equal(await windowCount(), 1, id);
        }
        await page.click('#layer .win-foot button:has-text("Slow")');
        assert.equal(
            await page.evaluate(() => window.__win.buttons.slow.disabled), true,
            'disabled while its action runs');
        await page.evaluate(() => window.__release());
        await page.waitForFunction(() => window.__win.closed);
        assert.deepEqual(await page.evaluate(() => window.__results), ['slow']);
        assert.equal(await windowCount(), 0);
      });

  await t.test(
      'Escape closes the top window, but only a menu when one is open, and never an unclosable one',
      async () => {
        await inPage(page, ({openWindow, openMenu}) => {
          window.__a = openWindow({title: 'A'});
          window.__b = openWindow({title: 'B', closable: false});
          openMenu({x: 50, y: 50}, [{label: 'one'}]);
        });
        await key(page, 'Escape');
        assert.deepEqual(
            await page.evaluate(
                () => [document.querySelectorAll('.menu').length, window.__b.closed]),
            [0, false]);
        await key(page, 'Escape');
        assert.equal(await page.evaluate(() => window.__b.closed), false, 'not closable');
        assert.equal(
            await page.evaluate(() => window.__b.el.querySelector('.win-x')), null, 'no close box');
        await page.evaluate(() => window.__b.close());
        await key(page, 'Escape');
        assert.equal(await page.evaluate(() => window.__a.closed), true);
      });

  await t.test(
      'Enter clicks the primary button from a field, not from a text area, never a disabled one',
      async () => {
        await inPage(page, ({openWindow, h}) => {
          window.__hits = [];
          window.__w = openWindow({
            title: 'Enter',
            body: [
              h('input', {class: 'input', id: 'f1', value: 'abc'}),
              h('textarea', {class: 'input', id: 'ta'})
            ],
            buttons: [{
              label: 'Go',
              primary: true,
              id: 'go',
              keepOpen: true,
              onClick: () => window.__hits.push('go')
            }],
          });
        });
        await page.waitForFunction(() => document.activeElement?.id === 'f1');
        assert.deepEqual(
            await page.evaluate(
                () => [document.activeElement.selectionStart, document.activeElement.selectionEnd]),
            [0, 3],
            'the first field takes the focus with its text selected',
        );
        await key(page, 'Enter');
        await page.waitForFunction(() => window.__hits.length === 1);
        await page.focus('#ta');
        await page.keyboard.type('one');
        await key(page, 'Enter');
        await page.keyboard.type('two');
        assert.equal(await page.inputValue('#ta'), 'one\ntwo');
        await page.evaluate(() => {
          window.__w.buttons.go.disabled = true;
        });
        await page.focus('#f1');
        await key(page, 'Enter');
        await page.waitForTimeout(50);
        assert.deepEqual(await page.evaluate(() => window.__hits), ['go']);
        await page.evaluate(() => window.__w.close());
      });

  await t.test(
      'a field chosen as the window opens keeps the focus and the text typed', async () => {
        await inPage(page, ({openWindow, h}) => {
          window.__w = openWindow({
            title: 'Early',
            body: [h('input', {class: 'input', id: 'e1'}), h('input', {class: 'input', id: 'e2'})],
          });
          document.getElementById('e2').focus();
        });
        try {
          await page.keyboard.type('40');
          await page.waitForTimeout(100);
          assert.equal(await page.evaluate(() => document.activeElement?.id), 'e2');
          assert.deepEqual(
              [await page.inputValue('#e1'), await page.inputValue('#e2')], ['', '40']);
        } finally {
          await page.evaluate(() => window.__w.close());
        }
      });

  await t.test('Tab stays inside a modal window', async () => {
    await inPage(page, ({openWindow, h}) => {
      window.__w = openWindow({
        title: 'Tabs',
        body: [
          h('input', {class: 'input', id: 't1'}),
          h('input', {class: 'input', id: 't2', hidden: true}),
          h('input', {class: 'input', id: 't3', disabled: true})
        ],
        buttons: [{label: 'Cancel', id: 'c'}, {label: 'OK', primary: true, id: 'ok'}],
      });
    });
    await page.waitForFunction(() => document.activeElement?.id === 't1');
    const order = [];
    for (let i = 0; i < 5; i++) {
      await key(page, 'Tab');
      order.push(await page.evaluate(
          () => document.activeElement.id || document.activeElement.textContent ||
              document.activeElement.className));
    }
    // The close box comes first; the hidden and the disabled field are passed over.
    assert.deepEqual(order, ['Cancel', 'OK', 'win-x', 't1', 'Cancel']);
    await key(page, 'Shift+Tab');
    await key(page, 'Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement.className), 'win-x');
    await key(page, 'Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'OK');
    assert.equal(await inPage(page, ({anyModalOpen}) => anyModalOpen()), true);
    await page.evaluate(() => window.__w.close());
    assert.equal(await inPage(page, ({anyModalOpen}) => anyModalOpen()), false);
  });

  await t.test(
      'non-modal windows cascade, rise when pressed and move by their title bar', async () => {
        const boxes = await inPage(page, ({openWindow}) => {
          window.__n1 = openWindow({title: 'One', modal: false, width: 400});
          window.__n2 = openWindow({title: 'Two', modal: false, width: 400});
          return [window.__n1, window.__n2].map((w) => {
            const r = w.el.getBoundingClientRect();
            return {left: r.left, top: r.top, z: Number(w.el.style.zIndex)};
          });
        });
        assert.equal(boxes[1].left - boxes[0].left, 22);
        assert.equal(boxes[1].top - boxes[0].top, 22);
        assert.ok(boxes[1].z > boxes[0].z);
        assert.equal(await inPage(page, ({anyModalOpen}) => anyModalOpen()), false);
        await page.mouse.click(boxes[0].left + 10, boxes[0].top + 10);
        assert.ok(
            (await page.evaluate(() => Number(window.__n1.el.style.zIndex))) > boxes[1].z,
            'a press raises it');
        const head = await page.evaluate(() => {
          const r = window.__n1.el.querySelector('.win-title').getBoundingClientRect();
          return {x: r.left + 20, y: r.top + 10};
        });
        await page.mouse.move(head.x, head.y);
        await page.mouse.down();
        await page.mouse.move(head.x + 100, head.y + 50, {steps: 4});
        await page.mouse.move(-5000, -5000, {steps: 2});
        await page.mouse.up();
        const moved = await page.evaluate(() => {
          const r = window.__n1.el.getBoundingClientRect();
          return {left: r.left, top: r.top};
        });
        assert.deepEqual(moved, {left: 8 - 400 + 80, top: 0}, 'held inside the page');
        await closeAll();
      });

  await t.test('confirm and message windows resolve with the choice', async () => {
    await inPage(page, ({confirmBox}) => {
      window.__c = confirmBox({
        title: 'Delete',
        message: 'Delete it?',
        okLabel: 'Delete',
        danger: true,
        checkbox: 'Also files',
        detail: 'More'
      });
    });
    await page.waitForSelector('.win-confirm');
    assert.equal(
        await page.locator('.win-confirm .btn.primary').count(), 0,
        'a red OK is not the Enter button');
    assert.equal(await page.locator('.win-confirm .btn.danger').count(), 1);
    await page.click('.win-confirm .check');
    await page.click('.win-confirm .btn.danger');
    assert.deepEqual(await page.evaluate(() => window.__c), {ok: true, checked: true});

    await inPage(page, ({confirmBox}) => {
      window.__c = confirmBox({title: 'Exit', message: 'Exit?'});
    });
    await page.waitForSelector('.win-confirm');
    await key(page, 'Escape');
    assert.deepEqual(await page.evaluate(() => window.__c), {ok: false, checked: false});

    await inPage(page, ({alertBox}) => {
      window.__a = alertBox('Note', 'Something', 'detail').then(() => 'closed');
    });
    await page.waitForSelector('.win-confirm .btn.primary');
    await page.waitForFunction(() => document.activeElement?.classList.contains('primary'));
    await key(page, 'Enter');
    assert.equal(await page.evaluate(() => window.__a), 'closed');
  });

  await t.test('a window is never wider than the page', async () => {
    await page.setViewportSize({width: 500, height: 600});
    const width = await inPage(page, ({openWindow}) => {
      const w = openWindow({title: 'Wide', width: 900});
      const r = w.el.getBoundingClientRect().width;
      w.close();
      return r;
    });
    assert.equal(width, 500 - 24);
    await page.setViewportSize({width: 1180, height: 720});
  });

  await assertClean(page, ['broken on purpose', 'window button failed']);
  await page.close();
});

test('menus', async (t) => {
  const page = await openMain(b, stub);

  await t.test(
      'placement: upwards near the lower edge, moved left near the right edge', async () => {
        const got = await inPage(page, ({openMenu, closeMenu, h}) => {
          const entries = Array.from({length: 6}, (_, i) => ({label: 'Entry ' + i}));
          const anchor =
              h('button', {style: {position: 'fixed', left: '20px', bottom: '10px'}}, 'anchor');
          document.body.appendChild(anchor);
          const up = openMenu(anchor, entries).getBoundingClientRect();
          const a = anchor.getBoundingClientRect();
          closeMenu();
          const down = openMenu({x: 100, y: 100}, entries).getBoundingClientRect();
          closeMenu();
          const right = openMenu({x: innerWidth - 10, y: 100}, entries).getBoundingClientRect();
          closeMenu();
          const aligned = openMenu(anchor, entries, {alignRight: true}).getBoundingClientRect();
          closeMenu();
          anchor.remove();
          return {up, a, down, right, aligned, width: innerWidth};
        });
        assert.ok(Math.abs(got.up.bottom - (got.a.top - 2)) <= 1, 'opens upwards above its anchor');
        assert.ok(got.up.top >= 4);
        assert.equal(got.down.left, 100);
        assert.equal(got.down.top, 100);
        assert.ok(Math.abs(got.right.right - (got.width - 4)) <= 1, 'moved left to fit');
        assert.equal(got.aligned.left, 4, 'a right-aligned menu still stays on the page');
      });

  await t.test('keys, clicks and closing', async () => {
    await inPage(page, ({openMenu, h}) => {
      window.__log = [];
      const anchor =
          h('button', {id: 'anchor', style: {position: 'fixed', left: '300px', top: '200px'}},
            'anchor');
      document.body.appendChild(anchor);
      anchor.focus();
      openMenu(
          anchor,
          [
            {
              label: 'First',
              icon: 'copy',
              hint: 'Ctrl+C',
              onClick: () => window.__log.push('first')
            },
            {label: 'Off', disabled: true, onClick: () => window.__log.push('off')},
            {sep: true},
            {label: 'Checked', checked: true, onClick: () => window.__log.push('checked')},
            {label: 'Danger', danger: true, onClick: () => window.__log.push('danger')},
          ],
          {
            onArrow: (d) => window.__log.push('arrow ' + d),
            onClose: () => window.__log.push('closed')
          },
      );
    });
    const focused = () => page.evaluate(
        () => document.activeElement.querySelector('.menu-label')?.textContent ??
            document.activeElement.id);
    assert.equal(await focused(), 'First');
    await key(page, 'ArrowDown');
    assert.equal(await focused(), 'Checked', 'disabled rows are passed over');
    await key(page, 'ArrowDown');
    await key(page, 'ArrowDown');
    assert.equal(await focused(), 'First', 'wraps');
    await key(page, 'ArrowUp');
    assert.equal(await focused(), 'Danger');
    await key(page, 'ArrowRight');
    await key(page, 'ArrowLeft');
    const roles = await page.evaluate(
        () => [...document.querySelectorAll('.menu-item')].map(
            (r) => [r.getAttribute('role'), r.getAttribute('aria-checked')]));
    assert.deepEqual(roles[2], ['menuitemcheckbox', 'true']);
    await key(page, 'Enter');
    assert.deepEqual(
        await page.evaluate(() => window.__log), ['arrow 1', 'arrow -1', 'closed', 'danger']);
    assert.equal(await page.locator('.menu').count(), 0);

    await inPage(page, ({openMenu}) => openMenu(document.getElementById('anchor'), [{label: 'x'}]));
    await key(page, 'Escape');
    assert.equal(await focused(), 'anchor', 'Escape gives the focus back to the anchor');

    await inPage(page, ({openMenu}) => openMenu({x: 10, y: 10}, [{label: 'x'}]));
    await page.waitForTimeout(20);
    await page.mouse.click(600, 400);
    assert.equal(await page.locator('.menu').count(), 0, 'a press outside closes it');
    await page.evaluate(() => document.getElementById('anchor').remove());
  });

  await assertClean(page);
  await page.close();
});

test('copyText puts the text on the clipboard', async () => {
  await b.context.grantPermissions(['clipboard-read', 'clipboard-write'], {origin: stub.url});
  const page = await openMain(b, stub);
  const text = 'https://example.com/a b\n<b>«tệp»</b>';
  const got = await inPage(page, async ({copyText}, text) => {
    const ok = await copyText(text);
    return [ok, await navigator.clipboard.readText(), document.querySelectorAll('textarea').length];
  }, text);
  assert.deepEqual(got, [true, text, 0]);
  await assertClean(page);
  await page.close();
});

test('tabs, form rows, check boxes and toasts', async () => {
  const page = await openMain(b, stub);
  const got = await inPage(page, ({tabs, field, checkbox, h, toast}) => {
    const selected = [];
    const strip = tabs(
        [
          {id: 'a', label: 'A', panel: h('p', null, 'panel a')},
          {id: 'b', label: 'B', icon: 'info', panel: h('p', null, 'panel b')},
          null,
          {id: 'c', label: 'C', panel: h('p', null, 'panel c')},
        ],
        {initial: 'b', onSelect: (id) => selected.push(id)},
    );
    const vertical = tabs([{id: 'x', label: 'X'}, {id: 'y', label: 'Y'}], {vertical: true});
    const input = h('input', {class: 'input'});
    const row = field('Name', input, 'a hint');
    const changes = [];
    const box = checkbox('Tick', false, (v) => changes.push(v), 'box hint');
    const host = h('div', {id: 'kit'}, strip, vertical, row, box);
    document.body.appendChild(host);
    window.__strip = strip;
    window.__changes = changes;
    window.__selected = selected;
    toast('Saved <b>x</b>', 'ok', 300);
    toast('Failed', 'error');
    return {
      initial: strip.current(),
      selectedAtStart: selected.length,
      shown: [...strip.querySelectorAll('.tab-panel')].map((p) => !p.hidden),
      tabIndexes: [...strip.querySelectorAll('.tab')].map((x) => x.tabIndex),
      labelFor: row.querySelector('label').htmlFor === input.id && input.id !== '',
      boxInput: box.input instanceof HTMLInputElement,
      toasts: [...document.querySelectorAll('.toast')].map(
          (x) => [x.className, x.textContent, x.getAttribute('role')]),
    };
  });
  assert.equal(got.initial, 'b');
  assert.equal(got.selectedAtStart, 0, 'the first selection is quiet');
  assert.deepEqual(got.shown, [false, true, false]);
  assert.deepEqual(got.tabIndexes, [-1, 0, -1]);
  assert.equal(got.labelFor, true);
  assert.equal(got.boxInput, true);
  assert.deepEqual(got.toasts, [
    ['toast ok', 'Saved <b>x</b>', 'status'],
    ['toast error', 'Failed', 'alert'],
  ]);

  await page.focus('#kit .tabs .tab.on');
  await key(page, 'ArrowRight');
  await key(page, 'ArrowRight');
  assert.equal(await page.evaluate(() => window.__strip.current()), 'a', 'wraps to the first');
  await key(page, 'ArrowLeft');
  assert.deepEqual(await page.evaluate(() => window.__selected), ['c', 'a', 'c']);
  await page.click('#kit .tabbed.vertical .tab:has-text("X")');
  await key(page, 'ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Y');
  await page.click('#kit .field label');
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('input')), true);
  await page.click('#kit .check');
  assert.deepEqual(await page.evaluate(() => window.__changes), [true]);
  await page.waitForFunction(() => document.querySelectorAll('.toast.ok').length === 0);
  await assertClean(page);
  await page.close();
});

test('the stand-alone dialog page', async (t) => {
  await t.test('its root window fills the page and hands over without closing it', async () => {
    const page = await openRoute(b, stub, {route: 'dlg/none'});
    const got = await inPage(page, ({openWindow, app, h}) => {
      const w = openWindow({
        title: 'Progress of a.zip',
        body: h('p', null, 'body'),
        buttons: [{label: 'OK', primary: true}]
      });
      const r = w.el.getBoundingClientRect();
      const head = getComputedStyle(w.el.querySelector('.win-head')).display;
      const result = {
        root: app.rootWin === w,
        modal: w.modal,
        fills: [r.left, r.top, r.width, r.height],
        head,
        title: document.title,
        appClass: document.getElementById('app').className,
      };
      w.close(undefined, {keepPage: true});
      setTimeout(() => {
        window.__next = openWindow({title: 'Done'});
      }, 30);
      return result;
    });
    assert.deepEqual(got, {
      root: true,
      modal: false,
      fills: [0, 0, 1180, 720],
      head: 'none',
      title: 'Progress of a.zip',
      appClass: 'standalone',
    });
    await page.waitForTimeout(200);
    assert.equal(page.isClosed(), false);
    assert.equal(await page.evaluate(() => document.title), 'Done');
    await assertClean(page);

    // Closing the last root window ends the page: the browser closes it, or it says so.
    await key(page, 'Escape');
    const closed = page.waitForEvent('close', {timeout: 2000}).then(() => 'closed', () => 'open');
    const note = page.waitForFunction(
                         () => document.querySelector('.boot-text')?.textContent ===
                             'Done. You can close this window.',
                         null, {timeout: 2000})
                     .then(() => 'note', () => 'none');
    const outcome = await Promise.race([closed, note]);
    assert.ok(outcome === 'closed' || outcome === 'note', outcome);
    if (!page.isClosed()) await page.close();
  });

  await t.test('the browser window is fitted to the content, grows and never shrinks', async () => {
    const page = await openRoute(b, stub, {route: 'dlg/none'});
    // A browser window with a 70 px frame on a 1600 × 1000 screen.
    await page.evaluate(() => {
      const fake = {x: 100, y: 50, w: 700, h: 400, calls: []};
      window.__fake = fake;
      const frameW = 10;
      const frameH = 70;
      Object.defineProperty(window, 'outerWidth', {get: () => fake.w, configurable: true});
      Object.defineProperty(window, 'outerHeight', {get: () => fake.h, configurable: true});
      Object.defineProperty(window, 'innerWidth', {get: () => fake.w - frameW, configurable: true});
      Object.defineProperty(
          window, 'innerHeight', {get: () => fake.h - frameH, configurable: true});
      Object.defineProperty(window, 'screenX', {get: () => fake.x, configurable: true});
      Object.defineProperty(window, 'screenY', {get: () => fake.y, configurable: true});
      for (const [k, v] of Object.entries(
               {availLeft: 0, availTop: 0, availWidth: 1600, availHeight: 1000})) {
        Object.defineProperty(screen, k, {get: () => v, configurable: true});
      }
      window.resizeTo = (w, h) => {
        fake.calls.push(['resize', w, h]);
        fake.w = w;
        fake.h = h;
      };
      window.moveTo = (x, y) => {
        fake.calls.push(['move', x, y]);
        fake.x = x;
        fake.y = y;
      };
    });
    await inPage(page, ({openWindow, h}) => {
      window.__body = h('div', null, h('div', {style: {height: '300px'}}, 'content'));
      window.__w = openWindow(
          {title: 'Fit', width: 560, body: window.__body, buttons: [{label: 'OK', primary: true}]});
    });
    await page.waitForFunction(() => window.__fake.calls.length > 0, null, {timeout: 1000});
    const first = await page.evaluate(() => window.__fake.calls[0]);
    // The full fits run 90, 650 and 1600 ms after opening; what follows is the growth watch.
    await page.waitForTimeout(1700);
    assert.deepEqual(await page.evaluate(() => window.__fake.calls), [first], 'fitted once');
    const foot = await page.evaluate(() => window.__w.foot.getBoundingClientRect().height);
    // body: 300 + 2 × 16 padding; then the footer, 2 px and the frame.
    assert.deepEqual(first, ['resize', 570, Math.ceil(332 + foot + 2) + 70]);
    const fitted = first[2];

    await page.evaluate(() => {
      window.__fake.calls.length = 0;
      window.__body.appendChild(document.createElement('div')).style.height = '200px';
    });
    await page.waitForFunction(
        () => window.__fake.calls.some((c) => c[0] === 'resize'), null, {timeout: 1000});
    assert.deepEqual(
        await page.evaluate(() => window.__fake.calls.find((c) => c[0] === 'resize')),
        ['resize', 570, fitted + 200]);

    await page.evaluate(() => {
      window.__fake.calls.length = 0;
      window.__body.lastChild.remove();
    });
    await page.waitForTimeout(400);
    assert.deepEqual(
        await page.evaluate(() => window.__fake.calls), [],
        'shrinking content never shrinks the window');

    // A window whose corner lies on another monitor, left of this screen, stays there.
    await page.evaluate(() => {
      window.__fake.x = -1500;
      window.__fake.calls.length = 0;
      window.__body.appendChild(document.createElement('div')).style.height = '250px';
    });
    await page.waitForFunction(() => window.__fake.calls.length > 0, null, {timeout: 1000});
    await page.waitForTimeout(250);
    assert.deepEqual(await page.evaluate(() => window.__fake.calls.map((c) => c[0])), ['resize']);

    // One that would hang off the bottom of this screen is moved up onto it.
    await page.evaluate(() => {
      Object.assign(window.__fake, {x: 200, y: 900});
      window.__fake.calls.length = 0;
      window.__body.appendChild(document.createElement('div')).style.height = '100px';
    });
    await page.waitForFunction(
        () => window.__fake.calls.some((c) => c[0] === 'move'), null, {timeout: 1000});
    const fake = await page.evaluate(() => window.__fake);
    assert.equal(fake.y + fake.h, 1000);
    assert.equal(fake.x, 200);
    await assertClean(page);
    await page.close();
  });
});

test('screenshots of windows, menus and icons', async () => {
  for (const lang of ['en', 'vi']) {
    for (const theme of ['light', 'dark']) {
      const settings = {...defaultSettings(), language: lang, theme};
      const s = await startStub({settings});
      try {
        const page = await openMain(b, s);
        await inPage(page, ({
                             openWindow,
                             openMenu,
                             toast,
                             h,
                             field,
                             checkbox,
                             tabs,
                             icon,
                             ICON_NAMES,
                             t,
                             categoryIcon,
                             logoMark
                           }) => {
          const sheet = h(
              'div',
              {
                class: 'icon-sheet',
                style: {
                  display: 'grid',
                  'grid-template-columns': 'repeat(12, 1fr)',
                  gap: '10px',
                  color: 'var(--ink)'
                }
              },
              ICON_NAMES.map(
                  (n) =>
                      h('div', {
                        title: n,
                        style: {
                          display: 'flex',
                          'flex-direction': 'column',
                          'align-items': 'center',
                          gap: '2px',
                          'font-size': '10px'
                        }
                      },
                        icon(n, 22), n)),
          );
          const cats =
              h('div', {
                style: {display: 'flex', gap: '10px', 'margin-top': '10px', 'align-items': 'center'}
              },
                ['compressed', 'documents', 'music', 'programs', 'video', 'general', 'other'].map(
                    (c) => categoryIcon(c, 20)),
                logoMark(40), h('span', {class: 'spin'}), h('span', {class: 'chip'}, 'chip'),
                h('span', {class: 'ok-chip'}, t('opt.toolReady')),
                h('span', {class: 'chip warn'}, t('opt.toolMissing')),
                h('span', {class: 'kbd'}, 'Ctrl'));
          const bar =
              h('div', {class: 'pbar', style: {'margin-top': '10px'}},
                h('span', {class: 'pbar-fill', style: {width: '62%'}}));
          const seg =
              h('div', {class: 'segbar', style: {'margin-top': '8px'}},
                h('div', {class: 'seg', style: {left: '0%', width: '40%'}},
                  h('div', {class: 'seg-fill', style: {width: '100%'}})),
                h('div', {class: 'seg busy', style: {left: '40%', width: '35%'}},
                  h('div', {class: 'seg-fill', style: {width: '45%'}})),
                h('div', {class: 'seg', style: {left: '75%', width: '25%'}},
                  h('div', {class: 'seg-fill', style: {width: '0%'}})));
          openWindow({
            title: t('add.title'),
            width: 640,
            body: [
              tabs([
                {id: 'a', label: t('pg.tabStatus'), panel: [sheet, cats, bar, seg]},
                {id: 'b', label: t('pg.tabLimit'), panel: h('p', null, 'b')},
              ]),
              h('div', {style: {'margin-top': '12px'}},
                field(
                    t('add.address'),
                    h('input', {class: 'input', value: 'https://example.com/<b>file</b>.zip'}),
                    t('add.refererHint')),
                field(
                    t('add.conns'),
                    h('input', {class: 'input bad narrow', type: 'number', value: '40'})),
                checkbox(t('add.useAuth'), true, null, t('info.rememberHint')),
                h('div', {class: 'note warn'}, icon('warn', 16), h('span', null, t('ext.old')))),
            ],
            buttons: [
              {label: t('btn.later')}, {spacer: true}, {label: t('btn.cancel')},
              {label: t('btn.start'), primary: true, icon: 'play'}
            ],
          });
          openMenu(
              {x: 860, y: 90},
              [
                {label: t('act.open'), icon: 'open'},
                {label: t('act.openFolder'), icon: 'folderOpen', disabled: true},
                {sep: true},
                {label: t('act.showCategories'), checked: true},
                {label: t('act.delete'), icon: 'trash', danger: true, hint: 'Del'},
              ],
              {focus: false});
          toast(t('msg.completed', {name: 'report.pdf'}), 'ok', 60000);
          toast(t('msg.fileGone'), 'error', 60000);
        });
        await page.waitForTimeout(250);
        await shot(page, `toolkit-${lang}-${theme}`);
        await assertClean(page);
        await page.close();
      } finally {
        await s.close();
      }
    }
  }
});
