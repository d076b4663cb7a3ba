// Page start-up: trades the window code for the UI token, reads the route from the address
// fragment, and turns the page into the main window, one stand-alone dialog, or one of the
// lock, offline and gone screens.
import {exchangeCode, get, hasToken, setLockedHandler} from './api.js';
import {dialogs, loadDialogs} from './dialogs.js';
import {setLang, setSystemLang, t} from './i18n.js';
import {applyTheme, mountMain} from './main.js';
import {loadSettings, startPolling, stopPolling, store} from './store.js';
import {h, setKids} from './util.js';
import {app} from './win.js';

// Stops the poll loop and replaces the page with a centred box.
function screen(titleKey, textKey, withRetry) {
  stopPolling();
  const root = document.getElementById('app');
  root.className = 'boot';
  setKids(
      root,
      h(
          'div',
          {class: 'boot-box', role: 'alert'},
          h('img', {src: '/icon.svg', width: 56, height: 56, alt: ''}),
          h('div', {class: 'boot-title'}, t(titleKey)),
          h('div', {class: 'boot-text'}, t(textKey)),
          withRetry ? h(
                          'button',
                          {type: 'button', class: 'btn primary', onClick: () => location.reload()},
                          t('btn.retry'),
                          ) :
                      null,
          ),
  );
}

export function showLocked() {
  screen('lock.title', 'lock.text', true);
}

export function showOffline() {
  screen('off.title', 'off.text', true);
}

export function showGone() {
  screen('off.title', 'info.gone', false);
}

// base64url (with or without padding) to UTF-8 text; anything that does not decode gives ''.
export function decodeRoute(s) {
  try {
    const text = String(s ?? '').replace(/=+$/, '');
    if (!/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) return '';
    const bin = atob(text.replace(/-/g, '+').replace(/_/g, '/'));
    const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
    return new TextDecoder('utf-8', {fatal: true}).decode(bytes);
  } catch {
    return '';
  }
}

// Which dialog each stand-alone route opens, with the arguments taken from the route.
const ROUTES = {
  add: (a) => ['fileInfo', a],
  progress: (a) => ['progress', a],
  done: (a) => ['complete', a],
  batch: (a) => ['batch', {batchId: a}],
  video: (a, b) => ['video', decodeRoute(a), {alt: b ? decodeRoute(b) : ''}],
};

export async function openRoute(route) {
  const [, kind = '', first = '', second = ''] = route.split('/');
  const make = Object.hasOwn(ROUTES, kind) ? ROUTES[kind] : null;
  const [name, ...args] = make ? make(first, second) : [''];
  const fn = name ? dialogs[name] : null;
  let win = null;
  if (typeof fn === 'function') {
    try {
      win = await fn(...args);
    } catch (err) {
      console.error('dialog failed to open:', err);
      win = null;
    }
  }
  if (!win) showGone();
  return win;
}

async function start() {
  app.layer = document.getElementById('layer');
  setLang();

  const params = new URLSearchParams(location.hash.replace(/^#/, ''));
  const code = params.get('c');
  const route = params.get('r') || 'main';

  if (code) await exchangeCode(code);
  history.replaceState(null, '', '/#r=' + encodeURIComponent(route));

  setLockedHandler(showLocked);
  if (!hasToken()) {
    showLocked();
    return;
  }

  try {
    store.about = await get('/about', {quiet: true});
    setSystemLang(store.about.sysLang);
    await loadSettings();
  } catch (err) {
    if (err?.status === 401)
      showLocked();
    else
      showOffline();
    return;
  }

  setLang(store.settings?.language);
  applyTheme();
  await loadDialogs();

  if (route.startsWith('dlg/')) {
    app.standalone = true;
    stopPolling();
    await openRoute(route);
    return;
  }
  mountMain(document.getElementById('app'));
  startPolling('main');
}

start().catch((err) => {
  console.error('start-up failed:', err);
  showOffline();
});
