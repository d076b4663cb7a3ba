// In-page windows and the stand-alone dialog page, pop-up menus, toasts, the confirm and message
// windows, labelled form rows, check boxes and tab strips.
import {t} from './i18n.js';
import {icon} from './icons.js';
import {clamp, clear, debounce, h, setKids} from './util.js';

// The window layer's state: set up by the start-up, read by every dialog.
export const app = {
  standalone: false,
  rootWin: null,
  layer: null
};

let stackTop = 50;
const nextZ = () => ++stackTop;

// Open windows in opening order (a raise moves one to the end): the last one is the top window.
const windows = [];

export function topWindow() {
  return windows.length ? windows[windows.length - 1] : null;
}

export function anyModalOpen() {
  return windows.some((w) => w.modal && !w.closed);
}

// Whether the user's last input was a key rather than a pointer. Focus that a window moves by
// itself shows the keyboard ring only then: a window opened with the mouse puts its first focus
// where Enter and Tab will find it, without drawing a ring the user did not ask for.
let keyboardLast = false;
if (globalThis.document) {
  document.addEventListener('keydown', () => (keyboardLast = true), true);
  document.addEventListener('pointerdown', () => (keyboardLast = false), true);
}

function focusQuietly(el) {
  el.focus({preventScroll: true, focusVisible: keyboardLast});
}

const FOCUSABLE = 'button, a[href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

function shown(el) {
  return !!(el.offsetWidth || el.offsetHeight || el.getClientRects().length);
}

function focusables(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter(
      (el) => !el.disabled && el.tabIndex !== -1 && shown(el),
  );
}

const NOT_TEXT = new Set([
  'checkbox', 'radio', 'button', 'submit', 'reset', 'file', 'range', 'color', 'hidden', 'image'
]);

function textLike(el) {
  if (el.disabled || !shown(el)) return false;
  if (el.tagName === 'SELECT') return true;
  if (el.tagName === 'TEXTAREA') return !el.readOnly;
  return el.tagName === 'INPUT' && !NOT_TEXT.has(el.type) && !el.readOnly;
}

function pageElement() {
  return document.getElementById('app');
}

function bootBox(...kids) {
  return h(
      'div',
      {class: 'boot-box'},
      h('img', {src: '/icon.svg', width: 56, height: 56, alt: ''}),
      ...kids,
  );
}

// Asks the browser to close a stand-alone page; when it refuses (a window the user opened), the
// page says that it may be closed.
export function closePage() {
  try {
    window.close();
  } catch {
    // Refused: the note below shows.
  }
  setTimeout(() => {
    if (app.rootWin) return;
    const root = pageElement();
    if (!root) return;
    // The main window dims itself when the program quits; the note is read at full strength.
    document.body.classList.remove('bye');
    root.className = 'boot';
    setKids(root, bootBox(h('div', {class: 'boot-text', role: 'status'}, t('win.canClose'))));
  }, 350);
}

export function keepOnScreen() {
  try {
    const s = window.screen;
    const left = s.availLeft ?? 0;
    const top = s.availTop ?? 0;
    const x = window.screenX;
    const y = window.screenY;
    // A corner outside this screen means the window sits on another monitor: leave it there.
    if (x < left - 8 || y < top - 8 || x > left + s.availWidth || y > top + s.availHeight) return;
    const nx = Math.max(left, Math.min(x, left + s.availWidth - window.outerWidth));
    const ny = Math.max(top, Math.min(y, top + s.availHeight - window.outerHeight));
    if (nx !== x || ny !== y) window.moveTo(nx, ny);
  } catch {
    // The browser may refuse to move the window; its place then stays.
  }
}

// Sizes the browser window of a stand-alone page to its root window's content.
export function fitStandalone(win, growOnly = false) {
  if (!win || win !== app.rootWin || win.closed) return;
  try {
    win.el.classList.add('measure');
    const bodyHeight = win.body.getBoundingClientRect().height;
    const footHeight = win.foot.hidden ? 0 : win.foot.getBoundingClientRect().height;
    win.el.classList.remove('measure');
    const needed = Math.ceil(bodyHeight + footHeight + 2);
    const frameH = Math.max(0, window.outerHeight - window.innerHeight);
    const frameW = Math.max(0, window.outerWidth - window.innerWidth);
    const s = window.screen;
    const wantH = Math.min(Math.max(needed + frameH, 240), s.availHeight - 24);
    const wantW = Math.min((win.width || 600) + frameW, s.availWidth - 24);
    if (growOnly) {
      if (wantH > window.outerHeight + 8) {
        window.resizeTo(Math.max(wantW, window.outerWidth), wantH);
        keepOnScreen();
      }
      return;
    }
    if (Math.abs(wantW - window.outerWidth) > 8 || Math.abs(wantH - window.outerHeight) > 8) {
      window.resizeTo(wantW, wantH);
    }
    keepOnScreen();
  } catch {
    win.el.classList.remove('measure');
  }
}

export function openWindow(o = {}) {
  if (o.key) {
    const open = windows.find((w) => w.key === o.key && !w.closed);
    if (open) {
      open.raise();
      return open;
    }
  }

  const isRoot = app.standalone && !app.rootWin;
  const modal = isRoot ? false : o.modal !== false;
  const closable = o.closable !== false;
  const width = o.width || 520;
  const titleId = 'win-t-' + nextZ();

  const win = {
    key: o.key || null,
    closed: false,
    result: undefined,
    modal,
    root: isRoot,
    width: o.width || 0,
    buttons: {},
  };

  const titleEl = h('div', {class: 'win-title', id: titleId}, o.title ?? '');
  const head = h(
      'div',
      {class: 'win-head'},
      titleEl,
      closable ? h(
                     'button',
                     {
                       type: 'button',
                       class: 'win-x',
                       title: t('btn.close'),
                       'aria-label': t('btn.close'),
                       onClick: () => win.close(),
                     },
                     icon('close', 16),
                     ) :
                 null,
  );
  const body = h('div', {class: 'win-body'}, o.body);
  const foot = h('div', {class: 'win-foot'});
  const el = h(
      'section',
      {
        class: 'win' + (isRoot ? ' win-root' : '') + (o.cls ? ' ' + o.cls : ''),
        role: 'dialog',
        'aria-labelledby': titleId,
        'aria-modal': modal ? 'true' : null,
        tabIndex: -1,
      },
      head,
      body,
      foot,
  );
  Object.assign(win, {el, body, foot});

  let primaries = [];
  function primaryButton() {
    return primaries.find((b) => !b.disabled && b.isConnected) || null;
  }

  win.setTitle = (text) => {
    titleEl.textContent = text ?? '';
    if (win.root) document.title = text ?? '';
  };

  win.setButtons = (list) => {
    clear(foot);
    win.buttons = {};
    primaries = [];
    for (const b of list || []) {
      if (!b) continue;
      if (b.spacer) {
        foot.appendChild(h('div', {class: 'grow'}));
        continue;
      }
      if (b.node) {
        foot.appendChild(b.node);
        continue;
      }
      const btn = h(
          'button',
          {
            type: 'button',
            class: 'btn' + (b.primary ? ' primary' : '') + (b.danger ? ' danger' : ''),
            disabled: !!b.disabled,
          },
          b.icon ? icon(b.icon, 16) : null,
          h('span', null, b.label ?? ''),
      );
      btn.addEventListener('click', async () => {
        if (btn.disabled || win.closed) return;
        btn.disabled = true;
        let out;
        try {
          out = b.onClick ? await b.onClick(win) : undefined;
        } catch (err) {
          btn.disabled = false;
          console.error('window button failed:', err);
          return;
        }
        btn.disabled = false;
        if (win.closed || b.keepOpen || out === false) return;
        win.close(b.result);
      });
      if (b.id) win.buttons[b.id] = btn;
      if (b.primary) primaries.push(btn);
      foot.appendChild(btn);
    }
    foot.hidden = !foot.firstChild;
  };
  win.setButtons(o.buttons);

  let overlay = null;
  let growth = null;
  const fitTimers = [];

  win.raise = () => {
    if (win.closed) return;
    (overlay || el).style.zIndex = String(nextZ());
    const i = windows.indexOf(win);
    if (i >= 0 && i !== windows.length - 1) {
      windows.splice(i, 1);
      windows.push(win);
    }
  };

  function onKey(e) {
    if (win.closed || topWindow() !== win) return;
    if (e.key === 'Escape') {
      if (!closable || isMenuOpen()) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      win.close();
      return;
    }
    if (e.key === 'Tab' && (modal || win.root)) {
      const list = focusables(el);
      if (!list.length) {
        e.preventDefault();
        el.focus({preventScroll: true});
        return;
      }
      const first = list[0];
      const last = list[list.length - 1];
      const active = document.activeElement;
      if (!el.contains(active)) {
        e.preventDefault();
        (e.shiftKey ? last : first).focus();
      } else if (!e.shiftKey && active === last) {
        e.preventDefault();
        first.focus();
      } else if (e.shiftKey && (active === first || active === el)) {
        e.preventDefault();
        last.focus();
      }
      return;
    }
    if (e.key === 'Enter' && !e.isComposing && e.keyCode !== 229) {
      const active = document.activeElement;
      if (!active || !el.contains(active)) return;
      if (active.closest('textarea, button, select, [role="menu"], [role="listbox"]')) return;
      const primary = primaryButton();
      if (!primary) return;
      e.preventDefault();
      primary.click();
    }
  }
  document.addEventListener('keydown', onKey, true);

  // Dragging by the title bar.
  if (!isRoot) {
    head.addEventListener('pointerdown', (e) => {
      if (e.button !== 0 || e.target.closest('.win-x')) return;
      const r = el.getBoundingClientRect();
      el.classList.add('moved');
      el.style.left = r.left + 'px';
      el.style.top = r.top + 'px';
      const dx = e.clientX - r.left;
      const dy = e.clientY - r.top;
      const w = r.width;
      const move = (ev) => {
        el.style.left = clamp(ev.clientX - dx, 8 - w + 80, window.innerWidth - 80) + 'px';
        el.style.top = clamp(ev.clientY - dy, 0, window.innerHeight - 40) + 'px';
      };
      const end = () => {
        head.removeEventListener('pointermove', move);
        head.removeEventListener('pointerup', end);
        head.removeEventListener('pointercancel', end);
      };
      try {
        head.setPointerCapture(e.pointerId);
      } catch {
        // Without capture the drag still follows the pointer over the title bar.
      }
      head.addEventListener('pointermove', move);
      head.addEventListener('pointerup', end);
      head.addEventListener('pointercancel', end);
      e.preventDefault();
    });
  }

  if (isRoot) {
    app.rootWin = win;
    document.title = o.title ?? '';
    const root = pageElement();
    clear(root);
    root.className = 'standalone';
    root.appendChild(el);
    for (const ms of [90, 650, 1600]) fitTimers.push(setTimeout(() => fitStandalone(win), ms));
    const grow = debounce(() => fitStandalone(win, true), 180);
    growth = new MutationObserver(grow);
    growth.observe(body, {
      childList: true,
      subtree: true,
      attributes: true,
      attributeFilter: ['hidden'],
    });
  } else {
    el.style.width = Math.min(width, window.innerWidth - 24) + 'px';
    const layer = app.layer || document.body;
    if (modal) {
      overlay = h('div', {class: 'overlay'}, el);
      overlay.style.zIndex = String(nextZ());
      layer.appendChild(overlay);
    } else {
      const n = windows.filter((w) => !w.modal && !w.root && !w.closed).length;
      const w = Math.min(width, window.innerWidth - 24);
      el.classList.add('floating');
      el.style.left = Math.round(window.innerWidth / 2 - w / 2 + n * 22) + 'px';
      el.style.top = Math.min(112 + n * 22, Math.max(8, window.innerHeight - 560)) + 'px';
      el.style.zIndex = String(nextZ());
      el.addEventListener('pointerdown', () => win.raise(), true);
      layer.appendChild(el);
    }
  }
  windows.push(win);

  setTimeout(() => {
    if (win.closed) return;
    // A field chosen before the timer ran keeps the focus: the first keys typed go where the user
    // put them, not into the first field.
    const active = document.activeElement;
    if (active && active !== el && el.contains(active)) return;
    const primary = primaryButton();
    let target = o.focus === 'primary' ? primary : null;
    target = target || body.querySelector('[autofocus]');
    target = target || [...body.querySelectorAll('input, textarea, select')].find(textLike);
    target = target || primary || el;
    focusQuietly(target);
    if (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA') {
      try {
        target.select();
      } catch {
        // Some input types have no text to select.
      }
    }
  }, 20);

  win.close = (result, co = {}) => {
    if (win.closed) return;
    win.closed = true;
    win.result = result;
    (overlay || el).remove();
    const i = windows.indexOf(win);
    if (i >= 0) windows.splice(i, 1);
    document.removeEventListener('keydown', onKey, true);
    growth?.disconnect();
    fitTimers.forEach(clearTimeout);
    if (win.root) {
      app.rootWin = null;
      if (!co.keepPage) {
        setTimeout(() => {
          if (!app.rootWin) closePage();
        }, 60);
      }
    }
    try {
      o.onClose?.(result);
    } catch (err) {
      console.error('window close handler failed:', err);
    }
    const top = topWindow();
    if (top) focusQuietly(top.el);
  };

  return win;
}

// Pop-up menus: one open at a time.
let menu = null;

export function isMenuOpen() {
  return menu !== null;
}

export function closeMenu() {
  if (!menu) return;
  const m = menu;
  menu = null;
  clearTimeout(m.timer);
  m.el.remove();
  document.removeEventListener('keydown', m.onKey, true);
  document.removeEventListener('pointerdown', m.onDown, true);
  window.removeEventListener('blur', m.close);
  window.removeEventListener('resize', m.close);
  try {
    m.opts.onClose?.();
  } catch (err) {
    console.error('menu close handler failed:', err);
  }
}

export function openMenu(at, entries, opts = {}) {
  closeMenu();
  const el = h('div', {class: 'menu', role: 'menu'});
  const rows = [];
  for (const entry of entries || []) {
    if (!entry) continue;
    if (entry.sep) {
      el.appendChild(h('div', {class: 'menu-sep', role: 'separator'}));
      continue;
    }
    const checkable = entry.checked !== undefined;
    let mark = null;
    if (checkable)
      mark = entry.checked ? icon('check', 15) : null;
    else if (entry.icon)
      mark = icon(entry.icon, 15);
    const row = h(
        'button',
        {
          type: 'button',
          class: 'menu-item' + (entry.danger ? ' danger' : ''),
          role: checkable ? 'menuitemcheckbox' : 'menuitem',
          'aria-checked': checkable ? String(!!entry.checked) : null,
          disabled: !!entry.disabled,
          tabIndex: -1,
        },
        h('span', {class: 'menu-ic'}, mark),
        h('span', {class: 'menu-label'}, entry.label ?? ''),
        entry.hint ? h('span', {class: 'menu-hint'}, entry.hint) : null,
    );
    row.addEventListener('click', () => {
      if (row.disabled) return;
      closeMenu();
      entry.onClick?.();
    });
    if (!entry.disabled) rows.push(row);
    el.appendChild(row);
  }
  el.style.zIndex = String(stackTop + 1000);
  (app.layer || document.body).appendChild(el);

  const mw = el.offsetWidth;
  const mh = el.offsetHeight;
  const anchor = at instanceof Element ? at : null;
  let x;
  let below;
  let aboveEdge;
  if (anchor) {
    const r = anchor.getBoundingClientRect();
    x = opts.alignRight ? r.right - mw : r.left;
    below = r.bottom + 2;
    aboveEdge = r.top - 2;
  } else {
    x = at?.x ?? 0;
    below = at?.y ?? 0;
    aboveEdge = (at?.y ?? 0) - 2;
  }
  x = Math.max(4, Math.min(x, window.innerWidth - mw - 4));
  let y = below;
  if (below + mh > window.innerHeight - 4) y = Math.max(4, aboveEdge - mh);
  el.style.left = Math.round(x) + 'px';
  el.style.top = Math.round(y) + 'px';

  const m = {el, opts, anchor, timer: null};
  m.close = () => closeMenu();
  m.onDown = (e) => {
    if (!el.contains(e.target)) closeMenu();
  };
  m.onKey = (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopImmediatePropagation();
      closeMenu();
      anchor?.focus?.({preventScroll: true});
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      e.stopImmediatePropagation();
      if (!rows.length) return;
      const dir = e.key === 'ArrowDown' ? 1 : -1;
      const at = rows.indexOf(document.activeElement);
      const next =
          at < 0 ? (dir > 0 ? 0 : rows.length - 1) : (at + dir + rows.length) % rows.length;
      rows[next].focus();
    } else if (e.key === 'Tab') {
      closeMenu();
    } else if ((e.key === 'ArrowLeft' || e.key === 'ArrowRight') && opts.onArrow) {
      e.preventDefault();
      e.stopImmediatePropagation();
      opts.onArrow(e.key === 'ArrowRight' ? 1 : -1);
    }
  };
  document.addEventListener('keydown', m.onKey, true);
  // The press that opened the menu must not close it: outside presses count from the next turn.
  m.timer = setTimeout(() => {
    if (menu !== m) return;
    document.addEventListener('pointerdown', m.onDown, true);
    window.addEventListener('blur', m.close);
    window.addEventListener('resize', m.close);
  }, 0);
  menu = m;
  if (opts.focus !== false && rows.length) rows[0].focus({preventScroll: true});
  return el;
}

const TOAST_ICONS = {
  info: 'info',
  ok: 'check',
  error: 'warn'
};

export function toast(message, kind = 'info', ms = 4200) {
  let box = document.getElementById('toasts');
  if (!box) {
    box = h('div', {id: 'toasts', class: 'toasts', 'aria-live': 'polite'});
    document.body.appendChild(box);
  }
  const k = Object.hasOwn(TOAST_ICONS, kind) ? kind : 'info';
  const el = h(
      'div',
      {class: 'toast ' + k, role: k === 'error' ? 'alert' : 'status'},
      icon(TOAST_ICONS[k], 16, 'toast-ic'),
      h('span', {class: 'msg'}, message),
  );
  box.appendChild(el);
  setTimeout(() => el.remove(), ms);
  return el;
}

export function confirmBox(
    {title, message, okLabel, danger, checkbox: boxLabel, checked, detail} = {}) {
  return new Promise((resolve) => {
    const box = boxLabel ? checkbox(boxLabel, !!checked) : null;
    openWindow({
      title,
      width: 440,
      cls: 'win-confirm',
      body: [
        h('p', {class: 'para'}, message ?? ''),
        detail ? h('p', {class: 'para muted'}, detail) : null,
        box,
      ],
      buttons: [
        {label: t('btn.cancel'), result: false},
        {label: okLabel || t('btn.ok'), primary: !danger, danger: !!danger, result: true},
      ],
      onClose: (result) => resolve({ok: result === true, checked: box ? box.input.checked : false}),
    });
  });
}

export function alertBox(title, message, detail) {
  return new Promise((resolve) => {
    openWindow({
      title,
      width: 440,
      cls: 'win-confirm',
      body: [
        h('p', {class: 'para'}, message ?? ''),
        detail ? h('p', {class: 'para muted'}, detail) : null,
      ],
      buttons: [{label: t('btn.ok'), primary: true, result: true}],
      onClose: () => resolve(),
    });
  });
}

let controlSeq = 0;

export function field(label, control, hint) {
  // The label goes to the control itself, or to the first input inside a composite control.
  const target = control.matches?.('input, select, textarea') ?
      control :
      control.querySelector?.('input, select, textarea');
  if (target && !target.id) target.id = 'ctl-' + ++controlSeq;
  return h(
      'div',
      {class: 'field'},
      h('label', {class: 'field-label', htmlFor: target ? target.id : null}, label),
      h('div', {class: 'field-ctl'}, control, hint ? h('div', {class: 'hint'}, hint) : null),
  );
}

export function checkbox(label, checked, onChange, hint) {
  const input = h('input', {type: 'checkbox', checked: !!checked});
  input.addEventListener('change', () => onChange?.(input.checked));
  const el = h(
      'label',
      {class: 'check'},
      input,
      h('span', {class: 'check-text'}, h('span', null, label),
        hint ? h('span', {class: 'hint'}, hint) : null),
  );
  el.input = input;
  return el;
}

// A tab strip with its panels. The first selection is made quietly; onSelect reports the
// user's (and the caller's) later choices.
export function tabs(list, opts = {}) {
  const vertical = !!opts.vertical;
  const strip = h('div', {
    class: 'tabs',
    role: 'tablist',
    'aria-orientation': vertical ? 'vertical' : 'horizontal',
  });
  const panels = h('div', {class: 'tab-panels'});
  const entries = [];
  let current = null;

  function select(id, focus, quiet) {
    const entry = entries.find((e) => e.id === id);
    if (!entry) return;
    for (const e of entries) {
      const on = e === entry;
      e.tab.classList.toggle('on', on);
      e.tab.setAttribute('aria-selected', String(on));
      e.tab.tabIndex = on ? 0 : -1;
      e.panel.hidden = !on;
    }
    current = id;
    if (focus) entry.tab.focus();
    if (!quiet) opts.onSelect?.(id);
  }

  for (const item of list || []) {
    if (!item) continue;
    const seq = ++controlSeq;
    const tab = h(
        'button',
        {
          type: 'button',
          class: 'tab',
          role: 'tab',
          id: 'tab-' + seq,
          'aria-controls': 'panel-' + seq,
          'aria-selected': 'false',
          tabIndex: -1,
        },
        item.icon ? icon(item.icon, 16) : null,
        h('span', null, item.label ?? ''),
    );
    const panel = h(
        'div',
        {
          class: 'tab-panel',
          role: 'tabpanel',
          id: 'panel-' + seq,
          'aria-labelledby': 'tab-' + seq,
          hidden: true
        },
        item.panel,
    );
    const entry = {id: item.id, tab, panel};
    tab.addEventListener('click', () => select(entry.id));
    tab.addEventListener('keydown', (e) => {
      const nextKey = vertical ? 'ArrowDown' : 'ArrowRight';
      const prevKey = vertical ? 'ArrowUp' : 'ArrowLeft';
      if (e.key !== nextKey && e.key !== prevKey) return;
      e.preventDefault();
      const i = entries.indexOf(entry);
      const n = entries.length;
      select(entries[(i + (e.key === nextKey ? 1 : -1) + n) % n].id, true);
    });
    entries.push(entry);
    strip.appendChild(tab);
    panels.appendChild(panel);
  }

  const el = h('div', {class: 'tabbed' + (vertical ? ' vertical' : '')}, strip, panels);
  el.select = (id) => select(id);
  el.current = () => current;
  const initial = entries.some((e) => e.id === opts.initial) ? opts.initial : entries[0]?.id;
  if (initial !== undefined) select(initial, false, true);
  return el;
}
