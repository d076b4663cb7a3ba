// The main window: layout, the sidebar, the download list with its filter, search, sort and
// columns, the selection, keys, pasting and dropping addresses, the status bar, the stored
// preferences and the theme. It draws everything from the page's store and redraws on every
// change notice. Its second half is what the window does: the menus, the toolbar, the row
// menu, every action behind them, export and import, quitting, the language question, the notes
// under the toolbar and the reactions to change notices.
import {post, put} from './api.js';
import {openDialog} from './dialogs.js';
import {errText, fmtDate, fmtEta, fmtSize, fmtSpeed, pctOf, setLang, statusText, t} from './i18n.js';
import {categoryIcon, icon, logoMark} from './icons.js';
import {categoryName, queueName, refreshSoon, stopPolling, store, subscribe} from './store.js';
import {copyText, debounce, h, loadPrefs, looksLikeURL, savePrefs, setKids} from './util.js';
import {anyModalOpen, closeMenu, closePage, confirmBox, isMenuOpen, openMenu, openWindow, toast} from './win.js';

// What the menus, the toolbar, the row menu, the notes under the toolbar and the reactions to
// changes do is supplied by the module of the main window's actions, which fills these hooks.
// A hook that is not there leaves its control inert: the menu titles and the tools show and do
// nothing, no note shows, and a change only redraws.
export const mainHooks = {
  menu: null,             // (menu name, its title button): open that menu of the menu bar
  tool: null,             // (tool id, its button): the toolbar's actions
  rowMenu: null,          // (x, y): the row menu at the pointer, for the current selection
  updateToolbar: null,    // (tool buttons by id): enable rules and the running mark
  notes: null,            // (): the elements shown under the toolbar
  react: null,            // (change notice): toasts, the complete window, prompts, the countdown
  askLanguage: null,      // (): the one-time language question
  openFile: null,         // (view): open a completed download's file
  deleteSelection: null,  // (ids): delete with its confirm window
  pauseOrResume: null,    // (ids): pause when any of them runs, else resume
  toggleLimit: null,      // (): switch the global speed limit
};

function hook(name, ...args) {
  const fn = mainHooks[name];
  if (typeof fn !== 'function') return undefined;
  try {
    return fn(...args);
  } catch (err) {
    console.error('main window action failed:', err);
    return undefined;
  }
}

const ACTIVE = new Set(['connecting', 'downloading', 'finishing']);
const STATUS_ORDER = {
  downloading: 0,
  connecting: 1,
  finishing: 2,
  queued: 3,
  paused: 4,
  error: 5,
  completed: 6,
};
const FILTER_TYPES = new Set(['all', 'cat', 'unfinished', 'finished', 'queue']);
const COLUMNS = [
  {id: 'name', head: 'col.name'},
  {id: 'q', head: 'col.q', title: 'col.qTitle'},
  {id: 'size', head: 'col.size', num: true},
  {id: 'status', head: 'col.status'},
  {id: 'eta', head: 'col.eta'},
  {id: 'speed', head: 'col.speed', num: true},
  {id: 'last', head: 'col.last'},
  {id: 'desc', head: 'col.desc'},
];
const SORT_COLUMNS = new Set([...COLUMNS.map((c) => c.id), 'created']);
const TOOLS = [
  {id: 'add', icon: 'add', label: 'tb.add', primary: true},
  {id: 'resume', icon: 'play', label: 'tb.resume'},
  {id: 'stop', icon: 'pause', label: 'tb.stop'},
  {id: 'stopAll', icon: 'stopAll', label: 'tb.stopAll'},
  {id: 'delete', icon: 'trash', label: 'tb.delete'},
  {id: 'deleteDone', icon: 'sweep', label: 'tb.deleteDone'},
  {sep: true},
  {id: 'options', icon: 'settings', label: 'tb.options'},
  {id: 'scheduler', icon: 'clock', label: 'tb.scheduler'},
  {id: 'startQueue', icon: 'queuePlay', label: 'tb.startQueue'},
  {id: 'stopQueue', icon: 'queueStop', label: 'tb.stopQueue'},
  {sep: true},
  {id: 'video', icon: 'video', label: 'tb.video'},
  {id: 'batch', icon: 'batch', label: 'tb.batch'},
];
const MENUS = ['tasks', 'file', 'downloads', 'view', 'help'];

// Stored preferences, read once when the module loads and written on every change.
function readPrefs() {
  const p = loadPrefs();
  const f = p.filter;
  if (!f || typeof f !== 'object' || !FILTER_TYPES.has(f.type)) p.filter = {type: 'all'};
  const s = p.sort;
  if (!s || typeof s !== 'object' || !SORT_COLUMNS.has(s.col) || (s.dir !== 1 && s.dir !== -1)) {
    p.sort = {col: 'created', dir: -1};
  }
  if (p.theme !== 'light' && p.theme !== 'dark') delete p.theme;
  p.noSidebar = p.noSidebar === true;
  return p;
}

export const prefs = readPrefs();

export function storePrefs() {
  savePrefs(prefs);
}

export function applyTheme() {
  let theme = prefs.theme || store.settings?.theme || 'light';
  if (theme === 'auto') {
    theme = globalThis.matchMedia?.('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
  }
  document.documentElement.dataset.theme = theme === 'dark' ? 'dark' : 'light';
}

// Window state, per page.
const ui = {
  search: '',
  selected: new Set(),
  anchor: null,
  cursor: null,
  rows: new Map(),
  visible: [],
  queueMarks: '',
  el: {},
};

const isActive = (v) => ACTIVE.has(v.status);
const shownViews = () => [...store.items.values()].filter((v) => !v.pending);

// The dialogs that this window opens itself (the rest are the actions' business).
const openAdd = (prefill) => openDialog('addUrl', prefill);
const openBatch = (text) => openDialog('batch', {text});

function openOrProgress(view) {
  if (!view) return;
  if (view.status === 'completed')
    hook('openFile', view);
  else
    openDialog('progress', view.id);
}

// The main window's state for the module of its actions.
export const mainWindow = {
  selectedIds: () => [...ui.selected],
  visibleIds: () => [...ui.visible],
  setSelection(ids) {
    ui.selected = new Set(ids);
    selectionChanged();
  },
  tools: () => ui.el.tools,
  shell: () => ui.el.shell,
  redraw: () => onNotice({changed: [], removed: [], transitions: [], settings: true, first: false}),
};

export function mountMain(root) {
  setLang(store.settings?.language);
  applyTheme();
  document.title = 'Quillmere';
  root.className = 'main';

  const menubar = h(
      'nav',
      {class: 'menubar', 'aria-label': t('a11y.menubar')},
      MENUS.map(
          (name) => h(
              'button',
              {
                type: 'button',
                class: 'menubar-item',
                'aria-haspopup': 'menu',
                data: {menu: name},
                onClick: (e) => hook('menu', name, e.currentTarget),
              },
              t('menu.' + name),
              ),
          ),
  );
  const brandbar = h(
      'header',
      {class: 'brandbar'},
      h('div', {class: 'brand'}, logoMark(22, '#FFFFFF', '#FF5A1F'),
        h('span', {class: 'brand-name'}, 'Quillmere')),
      menubar,
  );

  const tools = {};
  const toolbar = h('div', {class: 'toolbar', role: 'toolbar', 'aria-label': t('a11y.toolbar')});
  for (const tool of TOOLS) {
    if (tool.sep) {
      toolbar.appendChild(h('div', {class: 'tool-sep', role: 'separator'}));
      continue;
    }
    const btn = h(
        'button',
        {
          type: 'button',
          class: 'tool' + (tool.primary ? ' primary' : ''),
          data: {tool: tool.id},
          title: t(tool.label),
          onClick: (e) => hook('tool', tool.id, e.currentTarget),
        },
        h('span', {class: 'tool-ic'}, icon(tool.icon, 22)),
        h('span', {class: 'tool-label'}, t(tool.label)),
    );
    tools[tool.id] = btn;
    toolbar.appendChild(btn);
  }
  const search = h('input', {
    type: 'search',
    class: 'search-input',
    placeholder: t('ph.search'),
    'aria-label': t('ph.search'),
    spellcheck: false,
    autocomplete: 'off',
  });
  const applySearch = debounce(() => setSearch(search.value), 120);
  search.addEventListener('input', applySearch);
  toolbar.appendChild(h('div', {class: 'grow'}));
  toolbar.appendChild(h('label', {class: 'search-box'}, icon('search', 16), search));

  const notes = h('div', {class: 'notes'});
  const top = h('div', {class: 'top'}, toolbar, notes);

  const side = h('nav', {class: 'side', 'aria-label': t('side.title')});
  const thead = h('thead');
  const tbody = h('tbody');
  const table = h(
      'table',
      {
        class: 'list',
        role: 'grid',
        'aria-label': t('a11y.list'),
        'aria-multiselectable': 'true',
      },
      thead,
      tbody,
  );
  const empty = h('div', {class: 'empty', hidden: true});
  const listWrap = h('div', {class: 'list-wrap'}, table, empty);
  const work = h('div', {class: 'work'}, side, listWrap);
  const statusbar = h('footer', {class: 'statusbar'});

  const shell = h(
      'div',
      {class: 'shell' + (prefs.noSidebar ? ' no-side' : '')},
      brandbar,
      top,
      work,
      statusbar,
  );
  setKids(root, shell);
  ui.el =
      {root, shell, tools, toolbar, search, notes, side, thead, tbody, listWrap, empty, statusbar};

  tbody.addEventListener('click', onRowClick);
  tbody.addEventListener('dblclick', (e) => {
    const tr = e.target.closest('tr.row');
    if (tr) openOrProgress(store.items.get(tr.dataset.id));
  });
  tbody.addEventListener('contextmenu', onRowMenu);
  listWrap.addEventListener('click', (e) => {
    if (e.target.closest('tr, button')) return;
    if (ui.selected.size) {
      ui.selected.clear();
      selectionChanged();
    }
  });
  document.addEventListener('keydown', onKey);
  document.addEventListener('paste', onPaste);
  document.addEventListener('dragover', (e) => {
    if (anyModalOpen()) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
  });
  document.addEventListener('drop', onDrop);

  renderHeader();
  renderSidebar();
  updateList({forced: true});
  updateToolbar();
  renderStatus();
  renderNotes();
  subscribe(onNotice);
  setTimeout(() => hook('askLanguage'), 400);
}

function onNotice(notice) {
  if (notice.settings) {
    applyTheme();
    renderSidebar();
    updateList({forced: true});
  } else {
    updateList({changed: notice.changed});
    // Queue summaries move without any download changing (a queue that ends with nothing to
    // do), so their running marks are watched too.
    const marks = queueMarks();
    if (notice.changed.length || notice.removed.length || notice.first || marks !== ui.queueMarks) {
      renderSidebar();
    }
  }
  updateToolbar();
  renderStatus();
  renderNotes();
  hook('react', notice);
}

function updateToolbar() {
  hook('updateToolbar', ui.el.tools);
}

function renderNotes() {
  const notes = hook('notes');
  setKids(ui.el.notes, notes || null);
}

// The sidebar.

function queueRunning(id) {
  return store.queues.some((q) => q && q.id === id && q.running);
}

function queueMarks() {
  return store.queues.filter((q) => q && q.running).map((q) => q.id).join('\n');
}

function sameFilter(a, b) {
  return a.type === b.type && (a.type !== 'cat' && a.type !== 'queue' ? true : a.id === b.id);
}

function renderSidebar() {
  const settings = store.settings || {};
  const categories = Array.isArray(settings.categories) ? settings.categories : [];
  const queues = Array.isArray(settings.queues) ? settings.queues : [];
  let all = 0;
  let finished = 0;
  let unfinished = 0;
  const byCat = new Map();
  const byQueue = new Map();
  for (const v of shownViews()) {
    all++;
    byCat.set(v.category, (byCat.get(v.category) || 0) + 1);
    if (v.status === 'completed')
      finished++;
    else {
      unfinished++;
      if (v.queue) byQueue.set(v.queue, (byQueue.get(v.queue) || 0) + 1);
    }
  }

  const row = (filter, ic, label, count, opts = {}) => {
    const on = sameFilter(prefs.filter, filter);
    return h(
        'button',
        {
          type: 'button',
          class: 'side-item' + (opts.child ? ' child' : '') + (on ? ' on' : ''),
          'aria-current': on ? 'true' : null,
          onClick: () => setFilter(filter),
        },
        ic,
        h('span', {class: 'side-label'}, label),
        opts.badge || null,
        count > 0 ? h('span', {class: 'side-count'}, String(count)) : null,
    );
  };

  ui.queueMarks = queueMarks();
  setKids(
      ui.el.side,
      row({type: 'all'}, icon('folder', 16), t('side.all'), all),
      categories.map(
          (c) =>
              row({type: 'cat', id: c.id}, categoryIcon(c.id, 16), categoryName(c, t),
                  byCat.get(c.id) || 0, {
                    child: true,
                  }),
          ),
      row({type: 'unfinished'}, icon('down', 16), t('side.unfinished'), unfinished),
      row({type: 'finished'}, icon('check', 16), t('side.finished'), finished),
      h('div', {class: 'side-head'}, t('side.queues')),
      queues.map(
          (q) =>
              row({type: 'queue', id: q.id}, icon('clock', 16), queueName(q, t),
                  byQueue.get(q.id) || 0, {
                    child: true,
                    badge: queueRunning(q.id) ?
                        h('span', {class: 'run-badge', title: t('queue.running')}) :
                        null,
                  }),
          ),
  );
}

function setFilter(filter) {
  prefs.filter = filter.id === undefined ? {type: filter.type} : {type: filter.type, id: filter.id};
  storePrefs();
  ui.selected.clear();
  renderSidebar();
  updateList({forced: true});
  selectionChanged();
}

function setSearch(text) {
  const next = String(text).trim().toLowerCase();
  if (next === ui.search) return;
  ui.search = next;
  updateList({forced: true});
}

// The list.

function passes(v) {
  const f = prefs.filter;
  switch (f.type) {
    case 'cat':
      if (v.category !== f.id) return false;
      break;
    case 'unfinished':
      if (v.status === 'completed') return false;
      break;
    case 'finished':
      if (v.status !== 'completed') return false;
      break;
    case 'queue':
      if (v.queue !== f.id || v.status === 'completed') return false;
      break;
    default:
      break;
  }
  if (!ui.search) return true;
  return [v.fileName, v.url, v.desc].some((s) => String(s || '').toLowerCase().includes(ui.search));
}

const collator = new Intl.Collator(undefined, {numeric: true});
const lower = (s) => String(s || '').toLowerCase();

const SORT_KEYS = {
  name: (v) => lower(v.fileName),
  q: (v) => (v.queue ? v.qpos || 0 : Number.MAX_SAFE_INTEGER),
  size: (v) => Number(v.size) || 0,
  status: (v) => (STATUS_ORDER[v.status] ?? 7) * 1000 - pctOf(v),
  eta: (v) => (v.status === 'downloading' && v.eta >= 0 ? v.eta : Number.MAX_SAFE_INTEGER),
  speed: (v) => Number(v.speed) || 0,
  last: (v) => v.lastTry || v.created || 0,
  desc: (v) => lower(v.desc),
  created: (v) => v.created || 0,
};

function compareKeys(a, b) {
  if (typeof a === 'string' || typeof b === 'string') return collator.compare(String(a), String(b));
  return a < b ? -1 : a > b ? 1 : 0;
}

function computeShown() {
  const {col, dir} = prefs.sort;
  const key = SORT_KEYS[col] || SORT_KEYS.created;
  const rows = shownViews().filter(passes).map((v) => ({v, k: key(v), c: v.created || 0}));
  rows.sort((a, b) => (compareKeys(a.k, b.k) || compareKeys(a.c, b.c)) * dir);
  return rows.map((r) => r.v.id);
}

function renderHeader() {
  const {col, dir} = prefs.sort;
  setKids(
      ui.el.thead,
      h(
          'tr',
          {role: 'row'},
          COLUMNS.map((c) => {
            const sorted = c.id === col;
            return h(
                'th',
                {
                  class: 'c-' + c.id + (c.num ? ' num' : ''),
                  scope: 'col',
                  'aria-sort': sorted ? (dir > 0 ? 'ascending' : 'descending') : null,
                },
                h(
                    'button',
                    {
                      type: 'button',
                      class: 'th-btn' + (sorted ? ' sorted' : ''),
                      title: c.title ? t(c.title) : null,
                      onClick: () => sortBy(c.id),
                    },
                    h('span', {class: 'th-text'}, t(c.head)),
                    sorted ? icon(dir > 0 ? 'up' : 'down', 12, 'th-arrow') : null,
                    ),
            );
          }),
          ),
  );
}

function sortBy(col) {
  if (prefs.sort.col === col)
    prefs.sort = {col, dir: -prefs.sort.dir};
  else
    prefs.sort = {col, dir: col === 'name' || col === 'desc' ? 1 : -1};
  storePrefs();
  renderHeader();
  updateList({forced: true});
}

function cell(col, kids, props = {}) {
  return h('td', {class: 'c-' + col + (props.num ? ' num' : ''), title: props.title || null}, kids);
}

function retrying(v) {
  return v.status === 'error' ||
      ((v.status === 'connecting' || v.status === 'queued') && !!v.errCode);
}

function fillRow(tr, v) {
  const selected = ui.selected.has(v.id);
  tr.className = 'row st-' + v.status + (selected ? ' sel' : '');
  tr.setAttribute('aria-selected', String(selected));
  const queues = store.settings?.queues || [];
  const queue = v.queue && v.status !== 'completed' ? queues.find((q) => q.id === v.queue) : null;
  const p = pctOf(v);
  const showMini = p >= 0 && v.status !== 'completed' && (isActive(v) || p > 0);
  const downloading = v.status === 'downloading';
  const tip = retrying(v) ? errText(v) + (v.err ? ' — ' + v.err : '') : null;
  setKids(
      tr,
      cell(
          'name',
          h('span', {class: 'cell-name'}, categoryIcon(v.category, 16),
            h('span', {class: 'cell-text'}, v.fileName ?? '')),
          {
            title: v.fileName || null,
          }),
      cell(
          'q',
          queue ? h('span', {class: 'q-mark', title: queueName(queue, t)}, icon('clock', 14)) :
                  null),
      cell('size', v.size >= 0 ? fmtSize(v.size) : '', {num: true}),
      cell(
          'status',
          h(
              'span',
              {class: 'st-cell'},
              h('span', {class: 'dot st-' + v.status}),
              h('span', {class: 'st-text'}, statusText(v)),
              showMini ? h('span', {class: 'mini'},
                           h('span', {class: 'mini-fill', style: {width: p + '%'}})) :
                         null,
              ),
          {title: tip},
          ),
      cell('eta', downloading && v.eta >= 0 ? fmtEta(v.eta) : ''),
      cell('speed', downloading ? fmtSpeed(v.speed) : '', {num: true}),
      cell('last', fmtDate(v.lastTry || v.created)),
      cell('desc', v.desc || '', {title: v.desc || null}),
  );
}

function updateList({forced = false, changed = []} = {}) {
  const next = computeShown();
  const same =
      !forced && next.length === ui.visible.length && next.every((id, i) => id === ui.visible[i]);
  const tbody = ui.el.tbody;
  let refill;
  if (same) {
    refill = new Set(changed);
  } else {
    const keep = new Set(next);
    for (const [id, tr] of ui.rows) {
      if (!keep.has(id)) {
        tr.remove();
        ui.rows.delete(id);
      }
    }
    refill = new Set(forced ? next : changed);
    // Move rows into the new order, leaving those already in place alone.
    let ref = tbody.firstChild;
    for (const id of next) {
      let tr = ui.rows.get(id);
      if (!tr) {
        tr = h('tr', {role: 'row', data: {id}});
        ui.rows.set(id, tr);
        refill.add(id);
      }
      if (tr === ref)
        ref = ref.nextSibling;
      else
        tbody.insertBefore(tr, ref);
    }
  }
  ui.visible = next;
  // A selected download that is gone leaves the selection, also when the filter hid it.
  let dropped = false;
  for (const id of ui.selected) {
    if (!store.items.has(id)) {
      ui.selected.delete(id);
      dropped = true;
    }
  }
  for (const id of refill) {
    const tr = ui.rows.get(id);
    const v = store.items.get(id);
    if (tr && v) fillRow(tr, v);
  }
  renderEmpty(next.length);
  if (dropped) updateToolbar();
}

function renderEmpty(count) {
  const box = ui.el.empty;
  if (count) {
    if (!box.hidden) {
      box.hidden = true;
      setKids(box);
    }
    return;
  }
  box.hidden = false;
  if (shownViews().length) {
    setKids(box, h('div', {class: 'empty-line'}, t(ui.search ? 'empty.search' : 'empty.filter')));
    return;
  }
  setKids(
      box,
      h(
          'div',
          {class: 'welcome'},
          logoMark(54, 'currentColor', '#FF5A1F'),
          h('div', {class: 'empty-title'}, t('empty.title')),
          h('p', {class: 'empty-text'}, t('empty.text')),
          h(
              'div',
              {class: 'empty-btns'},
              h('button', {type: 'button', class: 'btn primary', onClick: () => openAdd()},
                icon('add', 16), h('span', null, t('tb.add'))),
              h(
                  'button',
                  {type: 'button', class: 'btn', onClick: () => openDialog('options', 'browser')},
                  icon('browser', 16),
                  h('span', null, t('act.browserSetup')),
                  ),
              ),
          ),
  );
}

// Selection.

function selectionChanged() {
  for (const [id, tr] of ui.rows) {
    const on = ui.selected.has(id);
    tr.classList.toggle('sel', on);
    tr.setAttribute('aria-selected', String(on));
  }
  updateToolbar();
  renderStatus();
}

function selectRange(fromId, toId) {
  const a = ui.visible.indexOf(fromId);
  const b = ui.visible.indexOf(toId);
  const [lo, hi] = a < b ? [a, b] : [b, a];
  ui.selected = new Set(ui.visible.slice(lo, hi + 1));
}

function onRowClick(e) {
  const tr = e.target.closest('tr.row');
  if (!tr) return;
  const id = tr.dataset.id;
  if (e.shiftKey && ui.anchor && ui.visible.includes(ui.anchor)) {
    selectRange(ui.anchor, id);
    ui.cursor = id;
  } else if (e.ctrlKey || e.metaKey) {
    if (ui.selected.has(id))
      ui.selected.delete(id);
    else
      ui.selected.add(id);
    ui.anchor = id;
    ui.cursor = id;
  } else {
    ui.selected = new Set([id]);
    ui.anchor = id;
    ui.cursor = id;
  }
  selectionChanged();
}

function onRowMenu(e) {
  const tr = e.target.closest('tr.row');
  if (!tr) return;
  e.preventDefault();
  const id = tr.dataset.id;
  if (!ui.selected.has(id)) {
    ui.selected = new Set([id]);
    ui.anchor = id;
    ui.cursor = id;
    selectionChanged();
  }
  hook('rowMenu', e.clientX, e.clientY);
}

function moveCursor(key, shift) {
  const vis = ui.visible;
  if (!vis.length) return;
  const at = vis.indexOf(ui.cursor);
  let i;
  if (key === 'ArrowDown')
    i = at < 0 ? 0 : Math.min(at + 1, vis.length - 1);
  else if (key === 'ArrowUp')
    i = at < 0 ? 0 : Math.max(at - 1, 0);
  else if (key === 'Home')
    i = 0;
  else
    i = vis.length - 1;
  const id = vis[i];
  if (shift && ui.anchor && vis.includes(ui.anchor)) {
    selectRange(ui.anchor, id);
  } else {
    ui.selected = new Set([id]);
    ui.anchor = id;
  }
  ui.cursor = id;
  ui.rows.get(id)?.scrollIntoView({block: 'nearest'});
  selectionChanged();
}

// The selected IDs in display order first, then the hidden ones.
function selectionInOrder() {
  const shown = ui.visible.filter((id) => ui.selected.has(id));
  const hidden = [...ui.selected].filter((id) => !ui.visible.includes(id));
  return [...shown, ...hidden];
}

function typingIn(el) {
  return !!el && (el.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName));
}

function onKey(e) {
  if (anyModalOpen() || isMenuOpen()) return;
  const ctrl = (e.ctrlKey || e.metaKey) && !e.altKey;
  const key = e.key;
  if (ctrl && (key === 'n' || key === 'N')) {
    e.preventDefault();
    openAdd();
    return;
  }
  if (ctrl && (key === 'f' || key === 'F')) {
    e.preventDefault();
    ui.el.search.focus();
    ui.el.search.select();
    return;
  }
  if (e.target === ui.el.search && key === 'Escape') {
    e.preventDefault();
    ui.el.search.value = '';
    setSearch('');
    ui.el.search.blur();
    return;
  }
  if (typingIn(e.target)) return;
  switch (key) {
    case 'Insert':
      e.preventDefault();
      openAdd();
      return;
    case 'Delete':
      e.preventDefault();
      if (ui.selected.size) hook('deleteSelection', selectionInOrder());
      return;
    case 'Escape':
      if (ui.selected.size) {
        ui.selected.clear();
        selectionChanged();
      }
      return;
    case 'Enter': {
      const id = store.items.has(ui.cursor) ? ui.cursor : selectionInOrder()[0];
      if (id) {
        e.preventDefault();
        openOrProgress(store.items.get(id));
      }
      return;
    }
    case ' ':
      if (ui.selected.size) {
        e.preventDefault();
        hook('pauseOrResume', selectionInOrder());
      }
      return;
    case 'ArrowDown':
    case 'ArrowUp':
    case 'Home':
    case 'End':
      e.preventDefault();
      moveCursor(key, e.shiftKey);
      return;
    default:
      if (ctrl && (key === 'a' || key === 'A')) {
        e.preventDefault();
        ui.selected = new Set(ui.visible);
        selectionChanged();
      }
  }
}

function onPaste(e) {
  if (anyModalOpen() || typingIn(e.target)) return;
  const text = (e.clipboardData?.getData('text/plain') || '').trim();
  if (!text) return;
  const urls = text.split(/\s+/).filter(looksLikeURL);
  if (urls.length === 1) {
    e.preventDefault();
    openAdd(urls[0]);
  } else if (urls.length > 1) {
    e.preventDefault();
    openBatch(text);
  }
}

function onDrop(e) {
  if (anyModalOpen()) return;
  e.preventDefault();
  const dt = e.dataTransfer;
  if (!dt) return;
  let text = dt.getData('text/uri-list');
  // A uri-list may carry comment lines; they go whole, so no address inside one counts.
  if (text)
    text = text.split(/\r?\n/).filter((line) => !line.trim().startsWith('#')).join('\n');
  else
    text = dt.getData('text/plain');
  const urls =
      String(text || '').trim().split(/\s+/).filter((w) => !w.startsWith('#') && looksLikeURL(w));
  if (urls.length === 1)
    openAdd(urls[0]);
  else if (urls.length > 1)
    openBatch(urls.join('\n'));
}

// The status bar.

function renderStatus() {
  const views = shownViews();
  const running = views.filter(isActive);
  const speed = running.reduce((sum, v) => sum + (Number(v.speed) || 0), 0);
  const count = ui.selected.size > 1 ?
      t('sb.selected', {n: ui.selected.size, total: views.length}) :
      t('sb.files', {n: views.length});
  let activity;
  if (!store.online) {
    activity =
        h('span', {class: 'sb-off', role: 'status'}, icon('warn', 14),
          h('span', null, t('sb.offline')));
  } else if (running.length) {
    activity = h(
        'span',
        {class: 'sb-live'},
        t('sb.active',
          {n: running.length, speed: speed > 0 ? fmtSpeed(speed) : '0 KB/' + t('unit.sec')}),
    );
  } else {
    activity = h('span', null, t('sb.idle'));
  }
  const anyQueue = store.queues.some((q) => q && q.running);
  const limit = h(
      'button',
      {
        type: 'button',
        class: 'sb-btn' + (store.limitOn ? ' on' : ''),
        title: t('act.limiterSet'),
        onClick: () => hook('toggleLimit'),
        onContextmenu: (e) => {
          e.preventDefault();
          openDialog('speedLimiter');
        },
      },
      icon('gauge', 14),
      h('span', null, store.limitOn ? t('sb.limitOn', {kb: store.limitKB}) : t('sb.limitOff')),
  );
  setKids(
      ui.el.statusbar,
      h('span', {class: 'sb-count'}, count),
      h('span', {class: 'sb-dot'}),
      activity,
      anyQueue ?
          h('span', {class: 'sb-queue'}, icon('clock', 14), h('span', null, t('sb.queueRunning'))) :
          null,
      h('div', {class: 'grow'}),
      limit,
  );
}

// ---- What the main window does: menus, toolbar, row menu, actions and notices ----------------

const ACT_TERMINAL = new Set(['completed']);
const canResumeView = (v) => !!v && !ACT_TERMINAL.has(v.status) && !isActive(v);
const canStopView = (v) =>
    !!v && (isActive(v) || v.status === 'queued' || (v.status === 'error' && !!v.retryAt));
const viewsOf = (ids) => ids.map((id) => store.items.get(id)).filter(Boolean);
const failMessage = (err) => (err && err.message) || String(err);
const encId = encodeURIComponent;

// The enable rules over a selection, shared by the menus, the toolbar and the tests.
export function selectionRules(views) {
  const completed = (v) => v.status === 'completed';
  const one = views.length === 1 ? views[0] : null;
  return {
    any: views.length > 0,
    multi: views.length > 1,
    canResume: views.some(canResumeView),
    canStop: views.some(canStopView),
    open: !!one && completed(one),
    openFolder: !!one,
    refreshAddr: !!one && !completed(one) && one.kind !== 'ytdlp',
    showProgress: !!one && !completed(one),
    props: !!one,
    removeFromQueue: views.some((v) => !!v.queue && !completed(v)),
    moveTo: (qid) => !views.every((v) => completed(v) || v.queue === qid),
  };
}

// The text of an exported address list: each address followed by CRLF.
export function exportText(views) {
  return views.filter((v) => !v.pending).map((v) => v.url + '\r\n').join('');
}

export const IMPORT_LIMIT = 8 << 20;
export const COPY_LATER_KEY = 'qlm_copy_later';
const WEEK = 7 * 86400000;

async function bulk(ids, action, extra = {}) {
  if (!ids.length) return;
  let answer;
  try {
    answer = await post('/bulk', {ids, action, ...extra});
  } catch (err) {
    toast(failMessage(err), 'error');
    return;
  }
  if ((answer.failed || 0) > 0) {
    toast(
        t('msg.someFailed', {n: answer.failed}) + (answer.error ? ' ' + answer.error : ''),
        'error');
  }
  refreshSoon();
}

const resumeIds = (ids) => viewsOf(ids).filter(canResumeView).map((v) => v.id);
const pauseIds = (ids) => viewsOf(ids).filter(canStopView).map((v) => v.id);

async function redownload(ids) {
  if (!ids.length) return;
  const r = await confirmBox({
    title: t('act.redownload'),
    message: t('ask.redownload', {n: ids.length}),
    okLabel: t('act.redownload'),
  });
  if (r.ok) await bulk(ids, 'restart');
}

async function simple(method, path, body) {
  try {
    await method(path, body);
  } catch (err) {
    toast(failMessage(err), 'error');
    return false;
  }
  refreshSoon();
  return true;
}

async function deleteSelection(ids) {
  if (!ids.length) return;
  const removed = await openDialog('deleteItems', ids);
  if (removed) mainWindow.setSelection([]);
}

async function deleteCompleted() {
  const n = [...store.items.values()].filter((v) => v.status === 'completed' && !v.pending).length;
  if (!n) {
    toast(t('msg.noCompleted'));
    return;
  }
  const r = await confirmBox({
    title: t('tb.deleteDone'),
    message: t('ask.deleteCompleted', {n}),
    okLabel: t('btn.removeFromList'),
    danger: true,
    checkbox: t('ask.alsoFiles'),
  });
  if (r.ok) await simple(post, '/remove-completed', {deleteFiles: r.checked});
}

function queueChoice(action, at) {
  const queues = Array.isArray(store.settings?.queues) ? store.settings.queues : [];
  const go = (id) => simple(post, '/queues/' + encId(id) + '/' + action, {});
  if (queues.length <= 1) {
    go(queues[0]?.id || 'main');
    return;
  }
  openMenu(at, queues.map((q) => ({
                            label: queueName(q, t),
                            icon: action === 'start' ? 'queuePlay' : 'queueStop',
                            onClick: () => go(q.id),
                          })));
}

async function openFile(view) {
  if (!view) return;
  try {
    await post('/downloads/' + encId(view.id) + '/open', {});
  } catch (err) {
    toast(err?.status === 410 ? t('msg.fileGone') : failMessage(err), 'error');
  }
}

function revealFile(view) {
  if (view) simple(post, '/downloads/' + encId(view.id) + '/reveal', {});
}

function toggleLimit() {
  if (!store.limitOn && !(store.limitKB > 0)) {
    openDialog('speedLimiter');
    return;
  }
  simple(post, '/limit', {on: !store.limitOn, kb: store.limitKB});
}

async function setLanguage(lang) {
  const next = {...(store.settings || {}), language: lang};
  try {
    await put('/settings', next);
  } catch (err) {
    toast(failMessage(err), 'error');
    return;
  }
  location.reload();
}

function toggleTheme() {
  prefs.theme = document.documentElement.dataset.theme === 'dark' ? 'light' : 'dark';
  storePrefs();
  applyTheme();
}

function toggleSidebar() {
  prefs.noSidebar = !prefs.noSidebar;
  storePrefs();
  ui.el.shell?.classList.toggle('no-side', prefs.noSidebar);
}

async function quitApp() {
  const running = [...store.items.values()].filter(isActive).length;
  const r = await confirmBox({
    title: t('act.exit'),
    message: running ? t('ask.exitActive', {n: running}) : t('ask.exit'),
    okLabel: t('act.exit'),
  });
  if (!r.ok) return;
  try {
    await post('/app/quit', {});
  } catch {
    // The program may be gone already; the page says goodbye either way.
  }
  // No poll may answer for the program now: the page dims, then closes, or, in a tab the browser
  // will not let it close, says that it may be closed instead of showing a list that stands still.
  stopPolling();
  document.body.classList.add('bye');
  setTimeout(closePage, 300);
}

function exportList() {
  const ids = mainWindow.selectedIds();
  const views = ids.length ? viewsOf(selectionInOrder()) : [...store.items.values()];
  const text = exportText(views);
  if (!text) {
    toast(t('msg.nothingToExport'));
    return;
  }
  const url = URL.createObjectURL(new Blob([text], {type: 'text/plain'}));
  const a = h('a', {href: url, download: 'qlm-links.txt', hidden: true});
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 500);
}

function importList() {
  const input = h('input', {type: 'file', accept: '.txt,.csv,.html,.htm,text/plain', hidden: true});
  input.addEventListener('change', async () => {
    const file = input.files?.[0];
    input.remove();
    if (!file) return;
    if (file.size > IMPORT_LIMIT) {
      toast(t('msg.fileTooBig'), 'error');
      return;
    }
    openDialog('batch', {text: await file.text()});
  });
  document.body.appendChild(input);
  input.click();
}

function selectedViews() {
  return viewsOf(selectionInOrder());
}

// Entries that the File menu and the row menu share; only their enable rules differ.
function selectionEntries(ids, one, r) {
  return {
    open: (disabled) =>
        ({label: t('act.open'), icon: 'open', disabled, onClick: () => openFile(one)}),
    openFolder: (disabled) => (
        {label: t('act.openFolder'), icon: 'folderOpen', disabled, onClick: () => revealFile(one)}),
    resume: () => ({
      label: t('act.resume'),
      icon: 'play',
      disabled: !r.canResume,
      onClick: () => bulk(resumeIds(ids), 'start'),
    }),
    stop: () => ({
      label: t('act.stop'),
      icon: 'pause',
      disabled: !r.canStop,
      onClick: () => bulk(pauseIds(ids), 'pause'),
    }),
    redownload: (disabled) =>
        ({label: t('act.redownload'), icon: 'refresh', disabled, onClick: () => redownload(ids)}),
    refreshAddr: () => ({
      label: t('act.refreshAddr'),
      icon: 'link',
      disabled: !r.refreshAddr,
      onClick: () => openDialog('refreshAddress', one.id),
    }),
    props: (disabled) => ({
      label: t('act.props'),
      icon: 'info',
      disabled,
      onClick: () => openDialog('properties', one.id)
    }),
  };
}

function menuEntries(name) {
  const ids = selectionInOrder();
  const views = selectedViews();
  const r = selectionRules(views);
  const one = views.length === 1 ? views[0] : null;
  const lang = store.settings?.language || 'auto';
  const dark = document.documentElement.dataset.theme === 'dark';
  switch (name) {
    case 'tasks':
      return [
        {
          label: t('act.addUrl'),
          icon: 'add',
          hint: 'Ctrl+N',
          onClick: () => openDialog('addUrl', '')
        },
        {label: t('act.batch'), icon: 'batch', onClick: () => openDialog('batch', {})},
        {label: t('act.video'), icon: 'video', onClick: () => openDialog('video', '', {})},
        {sep: true},
        {label: t('act.import'), icon: 'down', onClick: importList},
        {label: t('act.export'), icon: 'up', onClick: exportList},
        {sep: true},
        {label: t('act.exit'), icon: 'power', onClick: quitApp},
      ];
    case 'file': {
      const e = selectionEntries(ids, one, r);
      return [
        e.open(!r.open),
        e.openFolder(!r.openFolder),
        {sep: true},
        e.resume(),
        e.stop(),
        e.redownload(!r.any),
        e.refreshAddr(),
        {sep: true},
        {
          label: t('act.delete'),
          icon: 'trash',
          hint: 'Del',
          disabled: !r.any,
          onClick: () => deleteSelection(ids)
        },
        e.props(!r.props),
      ];
    }
    case 'downloads':
      return [
        {label: t('tb.stopAll'), icon: 'stopAll', onClick: () => simple(post, '/stop-all', {})},
        {label: t('tb.deleteDone'), icon: 'sweep', onClick: deleteCompleted},
        {sep: true},
        {label: t('tb.scheduler'), icon: 'clock', onClick: () => openDialog('scheduler')},
        {
          label: t('tb.startQueue'),
          icon: 'queuePlay',
          onClick: () => queueChoice('start', {x: 220, y: 40})
        },
        {
          label: t('tb.stopQueue'),
          icon: 'queueStop',
          onClick: () => queueChoice('stop', {x: 220, y: 40})
        },
        {sep: true},
        {label: t('act.limiterOn'), checked: !!store.limitOn, onClick: toggleLimit},
        {label: t('act.limiterSet'), icon: 'gauge', onClick: () => openDialog('speedLimiter')},
        {sep: true},
        {label: t('tb.options'), icon: 'settings', onClick: () => openDialog('options')},
      ];
    case 'view':
      return [
        {label: t('act.showCategories'), checked: !prefs.noSidebar, onClick: toggleSidebar},
        {label: t('act.darkTheme'), checked: dark, onClick: toggleTheme},
        {sep: true},
        {label: 'Tiếng Việt', checked: lang === 'vi', onClick: () => setLanguage('vi')},
        {label: 'English', checked: lang === 'en', onClick: () => setLanguage('en')},
        {
          label: t('act.langAuto'),
          checked: lang !== 'vi' && lang !== 'en',
          onClick: () => setLanguage('auto')
        },
        {sep: true},
        {label: t('act.stats'), icon: 'chart', onClick: () => openDialog('stats')},
      ];
    case 'help':
      return [
        {
          label: t('act.browserSetup'),
          icon: 'browser',
          onClick: () => openDialog('options', 'browser')
        },
        {label: t('act.videoTools'), icon: 'tool', onClick: () => openDialog('options', 'video')},
        {label: t('act.shortcuts'), icon: 'help', onClick: () => openDialog('shortcuts')},
        {sep: true},
        {label: t('act.about'), icon: 'info', onClick: () => openDialog('about')},
      ];
    default:
      return [];
  }
}

// The menu bar: one menu open at a time under its title; pointing at another title while one
// is open moves there; Left and Right move to the neighbouring menu.
let openMenuName = '';
// A press on the title of the open menu closes it (as any press outside the menu does); the
// click that follows must not open it again. The press is seen before the menu's own handler.
let pressedOpenTitle = '';
if (typeof window !== 'undefined') {
  window.addEventListener('pointerdown', (e) => {
    const title = e.target?.closest?.('.menubar-item');
    pressedOpenTitle =
        title && isMenuOpen() && title.dataset.menu === openMenuName ? openMenuName : '';
  }, true);
}

function menuTitle(name) {
  return ui.el.root?.querySelector(`.menubar-item[data-menu="${name}"]`);
}

function showMenu(name) {
  const title = menuTitle(name);
  if (!title) return;
  for (const b of ui.el.root.querySelectorAll('.menubar-item')) {
    b.classList.toggle('open', b === title);
    b.setAttribute('aria-expanded', String(b === title));
  }
  openMenuName = name;
  openMenu(title, menuEntries(name), {
    onArrow: (dir) => {
      const i = MENUS.indexOf(openMenuName);
      showMenu(MENUS[(i + dir + MENUS.length) % MENUS.length]);
    },
    onClose: () => {
      if (openMenuName !== name) return;
      openMenuName = '';
      title.classList.remove('open');
      title.setAttribute('aria-expanded', 'false');
    },
  });
}

function onMenuTitle(name) {
  if (openMenuName === name && isMenuOpen()) {
    closeMenu();
    return;
  }
  if (pressedOpenTitle === name) {
    pressedOpenTitle = '';
    return;
  }
  showMenu(name);
  const bar = ui.el.root?.querySelector('.menubar');
  if (bar && !bar.dataset.hover) {
    bar.dataset.hover = '1';
    bar.addEventListener('pointerover', (e) => {
      const b = e.target.closest('.menubar-item');
      if (!b || !openMenuName || !isMenuOpen() || b.dataset.menu === openMenuName) return;
      showMenu(b.dataset.menu);
    });
  }
}

function onTool(id, btn) {
  const ids = selectionInOrder();
  switch (id) {
    case 'add':
      return openDialog('addUrl', '');
    case 'resume':
      return bulk(resumeIds(ids), 'start');
    case 'stop':
      return bulk(pauseIds(ids), 'pause');
    case 'stopAll':
      return simple(post, '/stop-all', {});
    case 'delete':
      return deleteSelection(ids);
    case 'deleteDone':
      return deleteCompleted();
    case 'options':
      return openDialog('options');
    case 'scheduler':
      return openDialog('scheduler');
    case 'startQueue':
      return queueChoice('start', btn);
    case 'stopQueue':
      return queueChoice('stop', btn);
    case 'video':
      return openDialog('video', '', {});
    case 'batch':
      return openDialog('batch', {});
    default:
      return undefined;
  }
}

function onUpdateToolbar(tools) {
  if (!tools) return;
  const r = selectionRules(selectedViews());
  const anyRuns = [...store.items.values()].some(isActive);
  const queueRuns = store.queues.some((q) => q && q.running);
  const set = (id, enabled) => {
    if (tools[id]) tools[id].disabled = !enabled;
  };
  set('resume', r.canResume);
  set('stop', r.canStop);
  set('delete', r.any);
  set('stopAll', anyRuns || queueRuns);
  set('stopQueue', queueRuns);
  tools.startQueue?.classList.toggle('running', queueRuns);
}

function showRowMenu(x, y) {
  const ids = selectionInOrder();
  const views = selectedViews();
  if (!views.length) return;
  const r = selectionRules(views);
  const one = views.length === 1 ? views[0] : null;
  const queues = Array.isArray(store.settings?.queues) ? store.settings.queues : [];
  const notDone = views.filter((v) => v.status !== 'completed').map((v) => v.id);
  const e = selectionEntries(ids, one, r);
  openMenu({x, y}, [
    e.open(r.multi || !r.open),
    e.openFolder(r.multi),
    {sep: true},
    e.resume(),
    e.stop(),
    {
      label: t('act.showProgress'),
      icon: 'list',
      disabled: !r.showProgress,
      onClick: () => openDialog('progress', one.id),
    },
    e.redownload(false),
    e.refreshAddr(),
    {sep: true},
    ...queues.map((q) => ({
                    label: t('act.moveToQueue', {name: queueName(q, t)}),
                    icon: 'queuePlay',
                    disabled: !r.moveTo(q.id),
                    onClick: () => bulk(notDone, 'queue', {queue: q.id}),
                  })),
    {
      label: t('act.removeFromQueue'),
      disabled: !r.removeFromQueue,
      onClick: () => bulk(views.filter((v) => !!v.queue).map((v) => v.id), 'queue', {queue: ''}),
    },
    {sep: true},
    {
      label: t('act.copyUrl'),
      icon: 'copy',
      onClick: async () => {
        if (await copyText(views.map((v) => v.url).join('\n'))) toast(t('msg.copied'), 'ok', 1800);
      },
    },
    {
      label: t('act.delete'),
      icon: 'trash',
      danger: true,
      hint: 'Del',
      onClick: () => deleteSelection(ids)
    },
    e.props(r.multi),
  ]);
}

function pauseOrResume(ids) {
  const views = viewsOf(ids);
  if (views.some(isActive))
    bulk(pauseIds(ids), 'pause');
  else
    bulk(resumeIds(ids), 'start');
}

// The one-time language question.
function askLanguage() {
  const lang = store.settings?.language;
  const about = store.about || {};
  if ((lang && lang !== 'auto') || about.langChosen || about.sysLang === 'vi') return;
  openWindow({
    title: 'Ngôn ngữ / Language',
    width: 440,
    cls: 'win-lang',
    body: h(
        'p', {class: 'para'},
        'Chọn ngôn ngữ của QLM. Đổi lại được ở trình đơn Xem. / Choose the language of QLM. It can be ' +
            'changed in the View menu.'),
    buttons: [
      {label: 'Tiếng Việt', keepOpen: true, onClick: () => setLanguage('vi')},
      {label: 'English', primary: true, keepOpen: true, onClick: () => setLanguage('en')},
    ],
  });
}

// The notes under the toolbar.
const noteState = {
  extHidden: false,
  copyHidden: false
};

function copyLaterRecent() {
  try {
    const at = Number(localStorage.getItem(COPY_LATER_KEY));
    return Number.isFinite(at) && at > 0 && Date.now() - at < WEEK;
  } catch {
    return false;
  }
}

function notes() {
  const out = [];
  if (!store.extOld) noteState.extHidden = false;
  if (store.extOld && !noteState.extHidden) {
    out.push(h(
        'div', {class: 'note', role: 'status'}, icon('plug', 16),
        h('span', {class: 'grow'}, t('ext.old')),
        h('button', {type: 'button', class: 'btn', onClick: () => openDialog('options', 'browser')},
          t('ext.oldOther')),
        h('button', {
          type: 'button',
          class: 'btn',
          onClick: () => {
            noteState.extHidden = true;
            renderNotes();
          },
        },
          t('ext.oldOk'))));
  }
  const copyHidden = noteState.copyHidden;
  noteState.copyHidden = false;  // a failed store hides the note until the next redraw only
  if (store.otherCopy && !copyHidden && !copyLaterRecent()) {
    out.push(
        h('div', {class: 'note', role: 'status'}, icon('warn', 16),
          h('span', {class: 'grow'}, t('copy.other', {dir: store.otherCopy})),
          h('button', {type: 'button', class: 'btn', onClick: removeOtherCopy}, t('copy.remove')),
          h('button', {
            type: 'button',
            class: 'btn',
            onClick: () => {
              try {
                localStorage.setItem(COPY_LATER_KEY, String(Date.now()));
              } catch {
                noteState.copyHidden = true;
              }
              renderNotes();
            },
          },
            t('copy.later'))));
  }
  return out.length ? out : null;
}

async function removeOtherCopy() {
  let answer;
  try {
    answer = await post('/app/remove-other', {});
  } catch (err) {
    toast(failMessage(err), 'error', 8000);
    return;
  }
  if (answer.status === 'started')
    toast(t('copy.started'), 'ok', 12000);
  else if (answer.status === 'settings')
    toast(t('copy.settings'), 'ok', 12000);
  refreshSoon();
}

// Reactions to a change notice.
const promptsOpen = new Set();
let countdownOpen = false;
let completeOpening = false;
const ACTIVE_OR_PENDING = (from, wasPending) => ACTIVE.has(from) || !!wasPending;

function react(notice) {
  for (const tr of notice.transitions || []) {
    const v = store.items.get(tr.id);
    if (!v || v.pending) continue;
    if (tr.to === 'completed' && ACTIVE_OR_PENDING(tr.from, tr.wasPending)) {
      if (openDialog('hasProgressWindow', v.id)) continue;
      const queueRuns = v.queue && store.queues.some((q) => q && q.id === v.queue && q.running);
      if (store.settings?.completeDialog && !queueRuns && !completeOpening &&
          !openDialog('hasCompleteWindow')) {
        // The window loads its download first: until it shows, later completions get toasts.
        completeOpening = true;
        Promise.resolve(openDialog('complete', v.id)).finally(() => (completeOpening = false));
      } else {
        toast(t('msg.completed', {name: v.fileName}), 'ok');
      }
    } else if (
        tr.to === 'error' && ACTIVE.has(tr.from) && !v.retryAt &&
        !openDialog('hasProgressWindow', v.id)) {
      toast(t('msg.failed', {name: v.fileName}) + ' ' + errText(v), 'error', 7000);
    }
  }
  for (const req of store.pairing || []) {
    if (!req || !req.origin || promptsOpen.has(req.origin)) continue;
    promptsOpen.add(req.origin);
    Promise.resolve(openDialog('pairingPrompt', req)).finally(() => promptsOpen.delete(req.origin));
  }
  if (store.shutdown > 0 && !countdownOpen) {
    const shown = openDialog('shutdownCountdown');
    if (shown) {
      countdownOpen = true;
      Promise.resolve(shown).finally(() => (countdownOpen = false));
    }
  }
}

Object.assign(mainHooks, {
  menu: onMenuTitle,
  tool: onTool,
  rowMenu: showRowMenu,
  updateToolbar: onUpdateToolbar,
  notes,
  react,
  askLanguage,
  openFile,
  deleteSelection,
  pauseOrResume,
  toggleLimit,
});
