// The main window: layout, the sidebar, the download list with its filter, search, sort and
// columns, the selection, keys, pasting and dropping addresses, the status bar, the stored
// preferences and the theme. It draws everything from the page's store and redraws on every
// change notice.
import {openDialog} from './dialogs.js';
import {errText, fmtDate, fmtEta, fmtSize, fmtSpeed, pctOf, setLang, statusText, t} from './i18n.js';
import {categoryIcon, icon, logoMark} from './icons.js';
import {categoryName, queueName, store, subscribe} from './store.js';
import {debounce, h, loadPrefs, looksLikeURL, savePrefs, setKids} from './util.js';
import {anyModalOpen, isMenuOpen} from './win.js';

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
