// Driving the dialog windows of a page served by the real program: opening them through the
// dialog collection, reading what they show, writing down the bodies the page sends, and the
// checks every drawn window must pass.
import assert from 'node:assert/strict';

import {problemsOf, WAIT} from './browser.mjs';

// Calls a dialog entry of the page; its result stays in the page as window.__dlg, and what it
// resolves to as window.__dlgResult (an earlier call resolving late never overwrites it).
export async function openDlg(page, name, ...args) {
  await page.evaluate(async ([n, a]) => {
    const {openDialog} = await import('/js/dialogs.js');
    const seq = (window.__dlgSeq = (window.__dlgSeq || 0) + 1);
    window.__dlgResult = undefined;
    window.__dlg = openDialog(n, ...a);
    Promise.resolve(window.__dlg).then((r) => {
      if (seq !== window.__dlgSeq) return;
      window.__dlgResult = r === undefined ? null : typeof r === 'object' && r ? 'window' : r;
    });
  }, [name, args]);
}

// The bodies of the API calls the page makes other than GET, in order.
export function recordCalls(page) {
  const calls = [];
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (!url.pathname.startsWith('/api/') || req.method() === 'GET') return;
    let body = null;
    try {
      body = req.postDataJSON();
    } catch {
      body = req.postData();
    }
    calls.push({method: req.method(), path: url.pathname, body});
  });
  return {
    all: () => calls.slice(),
    to: (p) => calls.filter((c) => (p instanceof RegExp ? p.test(c.path) : c.path === p)),
    clear: () => {
      calls.length = 0;
    },
  };
}

// Polls `fn` (in the test) until it gives a true value; fails after `within` ms.
export async function until(fn, what, within = WAIT) {
  const end = Date.now() + within;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export const topWin = (page) => page.locator('.win').last();

// The page's texts in its current language: L(key, vars) as the page's own lookup gives them.
export async function dictionary(page) {
  const map = await page.evaluate(async () => {
    const {t} = await import('/js/i18n.js');
    const {en} = await import('/js/lang-en.js');
    return Object.fromEntries(Object.keys(en).map((k) => [k, t(k)]));
  });
  return (key, vars) => {
    if (!Object.hasOwn(map, key)) throw new Error('no text for ' + key);
    return map[key].replace(
        /\{(\w+)\}/g, (whole, k) => (vars && Object.hasOwn(vars, k) ? String(vars[k]) : whole));
  };
}

// A size as the page writes it in its current language.
export function pageSize(page, n) {
  return page.evaluate(async (v) => (await import('/js/i18n.js')).fmtSize(v), n);
}

export async function winTitles(page) {
  return page.evaluate(
      () => [...document.querySelectorAll('.win .win-title')].map((e) => e.textContent));
}

// Texts of the page that are dictionary keys (a lookup that found nothing gives its key back).
export async function keysShown(page) {
  return page.evaluate(async () => {
    const {en} = await import('/js/lang-en.js');
    const {vi} = await import('/js/lang-vi.js');
    const keys = new Set([...Object.keys(en), ...Object.keys(vi)]);
    const looksKey =
        /^(pg|done|props|refresh|ask|add|info|fp|opt|pair|shut|conn|msg|err|btn|act|st|tb|unit|cat|queue)\.[A-Za-z_]+$/;
    const bad = (s) => keys.has(s) || looksKey.test(s);
    const out = [];
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const s = n.textContent.trim();
      if (s && bad(s)) out.push(s);
    }
    for (const el of document.querySelectorAll('[placeholder], [title], [aria-label]')) {
      for (const a of ['placeholder', 'title', 'aria-label']) {
        const v = el.getAttribute(a);
        if (v && bad(v.trim())) out.push(a + '=' + v);
      }
    }
    return out;
  });
}

// What sticks out of the open windows: an element past the sides of its window's body (or a
// body that scrolls sideways) or past its footer, text cut off without an ellipsis, and an
// input's hint (placeholder) that does not fit its field. What a scrolling list holds, and text
// cut with an ellipsis on purpose, are no fault; nor is a body that scrolls down on a page too
// short for its window, which is what the body's scrolling is for. Each finding names the
// window, the element and by how many pixels it sticks out.
export async function overflowsOf(page) {
  return page.evaluate(() => {
    const out = [];
    const ctx = document.createElement('canvas').getContext('2d');
    const name = (el) => {
      const cls = typeof el.className === 'string' && el.className ?
          '.' + el.className.trim().split(/\s+/).join('.') :
          '';
      const text = (el.textContent || el.getAttribute('placeholder') || '').trim().slice(0, 40);
      return el.tagName.toLowerCase() + cls + (text ? ` "${text}"` : '');
    };
    const px = (v) => Math.round(v * 10) / 10;
    const scrolls = (v) => v === 'auto' || v === 'scroll';
    const clips = (v) => v === 'hidden' || v === 'clip';
    function placeholderCut(el) {
      if (el.tagName !== 'INPUT' || el.value !== '' || !el.placeholder) return 0;
      const cs = getComputedStyle(el);
      ctx.font = `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
      const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      return ctx.measureText(el.placeholder).width - room;
    }
    function walk(win, part, box, el) {
      for (const kid of el.children) {
        if (!kid.getClientRects().length) continue;
        const r = kid.getBoundingClientRect();
        const past = Math.max(
            box.left - r.left, r.right - box.right, box.top - r.top, r.bottom - box.bottom);
        if (past > 0.5)
          out.push(`${win}: ${name(kid)} sticks out of the ${part} by ${px(past)} px`);
        if (kid instanceof SVGElement) continue;
        if (/^(INPUT|SELECT|TEXTAREA)$/.test(kid.tagName)) {
          const cut = placeholderCut(kid);
          if (cut > 0.5) out.push(`${win}: ${name(kid)} shows its hint cut by ${px(cut)} px`);
          continue;
        }
        const cs = getComputedStyle(kid);
        if (scrolls(cs.overflowX) || scrolls(cs.overflowY)) continue;
        if (clips(cs.overflowX) || clips(cs.overflowY)) {
          const cut = kid.scrollWidth - kid.clientWidth;
          if (cut > 1 && cs.textOverflow !== 'ellipsis') {
            out.push(`${win}: ${name(kid)} cuts its content by ${cut} px`);
          }
          continue;
        }
        walk(win, part, box, kid);
      }
    }
    for (const w of document.querySelectorAll('.win')) {
      const win = name(w).replace(/ ".*$/, '');
      const body = w.querySelector(':scope > .win-body');
      if (body.scrollWidth > body.clientWidth + 1) {
        out.push(`${win}: the body scrolls sideways by ${body.scrollWidth - body.clientWidth} px`);
      }
      for (const [part, el] of [
               ['body', body], ['footer', w.querySelector(':scope > .win-foot')]]) {
        if (!el || el.hidden) continue;
        const r = el.getBoundingClientRect();
        const down = part === 'body';
        const box = {
          left: r.left + el.clientLeft,
          top: down ? -Infinity : r.top + el.clientTop,
          right: r.left + el.clientLeft + el.clientWidth,
          bottom: down ? Infinity : r.top + el.clientTop + el.clientHeight,
        };
        walk(win, part, box, el);
      }
    }
    return out;
  });
}

export async function assertFits(page, what) {
  assert.deepEqual(await overflowsOf(page), [], what + ': parts of a window that stick out');
}

// A drawn window: no dictionary key on show, no error, no policy violation, nothing that sticks
// out of it. `allowed` names console lines that the test caused on purpose (a refused request).
export async function assertDrawn(page, what, allowed = []) {
  assert.deepEqual(await keysShown(page), [], what + ': texts that are dictionary keys');
  await assertFits(page, what);
  assert.deepEqual(
      await problemsOf(page, allowed), [], what + ': console errors or policy violations');
}
