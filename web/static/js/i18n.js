// Language of the pages, the lookup of texts by dotted key, and every number, size, speed, time and
// status format the pages show. Pure: it touches the document only to set its language attribute.
import {en} from './lang-en.js';
import {vi} from './lang-vi.js';

const dicts = {
  vi,
  en
};
let lang = 'vi';
let sysLang = '';

export function setSystemLang(l) {
  sysLang = l === 'vi' || l === 'en' ? l : '';
}

export function detectLang(pref) {
  if (pref === 'vi' || pref === 'en') return pref;
  if (sysLang) return sysLang;
  const browser = String(globalThis.navigator?.language || 'vi').toLowerCase();
  return browser.startsWith('vi') ? 'vi' : 'en';
}

export function setLang(pref) {
  lang = detectLang(pref);
  if (globalThis.document?.documentElement) document.documentElement.lang = lang;
  return lang;
}

export function getLang() {
  return lang;
}

function lookup(key) {
  const own = dicts[lang];
  if (Object.hasOwn(own, key)) return own[key];
  if (Object.hasOwn(en, key)) return en[key];
  return undefined;
}

export function has(key) {
  return lookup(key) !== undefined;
}

export function t(key, vars) {
  const text = lookup(key);
  if (text === undefined) return key;
  if (!vars) return text;
  return text.replace(
      /\{(\w+)\}/g,
      (whole, word) =>
          Object.hasOwn(vars, word) && vars[word] !== undefined ? String(vars[word]) : whole,
  );
}

// One formatter per language and number of decimals; the pages format many rows per poll.
const numberFormats = new Map();
function num(value, decimals = 0) {
  const locale = lang === 'vi' ? 'vi-VN' : 'en-US';
  const id = locale + decimals;
  let f = numberFormats.get(id);
  if (!f) {
    f = new Intl.NumberFormat(locale, {
      minimumFractionDigits: decimals,
      maximumFractionDigits: decimals,
    });
    numberFormats.set(id, f);
  }
  return f.format(value);
}

const UNITS = ['KB', 'MB', 'GB', 'TB'];

export function fmtSize(n) {
  if (n == null || !(n >= 0)) return '';
  if (n < 1024) return num(Math.round(n)) + ' B';
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  const decimals = value >= 100 ? 0 : unit === 0 ? 1 : 2;
  return num(value, decimals) + ' ' + UNITS[unit];
}

export function fmtSpeed(bps) {
  if (bps == null || !(bps > 0)) return '';
  return fmtSize(bps) + '/' + t('unit.sec');
}

export function fmtEta(sec) {
  if (sec == null || !(sec >= 0)) return '';
  const total = Math.round(sec);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (h > 99) return t('eta.long');
  if (h >= 1) return t('eta.hm', {h, m});
  if (m >= 1) return t('eta.ms', {m, s});
  return t('eta.s', {s});
}

export function fmtDuration(ms) {
  if (ms == null || !Number.isFinite(ms)) return '';
  return fmtEta(Math.max(0, Math.round(ms / 1000)));
}

const two = (n) => String(n).padStart(2, '0');

function hhmm(d) {
  return two(d.getHours()) + ':' + two(d.getMinutes());
}

function dayText(d) {
  if (lang === 'vi') return two(d.getDate()) + '/' + two(d.getMonth() + 1) + '/' + d.getFullYear();
  return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate());
}

function validDate(ms) {
  if (!ms) return null;
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? null : d;
}

export function fmtDate(ms) {
  const d = validDate(ms);
  if (!d) return '';
  const now = new Date();
  if (d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() &&
      d.getDate() === now.getDate()) {
    return t('date.today', {time: hhmm(d)});
  }
  return dayText(d) + ' ' + hhmm(d);
}

export function fmtDay(ms) {
  const d = validDate(ms);
  return d ? dayText(d) : '';
}

export function fmtClock(ms) {
  const d = validDate(ms);
  return d ? hhmm(d) + ':' + two(d.getSeconds()) : '';
}

export function pctOf(view) {
  if (!view || !(view.size > 0)) return -1;
  const p = ((view.done || 0) / view.size) * 100;
  return Math.min(100, Math.max(0, p));
}

export function fmtPct(p) {
  if (p == null || !(p >= 0)) return '';
  if (p >= 100) return '100%';
  // Cut down, never up: 99.99 must not read as finished. The small term absorbs binary
  // fractions such as 0.29 * 10 = 2.8999….
  const cut = Math.floor(p * 10 + 1e-9) / 10;
  return num(Math.min(cut, 99.9), 1) + '%';
}

export function errText(view) {
  const key = 'err.' + ((view && view.errCode) || 'internal');
  if (has(key)) return t(key);
  if (view && view.err) return view.err;
  return t('err.internal');
}

export function statusText(view) {
  const status = view?.status;
  const p = pctOf(view);
  switch (status) {
    case 'downloading':
      if (view.kind === 'hls' && view.hls?.total > 0 && p < 0) {
        return t('st.downloading') + ' ' + (view.hls.doneSeg || 0) + '/' + view.hls.total;
      }
      if (p >= 0) return fmtPct(p);
      if (view.done > 0) return fmtSize(view.done);
      return t('st.downloading');
    case 'connecting':
      return view.errCode ? t('st.retrying') : t('st.connecting');
    case 'finishing':
      return t('st.finishing');
    case 'paused':
      return p > 0 && p < 100 ? t('st.pausedAt', {pct: fmtPct(p)}) : t('st.paused');
    case 'queued':
      return view.retryAt ? t('st.queuedRetry', {time: fmtClock(view.retryAt)}) : t('st.queued');
    case 'error':
      if (view.retryAt) return t('st.errorRetry', {time: fmtClock(view.retryAt)});
      return t('st.error') + ': ' + errText(view);
    case 'completed':
      return t('st.completed');
    default:
      return status == null ? '' : String(status);
  }
}
