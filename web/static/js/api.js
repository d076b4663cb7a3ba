// The request wrapper through which every page talks to the local API: the UI token, JSON bodies,
// no caching, and one error shape (ApiError) for every failure.
import {uid} from './util.js';

const TOKEN_KEY = 'qlm_token';

export class ApiError extends Error {
  constructor(message, status = 0, code = '') {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
  }
}

// One id for every poll of this page load, so the server counts the page once.
export const clientId = uid();

function readStoredToken() {
  try {
    return globalThis.localStorage?.getItem(TOKEN_KEY) || '';
  } catch {
    return '';
  }
}

let token = readStoredToken();
let onLocked = null;

export function hasToken() {
  return token !== '';
}

export function setLockedHandler(fn) {
  onLocked = fn;
}

async function readJSON(res) {
  let text = '';
  try {
    text = await res.text();
  } catch {
    return {};
  }
  try {
    const value = JSON.parse(text);
    return value !== null && typeof value === 'object' ? value : {};
  } catch {
    return {};
  }
}

export async function api(method, path, body, opts = {}) {
  const headers = {'X-QLM-Token': token};
  const init = {method, headers, cache: 'no-store'};
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  if (opts.keepalive) init.keepalive = true;
  let res;
  try {
    res = await fetch('/api' + path, init);
  } catch {
    throw new ApiError('offline', 0);
  }
  if (res.status === 401) {
    if (!opts.quiet && onLocked) onLocked();
    throw new ApiError('unauthorized', 401);
  }
  const data = await readJSON(res);
  if (!res.ok) {
    const message =
        typeof data.error === 'string' && data.error ? data.error : 'HTTP ' + res.status;
    throw new ApiError(message, res.status, typeof data.code === 'string' ? data.code : '');
  }
  return data;
}

export function get(path, opts) {
  return api('GET', path, undefined, opts);
}

export function post(path, body = {}, opts) {
  return api('POST', path, body, opts);
}

export function put(path, body, opts) {
  return api('PUT', path, body, opts);
}

export async function exchangeCode(code) {
  let res;
  try {
    res = await fetch('/api/auth/exchange', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({code}),
      cache: 'no-store',
    });
  } catch {
    return false;
  }
  if (!res.ok) return false;
  const data = await readJSON(res);
  if (typeof data.token !== 'string' || data.token === '') return false;
  token = data.token;
  try {
    globalThis.localStorage?.setItem(TOKEN_KEY, token);
  } catch {
    // Without storage the token still serves this page.
  }
  return true;
}
