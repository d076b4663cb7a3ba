// The page's copy of the server's state, the state poll and its cadences, and the change notices
// that the windows redraw from. The store changes only by whole answers.
import {clientId, get} from './api.js';

export const store = {
  items: new Map(),
  rev: 0,
  queues: [],
  settings: null,
  settingsRev: -1,
  defaults: {exts: [], ua: ''},
  about: null,
  speed: 0,
  active: 0,
  limitOn: false,
  limitKB: 0,
  online: true,
  pairing: [],
  extOld: false,
  otherCopy: '',
  shutdown: 0,
};

const listeners = [];

export function subscribe(fn) {
  listeners.push(fn);
  return () => {
    const i = listeners.indexOf(fn);
    if (i >= 0) listeners.splice(i, 1);
  };
}

function notify(notice) {
  for (const fn of listeners.slice()) {
    try {
      fn(notice);
    } catch (err) {
      console.error('change listener failed:', err);
    }
  }
}

const emptyNotice = () => ({
  changed: [],
  removed: [],
  transitions: [],
  settings: false,
  first: false,
});

export async function loadSettings() {
  const answer = await get('/settings');
  store.settings = answer.settings ?? null;
  store.settingsRev = answer.rev ?? -1;
  store.defaults = {
    exts: Array.isArray(answer.defaultExts) ? answer.defaultExts : [],
    ua: typeof answer.defaultUA === 'string' ? answer.defaultUA : '',
  };
  return store.settings;
}

export function applySettings(answer) {
  store.settings = answer.settings ?? null;
  store.settingsRev = answer.rev ?? -1;
  notify({...emptyNotice(), settings: true});
}

const list = (v) => (Array.isArray(v) ? v : []);

// Takes one state answer into the store and tells what changed.
async function takeAnswer(answer) {
  // New settings are fetched before anything is taken in: when that fails the poll fails with the
  // store untouched, and the next poll brings the same changes again instead of losing them.
  let settings = false;
  if (answer.settingsRev !== store.settingsRev) {
    await loadSettings();
    settings = true;
  }
  const first = store.rev === 0;
  const changed = [];
  const removed = [];
  const transitions = [];
  const items = list(answer.items).filter((v) => v && typeof v.id === 'string');

  if (answer.full) {
    const keep = new Set(items.map((v) => v.id));
    for (const id of [...store.items.keys()]) {
      if (!keep.has(id)) {
        store.items.delete(id);
        removed.push(id);
      }
    }
  }
  for (const view of items) {
    const old = store.items.get(view.id);
    store.items.set(view.id, view);
    changed.push(view.id);
    if (!old) {
      transitions.push({id: view.id, from: '', to: view.status, added: true});
    } else if (old.status !== view.status || !!old.pending !== !!view.pending) {
      transitions.push({id: view.id, from: old.status, to: view.status, wasPending: !!old.pending});
    }
  }
  for (const id of list(answer.removed)) {
    if (store.items.delete(id)) removed.push(id);
  }

  store.rev = Number(answer.rev) || 0;
  store.queues = list(answer.queues);
  store.speed = Number(answer.speed) || 0;
  store.active = Number(answer.active) || 0;
  store.limitKB = Number(answer.limitKB) || 0;
  store.limitOn = !!answer.limitOn;
  store.extOld = !!answer.extOld;
  store.pairing = list(answer.pairing);
  store.otherCopy = typeof answer.otherCopy === 'string' ? answer.otherCopy : '';
  store.shutdown = Number(answer.shutdown) || 0;
  store.online = true;

  notify({changed, removed, transitions: first ? [] : transitions, settings, first});
}

let pollView = 'main';

export async function pollOnce() {
  const query = '?since=' + encodeURIComponent(store.rev) + '&cid=' + encodeURIComponent(clientId) +
      '&view=' + encodeURIComponent(pollView);
  const answer = await get('/state' + query);
  await takeAnswer(answer);
}

// The poll loop: at most one poll in flight and one wait pending. An early poll asked for while a
// poll is in flight only shortens the wait that follows it.
const loop = {
  running: false,
  inFlight: false,
  timer: null,
  early: null,
  watching: false,
};

const pageVisible = () => globalThis.document?.visibilityState !== 'hidden';

function wait(ms) {
  clearTimeout(loop.timer);
  loop.timer = setTimeout(runPoll, ms);
}

async function runPoll() {
  loop.timer = null;
  if (!loop.running || loop.inFlight) return;
  loop.inFlight = true;
  loop.early = null;
  const visible = pageVisible();
  let next;
  try {
    await pollOnce();
    next = visible ? 600 : 2500;
  } catch (err) {
    if (err?.status === 401) {
      loop.inFlight = false;
      loop.running = false;
      return;
    }
    if (store.online) {
      store.online = false;
      notify(emptyNotice());
    }
    next = 1500;
  }
  loop.inFlight = false;
  if (!loop.running) return;
  if (loop.early !== null) next = Math.min(next, loop.early);
  loop.early = null;
  wait(next);
}

// Asks for a poll after `ms` without ever starting a second one.
function pollSoon(ms) {
  if (!loop.running) return;
  if (loop.inFlight) {
    loop.early = loop.early === null ? ms : Math.min(loop.early, ms);
    return;
  }
  wait(ms);
}

function onVisibility() {
  if (loop.running && pageVisible()) pollSoon(0);
}

export function startPolling(view) {
  pollView = view || 'main';
  loop.running = true;
  clearTimeout(loop.timer);
  loop.timer = null;
  if (!loop.watching && globalThis.document) {
    document.addEventListener('visibilitychange', onVisibility);
    loop.watching = true;
  }
  if (loop.inFlight)
    loop.early = 0;
  else
    runPoll();
}

export function stopPolling() {
  loop.running = false;
  loop.early = null;
  clearTimeout(loop.timer);
  loop.timer = null;
}

export function refreshSoon() {
  pollSoon(60);
}

export function queueName(queue, t) {
  if (!queue) return '';
  if (queue.id === 'main' && (queue.name === 'Main queue' || !queue.name)) return t('queue.main');
  return queue.name || queue.id || '';
}

export function categoryName(category, t) {
  if (!category) return '';
  // t gives the key itself back when no dictionary has it.
  const key = 'cat.' + category.id;
  if (t(key) !== key) return t(key);
  return category.name || category.id || '';
}
