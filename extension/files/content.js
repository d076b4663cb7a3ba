// Quillmere's page script: a small "download this video" button over the video the pointer rests
// on or that starts playing, its list of the streams and files the service worker noted for the
// tab, and short notices from the worker. It holds no token: everything goes through runtime
// messages to the worker. Its own elements live in a closed shadow root that page styles cannot
// reach; every outside text goes in as text, never as markup.

// Pure helpers, kept apart so that they can be tried outside a page.
var qlmPageHelpers = (function () {
  var YT_DOMAINS = ['youtube.com', 'youtube-nocookie.com', 'youtubekids.com'];
  var YT_SHORT = 'youtu.be';
  var YT_ID = /^[A-Za-z0-9_-]{11}$/;

  function ytDomain(host) {
    var h = String(host || '').toLowerCase();
    return YT_DOMAINS.some(function (d) { return h === d || h.endsWith('.' + d); });
  }

  // The video ID an address names on the video site, or empty.
  function ytId(address, base) {
    var u;
    try { u = new URL(address, base); } catch (e) { return ''; }
    var host = u.hostname.toLowerCase();
    var seg = u.pathname.split('/');
    var id = '';
    if (host === YT_SHORT) id = seg[1] || '';
    else if (ytDomain(host)) {
      if (u.pathname === '/watch' || u.pathname === '/watch/') id = u.searchParams.get('v') || '';
      else if (['shorts', 'embed', 'live', 'v'].indexOf(seg[1]) >= 0) id = seg[2] || '';
    }
    if (id === 'videoseries' || id === 'live_stream') return '';
    return YT_ID.test(id) ? id : '';
  }

  function watchAddress(pageHost, id) {
    var host = /^music\./i.test(pageHost) ? 'music.youtube.com' : 'www.youtube.com';
    return 'https://' + host + '/watch?v=' + id;
  }

  function isProgramWindow(loc) {
    var port = Number(loc.port);
    return (loc.hostname === '127.0.0.1' || loc.hostname === 'localhost') && port >= 28640 &&
      port <= 28644;
  }

  return { ytDomain: ytDomain, ytId: ytId, watchAddress: watchAddress,
    isProgramWindow: isProgramWindow };
})();

(function () {
  var api = globalThis.browser || globalThis.chrome;
  try {
    if (!api || !api.runtime || !api.runtime.id) return;
  } catch (e) {
    return;
  }
  var H = qlmPageHelpers;
  if (H.isProgramWindow(location)) return;

  var TAG = 'qlm-quillmere';
  var onYT = H.ytDomain(location.hostname);
  var lang = 'auto';
  var enabled = false;
  var cfgAt = 0;
  var cfgWait = null;
  var dead = false;
  var host = null;
  var root = null;
  var wrap = null;
  var button = null;
  var panel = null;
  var notice = null;
  var noticeTimer = null;
  var current = null;
  var hideTimer = null;
  var pinnedUntil = 0;
  var working = false;
  var undo = [];
  var lastMove = 0;
  var known = null;
  var lookups = 0;

  function T(key, values) { return qlmT(lang, key, values); }

  function on(target, type, fn, options) {
    target.addEventListener(type, fn, options);
    undo.push(function () { target.removeEventListener(type, fn, options); });
  }

  function stop() {
    dead = true;
    undo.splice(0).forEach(function (f) { try { f(); } catch (e) { /* already gone */ } });
    clearTimeout(hideTimer);
    clearTimeout(noticeTimer);
    if (host) host.remove();
    host = root = wrap = button = panel = notice = current = null;
  }

  try {
    var earlier = window.__qlmPage;
    if (earlier && typeof earlier.stop === 'function') earlier.stop();
  } catch (e) { /* an older copy that cannot be told */ }
  document.querySelectorAll(TAG).forEach(function (e) { e.remove(); });
  window.__qlmPage = { stop: stop };

  function send(msg) {
    if (dead) return Promise.resolve(null);
    try {
      if (!api.runtime.id) throw new Error('reloaded');
      return Promise.resolve(api.runtime.sendMessage(msg)).then(
        function (a) { return a === undefined ? null : a; },
        function () {
          if (!api.runtime.id) stop();
          return null;
        });
    } catch (e) {
      stop();
      return Promise.resolve(null);
    }
  }

  function loadCfg() {
    if (cfgWait && Date.now() - cfgAt < 30000) return cfgWait;
    cfgAt = Date.now();
    cfgWait = send({ type: 'cfg' }).then(function (a) {
      if (!a) return;
      enabled = !!a.media;
      if (typeof a.lang === 'string' && a.lang) lang = a.lang;
    });
    return cfgWait;
  }

  // ---- Elements ----------------------------------------------------------------------------

  var CSS = [
    ':host { all: initial; }',
    '.wrap { position: fixed; z-index: 2147483647; font: 13px/1.3 system-ui, "Segoe UI", Arial,' +
      ' sans-serif; color: #0E1A2E; }',
    '.btn { display: inline-flex; align-items: center; gap: 6px; height: 30px; padding: 0 10px;' +
      ' border: 0; border-radius: 6px; background: #FF5A1F; color: #0E1A2E; font: inherit;' +
      ' font-weight: 600; cursor: pointer; box-shadow: 0 1px 4px rgba(0,0,0,.3);' +
      ' white-space: nowrap; }',
    '.btn:hover { background: #E8501A; }',
    '.btn svg { width: 18px; height: 18px; flex: none; }',
    '.panel { position: absolute; top: 34px; right: 0; min-width: 250px; max-width: 340px;' +
      ' max-height: 300px; overflow-y: auto; background: #fff; border: 1px solid #d7dbe0;' +
      ' border-radius: 8px; box-shadow: 0 6px 24px rgba(0,0,0,.22); padding: 4px 0; }',
    '.wrap.left .panel { left: 0; right: auto; }',
    '.panel[hidden] { display: none; }',
    '.row { display: flex; align-items: center; gap: 8px; width: 100%; min-height: 32px;' +
      ' padding: 4px 12px; border: 0; background: none; font: inherit; color: #0E1A2E;' +
      ' text-align: left; cursor: pointer; box-sizing: border-box; }',
    '.row:hover { background: #fff1eb; }',
    '.label { flex: 1; min-width: 0; overflow: hidden; text-overflow: ellipsis;' +
      ' white-space: nowrap; }',
    '.side { flex: none; color: #6b7280; font-size: 12px; }',
    '.note { padding: 6px 12px; color: #6b7280; font-size: 12.5px; }',
    '.sep { height: 1px; margin: 4px 0; background: #e5e7eb; }',
    '.toast { position: fixed; right: 16px; bottom: 16px; z-index: 2147483647;' +
      ' max-width: 360px; padding: 10px 14px; border-radius: 8px; background: #0E1A2E;' +
      ' color: #fff; font: 13px/1.4 system-ui, "Segoe UI", Arial, sans-serif;' +
      ' box-shadow: 0 4px 16px rgba(0,0,0,.3); }',
  ].join('\n');

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = String(text);
    return e;
  }

  // The mark as a stroke: an open ring and a downward arrow.
  function logo() {
    var ns = 'http://www.w3.org/2000/svg';
    var svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 100 100');
    svg.setAttribute('aria-hidden', 'true');
    var ring = document.createElementNS(ns, 'path');
    ring.setAttribute('d', 'M32 28 A31 31 0 1 0 68 28');
    var arrow = document.createElementNS(ns, 'path');
    arrow.setAttribute('d', 'M50 14 V62 M32 46 L50 64 L68 46');
    [ring, arrow].forEach(function (p) {
      p.setAttribute('fill', 'none');
      p.setAttribute('stroke', 'currentColor');
      p.setAttribute('stroke-width', '11');
      p.setAttribute('stroke-linecap', 'round');
      p.setAttribute('stroke-linejoin', 'round');
      svg.appendChild(p);
    });
    return svg;
  }

  function ensureHost() {
    if (host && host.isConnected) return;
    document.querySelectorAll(TAG).forEach(function (e) { if (e !== host) e.remove(); });
    host = document.createElement(TAG);
    host.setAttribute('style', 'all: initial !important;');
    root = host.attachShadow({ mode: 'closed' });
    root.appendChild(el('style', '', CSS));
    (document.body || document.documentElement).appendChild(host);
    wrap = button = panel = notice = null;
  }

  // ---- Videos ------------------------------------------------------------------------------

  function big(v) {
    var r = v.getBoundingClientRect();
    return r.width >= 200 && r.height >= 120 && r.bottom > 0 && r.right > 0 &&
      r.top < innerHeight && r.left < innerWidth;
  }

  function videoAt(x, y) {
    var best = null;
    var bestArea = 0;
    document.querySelectorAll('video').forEach(function (v) {
      var r = v.getBoundingClientRect();
      if (r.width < 200 || r.height < 120) return;
      if (x < r.left || x > r.right || y < r.top || y > r.bottom) return;
      var area = r.width * r.height;
      if (area > bestArea) {
        best = v;
        bestArea = area;
      }
    });
    return best;
  }

  function sourceOf(v) { return (v && (v.currentSrc || v.src)) || ''; }
  function isWeb(u) { return /^https?:\/\//i.test(String(u || '')); }
  function panelOpen() { return !!panel && !panel.hidden; }
  function clamp(v, lo, hi) { return Math.max(lo, Math.min(v, hi)); }

  function show(video, fresh) {
    if (dead || !enabled || document.fullscreenElement) return;
    clearTimeout(hideTimer);
    if (wrap && wrap.isConnected && current === video) {
      place();
      learn(video, fresh);
      return;
    }
    if (working && wrap) return;
    ensureHost();
    if (wrap) wrap.remove();
    wrap = el('div', 'wrap');
    button = el('button', 'btn');
    button.type = 'button';
    button.appendChild(logo());
    button.appendChild(el('span', '', T('button')));
    panel = el('div', 'panel');
    panel.hidden = true;
    panel.setAttribute('role', 'menu');
    wrap.appendChild(button);
    wrap.appendChild(panel);
    root.appendChild(wrap);
    current = video;
    button.addEventListener('click', function (e) {
      e.preventDefault();
      e.stopPropagation();
      press();
    });
    wrap.addEventListener('mouseenter', function () { clearTimeout(hideTimer); });
    wrap.addEventListener('mouseleave', function () { scheduleHide(); });
    ['mousedown', 'mouseup', 'click', 'dblclick', 'contextmenu', 'pointerdown', 'pointerup',
      'keydown', 'keyup', 'keypress'].forEach(function (type) {
      wrap.addEventListener(type, function (e) { e.stopPropagation(); });
    });
    place();
    learn(video, true);
    var src = sourceOf(video);
    if (isWeb(src)) send({ type: 'elementSrc', src: src });
  }

  function place() {
    if (!wrap || !current) return;
    if (!current.isConnected || !big(current)) {
      if (!working && !panelOpen()) hide(true);
      return;
    }
    var r = current.getBoundingClientRect();
    var w = wrap.offsetWidth || 150;
    var left = onYT && !!current.closest('#inline-preview-player');
    wrap.classList.toggle('left', left);
    wrap.style.top = clamp(r.top + 8, 4, innerHeight - 40) + 'px';
    wrap.style.left = clamp(left ? r.left + 8 : r.right - w - 8, 4, innerWidth - w - 4) + 'px';
  }

  function scheduleHide() {
    clearTimeout(hideTimer);
    hideTimer = setTimeout(function () { hide(false); }, 1400);
  }

  function hide(now) {
    if (!now && (working || Date.now() < pinnedUntil || panelOpen())) {
      scheduleHide();
      return;
    }
    clearTimeout(hideTimer);
    if (wrap) wrap.remove();
    wrap = button = panel = null;
    current = null;
  }

  function closePanel() {
    if (!panel) return;
    panel.hidden = true;
    panel.replaceChildren();
  }

  function panelText(text) {
    if (!panel) return;
    panel.replaceChildren(el('div', 'note', text));
    panel.hidden = false;
  }

  function row(label, side, action) {
    var b = el('button', 'row');
    b.type = 'button';
    b.setAttribute('role', 'menuitem');
    b.appendChild(el('span', 'label', label));
    if (side) b.appendChild(el('span', 'side', side));
    b.addEventListener('click', function (e) {
      e.stopPropagation();
      closePanel();
      action();
      scheduleHide();
    });
    return b;
  }

  // ---- The video site ----------------------------------------------------------------------

  function ytQuick(video) {
    var player = video.closest('.html5-video-player');
    var pageId = H.ytId(location.href);
    if (pageId && player) {
      var path = location.pathname;
      if ((player.id === 'movie_player' && (path === '/watch' || path === '/watch/')) ||
        (player.id === 'shorts-player' && path.split('/')[1] === 'shorts')) {
        return pageId;
      }
    }
    var link = video.closest('a[href]');
    return link ? H.ytId(link.href, location.href) : '';
  }

  async function askPlayer(video) {
    var bytes = new Uint8Array(8);
    crypto.getRandomValues(bytes);
    var mark = Array.from(bytes, function (b) { return b.toString(16).padStart(2, '0'); }).join('');
    video.setAttribute('data-qlm-probe', mark);
    try {
      var a = await send({ type: 'ytProbe', mark: mark });
      return a && typeof a.id === 'string' && /^[A-Za-z0-9_-]{11}$/.test(a.id) ? a : null;
    } finally {
      video.removeAttribute('data-qlm-probe');
    }
  }

  async function ytFind(video) {
    var id = ytQuick(video);
    if (id) return id;
    var player = video.closest('.html5-video-player');
    var asked = await askPlayer(video);
    if (asked && !asked.ad) return asked.id;
    var title = player && player.querySelector('a.ytp-title-link[href]');
    if (title && (id = H.ytId(title.href, location.href))) return id;
    if ((id = H.ytId(location.href))) return id;
    var node = player || video;
    for (var level = 0; node && level < 10 && node !== document.body; level++) {
      var links = node.querySelectorAll('a[href]');
      if (links.length > 40) break;
      var ids = new Set();
      links.forEach(function (a) {
        var x = H.ytId(a.href, location.href);
        if (x) ids.add(x);
      });
      if (ids.size === 1) return ids.values().next().value;
      if (ids.size > 1) break;
      node = node.parentElement;
    }
    return '';
  }

  async function learn(video, fresh) {
    if (!onYT) return;
    var now = Date.now();
    if (fresh || !known || known.el !== video) known = { el: video, id: '', at: 0 };
    else if (now - known.at < 700) return;
    known.at = now;
    var seq = ++lookups;
    var quick = ytQuick(video);
    if (quick) {
      known.id = quick;
      return;
    }
    if (known.id) return;
    var mine = known;
    var id = await ytFind(video);
    if (id && seq === lookups && known === mine && !mine.id) mine.id = id;
  }

  // ---- Pressing ----------------------------------------------------------------------------

  function pageWanted(answer) {
    if (window !== window.top && isWeb(location.href)) return { url: location.href, frame: true };
    if (answer && answer.web === false) return null;
    return {};
  }

  async function openPage(want) {
    panelText(T('opening'));
    var a = await send(Object.assign({ type: 'pageVideo' }, want || {}));
    if (a && a.ok) {
      closePanel();
      scheduleHide();
      return;
    }
    panelText((a && typeof a.error === 'string' && a.error) || T('off'));
  }

  async function press() {
    if (!panel || working) return;
    if (panelOpen()) {
      closePanel();
      return;
    }
    working = true;
    try {
      var video = current;
      panelText(T('looking'));
      if (onYT) {
        var id = ytQuick(video) || (known && known.el === video && known.id) || await ytFind(video);
        if (!id) {
          panelText(T('ytWhich'));
          return;
        }
        await openPage({ url: H.watchAddress(location.hostname, id) });
        return;
      }
      var src = sourceOf(video);
      var a = await send({ type: 'media', src: src });
      if (!a || a.status !== 'ok') {
        panelText((a && typeof a.text === 'string' && a.text) || T('off'));
        return;
      }
      if (typeof a.lang === 'string' && a.lang) lang = a.lang;
      var list = qlmMediaRows(a.items, T);
      var want = pageWanted(a);
      if (!list.rows.length && !list.live && want && (/^blob:/i.test(src) || a.dash)) {
        await openPage(want);
        return;
      }
      var kids = [];
      if (list.live) kids.push(el('div', 'note', T('live')));
      list.rows.forEach(function (r) {
        kids.push(row(r.label, r.side, function () { send({ type: 'download', item: r.item }); }));
      });
      if (!list.rows.length && !list.live) kids.push(el('div', 'note', T('none') + ' ' + T('nonePlay')));
      if (want) {
        kids.push(el('div', 'sep'));
        kids.push(row(T('pageVideo'), '', function () {
          panel.hidden = false;
          openPage(want);
        }));
      }
      if (panel) {
        panel.replaceChildren.apply(panel, kids);
        panel.hidden = false;
      }
    } finally {
      working = false;
    }
  }

  // ---- Notices -----------------------------------------------------------------------------

  function toast(text) {
    if (window !== window.top || dead) return;
    ensureHost();
    if (notice) notice.remove();
    clearTimeout(noticeTimer);
    notice = el('div', 'toast', text);
    notice.setAttribute('role', 'status');
    root.appendChild(notice);
    var mine = notice;
    noticeTimer = setTimeout(function () {
      mine.remove();
      if (notice === mine) notice = null;
    }, 4500);
  }

  // ---- Listening ---------------------------------------------------------------------------

  function overOwn(e) { return !!host && e.target === host; }

  on(document, 'pointermove', function (e) {
    var now = Date.now();
    if (now - lastMove < 150) return;
    lastMove = now;
    if (!document.querySelector('video')) {
      if (wrap && !overOwn(e)) scheduleHide();
      return;
    }
    if (overOwn(e)) return;
    var x = e.clientX;
    var y = e.clientY;
    loadCfg().then(function () {
      if (dead) return;
      var v = videoAt(x, y);
      if (v) show(v, false);
      else if (wrap) scheduleHide();
    });
  }, { capture: true, passive: true });

  on(document, 'play', function (e) {
    var v = e.target;
    if (!v || v.tagName !== 'VIDEO') return;
    loadCfg().then(function () {
      if (dead || !big(v)) return;
      pinnedUntil = Date.now() + 4000;
      show(v, true);
      scheduleHide();
    });
  }, true);

  on(window, 'scroll', function () { place(); }, { capture: true, passive: true });
  on(window, 'resize', function () { place(); });
  on(document, 'fullscreenchange', function () { if (document.fullscreenElement) hide(true); });
  on(document, 'mousedown', function (e) {
    if (panelOpen() && !working && !overOwn(e)) closePanel();
  }, true);

  var onToast = function (msg) {
    if (msg && msg.type === 'qlm-toast' && typeof msg.text === 'string') toast(msg.text);
  };
  try {
    api.runtime.onMessage.addListener(onToast);
    undo.push(function () { api.runtime.onMessage.removeListener(onToast); });
  } catch (e) { /* no messages */ }
})();
