// The windows of the tools: the batch window (addresses from a numbered pattern, from pasted
// text or handed over by the browser extension as a link batch), the scheduler (queues, their daily
// schedules, what a queue does when it is done, and the order of a queue's files), the global speed
// limit, the statistics of the last 30 days, the about window and the keyboard shortcuts.
import {get, post, put} from './api.js';
import {addDialogs, openDialog} from './dialogs.js';
import {progress, saveFields} from './dlg-download.js';
import {fmtDay, fmtPct, fmtSize, getLang, has, statusText, t} from './i18n.js';
import {icon} from './icons.js';
import {applySettings, categoryName, queueName, refreshSoon, store} from './store.js';
import {clear, h, looksLikeURL, setKids} from './util.js';
import {checkbox, closePage, confirmBox, field, openWindow, tabs, toast} from './win.js';

// ---- Pure rules (also used by the tests) -------------------------------------------------------

// The stored days of a schedule from the ticked boxes (0 Sunday … 6 Saturday): all seven or none
// give the empty list (every day), others the ascending list. `off` tells that the last box was
// unticked, which switches the schedule off.
export function daysFromTicks(ticked) {
  const set = [...new Set(ticked)].filter((d) => Number.isInteger(d) && d >= 0 && d <= 6);
  set.sort((a, b) => a - b);
  if (set.length === 0) return {days: [], off: true};
  if (set.length === 7) return {days: [], off: false};
  return {days: set, off: false};
}

// The ticked boxes of a stored day list: every box for an empty list.
export function ticksFromDays(days) {
  const list =
      Array.isArray(days) ? days.filter((d) => Number.isInteger(d) && d >= 0 && d <= 6) : [];
  return list.length ? new Set(list) : new Set([0, 1, 2, 3, 4, 5, 6]);
}

// A queue added in the scheduler before it is saved: the server gives it its ID.
export function newQueue(n) {
  return {
    id: '',
    name: t('queue.new', {n}),
    maxActive: 2,
    schedule: {enabled: false, start: '23:00', days: [], stopOn: false, stop: '07:00'},
    onDone: '',
  };
}

// The number in a "files at the same time" field: 1 to 16, 1 for anything that is not a number.
export function clampActive(text) {
  const n = Math.trunc(Number(String(text).trim()));
  if (!Number.isFinite(n) || String(text).trim() === '') return 1;
  return Math.min(16, Math.max(1, n));
}

// The heights of the chart's bars in per cent of the busiest day: at least 1.5 for a day with
// any bytes, 0 for none; and the index of the first busiest day (-1 when every day is empty).
export function barHeights(days) {
  const bytes = days.map((d) => Math.max(0, Number(d?.bytes) || 0));
  const max = Math.max(1, ...bytes);
  let peak = -1;
  bytes.forEach((b, i) => {
    if (b > 0 && (peak < 0 || b > bytes[peak])) peak = i;
  });
  return {
    heights: bytes.map((b) => (b > 0 ? Math.max(1.5, (b / max) * 100) : 0)),
    peak,
  };
}

// A day as the chart labels it: DD/MM in Vietnamese, MM/DD otherwise.
export function shortDate(dayText, lang) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(dayText || ''));
  if (!m) return String(dayText || '');
  return lang === 'vi' ? `${m[3]}/${m[2]}` : `${m[2]}/${m[3]}`;
}

export function yearOf(dayText) {
  const m = /^(\d{4})-/.exec(String(dayText || ''));
  return m ? m[1] : '';
}

// A queue's files in the scheduler: neither completed nor pending, by queue position, then age.
export function queueFiles(views, queueId) {
  return views.filter((v) => v.queue === queueId && v.status !== 'completed' && !v.pending)
      .sort((a, b) => (a.qpos || 0) - (b.qpos || 0) || (a.created || 0) - (b.created || 0));
}

// The file name a batch shows for an address: the last part of its path, percent-decoded; the
// whole address when that part is empty or the address cannot be read.
export function batchName(address) {
  try {
    const u = new URL(address);
    const last = u.pathname.split('/').pop();
    if (!last) return address;
    try {
      return decodeURIComponent(last);
    } catch {
      return last;
    }
  } catch {
    return address;
  }
}

// The extension chips of a batch: at most ten, the most frequent first (ties in first-seen
// order); names without an extension count under the empty extension.
export function extensionChips(addresses) {
  const counts = new Map();
  for (const a of addresses) {
    const ext = batchExt(a);
    counts.set(ext, (counts.get(ext) || 0) + 1);
  }
  return [...counts.entries()]
      .map(([ext, count], i) => ({ext, count, i}))
      .sort((a, b) => b.count - a.count || a.i - b.i)
      .slice(0, 10)
      .map(({ext, count}) => ({ext, count}));
}

export function batchExt(address) {
  const name = batchName(address);
  const dot = name.lastIndexOf('.');
  if (dot <= 0 || dot === name.length - 1 || name.slice(dot + 1).includes('/')) return '';
  return name.slice(dot + 1).toLowerCase();
}

export const BATCH_ROWS = 1500;

// ---- Shared bits -------------------------------------------------------------------------------

const errMessage = (err) => (err && err.message) || String(err);
const deepCopy = (v) => JSON.parse(JSON.stringify(v ?? null));
const enc = encodeURIComponent;

function numberInput(value, min, max) {
  return h('input', {
    type: 'number',
    class: 'input narrow',
    min: String(min),
    max: String(max),
    value: String(value)
  });
}

// ---- Scheduler ---------------------------------------------------------------------------------

function scheduler(initialQueue) {
  const queues = deepCopy(store.settings?.queues) || [];
  if (!queues.length) queues.push({...newQueue(1), id: 'main', name: 'Main queue'});
  let cur = Math.max(0, queues.findIndex((q) => q.id === initialQueue));
  let redrawTimer = null;
  let tab = 'schedule';

  const listEl = h('div', {class: 'sched-queues', role: 'listbox', 'aria-label': t('side.queues')});
  const panelEl = h('div', {class: 'sched-panel'});
  const body =
      h('div', {class: 'sched'},
        h('div', {class: 'sched-list'}, h('div', {class: 'side-head muted'}, t('side.queues')),
          listEl,
          h('div', {class: 'sched-list-foot'},
            h('button', {type: 'button', class: 'chip-btn', onClick: addQueue}, icon('add', 16),
              h('span', null, t('sch.newQueue'))),
            h('button', {
              type: 'button',
              class: 'icon-btn',
              title: t('sch.deleteQueue'),
              'aria-label': t('sch.deleteQueue'),
              onClick: deleteQueue,
            },
              icon('trash', 16)))),
        panelEl);

  const queue = () => queues[cur];
  const isRunning = (id) => (store.queues || []).some((q) => q.id === id && q.running);

  function drawList() {
    clear(listEl);
    queues.forEach((q, i) => {
      const row =
          h('button', {
            type: 'button',
            class: 'side-item' + (i === cur ? ' on' : ''),
            role: 'option',
            'aria-selected': String(i === cur),
            onClick: () => {
              cur = i;
              draw();
            },
          },
            icon('clock', 16), h('span', {class: 'grow'}, queueName(q, t)),
            q.id && isRunning(q.id) ?
                h('span', {class: 'chip ok-chip', title: t('queue.running')}, t('queue.running')) :
                null);
      listEl.appendChild(row);
    });
  }

  function addQueue() {
    queues.push(newQueue(queues.length));
    cur = queues.length - 1;
    draw();
  }

  async function deleteQueue() {
    const q = queue();
    if (!q) return;
    if (q.id === 'main') {
      toast(t('sch.cannotDeleteMain'), 'error');
      return;
    }
    const r = await confirmBox({
      title: t('sch.deleteQueue'),
      message: t('sch.deleteQueueAsk', {name: queueName(q, t)}),
      okLabel: t('act.delete'),
      danger: true,
    });
    if (!r.ok || win.closed) return;
    queues.splice(cur, 1);
    cur = 0;
    draw();
  }

  function schedulePanel(q) {
    const s = q.schedule ||
        (q.schedule = {enabled: false, start: '23:00', days: [], stopOn: false, stop: '07:00'});
    const isMain = q.id === 'main';
    const name =
        h('input', {type: 'text', class: 'input', value: queueName(q, t), disabled: isMain});
    name.addEventListener('input', () => {
      q.name = name.value;
      drawList();
    });
    const part = h('div', {class: 'sched-body' + (s.enabled ? '' : ' off')});
    const enable = checkbox(t('sch.enable'), s.enabled, (on) => {
      s.enabled = on;
      part.classList.toggle('off', !on);
    });
    const start =
        h('input', {type: 'time', class: 'input narrow', value: String(s.start || '').slice(0, 5)});
    start.addEventListener('change', () => {
      if (start.value) s.start = start.value.slice(0, 5);
    });
    const ticks = ticksFromDays(s.days);
    const names = ['day.sun', 'day.mon', 'day.tue', 'day.wed', 'day.thu', 'day.fri', 'day.sat'];
    const boxes = names.map((key, d) => {
      const input = h('input', {type: 'checkbox', checked: ticks.has(d)});
      input.addEventListener('change', () => {
        const ticked = boxes.map((b, i) => (b.checked ? i : -1)).filter((i) => i >= 0);
        const r = daysFromTicks(ticked);
        s.days = r.days;
        if (r.off) {
          s.enabled = false;
          enable.input.checked = false;
          part.classList.add('off');
          boxes.forEach((b) => (b.checked = true));
        }
      });
      input.dayLabel = h('label', {class: 'check day'}, input, h('span', null, t(key)));
      return input;
    });
    const stop = h('input', {
      type: 'time',
      class: 'input narrow',
      value: String(s.stop || '').slice(0, 5),
      disabled: !s.stopOn
    });
    stop.addEventListener('change', () => {
      if (stop.value) s.stop = stop.value.slice(0, 5);
    });
    const stopOn = checkbox(t('sch.stopAt'), s.stopOn, (on) => {
      s.stopOn = on;
      stop.disabled = !on;
    });
    const wasShutdown = q.onDone === 'shutdown';
    const choice = (value, key) => {
      const input =
          h('input', {type: 'radio', name: 'sch-done', checked: (q.onDone || '') === value});
      input.addEventListener('change', () => {
        if (input.checked) q.onDone = value;
      });
      return h('label', {class: 'check'}, input, h('span', null, t(key)));
    };
    append(part, [
      field(t('sch.startAt'), start),
      field(t('sch.onDays'), h('div', {class: 'days'}, boxes.map((b) => b.dayLabel))),
      h('div', {class: 'field'}, h('div', {class: 'field-label'}, stopOn),
        h('div', {class: 'field-ctl'}, stop)),
    ]);
    return h(
        'div', null, field(t('sch.name'), name), enable, part,
        h('div', {class: 'field'}, h('div', {class: 'field-label'}, t('sch.onDone')),
          h('div', {class: 'field-ctl'}, choice('', 'sch.doneNothing'),
            choice('exit', 'sch.doneExit'), choice('shutdown', 'sch.doneShutdown'),
            wasShutdown ? h('div', {class: 'hint'}, t('sch.shutdownHint')) : null)));
  }

  const filesEl = h('div', {class: 'q-files'});

  function drawFiles() {
    const q = queue();
    if (!q) return;
    const files = q.id ? queueFiles([...store.items.values()], q.id) : [];
    clear(filesEl);
    if (!files.length) {
      filesEl.appendChild(h('p', {class: 'muted'}, t('sch.noFiles')));
      return;
    }
    const ids = files.map((v) => v.id);
    files.forEach((v, i) => {
      filesEl.appendChild(
          h('div', {class: 'q-file'}, h('span', {class: 'q-pos'}, String(i + 1)),
            h('span', {class: 'fname grow', title: v.fileName}, v.fileName),
            h('span', {class: 'hint'}, statusText(v)),
            h('button', {
              type: 'button',
              class: 'icon-btn',
              title: t('sch.up'),
              'aria-label': t('sch.up'),
              disabled: i === 0,
              onClick: () => move(ids, i, -1),
            },
              icon('up', 16)),
            h('button', {
              type: 'button',
              class: 'icon-btn',
              title: t('sch.down'),
              'aria-label': t('sch.down'),
              disabled: i === files.length - 1,
              onClick: () => move(ids, i, 1),
            },
              icon('down', 16)),
            h('button', {
              type: 'button',
              class: 'icon-btn',
              title: t('act.removeFromQueue'),
              'aria-label': t('act.removeFromQueue'),
              onClick: () => unqueue(v.id),
            },
              icon('close', 16))));
    });
  }

  async function move(ids, i, by) {
    const j = i + by;
    if (j < 0 || j >= ids.length) return;
    const order = ids.slice();
    [order[i], order[j]] = [order[j], order[i]];
    try {
      await post('/queues/' + enc(queue().id) + '/order', {ids: order});
    } catch (err) {
      toast(errMessage(err), 'error');
      return;
    }
    order.forEach((id, k) => {
      const v = store.items.get(id);
      if (v) v.qpos = k + 1;
    });
    drawFiles();
    refreshSoon();
  }

  async function unqueue(id) {
    try {
      await post('/downloads/' + enc(id) + '/update', {queue: ''});
    } catch (err) {
      toast(errMessage(err), 'error');
      return;
    }
    const v = store.items.get(id);
    if (v) v.queue = '';
    drawFiles();
    refreshSoon();
  }

  function filesPanel(q) {
    const max = numberInput(q.maxActive || 2, 1, 16);
    max.addEventListener('change', () => {
      q.maxActive = clampActive(max.value);
      max.value = String(q.maxActive);
    });
    drawFiles();
    return h(
        'div', null,
        field(
            t('sch.maxActive'),
            h('div', {class: 'inline'}, max, h('span', null, t('sch.maxActiveUnit')))),
        filesEl);
  }

  function draw() {
    drawList();
    const q = queue();
    if (!q) return;
    const n = q.id ? queueFiles([...store.items.values()], q.id).length : 0;
    const strip = tabs(
        [
          {id: 'schedule', label: t('sch.tabSchedule'), panel: schedulePanel(q)},
          {id: 'files', label: t('sch.tabFiles', {n}), panel: filesPanel(q)},
        ],
        {initial: tab, onSelect: (id) => (tab = id)});
    setKids(panelEl, strip);
  }

  // Saves the edited queues; false when the server refused them.
  async function save(quiet) {
    const next = deepCopy(store.settings) || {};
    next.queues = deepCopy(queues);
    let answer;
    try {
      answer = await put('/settings', next);
    } catch (err) {
      toast(errMessage(err), 'error', 7000);
      return false;
    }
    applySettings(answer);
    const got = deepCopy(answer.settings?.queues) || [];
    queues.splice(0, queues.length, ...got);
    cur = Math.min(cur, queues.length - 1);
    draw();
    if (!quiet) toast(t('msg.saved'), 'ok', 1800);
    return true;
  }

  function redrawLater() {
    setTimeout(() => {
      if (!win.closed) drawList();
    }, 800);
  }

  const win = openWindow({
    key: 'scheduler',
    title: t('tb.scheduler'),
    width: 820,
    cls: 'win-sched',
    body,
    buttons: [
      {
        label: t('tb.startQueue'),
        icon: 'queuePlay',
        keepOpen: true,
        onClick: async () => {
          if (!(await save(true))) return;
          const q = queue();
          if (!q?.id) return;
          try {
            await post('/queues/' + enc(q.id) + '/start', {});
          } catch (err) {
            toast(errMessage(err), 'error');
            return;
          }
          toast(t('sch.started', {name: queueName(q, t)}), 'ok');
          refreshSoon();
          redrawLater();
        },
      },
      {
        label: t('tb.stopQueue'),
        icon: 'queueStop',
        keepOpen: true,
        onClick: async () => {
          const q = queue();
          if (!q?.id) return;
          try {
            await post('/queues/' + enc(q.id) + '/stop', {});
          } catch (err) {
            toast(errMessage(err), 'error');
            return;
          }
          refreshSoon();
          redrawLater();
        },
      },
      {spacer: true},
      {label: t('btn.close'), result: false},
      {label: t('btn.save'), primary: true, keepOpen: true, onClick: () => save(false)},
    ],
    onClose: () => clearInterval(redrawTimer),
  });
  if (win.body.contains(body)) draw();
  redrawTimer = setInterval(() => {
    if (win.closed) return;
    if (filesEl.contains(document.activeElement)) return;
    drawFiles();
  }, 2500);
  return win;
}

function append(el, kids) {
  for (const k of kids)
    if (k) el.appendChild(k);
}

// ---- Speed limit -------------------------------------------------------------------------------

export const LIMIT_CHOICES = [256, 512, 1024, 2048, 5120, 10240];

// The number of a speed-limit field: a whole number of at least 1, else null.
export function limitValue(text) {
  const s = String(text).trim();
  if (!/^\d+$/.test(s)) return null;
  const n = Number(s);
  return n >= 1 && n <= 9999999 ? n : null;
}

function speedLimiter() {
  const on = checkbox(t('lim.on'), !!store.limitOn);
  const max = numberInput(store.limitKB > 0 ? store.limitKB : 1024, 1, 9999999);
  const quick =
      h('div', {class: 'chips'},
        LIMIT_CHOICES.map(
            (kb) =>
                h('button', {
                  type: 'button',
                  class: 'chip-btn',
                  onClick: () => {
                    max.value = String(kb);
                    on.input.checked = true;
                  },
                },
                  fmtSize(kb * 1024) + '/' + t('unit.sec'))));
  return openWindow({
    key: 'limit',
    title: t('lim.title'),
    width: 460,
    body: [
      on,
      field(t('lim.max'), h('div', {class: 'inline'}, max, h('span', null, 'KB/' + t('unit.sec')))),
      quick,
      h('p', {class: 'hint'}, t('lim.hint')),
    ],
    buttons: [
      {label: t('btn.cancel'), result: false},
      {
        label: t('btn.ok'),
        primary: true,
        onClick: async () => {
          const kb = limitValue(max.value);
          if (kb === null) {
            max.focus();
            return false;
          }
          try {
            await post('/limit', {on: on.input.checked, kb});
          } catch (err) {
            toast(errMessage(err), 'error');
            return false;
          }
          refreshSoon();
          return true;
        },
      },
    ],
  });
}

// ---- Statistics --------------------------------------------------------------------------------

const STATUS_ROWS = ['completed', 'downloading', 'paused', 'queued', 'error'];

async function stats() {
  let s;
  try {
    s = await get('/stats?days=30');
  } catch (err) {
    toast(errMessage(err), 'error');
    return undefined;
  }
  const lang = getLang();
  const days = Array.isArray(s.days) ? s.days : [];
  const sum = days.reduce(
      (a, d) => ({bytes: a.bytes + (d.bytes || 0), files: a.files + (d.files || 0)}),
      {bytes: 0, files: 0});
  const tile = (big, label) =>
      h('div', {class: 'stat-tile'}, h('strong', null, big), h('span', {class: 'muted'}, label));
  const tiles =
      h('div', {class: 'stat-tiles'},
        tile(fmtSize(s.totalBytes || 0), t('stat.total', {date: fmtDay(s.since || 0)})),
        tile(String(s.totalFiles || 0), t('stat.totalFiles')),
        tile(fmtSize(sum.bytes), t('stat.last30', {n: sum.files})));

  const {heights, peak} = barHeights(days);
  const plot = h('div', {class: 'chart-plot'});
  let peakMark = null;
  const tip = h('div', {class: 'chart-tip', hidden: true});
  plot.appendChild(tip);
  days.forEach((d, i) => {
    const label = `${shortDate(d.day, lang)}: ${fmtSize(d.bytes || 0)}, ${
        t('stat.files', {n: d.files || 0})}`;
    // Heights go through the style object: the page's policy refuses style attributes.
    const bar = h('span', {class: 'chart-bar'});
    bar.style.height = heights[i] + '%';
    const col = h('button', {type: 'button', class: 'chart-col', 'aria-label': label}, bar);
    if (i === peak) {
      peakMark = h('span', {class: 'chart-peak'}, fmtSize(d.bytes));
      peakMark.style.bottom = heights[i] + '%';
      col.appendChild(peakMark);
    }
    const show = () => {
      setKids(
          tip, h('strong', null, fmtSize(d.bytes || 0)), '  ' + t('stat.files', {n: d.files || 0}),
          h('br'), `${shortDate(d.day, lang)}/${yearOf(d.day)}`);
      tip.hidden = false;
      const pr = plot.getBoundingClientRect();
      const cr = col.getBoundingClientRect();
      const left = cr.left - pr.left + cr.width / 2 - 75;
      tip.style.left = Math.max(0, Math.min(left, pr.width - 150)) + 'px';
      tip.style.top = '0px';
    };
    const hide = () => (tip.hidden = true);
    col.addEventListener('pointerenter', show);
    col.addEventListener('focus', show);
    col.addEventListener('pointerleave', hide);
    col.addEventListener('blur', hide);
    plot.appendChild(col);
  });
  const axis =
      h('div', {class: 'chart-axis muted'},
        h('span', null, days.length ? shortDate(days[0].day, lang) : ''),
        h('span', null, days.length ? shortDate(days[Math.floor(days.length / 2)].day, lang) : ''),
        h('span', null, t('stat.today')));
  const chart = h('div', {class: 'chart'}, plot, axis);

  const busy = days.filter((d) => (d.bytes || 0) > 0 || (d.files || 0) > 0).reverse();
  const rows = busy.length ?
      busy.map(
          (d) =>
              h('tr', null, h('td', null, `${shortDate(d.day, lang)}/${yearOf(d.day)}`),
                h('td', {class: 'num'}, fmtSize(d.bytes || 0)),
                h('td', {class: 'num'}, String(d.files || 0)))) :
      [h('tr', null, h('td', {colSpan: 3, class: 'muted'}, t('stat.none')))];
  const table = h(
      'div', {class: 'stat-table', hidden: true},
      h('table', {class: 'grid'},
        h('thead', null,
          h('tr', null, h('th', null, t('stat.day')), h('th', {class: 'num'}, t('stat.downloaded')),
            h('th', {class: 'num'}, t('stat.filesHead')))),
        h('tbody', null, rows)));
  const switchLabel = h('span', null, t('stat.showTable'));
  const switchBtn =
      h('button', {
        type: 'button',
        class: 'chip-btn',
        onClick: () => {
          const toTable = table.hidden;
          table.hidden = !toTable;
          chart.hidden = toTable;
          switchLabel.textContent = t(toTable ? 'stat.showChart' : 'stat.showTable');
        },
      },
        icon('list', 16), switchLabel);

  // The peak's label is centred over its column but wider than it: near either end of the chart
  // it moves inwards so that it never reaches past the chart (nor widens the window).
  const placePeak = () => {
    if (!peakMark) return;
    peakMark.style.marginLeft = '0px';
    const pr = plot.getBoundingClientRect();
    if (!pr.width) return;
    const mr = peakMark.getBoundingClientRect();
    let shift = 0;
    if (mr.right > pr.right) shift = pr.right - mr.right;
    if (mr.left + shift < pr.left) shift = pr.left - mr.left;
    peakMark.style.marginLeft = shift + 'px';
  };
  const resized = typeof ResizeObserver === 'function' ? new ResizeObserver(placePeak) : null;

  const byStatus = s.byStatus || {};
  const byCategory = s.byCategory || {};
  const statusRows = STATUS_ROWS.filter((k) => (byStatus[k] || 0) > 0)
                         .map(
                             (k) =>
                                 h('div', {class: 'stat-row'}, h('span', null, t('st.' + k)),
                                   h('strong', null, String(byStatus[k]))));
  const catRows = (store.settings?.categories || [])
                      .filter((c) => (byCategory[c.id] || 0) > 0)
                      .map(
                          (c) =>
                              h('div', {class: 'stat-row'}, h('span', null, categoryName(c, t)),
                                h('strong', null, String(byCategory[c.id]))));
  const win = openWindow({
    key: 'stats',
    title: t('act.stats'),
    width: 720,
    cls: 'win-stats',
    onClose: () => resized?.disconnect(),
    body: [
      tiles,
      h('div', {class: 'stat-head'}, h('h3', null, t('stat.chartTitle')), switchBtn),
      chart,
      table,
      h('h3', null, t('stat.listTitle', {n: s.listCount || 0})),
      h('div', {class: 'stat-cols'},
        h('div', null, h('h4', {class: 'muted'}, t('stat.byStatus')), statusRows),
        h('div', null, h('h4', {class: 'muted'}, t('stat.byCategory')), catRows)),
    ],
    buttons: [{label: t('btn.close'), primary: true}],
  });
  // A raised window that was open already keeps its own observer.
  if (win.body.contains(plot)) {
    placePeak();
    resized?.observe(plot);
  }
  return win;
}

// ---- About and shortcuts -----------------------------------------------------------------------

function about() {
  const a = store.about || {};
  return openWindow({
    key: 'about',
    title: t('act.about'),
    width: 520,
    cls: 'win-about',
    body: [
      h('div', {class: 'about-head'}, h('img', {src: '/icon.svg', width: 64, height: 64, alt: ''}),
        h('div', null, h('div', {class: 'about-name'}, 'Quillmere'),
          h('div', null,
            t('about.version', {v: a.version || ''}) + '  (' + (a.os || '') + '/' + (a.arch || '') +
                ')'),
          h('div', {class: 'accent-text'}, 'Downloads, done properly: fast, resumable, yours.'))),
      field(t('about.data'), h('span', {class: 'mono', title: a.dataDir || ''}, a.dataDir || '')),
      field(t('about.port'), h('span', {class: 'mono'}, '127.0.0.1:' + (a.port || ''))),
      h('p', {class: 'hint'}, t('about.privacy')),
      h('p', {class: 'hint'}, t('about.fonts')),
    ],
    buttons: [{label: t('btn.close'), primary: true}],
  });
}

function shortcuts() {
  const row = (keys, text) =>
      h('div', {class: 'key-row'}, h('span', {class: 'kbd'}, keys), h('span', null, text));
  return openWindow({
    key: 'shortcuts',
    title: t('act.shortcuts'),
    width: 480,
    cls: 'win-keys',
    body:
        h('div', {class: 'key-list'}, row('Ctrl + N / Insert', t('act.addUrl')),
          row('Ctrl + V', t('key.paste')), row('Enter', t('key.enter')),
          row('Space', t('key.space')), row('Delete', t('act.delete')),
          row('Ctrl + A', t('key.selectAll')), row('Ctrl + F', t('ph.search')),
          row('Shift / Ctrl + ' + t('key.click'), t('key.multi')), row('Esc', t('key.esc'))),
    buttons: [{label: t('btn.close'), primary: true}],
  });
}

// ---- Batch -------------------------------------------------------------------------------------

const errSentence = (err) =>
    err?.code && has('err.' + err.code) ? t('err.' + err.code) : errMessage(err);

function batch(opts = {}) {
  const linkBatch = !!opts.batchId;
  let urls = [];
  let ticked = new Set();
  let referrer = '';

  const errLine = h('div', {class: 'form-err', role: 'alert'});
  const count = h('span', {class: 'muted'});
  const chips = h('div', {class: 'chips'});
  const list = h('div', {class: 'bat-list'});
  const setError = (text) => (errLine.textContent = text || '');

  const pattern = h('input', {
    type: 'text',
    class: 'input mono',
    placeholder: 'https://example.com/photos/img[001-100].jpg',
  });
  const text = h('textarea', {class: 'input mono', rows: 6, placeholder: t('bat.listPh')});
  if (opts.text) text.value = opts.text;

  async function expand(body) {
    setError('');
    let answer;
    try {
      answer = await post('/batch/expand', body);
    } catch (err) {
      setError(errMessage(err));
      return;
    }
    urls = Array.isArray(answer.urls) ? answer.urls : [];
    ticked = new Set(urls);
    if (!urls.length) setError(t('bat.nothingFound'));
    drawList();
  }
  // Enter in the pattern field makes the list. The window's own Enter key presses its primary
  // button in the capture phase on the document, so this listens earlier, on the window.
  function onPatternEnter(e) {
    if (e.target !== pattern || e.key !== 'Enter' || e.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    e.stopPropagation();
    expand({pattern: pattern.value});
  }
  window.addEventListener('keydown', onPatternEnter, true);

  const patternPanel = h(
      'div', null, h('p', {class: 'hint'}, t('bat.patternHint')),
      h('div', {class: 'inline'}, pattern,
        h('button', {type: 'button', class: 'btn', onClick: () => expand({pattern: pattern.value})},
          t('bat.makeList'))));
  const listPanel =
      h('div', null, h('p', {class: 'hint'}, t('bat.listHint')), text,
        h('button', {type: 'button', class: 'btn', onClick: () => expand({text: text.value})},
          t('bat.findLinks')));

  // The placement row.
  const settings = store.settings || {};
  const category =
      h('select', {class: 'input'}, h('option', {value: ''}, t('bat.catAuto')),
        (settings.categories || []).map((c) => h('option', {value: c.id}, categoryName(c, t))));
  const dir = h('input', {type: 'text', class: 'input', placeholder: t('bat.dirAuto')});
  const browse =
      h('button', {
        type: 'button',
        class: 'icon-btn square',
        title: t('btn.browse'),
        'aria-label': t('btn.browse'),
        onClick: async () => {
          const start = dir.value.trim() || settings.defaultDir || '';
          const chosen = await openDialog('folderPicker', start);
          if (chosen && !win.closed) dir.value = chosen;
        },
      },
        icon('folderOpen', 17));
  const queue =
      h('select', {class: 'input'},
        (settings.queues || []).map((q) => h('option', {value: q.id}, queueName(q, t))));

  function updateButtons() {
    const none = ticked.size === 0;
    for (const id of ['queue', 'start']) {
      if (win?.buttons[id]) win.buttons[id].disabled = none;
    }
    count.textContent = t('bat.count', {n: ticked.size, total: urls.length});
  }

  function drawList() {
    clear(list);
    if (!urls.length) {
      list.appendChild(h('p', {class: 'muted pad'}, t('bat.empty')));
    }
    urls.slice(0, BATCH_ROWS).forEach((u) => {
      const box = h('input', {type: 'checkbox', checked: ticked.has(u)});
      box.addEventListener('change', () => {
        if (box.checked)
          ticked.add(u);
        else
          ticked.delete(u);
        updateButtons();
      });
      list.appendChild(
          h('label', {class: 'bat-row check'}, box,
            h('span', {class: 'check-text'}, h('span', {class: 'fname'}, batchName(u)),
              h('span', {class: 'hint', title: u}, u))));
    });
    if (urls.length > BATCH_ROWS) {
      list.appendChild(h('p', {class: 'muted pad'}, t('bat.more', {n: urls.length - BATCH_ROWS})));
    }
    clear(chips);
    if (urls.length > 1) {
      const chip = (label, title, pick) =>
          h('button', {
            type: 'button',
            class: 'chip-btn',
            title: title || null,
            onClick: () => {
              ticked = new Set(urls.filter(pick));
              drawList();
            },
          },
            label);
      chips.appendChild(chip(t('bat.all'), '', () => true));
      chips.appendChild(chip(t('bat.none'), '', () => false));
      for (const {ext, count: n} of extensionChips(urls)) {
        const label = (ext ? '.' + ext : t('bat.noExt')) + ' (' + n + ')';
        chips.appendChild(chip(label, t('bat.onlyType'), (u) => batchExt(u) === ext));
      }
    }
    updateButtons();
  }

  async function add(start) {
    const chosen = urls.filter((u) => ticked.has(u));
    if (!chosen.length) return false;
    let answer;
    try {
      answer = await post('/batch/add', {
        urls: chosen,
        start,
        queue: start ? '' : queue.value,
        category: category.value,
        dir: dir.value.trim(),
        batch: linkBatch ? opts.batchId : '',
        referrer,
      });
    } catch (err) {
      toast(errSentence(err), 'error', 7000);
      return false;
    }
    const failed = answer.failed || 0;
    let msg = t('bat.added', {n: answer.added || 0});
    if (failed > 0) msg += ' ' + t('msg.someFailed', {n: failed});
    toast(msg, failed > 0 ? 'error' : 'ok');
    refreshSoon();
    if (win.root) setTimeout(closePage, 900);
    return true;
  }

  const body = [
    linkBatch ? null :
                tabs(
                    [
                      {id: 'pattern', label: t('bat.tabPattern'), panel: patternPanel},
                      {id: 'list', label: t('bat.tabList'), panel: listPanel},
                    ],
                    {initial: opts.text ? 'list' : 'pattern'}),
    h('div', {class: 'stat-head'}, h('h3', null, t('bat.preview')), count),
    chips,
    list,
    errLine,
    h('div', {class: 'form-grid three'}, field(t('info.category'), category),
      field(t('info.saveTo'), h('div', {class: 'pick-row'}, dir, browse)),
      field(t('props.queue'), queue)),
  ];

  const win = openWindow({
    title: t('tb.batch'),
    width: 760,
    cls: 'win-batch',
    body,
    onClose: () => window.removeEventListener('keydown', onPatternEnter, true),
    buttons: [
      {label: t('btn.cancel'), result: false},
      {spacer: true},
      {id: 'queue', label: t('bat.addQueue'), disabled: true, onClick: () => add(false)},
      {
        id: 'start',
        label: t('bat.startNow'),
        primary: true,
        disabled: true,
        onClick: () => add(true)
      },
    ],
  });
  drawList();

  if (linkBatch) {
    get('/batch/' + enc(opts.batchId))
        .then((b) => {
          if (win.closed) return;
          referrer = b.referrer || '';
          if (b.title) win.setTitle(t('tb.batch') + ' — ' + b.title);
          urls = Array.isArray(b.urls) ? b.urls : [];
          ticked = new Set(urls);
          drawList();
        })
        .catch(() => {
          if (!win.closed) setError(t('bat.expired'));
        });
  } else if (opts.text) {
    expand({text: opts.text});
  }
  return win;
}

// ---- Video -------------------------------------------------------------------------------------

// The video window: the formats the video tool finds on a page, where to save the chosen one, and
// notes about the external tools it needs, with their installation on the spot.

// A video's length as the window shows it: H:MM:SS with hours, else MM:SS; '' when unknown.
export function fmtLength(seconds) {
  const s = Math.floor(Number(seconds));
  if (!Number.isFinite(s) || s <= 0) return '';
  const two = (n) => String(n).padStart(2, '0');
  const hours = Math.floor(s / 3600);
  const mins = Math.floor((s % 3600) / 60);
  const secs = s % 60;
  return hours > 0 ? `${hours}:${two(mins)}:${two(secs)}` : `${two(mins)}:${two(secs)}`;
}

const DAY_MS = 86400000;

// Whether a yt-dlp version that begins with its release date (YYYY.M.D) is more than 60 days
// older than today, both counted as UTC days. Versions without such a date are never stale.
export function staleVersion(version, nowMs = Date.now()) {
  const m = /^(\d{4})\.(\d{1,2})\.(\d{1,2})(?!\d)/.exec(String(version ?? '').trim());
  if (!m) return false;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return false;
  const released = Date.UTC(y, mo - 1, d);
  const now = new Date(nowMs);
  const today = Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate());
  return Math.round((today - released) / DAY_MS) > 60;
}

// The file name the video window puts in place for a format. `prev` is what it used before
// (`base`, `ext`), `name` the field's text and `typed` whether the user typed it. Another video
// (another base) drops the typed mark; a typed name keeps its text except an extension that
// followed the previous format, which follows the new one.
export function placedName({prev = {}, name = '', typed = false}, base, ext) {
  const b = String(base ?? '');
  const e = String(ext ?? '');
  if (prev.base !== undefined && prev.base !== b) typed = false;
  // Without a base name the server names the file: an extension alone is no name.
  if (!typed) return {name: b && e ? b + '.' + e : b, typed: false};
  const old = prev.ext ? '.' + prev.ext : '';
  if (old && name.endsWith(old))
    return {name: name.slice(0, -old.length) + (e ? '.' + e : ''), typed};
  return {name, typed};
}

// The external tools the video window wants, with the names it shows.
const VIDEO_TOOLS = [['yt-dlp', 'yt-dlp'], ['ffmpeg', 'ffmpeg'], ['deno', 'Deno']];
const toolShown = (name) => (VIDEO_TOOLS.find(([n]) => n === name) || [name, name])[1];
const NOTE_REDRAW_MS = 900;
let radioSeq = 0;

function video(prefill = '', opts = {}) {
  let alt = String(opts.alt || '').trim() || null;
  let answer = null;
  let chosen = null;
  let lastCode = '';
  let busy = false;
  let again = false;
  let tools = [];
  const asked = new Set();
  let seenInstalled = null;  // the installed tools at the last drawing without installs
  let installSeen = false;   // an install started or seen since that drawing
  let placed = {};           // the base name and extension used last
  let noteSeq = 0;
  let noteTimer = null;

  const address = h('input', {
    type: 'url',
    class: 'input',
    placeholder: 'https://',
    spellcheck: false,
    autocomplete: 'off',
    inputMode: 'url',
    value: prefill || '',
  });
  const lookBtn =
      h('button', {type: 'button', class: 'btn', onClick: () => lookup()}, icon('search', 16),
        h('span', null, t('vid.lookup')));
  // Enter in the address field looks up. The window's own Enter key presses its primary button
  // (Download) in the capture phase on the document, so this listens earlier, on the window.
  function onEnter(e) {
    if (e.target !== address || e.key !== 'Enter' || e.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    e.stopPropagation();
    lookup();
  }
  window.addEventListener('keydown', onEnter, true);
  const errLine = h('div', {class: 'form-err vid-err', role: 'alert', hidden: true});
  const setError = (text) => {
    errLine.textContent = text || '';
    errLine.hidden = !text;
  };
  const output = h('div', {class: 'vid-out'});
  const f = saveFields();
  const startCat = f.catOf(f.cat.value);
  f.dir.value = (startCat && startCat.dir) || store.settings?.defaultDir || '';
  const placeBox =
      h('div', {class: 'form-grid vid-place', hidden: true}, f.rowCategory, f.rowSaveTo,
        f.rowFileName, f.remember);
  const notes = h('div', {class: 'notes vid-notes'});

  const missing = (name) => !tools.some((x) => x && x.name === name && x.installed);
  const info = (name) => tools.find((x) => x && x.name === name) || null;

  function setDownload(on) {
    if (win?.buttons.download) win.buttons.download.disabled = !on;
  }

  // Puts the category, folder and file name in place for the chosen format.
  function place(fmt) {
    if (!answer || !fmt) return;
    if (!f.dirty.cat) f.setCategory(fmt.audio ? 'music' : 'video');
    if (!f.dirty.dir) {
      const c = f.catOf(f.cat.value);
      f.dir.value = (c && c.dir) || store.settings?.defaultDir || '';
    }
    const base = String(answer.fileName || '');
    const next = placedName({prev: placed, name: f.name.value, typed: f.dirty.name}, base, fmt.ext);
    f.name.value = next.name;
    f.dirty.name = next.typed;
    placed = {base, ext: String(fmt.ext || '')};
  }

  function choose(fmt) {
    chosen = fmt;
    place(fmt);
    setDownload(!!fmt);
  }

  function showAnswer(a) {
    const formats = Array.isArray(a.formats) ? a.formats : [];
    const kids = [h('div', {class: 'vid-title', dir: 'auto'}, a.title || address.value.trim())];
    const len = fmtLength(a.duration);
    if (len) kids.push(h('div', {class: 'hint'}, t('vid.duration', {time: len})));
    if (formats.length) {
      const group = 'vid-fmt-' + ++radioSeq;
      const preselect = !a.needFfmpeg;
      const list =
          h('div', {class: 'vid-formats', role: 'radiogroup', 'aria-label': t('info.quality')});
      formats.forEach((fmt, i) => {
        const radio = h('input', {type: 'radio', name: group, checked: preselect && i === 0});
        radio.addEventListener('change', () => {
          if (radio.checked) choose(fmt);
        });
        list.appendChild(
            h('label', {class: 'check vid-format'}, radio,
              h('span', {class: 'check-text'}, h('span', null, fmt.label || ''),
                fmt.size > 0 ? h('span', {class: 'hint'}, '≈ ' + fmtSize(fmt.size)) : null)));
      });
      kids.push(field(t('info.quality'), list));
      chosen = preselect ? formats[0] : null;
    } else {
      chosen = null;
      kids.push(h('p', {class: 'muted'}, t('vid.noFormats')));
    }
    setKids(output, ...kids);
    if (chosen) place(chosen);
    placeBox.hidden = !formats.length;
    setDownload(!!chosen);
  }

  async function lookup() {
    if (win.closed) return;
    const url = address.value.trim();
    if (!looksLikeURL(url)) {
      setError(t('add.badUrl'));
      address.focus();
      return;
    }
    if (busy) {
      again = true;
      return;
    }
    busy = true;
    setError('');
    answer = null;
    chosen = null;
    lastCode = '';
    placeBox.hidden = true;
    setDownload(false);
    setKids(
        output,
        h('div', {class: 'info-line'}, h('span', {class: 'spin'}),
          h('span', null, t('vid.looking'))));
    let a = null;
    let failure = null;
    try {
      a = await post('/probe', {url, kind: 'video'});
    } catch (err) {
      failure = err;
    }
    busy = false;
    if (win.closed) return;
    let second = false;
    if (!failure) {
      const formats = Array.isArray(a.formats) ? a.formats : [];
      if (!formats.length && !a.needFfmpeg && alt) {
        second = true;
      } else {
        answer = a;
        showAnswer(a);
      }
    } else if (alt && !missing('yt-dlp')) {
      second = true;
    } else {
      clear(output);
      lastCode = failure.code || '';
      if (lastCode === 'tool' && missing('yt-dlp')) {
        setError(t('vid.needAll'));
      } else if (lastCode && lastCode !== 'tool' && has('err.' + lastCode)) {
        setError(t('err.' + lastCode));
      } else {
        setError(errMessage(failure));
      }
    }
    if (second) {
      address.value = alt;
      alt = null;
      again = false;
      lookup();
    } else if (again) {
      again = false;
      lookup();
    } else {
      drawNotes();
    }
  }

  async function install(names) {
    for (const name of names) {
      if (win.closed) return;
      asked.add(name);
      installSeen = true;
      try {
        await post('/tools/install', {name});
      } catch (err) {
        setError(t('vid.installFailed', {name: toolShown(name)}) + ' ' + errMessage(err));
      }
    }
    drawNotes();
  }

  function note(warn, text, button) {
    return h(
        'div', {class: 'note' + (warn ? ' warn' : '')}, icon(warn ? 'warn' : 'info', 16),
        h('span', {class: 'grow'}, text), button || null);
  }

  async function drawNotes() {
    if (win.closed) return;
    const seq = ++noteSeq;
    clearTimeout(noteTimer);
    noteTimer = null;
    let list = [];
    try {
      const got = await get('/tools', {quiet: true});
      list = Array.isArray(got.tools) ? got.tools : [];
    } catch {
      list = [];
    }
    if (win.closed || seq !== noteSeq) return;
    tools = list;
    const kids = [];

    const installing = tools.filter((x) => x && x.installing);
    if (installing.length) {
      installSeen = true;
      const text =
          installing.map((x) => toolShown(x.name) + ' ' + fmtPct((Number(x.progress) || 0) * 100))
              .join(' · ');
      setKids(
          notes,
          h('div', {class: 'note'}, h('span', {class: 'spin'}),
            h('span', null, t('vid.installing', {list: text}))));
      noteTimer = setTimeout(drawNotes, NOTE_REDRAW_MS);
      return;
    }

    const gone = VIDEO_TOOLS.map(([n]) => n).filter(missing);
    if (gone.length) {
      const noYtdlp = missing('yt-dlp');
      const noFfmpeg = missing('ffmpeg');
      const warn = noYtdlp || (!!answer?.needFfmpeg && noFfmpeg);
      const parts = [];
      if (noYtdlp) {
        parts.push(t('vid.needAll'));
      } else if (noFfmpeg) {
        parts.push(t(answer?.needFfmpeg ? 'vid.needFfmpegNow' : 'vid.needFfmpeg'));
        const formats = Array.isArray(answer?.formats) ? answer.formats : [];
        const highest = Math.max(0, ...formats.map((x) => Number(x.height) || 0));
        if ((Number(answer?.bestHeight) || 0) > highest) {
          parts.push(t('vid.moreWithFfmpeg', {h: answer.bestHeight}));
        }
      }
      if (missing('deno')) parts.push(t('vid.needDeno'));
      const here = gone.filter((n) => info(n)?.canInstall);
      let button = null;
      if (here.length) {
        const mb = here.reduce((sum, n) => sum + (Number(info(n)?.approxMB) || 0), 0);
        button =
            h('button', {
              type: 'button',
              class: 'btn' + (warn ? ' primary' : ''),
              onClick: () => install(here.filter((n) => !info(n)?.installing)),
            },
              mb > 0 ? t('vid.installBtn', {mb}) : t('vid.installPlain'));
      }
      kids.push(note(warn, parts.join(' '), button));
      const manual = gone.filter((n) => !info(n)?.canInstall);
      if (manual.length) {
        kids.push(
            h('p', {class: 'hint'}, t('vid.manual', {names: manual.map(toolShown).join(', ')})));
      }
    }

    const yt = info('yt-dlp');
    if (yt && yt.installed && yt.canInstall && (lastCode === 'site' || staleVersion(yt.version))) {
      const button =
          h('button', {type: 'button', class: 'btn', onClick: () => install(['yt-dlp'])},
            t('vid.updateYtdlp'));
      kids.push(note(
          false, lastCode === 'site' ? t('vid.tryUpdate') : t('vid.oldYtdlp', {ver: yt.version}),
          button));
    }

    for (const x of tools) {
      if (!x || !x.error || x.installing) continue;
      if (!x.installed || asked.has(x.name)) {
        kids.push(
            h('div', {class: 'form-err'},
              t('vid.installFailed', {name: toolShown(x.name)}) + ' ' + x.error));
      }
    }
    if ((Number(answer?.listCount) || 0) > 1) {
      kids.push(h('p', {class: 'hint'}, t('vid.listNote', {n: answer.listCount})));
    }
    setKids(notes, ...kids);

    const now = tools.filter((x) => x && x.installed).map((x) => x.name).sort().join('\n');
    const changed = seenInstalled !== null && seenInstalled !== now;
    const retry = changed || (installSeen && !answer);
    seenInstalled = now;
    installSeen = false;
    if (retry && !missing('yt-dlp') && looksLikeURL(address.value.trim())) lookup();
  }

  async function download() {
    if (!answer || !chosen) return false;
    if (!f.check()) return false;
    setError('');
    const req = {
      url: address.value.trim(),
      kind: 'ytdlp',
      format: chosen.selector,
      label: chosen.label || '',
      audioOnly: !!chosen.audio,
      title: answer.title || '',
      start: true,
      category: f.cat.value,
    };
    const dir = f.dir.value.trim();
    const fileName = f.name.value.trim();
    if (dir) req.dir = dir;
    if (fileName) req.fileName = fileName;
    let res;
    try {
      res = await post('/downloads', req);
    } catch (err) {
      if (!f.fail(err)) setError(errSentence(err));
      return false;
    }
    f.keepFolder(res?.download?.dir);
    refreshSoon();
    clearTimeout(noteTimer);
    win.close(undefined, {keepPage: true});
    if (res?.download?.id) progress(res.download.id);
    return false;
  }

  const win = openWindow({
    title: t('tb.video'),
    width: 600,
    cls: 'win-video',
    body: [
      h('p', {class: 'hint'}, t('vid.hint')),
      field(t('vid.address'), h('div', {class: 'pick-row'}, address, lookBtn)),
      errLine,
      output,
      placeBox,
      notes,
      h('p', {class: 'hint'}, t('vid.rights')),
    ],
    buttons: [
      {spacer: true},
      {label: t('btn.cancel'), result: false},
      {id: 'download', label: t('vid.download'), primary: true, disabled: true, onClick: download},
    ],
    onClose: () => {
      clearTimeout(noteTimer);
      window.removeEventListener('keydown', onEnter, true);
    },
  });
  address.focus();
  drawNotes().then(() => {
    if (prefill && !missing('yt-dlp')) lookup();
  });
  return win;
}

addDialogs({batch, video, scheduler, speedLimiter, stats, about, shortcuts});
