// The windows that follow one download: adding an address, the file information of a pending
// download and its confirmation, the placement controls they share, the progress window, the
// complete window, the properties, a new address for a download, and the delete confirmation.
import {clientId, get, post, put} from './api.js';
import {addDialogs, openDialog} from './dialogs.js';
import {folderPicker} from './dlg-options.js';
import {errText, fmtDate, fmtDuration, fmtEta, fmtPct, fmtSize, fmtSpeed, pctOf, statusText, t} from './i18n.js';
import {categoryIcon, icon} from './icons.js';
import {applySettings, categoryName, loadSettings, queueName, refreshSoon, store} from './store.js';
import {copyText, h, looksLikeURL, setKids} from './util.js';
import {app, checkbox, closePage, confirmBox, field, openWindow, tabs, toast} from './win.js';

// ---- Pure helpers ------------------------------------------------------------------------------

// An address as the user typed it, with https:// put in front of a bare host name that has at
// least one dot (and anything after a "/", ":", "?" or "#").
export function normalizeAddress(text) {
  const s = String(text ?? '').trim();
  if (/^[A-Za-z]+:\/\//.test(s)) return s;
  if (/^[A-Za-z0-9_-]+(?:\.[A-Za-z0-9_-]+)+(?:[/:?#][\s\S]*)?$/.test(s)) return 'https://' + s;
  return s;
}

// A folder as the user gave it: trimmed, and without the double quotes that a copied path has.
export function cleanFolder(text) {
  let s = String(text ?? '').trim();
  if (s.length >= 2 && s.startsWith('"') && s.endsWith('"')) s = s.slice(1, -1).trim();
  return s;
}

export function isFullPath(path, windows) {
  const s = String(path ?? '');
  if (s.startsWith('~')) return true;
  if (windows) return /^[A-Za-z]:[\\/]/.test(s) || /^[\\/]{2}[^\\/]+[\\/]./.test(s);
  return s.startsWith('/');
}

export function folderExample(windows) {
  return windows ? 'D:\\Downloads' : '/home/…/Downloads';
}

// The bytes per second a per-download limit sends: the field's whole number (at least 1) in KiB
// while the box is ticked, else 0 (no limit).
export function limitBytes(ticked, fieldText) {
  if (!ticked) return 0;
  const n = Math.floor(Number(fieldText));
  return (Number.isFinite(n) && n >= 1 ? Math.min(n, 9999999) : 1) * 1024;
}

// The rows of the connection table: segments that are busy or retrying, at most 32.
export function connectionRows(segs) {
  const rows = [];
  for (const s of Array.isArray(segs) ? segs : []) {
    if (!s || !(s.busy || s.state === 'retry')) continue;
    rows.push(
        {n: rows.length + 1, recv: Math.max(0, (s.recv || 0) - (s.start || 0)), state: s.state});
    if (rows.length === 32) break;
  }
  return rows;
}

// Where each segment sits in the map, in fractions of the whole size; segments of length 0 are
// left out and the filled share stays between 0 and 1.
export function segmentBoxes(segs, size) {
  if (!(size > 0)) return [];
  const out = [];
  for (const s of Array.isArray(segs) ? segs : []) {
    const len = (s?.end ?? 0) - (s?.start ?? 0);
    if (!(len > 0)) continue;
    const fill = Math.min(1, Math.max(0, ((s.recv || 0) - s.start) / len));
    out.push({
      left: s.start / size,
      width: len / size,
      fill,
      done: (s.recv || 0) >= s.end,
      busy: !!s.busy,
    });
  }
  return out;
}

// An outside name inside one of our sentences, isolated so that right-to-left marks in it cannot
// turn the words around it.
const isolate = (name) => '\u2068' + String(name ?? '') + '\u2069';

const ACTIVE = new Set(['connecting', 'downloading', 'finishing']);
const isActive = (v) => ACTIVE.has(v?.status);
// A download the pause button pauses: running, waiting in its queue, or waiting for a retry.
const isRunning = (v) =>
    isActive(v) || v?.status === 'queued' || (v?.status === 'error' && !!v.retryAt);
const isWindows = () => store.about?.os === 'windows';
const detailPath = (id) => '/downloads/' + encodeURIComponent(id) +
    '?cid=' + encodeURIComponent(clientId) + '&view=dlg&id=' + encodeURIComponent(id);
const action = (id, name) => '/downloads/' + encodeURIComponent(id) + '/' + name;
const hidden = () => globalThis.document?.visibilityState === 'hidden';

// A quiet poll: fetch, hand the answer or the failure over, and wait `delay()` before the next
// one. onFail gives false to stop.
function pollLoop(fetchOnce, onAnswer, onFail, delay) {
  let stopped = false;
  let timer = null;
  let inFlight = false;
  async function run() {
    timer = null;
    if (stopped || inFlight) return;
    inFlight = true;
    try {
      const answer = await fetchOnce();
      inFlight = false;
      if (stopped) return;
      onAnswer(answer);
    } catch (err) {
      inFlight = false;
      if (stopped) return;
      if (onFail(err) === false) {
        stopped = true;
        return;
      }
    }
    if (!stopped) timer = setTimeout(run, delay());
  }
  run();
  return {
    stop() {
      stopped = true;
      clearTimeout(timer);
    },
    now() {
      if (stopped || inFlight) return;
      clearTimeout(timer);
      run();
    },
  };
}

// Label and value rows; each value is also its tooltip.
function kvRow(label, value, opts = {}) {
  const text = value == null ? '' : String(value);
  const val = h('div', {class: 'kv-val' + (opts.cls ? ' ' + opts.cls : ''), title: text}, text);
  return h('div', {class: 'kv-row'}, h('div', {class: 'kv-key'}, label), val);
}

function errorLine() {
  return h('div', {class: 'form-err', role: 'alert', hidden: true});
}

function showError(line, text) {
  line.textContent = text ?? '';
  line.hidden = !text;
}

// ---- Placement controls ------------------------------------------------------------------------

export function saveFields() {
  const cats = () => (Array.isArray(store.settings?.categories) ? store.settings.categories : []);
  const catOf = (id) => cats().find((c) => c && c.id === id) || null;
  const dirty = {name: false, dir: false, cat: false};

  const cat =
      h('select', {class: 'input'},
        cats().map((c) => h('option', {value: c.id}, categoryName(c, t))));
  const dir = h('input', {class: 'input', type: 'text', spellcheck: false, autocomplete: 'off'});
  const name = h('input', {class: 'input', type: 'text', spellcheck: false, autocomplete: 'off'});
  const dirErr = errorLine();
  const remember = checkbox('', false);
  remember.title = t('info.rememberHint');
  const rememberText = remember.querySelector('.check-text > span');

  function updateRemember() {
    rememberText.textContent = t('info.rememberFor', {name: categoryName(catOf(cat.value), t)});
  }
  function clearError() {
    showError(dirErr, '');
    dir.classList.remove('bad');
    dir.removeAttribute('aria-invalid');
  }
  function markBad(text) {
    showError(dirErr, text);
    dir.classList.add('bad');
    dir.setAttribute('aria-invalid', 'true');
    dir.focus();
  }

  cat.addEventListener('change', () => {
    dirty.cat = true;
    const c = catOf(cat.value);
    if (c) {
      dir.value = c.dir || '';
      dirty.dir = true;
    }
    clearError();
    updateRemember();
  });
  dir.addEventListener('input', () => {
    dirty.dir = true;
    clearError();
  });
  name.addEventListener('input', () => {
    dirty.name = true;
  });

  const browse = h(
      'button',
      {
        type: 'button',
        class: 'icon-btn square',
        title: t('btn.browse'),
        'aria-label': t('btn.browse'),
        onClick: async () => {
          const chosen = await folderPicker(cleanFolder(dir.value));
          if (!chosen) return;
          dir.value = chosen;
          dirty.dir = true;
          clearError();
        },
      },
      icon('folderOpen', 17),
  );

  const fields = {
    cat,
    dir,
    name,
    remember,
    dirty,
    rowCategory: field(t('info.category'), cat),
    rowSaveTo: field(
        t('info.saveTo'),
        h('div', {class: 'pick-col'}, h('div', {class: 'pick-row'}, dir, browse), dirErr)),
    rowFileName: field(t('info.fileName'), name),
    catOf,
    setCategory(id) {
      if (!catOf(id)) return false;
      cat.value = id;
      updateRemember();
      return true;
    },
    check() {
      const folder = cleanFolder(dir.value);
      dir.value = folder;
      if (folder === '') return true;
      const windows = isWindows();
      if (isFullPath(folder, windows)) return true;
      markBad(t('info.fullPath', {example: folderExample(windows)}));
      return false;
    },
    fail(err) {
      if (err?.code !== 'folder') return false;
      markBad(t('err.folder'));
      return true;
    },
    keepFolder(used) {
      if (!remember.input.checked) return;
      const c = catOf(cat.value);
      const folder = String(used || dir.value || '').trim();
      if (!c || !folder || folder === (c.dir || '')) return;
      post('/categories/dir', {id: c.id, dir: folder})
          .then((answer) => applySettings(answer))
          .catch((err) => toast(err.message, 'error', 7000));
    },
  };
  updateRemember();
  return fields;
}

// ---- Adding an address
// ---------------------------------------------------------------------------

export function addUrl(prefill) {
  const addr = h('input', {
    class: 'input',
    type: 'text',
    inputmode: 'url',
    placeholder: 'https://',
    spellcheck: false,
    autocomplete: 'off',
    autocapitalize: 'off',
    autofocus: true,
    value: prefill ? String(prefill) : '',
  });
  const user = h('input', {class: 'input', type: 'text', spellcheck: false, autocomplete: 'off'});
  const pass = h('input', {class: 'input', type: 'password', autocomplete: 'new-password'});
  const authForm =
      h('div', {class: 'sub-form', hidden: true}, field(t('add.user'), user),
        field(t('add.pass'), pass));
  const auth = checkbox(t('add.useAuth'), false, (on) => {
    authForm.hidden = !on;
  });

  const referer = h('input', {
    class: 'input',
    type: 'text',
    inputmode: 'url',
    placeholder: 'https://',
    spellcheck: false,
    autocomplete: 'off',
  });
  const checksum = h('input', {
    class: 'input mono',
    type: 'text',
    placeholder: 'SHA-256 / SHA-1 / MD5',
    spellcheck: false,
    autocomplete: 'off',
  });
  const conns = h('input', {
    class: 'input narrow',
    type: 'number',
    min: 1,
    max: 32,
    step: 1,
    value: String(store.settings?.maxConns || 8),
  });
  const moreForm =
      h('div', {class: 'sub-form', hidden: true},
        field(t('add.referer'), referer, t('add.refererHint')),
        field(t('add.checksum'), checksum, t('add.checksumHint')), field(t('add.conns'), conns));
  const more = checkbox(t('add.more'), false, (on) => {
    moreForm.hidden = !on;
  });
  const err = errorLine();
  addr.addEventListener('input', () => showError(err, ''));

  async function submit(win) {
    const url = normalizeAddress(addr.value);
    addr.value = url;
    if (!looksLikeURL(url)) {
      showError(err, t('add.badUrl'));
      addr.focus();
      return false;
    }
    const req = {url, pending: true};
    if (auth.input.checked && user.value.trim() !== '') {
      req.user = user.value;
      req.pass = pass.value;
    }
    if (more.input.checked) {
      if (referer.value.trim()) req.referer = referer.value.trim();
      if (checksum.value.trim()) req.checksum = checksum.value.trim();
      const n = Number(conns.value);
      if (Number.isInteger(n) && n >= 1 && n <= 32) req.maxConns = n;
    }
    let answer;
    try {
      answer = await post('/downloads', req);
    } catch (e) {
      showError(err, e.message);
      return false;
    }
    win.close();
    const id = answer?.download?.id;
    if (id) fileInfo(id, {duplicates: answer.duplicates});
    return false;
  }

  return openWindow({
    key: 'addUrl',
    title: t('add.title'),
    width: 580,
    cls: 'win-add',
    body: [field(t('add.address'), addr), auth, authForm, more, moreForm, err],
    buttons: [
      {label: t('btn.cancel')},
      {label: t('btn.ok'), primary: true, onClick: submit},
    ],
  });
}

// ---- File information and confirmation
// ------------------------------------------------------------

// The open file-information windows by download ID: one per pending download, with one poll.
const infoWins = new Map();

export function fileInfo(id, opts = {}) {
  const open = infoWins.get(id);
  if (open && !open.closed) {
    open.raise();
    return open;
  }
  const f = saveFields();
  const urlLine = h('div', {class: 'ro-url'});
  const quality = h('select', {class: 'input'});
  const qualityRow = field(t('info.quality'), quality);
  qualityRow.hidden = true;
  const desc = h('input', {class: 'input', type: 'text', autocomplete: 'off'});
  const info =
      h('div', {class: 'info-line'}, h('span', {class: 'spin'}),
        h('span', null, t('info.connecting')));
  const dups = Array.isArray(opts.duplicates) && opts.duplicates.length ?
      h('div', {class: 'note'}, icon('info', 16), h('span', null, t('info.duplicate'))) :
      null;

  let detail = null;
  let decided = false;
  let gone = false;
  let removed = false;
  let probed = false;
  let variants = [];
  let retryLabel = false;

  function sendRemove() {
    if (decided || gone || removed) return;
    removed = true;
    post(action(id, 'remove'), {deleteFile: true}, {quiet: true, keepalive: true}).catch(() => {});
  }
  const onPageHide = () => sendRemove();
  if (app.standalone) window.addEventListener('pagehide', onPageHide);

  function probe(v) {
    probed = true;
    post('/probe', {url: v.url, kind: 'hls', referer: v.referer || v.pageUrl || ''}, {quiet: true})
        .then((answer) => {
          const list = Array.isArray(answer?.variants) ? answer.variants : [];
          if (win.closed || list.length < 2) return;
          variants = list;
          const chosen = detail?.hls?.variant || v.hls?.variant || '';
          let at = list.findIndex((x) => x && x.url === chosen);
          if (at < 0) at = 0;
          setKids(
              quality,
              list.map(
                  (x, i) => h('option', {value: String(i), selected: i === at}, x.label ?? '')));
          quality.value = String(at);
          qualityRow.hidden = false;
        })
        .catch(() => {});
  }

  function renderInfo(v) {
    info.className = 'info-line';
    if (v.status === 'error') {
      info.classList.add('bad');
      setKids(
          info, icon('warn', 18), h('b', null, errText(v)),
          v.err ? h('span', {class: 'muted'}, v.err) : null);
      if (!retryLabel && win.buttons.start) {
        retryLabel = true;
        win.buttons.start.querySelector('span').textContent = t('btn.retry');
      }
      return;
    }
    if (v.status === 'connecting' && !(v.size >= 0)) {
      setKids(
          info, h('span', {class: 'spin'}),
          h('span', null,
            v.errCode ? t('info.retrying') + ' ' + errText(v) : t('info.connecting')));
      return;
    }
    let kindText = '';
    if (v.kind === 'hls')
      kindText = t('info.kindHls');
    else if (v.kind === 'ytdlp')
      kindText = t('info.kindVideo');
    else if (v.resumable === 1)
      kindText = t('info.resumeYes');
    else if (v.resumable === -1)
      kindText = t('info.resumeNo');
    const p = pctOf(v);
    let tail = null;
    if (v.status === 'completed')
      tail = h('span', {class: 'ok-chip'}, t('st.completed'));
    else if (v.done > 0 && p >= 0)
      tail = h('span', {class: 'chip'}, t('info.already', {pct: fmtPct(p)}));
    setKids(
        info, categoryIcon(v.category, 18),
        h('b', null, v.size >= 0 ? fmtSize(v.size) : t('info.sizeUnknown')),
        kindText ? h('span', {class: 'muted'}, kindText) : null, tail);
  }

  function render(v) {
    detail = v;
    urlLine.textContent = v.url ?? '';
    urlLine.title = v.url ?? '';
    const focused = document.activeElement;
    if (!f.dirty.name && focused !== f.name) f.name.value = v.fileName ?? '';
    if (!f.dirty.dir && focused !== f.dir) f.dir.value = v.dir ?? '';
    if (!f.dirty.cat) f.setCategory(v.category);
    if (v.kind === 'hls' && !probed) probe(v);
    renderInfo(v);
  }

  async function confirm(later) {
    if (!detail || decided) return false;
    if (!f.check()) return false;
    const req = {later, desc: desc.value.trim()};
    const dirText = f.dir.value.trim();
    if (f.dirty.dir && dirText && dirText !== detail.dir) req.dir = dirText;
    const nameText = f.name.value.trim();
    if (f.dirty.name && nameText && nameText !== detail.fileName) req.fileName = nameText;
    if (f.dirty.cat) req.category = f.cat.value;
    if (variants.length > 1) {
      const chosen = variants[Number(quality.value)] || variants[0];
      req.variant = chosen.url;
      req.audioUrl = chosen.audioUrl || '';
      req.label = chosen.label ?? '';
    }
    let answer;
    try {
      answer = await post(action(id, 'confirm'), req);
    } catch (err) {
      if (f.fail(err)) return false;
      toast(err.message, 'error', 7000);
      try {
        const now = await get(detailPath(id), {quiet: true});
        if (!now.pending && !win.closed) {
          decided = true;
          poll.stop();
          win.close(undefined, {keepPage: true});
          refreshSoon();
          progress(id);
        }
      } catch {
        // The window stays for another try.
      }
      return false;
    }
    f.keepFolder(answer?.dir);
    decided = true;
    poll.stop();
    win.close(undefined, {keepPage: true});
    refreshSoon();
    if (later) {
      toast(t('info.addedLater'), 'ok');
      if (app.standalone) setTimeout(closePage, 700);
    } else if (answer?.status === 'completed') {
      complete(id);
    } else {
      progress(id);
    }
    return false;
  }

  const win = openWindow({
    key: 'info-' + id,
    title: t('info.title'),
    width: 600,
    cls: 'win-info',
    focus: 'primary',
    body: [
      urlLine,
      h('div', {class: 'form'}, f.rowCategory, f.rowSaveTo, f.rowFileName, qualityRow,
        field(t('info.desc'), desc)),
      f.remember,
      info,
      dups,
    ],
    buttons: [
      {label: t('btn.later'), id: 'later', onClick: () => confirm(true)},
      {spacer: true},
      {label: t('btn.cancel')},
      {label: t('btn.start'), id: 'start', primary: true, onClick: () => confirm(false)},
    ],
    onClose: () => {
      poll.stop();
      if (infoWins.get(id) === win) infoWins.delete(id);
      window.removeEventListener('pagehide', onPageHide);
      sendRemove();
      refreshSoon();
    },
  });

  infoWins.set(id, win);

  const poll = pollLoop(
      () => get(detailPath(id), {quiet: true}),
      (v) => render(v),
      (err) => {
        if (err?.status !== 404) return true;
        gone = true;
        win.close();
        toast(t('info.gone'), 'error');
        return false;
      },
      () => 500,
  );
  return win;
}

// ---- Progress
// ------------------------------------------------------------------------------------

const progressWins = new Map();
const completeWins = new Map();

// Downloads whose progress window closed on their completion a moment ago: the window has
// told of the completion itself, so the main window's own notice of it must not come twice.
const handedOver = new Map();
const HANDOVER_MS = 3000;

export function hasProgressWindow(id) {
  const w = progressWins.get(id);
  if (w && !w.closed) return true;
  const at = handedOver.get(id);
  if (at === undefined) return false;
  if (Date.now() - at < HANDOVER_MS) return true;
  handedOver.delete(id);
  return false;
}

export function hasCompleteWindow() {
  return [...completeWins.values()].some((w) => !w.closed);
}

export function progress(id) {
  const open = progressWins.get(id);
  if (open && !open.closed) {
    open.raise();
    return open;
  }

  const urlLine = h('div', {class: 'ro-url'});
  const vals = {};
  const kv = h('div', {class: 'kv'});
  for (const k of ['status', 'size', 'done', 'speed', 'eta', 'resume']) {
    vals[k] = h('div', {class: 'kv-val'});
    kv.appendChild(h('div', {class: 'kv-row'}, h('div', {class: 'kv-key'}, t('pg.' + k)), vals[k]));
  }
  const barFill = h('span', {class: 'pbar-fill'});
  const bar = h('div', {class: 'pbar', role: 'progressbar', 'aria-label': t('pg.status')}, barFill);
  const errBox = h('div', {class: 'info-line bad pg-err', hidden: true});
  const segMap = h('div', {class: 'segbar'});
  const connBody = h('tbody');
  const connTable =
      h('table', {class: 'grid-table'},
        h('thead', null,
          h('tr', null, h('th', {class: 'num'}, '#'), h('th', {class: 'num'}, t('pg.connDone')),
            h('th', null, t('pg.connInfo')))),
        connBody);
  const details =
      h('div', {class: 'pg-details'}, h('div', {class: 'opt-title'}, t('pg.segments')), segMap,
        h('div', {class: 'conn-wrap'}, connTable));

  let last = null;
  let first = true;

  async function update(patch) {
    try {
      await post(action(id, 'update'), patch);
      refreshSoon();
    } catch (err) {
      toast(err.message, 'error');
    }
  }

  const limitField = h('input', {
    class: 'input narrow',
    type: 'number',
    min: 1,
    max: 9999999,
    step: 1,
    value: '500',
  });
  const limitBox = checkbox(t('pg.limitThis'), false);
  const sendLimit = () => {
    const bytes = limitBytes(limitBox.input.checked, limitField.value);
    if (limitBox.input.checked) limitField.value = String(bytes / 1024);
    update({limit: bytes});
  };
  limitBox.input.addEventListener('change', sendLimit);
  limitField.addEventListener('change', sendLimit);
  const openDoneBox = checkbox(t('pg.openDone'), false, (on) => update({openDone: on}));

  const tabStrip = tabs([
    {
      id: 'status',
      label: t('pg.tabStatus'),
      panel: [urlLine, kv, bar, errBox, details],
    },
    {
      id: 'limit',
      label: t('pg.tabLimit'),
      panel: [
        limitBox,
        field(
            t('pg.limitMax'),
            h('div', {class: 'pick-row'}, limitField,
              h('span', {class: 'muted'}, 'KB/' + t('unit.sec')))),
        h('div', {class: 'hint'}, t('pg.limitHint')),
      ],
    },
    {id: 'done', label: t('pg.tabDone'), panel: [openDoneBox]},
  ]);

  function helpButton(v) {
    if (v.status !== 'error') return null;
    const code = v.errCode || '';
    const btn = (label, onClick) =>
        h('button', {type: 'button', class: 'btn small-btn', onClick}, label);
    if (v.kind !== 'ytdlp' && ['gone', 'auth', 'http'].includes(code)) {
      return btn(t('act.refreshAddr'), () => refreshAddress(id));
    }
    if (v.kind === 'ytdlp' && ['format', 'needffmpeg', 'tool', 'site'].includes(code)) {
      return btn(t('act.pickQuality'), () => {
        win.close();
        openDialog('video', v.url);
      });
    }
    if (code === 'changed') {
      return btn(t('act.redownload'), async () => {
        try {
          await post(action(id, 'restart'), {});
        } catch (err) {
          toast(err.message, 'error');
        }
        refreshSoon();
      });
    }
    return null;
  }

  function render(v) {
    last = v;
    const p = pctOf(v);
    win.setTitle((p >= 0 ? fmtPct(p) + ' ' : '') + (v.fileName ?? ''));
    urlLine.textContent = v.url ?? '';
    urlLine.title = v.url ?? '';
    const downloading = v.status === 'downloading';
    vals.status.textContent = downloading ? t('st.downloading') : statusText(v);
    vals.size.textContent = v.size >= 0 ? fmtSize(v.size) : t('info.sizeUnknown');
    vals.done.textContent = fmtSize(v.done || 0) + (p >= 0 ? '  (' + fmtPct(p) + ')' : '');
    vals.speed.textContent = downloading && v.speed > 0 ? fmtSpeed(v.speed) : '—';
    vals.eta.textContent = downloading && v.eta >= 0 ? fmtEta(v.eta) : '—';
    vals.resume.textContent = v.resumable === 1 ? t('pg.resumeYes') :
        v.resumable === -1                      ? t('pg.resumeNo') :
                                                  t('pg.resumeUnknown');
    vals.resume.className = 'kv-val' + (v.resumable === -1 ? ' warn-text' : '');

    bar.className = 'pbar ' + (v.status || '') + (p < 0 && isActive(v) ? ' indeterminate' : '');
    barFill.style.width = (p >= 0 ? p : 0) + '%';
    bar.setAttribute('aria-valuenow', String(p >= 0 ? Math.round(p) : 0));

    const boxes = segmentBoxes(v.segs, v.size);
    segMap.className =
        'segbar' + (!(v.size > 0) && v.status !== 'completed' ? ' indeterminate' : '');
    setKids(segMap, boxes.map((b) => {
      const seg =
          h('div',
            {class: 'seg' +
                 (b.done     ? ' done' :
                      b.busy ? ' busy' :
                               '')},
            h('span', {class: 'seg-fill'}));
      seg.style.left = b.left * 100 + '%';
      seg.style.width = b.width * 100 + '%';
      seg.firstChild.style.width = b.fill * 100 + '%';
      return seg;
    }));

    const rows = connectionRows(v.segs);
    if (rows.length) {
      setKids(connBody, rows.map((r) => {
        const key = 'conn.' + r.state;
        const label = t(key) !== key ? t(key) : String(r.state ?? '');
        return h(
            'tr', null, h('td', {class: 'num'}, String(r.n)),
            h('td', {class: 'num'}, fmtSize(r.recv)), h('td', null, label));
      }));
    } else {
      setKids(
          connBody,
          h('tr', null,
            h('td', {colSpan: 3, class: 'muted'},
              isActive(v) ? t('pg.connNone') : t('pg.connStopped'))));
    }

    const running = isRunning(v);
    const pause = win.buttons.pause;
    if (pause) {
      pause.querySelector('span').textContent = running ? t('btn.pause') : t('btn.resume');
      pause.classList.toggle('primary', !running);
    }

    const retry = v.status === 'connecting' && !!v.errCode;
    if (v.status === 'error' || retry) {
      errBox.hidden = false;
      const help = helpButton(v);
      setKids(
          errBox, icon('warn', 18),
          h('div', {class: 'grow'}, h('b', null, errText(v)),
            v.err ? h('div', {class: 'muted'}, v.err) : null,
            v.retryAt ? h('div', null,
                          t('pg.autoRetry', {time: new Date(v.retryAt).toLocaleTimeString()})) :
                        null),
          help);
    } else {
      errBox.hidden = true;
      setKids(errBox);
    }

    if (first) {
      first = false;
      limitBox.input.checked = v.limit > 0;
      limitField.value = String(v.limit > 0 ? Math.round(v.limit / 1024) : 500);
      openDoneBox.input.checked = !!v.openDone;
    }
  }

  async function pauseOrResume() {
    if (!last) return;
    try {
      await post(action(id, isRunning(last) ? 'pause' : 'start'), {});
    } catch (err) {
      toast(err.message, 'error');
    }
    refreshSoon();
    poll.now();
  }

  let detailsShown = true;
  const win = openWindow({
    key: 'pg-' + id,
    title: t('pg.title'),
    width: 620,
    modal: false,
    cls: 'win-progress',
    body: tabStrip,
    buttons: [
      {
        label: t('pg.hideDetails'),
        id: 'details',
        keepOpen: true,
        onClick: (w) => {
          detailsShown = !detailsShown;
          details.hidden = !detailsShown;
          w.buttons.details.querySelector('span').textContent =
              detailsShown ? t('pg.hideDetails') : t('pg.showDetails');
        },
      },
      {spacer: true},
      {label: t('btn.pause'), id: 'pause', keepOpen: true, onClick: pauseOrResume},
      {label: t('btn.close')},
    ],
    onClose: () => {
      poll.stop();
      if (progressWins.get(id) === win) progressWins.delete(id);
    },
  });
  progressWins.set(id, win);

  const poll = pollLoop(
      () => get(detailPath(id), {quiet: true}),
      (v) => {
        if (v.status !== 'completed') {
          render(v);
          return;
        }
        poll.stop();
        handedOver.set(id, Date.now());
        win.close(undefined, {keepPage: true});
        const wanted = store.settings ? store.settings.completeDialog !== false : true;
        if (app.standalone || (wanted && !hasCompleteWindow())) {
          complete(id);
        } else {
          toast(t('msg.completed', {name: isolate(v.fileName)}), 'ok');
        }
      },
      (err) => {
        if (err?.status !== 404) return true;
        win.close();
        return false;
      },
      () => (hidden() ? 1500 : 400),
  );
  return win;
}

// ---- Complete
// ------------------------------------------------------------------------------------

const completeLoads = new Map();

export async function complete(id) {
  const open = completeWins.get(id);
  if (open && !open.closed) {
    open.raise();
    return open;
  }
  // Two calls while the download loads share one load and one window.
  if (completeLoads.has(id)) return completeLoads.get(id);
  const load = (async () => {
    let v;
    try {
      v = await get(detailPath(id), {quiet: true});
    } catch {
      return null;
    }
    return openComplete(id, v);
  })();
  completeLoads.set(id, load);
  try {
    return await load;
  } finally {
    completeLoads.delete(id);
  }
}

function openComplete(id, v) {
  const noMore = checkbox(t('done.noMore'), false);
  const rows =
      h('div', {class: 'kv'}, kvRow(t('done.address'), v.url), kvRow(t('done.savedAs'), v.path),
        kvRow(t('pg.size'), v.size >= 0 ? fmtSize(v.size) : t('info.sizeUnknown')),
        kvRow(
            t('done.time'),
            fmtDuration(v.activeMs || 0) +
                (v.avgSpeed > 0 ? '  (' + fmtSpeed(v.avgSpeed) + ')' : '')),
        v.checksum?.ok ?
            kvRow(t('done.verified'), String(v.checksum.algo || '').toUpperCase() + ' ✓') :
            null);

  async function tell(name) {
    try {
      await post(action(id, name), {});
      return undefined;
    } catch (err) {
      toast(err.status === 410 ? t('msg.fileGone') : err.message, 'error');
      return false;
    }
  }

  const win = openWindow({
    key: 'done-' + id,
    title: t('done.title'),
    width: 560,
    modal: false,
    cls: 'win-done',
    body: [
      h('div', {class: 'done-head'}, h('div', {class: 'done-ic'}, icon('check', 22)),
        h('div', {class: 'done-text'}, h('div', {class: 'done-name'}, v.fileName ?? ''),
          h('div', {class: 'muted'}, t('done.subtitle')))),
      rows,
      noMore,
    ],
    buttons: [
      {label: t('act.open'), icon: 'open', primary: true, onClick: () => tell('open')},
      {label: t('act.openFolder'), icon: 'folderOpen', onClick: () => tell('reveal')},
      {label: t('btn.close')},
    ],
    onClose: () => {
      if (completeWins.get(id) === win) completeWins.delete(id);
      if (noMore.input.checked && store.settings) {
        put('/settings', {...store.settings, completeDialog: false})
            .then(() => loadSettings())
            .catch(() => {});
      }
    },
  });
  completeWins.set(id, win);
  if (v.openDone) post(action(id, 'open'), {}, {quiet: true}).catch(() => {});
  return win;
}

// ---- Properties
// ----------------------------------------------------------------------------------

export async function properties(id) {
  let v;
  try {
    v = await get('/downloads/' + encodeURIComponent(id));
  } catch (err) {
    toast(err.message, 'error');
    return null;
  }
  const unfinished = v.status !== 'completed';
  // The status text of an error without a retry time already ends with the error's words.
  const st = statusText(v);
  const statusLine = v.status === 'error' && !st.endsWith(errText(v)) ? st + ': ' + errText(v) : st;
  let sizeText = v.size >= 0 ? fmtSize(v.size) : t('info.sizeUnknown');
  if (unfinished && v.size >= 0)
    sizeText += '  (' + t('props.have', {size: fmtSize(v.done || 0)}) + ')';

  const cs = v.checksum;
  const rows =
      h('div', {class: 'kv'}, kvRow(t('done.address'), v.url),
        v.finalUrl && v.finalUrl !== v.url ? kvRow(t('props.finalUrl'), v.finalUrl) : null,
        kvRow(t('info.saveTo'), v.dir), kvRow(t('pg.size'), sizeText),
        kvRow(t('props.added'), fmtDate(v.created)),
        v.finished ? kvRow(t('props.finished'), fmtDate(v.finished)) : null,
        cs?.actual ? kvRow(
                         String(cs.algo || '').toUpperCase(), cs.actual + (cs.ok ? ' ✓' : ' ✗'),
                         {cls: 'mono'}) :
                     null,
        v.pageUrl ? kvRow(t('props.page'), v.pageUrl) : null);

  const desc = h('input', {class: 'input', type: 'text', autocomplete: 'off', value: v.desc ?? ''});
  const edits = [field(t('info.desc'), desc)];
  let queue;
  let referer;
  let user;
  let pass;
  let checksum;
  let conns;
  const checksumText = cs && !cs.auto && cs.expected ? cs.algo + ':' + cs.expected : '';
  if (unfinished) {
    const queues = Array.isArray(store.settings?.queues) ? store.settings.queues : [];
    queue =
        h('select', {class: 'input'}, h('option', {value: ''}, t('props.noQueue')),
          queues.map((q) => h('option', {value: q.id}, queueName(q, t))));
    queue.value = v.queue || '';
    referer = h('input', {class: 'input', type: 'text', spellcheck: false, value: v.referer ?? ''});
    user = h('input', {class: 'input', type: 'text', autocomplete: 'off', value: v.user ?? ''});
    pass = h('input', {
      class: 'input',
      type: 'password',
      autocomplete: 'new-password',
      placeholder: v.hasPass ? '••••••••' : '',
    });
    checksum =
        h('input', {class: 'input mono', type: 'text', spellcheck: false, value: checksumText});
    conns = h('input', {
      class: 'input narrow',
      type: 'number',
      min: 1,
      max: 32,
      step: 1,
      value: String(v.maxConns || 8),
    });
    edits.push(
        field(t('props.queue'), queue), field(t('add.referer'), referer),
        field(t('add.user'), user), field(t('add.pass'), pass), field(t('add.checksum'), checksum),
        field(t('add.conns'), conns));
  }

  async function save() {
    const patch = {desc: desc.value};
    if (unfinished) {
      if (queue.value !== (v.queue || '')) patch.queue = queue.value;
      if (referer.value.trim() !== (v.referer || '')) patch.referer = referer.value.trim();
      if (user.value !== (v.user || '')) patch.user = user.value;
      if (pass.value !== '') patch.pass = pass.value;
      if (checksum.value.trim() !== checksumText) patch.checksum = checksum.value.trim();
      const n = Number(conns.value);
      if (Number.isInteger(n) && n >= 1 && n <= 32 && n !== v.maxConns) patch.maxConns = n;
    }
    try {
      await post(action(id, 'update'), patch);
    } catch (err) {
      toast(err.message, 'error');
      return false;
    }
    refreshSoon();
    return undefined;
  }

  return openWindow({
    title: t('props.title'),
    width: 600,
    cls: 'win-props',
    body: [
      h('div', {class: 'done-head'}, categoryIcon(v.category, 26),
        h('div', {class: 'done-text'}, h('div', {class: 'done-name'}, v.fileName ?? ''),
          h('div', {class: 'st-line st-' + (v.status || '')}, statusLine))),
      rows,
      h('div', {class: 'form props-edit'}, edits),
    ],
    buttons: [
      {
        label: t('act.copyUrl'),
        keepOpen: true,
        onClick: async () => {
          if (await copyText(v.url ?? '')) toast(t('msg.copied'), 'ok', 1800);
        },
      },
      {spacer: true},
      {label: t('btn.cancel')},
      {label: t('btn.save'), primary: true, onClick: save},
    ],
  });
}

// ---- A new address
// -------------------------------------------------------------------------------

export function refreshAddress(id) {
  const v = store.items.get(id);
  if (!v) return null;
  const addr = h('input', {
    class: 'input',
    type: 'text',
    inputmode: 'url',
    placeholder: 'https://',
    spellcheck: false,
    autocomplete: 'off',
    autofocus: true,
  });
  const err = errorLine();
  const sizes = v.size >= 0 ?
      '  —  ' + t('props.have', {size: fmtSize(v.done || 0)}) + ' / ' + fmtSize(v.size) :
      '';
  async function go(win) {
    const url = normalizeAddress(addr.value);
    addr.value = url;
    if (!looksLikeURL(url)) {
      showError(err, t('add.badUrl'));
      addr.focus();
      return false;
    }
    try {
      await post(action(id, 'update'), {url});
      await post(action(id, 'start'), {});
    } catch (e) {
      showError(err, e.message);
      return false;
    }
    refreshSoon();
    win.close();
    return false;
  }
  return openWindow({
    title: t('act.refreshAddr'),
    width: 560,
    cls: 'win-refresh',
    body: [
      h('p', {class: 'para'}, t('refresh.text')),
      h('p', {class: 'para'}, h('bdi', {class: 'fname'}, v.fileName ?? ''),
        sizes ? h('span', {class: 'muted'}, sizes) : null),
      field(t('refresh.newUrl'), addr),
      err,
    ],
    buttons: [{label: t('refresh.go'), primary: true, onClick: go}],
  });
}

// ---- Deleting
// ------------------------------------------------------------------------------------

export async function deleteItems(ids) {
  const views = (ids || []).map((id) => store.items.get(id)).filter(Boolean);
  if (!views.length) return false;
  const unfinished = views.some((v) => v.status !== 'completed');
  const completed = views.some((v) => v.status === 'completed');
  const answer = await confirmBox({
    title: t('act.delete'),
    message: views.length === 1 ? t('ask.deleteOne', {name: isolate(views[0].fileName)}) :
                                  t('ask.deleteMany', {n: views.length}),
    detail: unfinished ? t('ask.deletePartial') : null,
    okLabel: t('btn.removeFromList'),
    danger: true,
    checkbox: completed ? t('ask.alsoFiles') : null,
  });
  if (!answer.ok) return false;
  try {
    const res = await post('/bulk', {
      ids: views.map((v) => v.id),
      action: 'remove',
      deleteFile: completed ? answer.checked : false,
    });
    if (res?.failed > 0) toast(t('msg.someFailed', {n: res.failed}), 'error');
  } catch (err) {
    toast(err.message, 'error');
  }
  refreshSoon();
  return true;
}

addDialogs({
  addUrl,
  fileInfo,
  progress,
  complete,
  properties,
  refreshAddress,
  deleteItems,
  hasProgressWindow,
  hasCompleteWindow,
});
