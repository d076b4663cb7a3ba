// The element builder that every page element goes through, small helpers, the main window's
// stored preferences and the clipboard copy. Outside text only ever becomes text nodes or
// property values here: no markup is ever parsed.

// Props set as element properties rather than attributes.
const PROPS = new Set([
  'value',         'checked', 'disabled', 'selected',  'readOnly',   'tabIndex',     'placeholder',
  'title',         'id',      'name',     'type',      'min',        'max',          'step',
  'href',          'src',     'alt',      'htmlFor',   'colSpan',    'rowSpan',      'hidden',
  'multiple',      'rows',    'cols',     'maxLength', 'spellcheck', 'autocomplete', 'draggable',
  'indeterminate', 'width',   'height',
]);

function setStyle(el, style) {
  for (const [name, value] of Object.entries(style)) {
    if (value == null || value === false) continue;
    // setProperty goes through the style object, which the content security policy allows;
    // a style attribute written as text would be refused.
    if (name.includes('-'))
      el.style.setProperty(name, String(value));
    else
      el.style[name] = String(value);
  }
}

export function h(tag, props, ...kids) {
  const el = document.createElement(tag);
  if (props) {
    for (const [name, value] of Object.entries(props)) {
      if (value == null || value === false) continue;
      if (name === 'class')
        el.className = String(value);
      else if (name === 'text')
        el.textContent = String(value);
      else if (name === 'style' && typeof value === 'object')
        setStyle(el, value);
      else if (name === 'data' && typeof value === 'object') {
        for (const [k, v] of Object.entries(value)) {
          if (v != null && v !== false) el.dataset[k] = String(v);
        }
      } else if (name.startsWith('on') && typeof value === 'function') {
        el.addEventListener(name.slice(2).toLowerCase(), value);
      } else if (PROPS.has(name))
        el[name] = value;
      else
        el.setAttribute(name, value === true ? '' : String(value));
    }
  }
  append(el, kids);
  return el;
}

export function append(el, kids) {
  if (kids == null || kids === true || kids === false) return el;
  if (Array.isArray(kids)) {
    for (const kid of kids) append(el, kid);
  } else if (kids instanceof Node) {
    el.appendChild(kids);
  } else {
    el.appendChild(document.createTextNode(String(kids)));
  }
  return el;
}

export function clear(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
  return el;
}

export function setKids(el, ...kids) {
  clear(el);
  return append(el, kids);
}

const SVG_NS = 'http://www.w3.org/2000/svg';

export function svgEl(tag, attrs, ...kids) {
  const el = document.createElementNS(SVG_NS, tag);
  if (attrs) {
    for (const [name, value] of Object.entries(attrs)) {
      if (value == null || value === false) continue;
      el.setAttribute(name, value === true ? '' : String(value));
    }
  }
  append(el, kids);
  return el;
}

export function debounce(fn, ms) {
  let timer = null;
  return (...args) => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      fn(...args);
    }, ms);
  };
}

export function clamp(n, lo, hi) {
  return Math.min(hi, Math.max(lo, n));
}

export function uid() {
  const bytes = new Uint8Array(8);
  globalThis.crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

const PREFS_KEY = 'qlm_ui';

export function loadPrefs() {
  try {
    const text = globalThis.localStorage?.getItem(PREFS_KEY);
    if (!text) return {};
    const value = JSON.parse(text);
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

export function savePrefs(p) {
  try {
    globalThis.localStorage?.setItem(PREFS_KEY, JSON.stringify(p));
  } catch {
    // A full or refused storage only loses the preference for the next load.
  }
}

export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // The clipboard interface needs focus and permission; the old copy command does not.
  }
  const area = h('textarea', {
    value: text,
    readOnly: true,
    style: {position: 'fixed', top: '0', left: '0', opacity: '0', 'pointer-events': 'none'},
  });
  document.body.appendChild(area);
  let ok = false;
  try {
    area.select();
    ok = document.execCommand('copy');
  } catch {
    ok = false;
  }
  area.remove();
  return ok;
}

export function extOf(name) {
  const s = String(name ?? '');
  const dot = s.lastIndexOf('.');
  if (dot <= 0) return '';
  return s.slice(dot + 1).toLowerCase();
}

export function looksLikeURL(s) {
  return /^(?:https?|ftp):\/\/\S+$/i.test(String(s ?? '').trim());
}
