// The request wrapper, the merge of state answers into the page's store, and the poll loop.
import assert from 'node:assert/strict';
import test from 'node:test';

// The modules read the stored token and watch the page's visibility when they load and start.
const storage = new Map([['qlm_token', 'stored-token']]);
globalThis.localStorage = {
  getItem: (k) => (storage.has(k) ? storage.get(k) : null),
  setItem: (k, v) => storage.set(k, String(v)),
};
const page = {
  visibilityState: 'visible',
  listeners: {},
  addEventListener(type, fn) {
    (this.listeners[type] ||= []).push(fn);
  },
};
globalThis.document = page;

// The server: each request goes to `server.answer`, which gives a Response, throws (no answer),
// or gives a promise the test resolves later.
const server = {
  requests: [],
  answer: () => json(200, {}),
};
globalThis.fetch = async (url, init = {}) => {
  server.requests.push({url, ...init, headers: {...(init.headers || {})}});
  return server.answer(url, init);
};

function json(status, value) {
  return new Response(typeof value === 'string' ? value : JSON.stringify(value), {
    status,
    headers: {'Content-Type': 'application/json'},
  });
}

const {api, get, post, put, exchangeCode, hasToken, setLockedHandler, clientId, ApiError} =
    await import('../../web/static/js/api.js');
const {
  store,
  subscribe,
  pollOnce,
  startPolling,
  stopPolling,
  refreshSoon,
  loadSettings,
  applySettings,
  queueName,
  categoryName
} = await import('../../web/static/js/store.js');
const {t, setLang} = await import('../../web/static/js/i18n.js');

function resetStore() {
  stopPolling();
  Object.assign(store, {
    items: new Map(),
    rev: 0,
    queues: [],
    settings: {language: 'en'},
    settingsRev: 7,
    speed: 0,
    active: 0,
    limitOn: false,
    limitKB: 0,
    online: true,
    pairing: [],
    extOld: false,
    otherCopy: '',
    shutdown: 0,
  });
  server.requests = [];
}

function record() {
  const notices = [];
  const off = subscribe((n) => notices.push(n));
  return {notices, off};
}

const v = (id, status, extra = {}) =>
    ({id, status, fileName: id + '.bin', size: 100, done: 0, ...extra});

test('api', async (t2) => {
  await t2.test('sends the token, JSON bodies and no caching', async () => {
    server.requests = [];
    server.answer = () => json(200, {ok: true});
    assert.deepEqual(await get('/about'), {ok: true});
    await post('/stop-all');
    await put('/settings', {a: 1});
    await api('POST', '/downloads/x/remove', {deleteFile: true}, {keepalive: true});
    const [g, p, u, k] = server.requests;
    assert.equal(g.url, '/api/about');
    assert.equal(g.method, 'GET');
    assert.equal(g.headers['X-QLM-Token'], 'stored-token');
    assert.equal(g.headers['Content-Type'], undefined);
    assert.equal(g.body, undefined);
    assert.equal(g.cache, 'no-store');
    assert.equal(p.body, '{}');
    assert.equal(p.headers['Content-Type'], 'application/json');
    assert.equal(u.method, 'PUT');
    assert.equal(u.body, '{"a":1}');
    assert.equal(k.keepalive, true);
    assert.equal(g.keepalive, undefined);
  });

  await t2.test('turns every failure into one error shape', async () => {
    let locked = 0;
    setLockedHandler(() => locked++);
    const cases = [
      [
        'no answer', () => Promise.reject(new TypeError('fetch failed')), {},
        {message: 'offline', status: 0, code: ''}, 0
      ],
      [
        '401 locks the page', () => json(401, {error: 'unauthorized'}), {},
        {message: 'unauthorized', status: 401}, 1
      ],
      [
        'quiet 401 does not', () => json(401, {error: 'unauthorized'}), {quiet: true},
        {message: 'unauthorized', status: 401}, 0
      ],
      [
        'server error text and code',
        () => json(400, {error: 'not enough free disk space (C:)', code: 'nospace'}), {},
        {message: 'not enough free disk space (C:)', status: 400, code: 'nospace'}, 0
      ],
      [
        'no JSON in the error', () => new Response('<html>oops</html>', {status: 502}), {},
        {message: 'HTTP 502', status: 502, code: ''}, 0
      ],
      ['410 without text', () => json(410, {}), {}, {message: 'HTTP 410', status: 410}, 0],
    ];
    for (const [name, answer, opts, want, locks] of cases) {
      locked = 0;
      server.answer = answer;
      const err = await get('/x', opts)
                      .then(
                          () => null,
                          (e) => e,
                      );
      assert.ok(err instanceof ApiError, name);
      for (const [k, val] of Object.entries(want)) assert.equal(err[k], val, `${name}: ${k}`);
      assert.equal(locked, locks, `${name}: lock screen`);
    }
    setLockedHandler(null);
  });

  await t2.test('a good answer that is not JSON reads as an empty record', async () => {
    server.answer = () => new Response('plain words', {status: 200});
    assert.deepEqual(await get('/x'), {});
    server.answer = () => json(200, 'null');
    assert.deepEqual(await get('/x'), {});
  });

  await t2.test('exchangeCode keeps the old token when the code is refused', async () => {
    server.requests = [];
    server.answer = () => json(401, {error: 'the code is not valid any more'});
    assert.equal(await exchangeCode('spent'), false);
    server.answer = () => json(200, {nothing: true});
    assert.equal(await exchangeCode('odd'), false);
    server.answer = () => Promise.reject(new TypeError('down'));
    assert.equal(await exchangeCode('down'), false);
    assert.equal(storage.get('qlm_token'), 'stored-token');
    const first = server.requests[0];
    assert.equal(first.url, '/api/auth/exchange');
    assert.equal(first.body, '{"code":"spent"}');
    assert.equal(first.headers['X-QLM-Token'], undefined);
    assert.equal(first.headers['Content-Type'], 'application/json');

    server.answer = () => json(200, {token: 'fresh-token'});
    assert.equal(await exchangeCode('good'), true);
    assert.equal(storage.get('qlm_token'), 'fresh-token');
    assert.equal(hasToken(), true);
    server.answer = () => json(200, {});
    server.requests = [];
    await get('/about');
    assert.equal(server.requests[0].headers['X-QLM-Token'], 'fresh-token');
  });
});

test('merging state answers', async (t2) => {
  // Answers by path; the state answers are taken in order.
  function serve(
      states,
      settings = {settings: {language: 'vi'}, rev: 8, defaultExts: ['zip'], defaultUA: 'UA'}) {
    const queue = [...states];
    server.answer = (url) => {
      if (url.startsWith('/api/state')) return json(200, queue.shift());
      if (url === '/api/settings')
        return typeof settings === 'function' ? settings() : json(200, settings);
      return json(404, {error: 'not found'});
    };
  }

  await t2.test('a sequence of answers', async () => {
    resetStore();
    const {notices, off} = record();
    serve([
      {
        rev: 5,
        full: true,
        items: [v('a', 'paused'), v('b', 'downloading', {pending: true})],
        speed: 10,
        active: 1,
        queues: [{id: 'main', running: true}],
        settingsRev: 7,
        limitOn: true,
        limitKB: 512
      },
      {
        rev: 9,
        full: false,
        items: [v('a', 'downloading'), v('b', 'downloading'), v('c', 'queued')],
        removed: ['ghost'],
        settingsRev: 7,
        extOld: true,
        otherCopy: 'D:\\Old',
        shutdown: 42,
        pairing: [{origin: 'chrome-extension://x'}]
      },
      {rev: 12, full: false, items: [], removed: ['c'], settingsRev: 7},
      {rev: 15, full: true, items: [v('b', 'completed')], settingsRev: 7},
    ]);

    await pollOnce();
    assert.equal(server.requests[0].url, `/api/state?since=0&cid=${clientId}&view=main`);
    assert.deepEqual(
        notices[0],
        {changed: ['a', 'b'], removed: [], transitions: [], settings: false, first: true});
    assert.equal(store.rev, 5);
    assert.equal(store.items.get('b').pending, true);
    assert.deepEqual([store.speed, store.active, store.limitOn, store.limitKB], [10, 1, true, 512]);
    assert.deepEqual(store.queues, [{id: 'main', running: true}]);

    await pollOnce();
    assert.match(server.requests[1].url, /^\/api\/state\?since=5&/);
    assert.deepEqual(notices[1].changed, ['a', 'b', 'c']);
    assert.deepEqual(notices[1].removed, [], 'an unknown removed ID is not reported');
    assert.equal(notices[1].first, false);
    assert.deepEqual(notices[1].transitions, [
      {id: 'a', from: 'paused', to: 'downloading', wasPending: false},
      {id: 'b', from: 'downloading', to: 'downloading', wasPending: true},
      {id: 'c', from: '', to: 'queued', added: true},
    ]);
    assert.deepEqual(store.queues, [], 'an answer without queues leaves none');
    assert.deepEqual([store.extOld, store.otherCopy, store.shutdown], [true, 'D:\\Old', 42]);
    assert.equal(store.pairing.length, 1);
    assert.equal(store.limitOn, false);

    await pollOnce();
    assert.deepEqual(notices[2].removed, ['c']);
    assert.deepEqual(
        [store.extOld, store.otherCopy, store.shutdown, store.pairing.length], [false, '', 0, 0]);

    await pollOnce();
    assert.deepEqual(notices[3].removed, ['a'], 'a full answer drops what it does not carry');
    assert.deepEqual(
        notices[3].transitions,
        [{id: 'b', from: 'downloading', to: 'completed', wasPending: false}]);
    assert.deepEqual([...store.items.keys()], ['b']);
    assert.equal(
        server.requests.filter((r) => r.url === '/api/settings').length, 0,
        'same settingsRev: no settings request');
    off();
  });

  await t2.test('a moved settings revision reloads the settings before notifying', async () => {
    resetStore();
    const {notices, off} = record();
    serve([{rev: 3, full: true, items: [v('a', 'paused')], settingsRev: 8}]);
    await pollOnce();
    assert.equal(notices[0].settings, true);
    assert.deepEqual(store.settings, {language: 'vi'});
    assert.equal(store.settingsRev, 8);
    assert.deepEqual(store.defaults, {exts: ['zip'], ua: 'UA'});
    off();
  });

  await t2.test('a failed settings reload fails the poll and loses no change', async () => {
    resetStore();
    const {notices, off} = record();
    let settingsUp = false;
    serve(
        [
          {rev: 3, full: true, items: [v('a', 'paused')], settingsRev: 7},
          {rev: 6, full: false, items: [v('a', 'downloading')], settingsRev: 8},
          {rev: 6, full: false, items: [v('a', 'downloading')], settingsRev: 8},
        ],
        () =>
            (settingsUp ? json(200, {settings: {language: 'en'}, rev: 8}) :
                          json(500, {error: 'busy'})),
    );
    await pollOnce();
    await assert.rejects(pollOnce(), {message: 'busy'});
    assert.equal(store.rev, 3, 'the failed answer was not taken in');
    assert.equal(store.items.get('a').status, 'paused');
    assert.equal(notices.length, 1);
    settingsUp = true;
    await pollOnce();
    assert.match(server.requests.at(-2).url, /since=3&/, 'the same changes are asked for again');
    assert.deepEqual(
        notices[1].transitions, [{id: 'a', from: 'paused', to: 'downloading', wasPending: false}]);
    off();
  });

  await t2.test('a listener that throws does not stop the others', async () => {
    resetStore();
    const seen = [];
    const originalError = console.error;
    const logged = [];
    console.error = (...a) => logged.push(a);
    const off1 = subscribe(() => {
      throw new Error('broken listener');
    });
    const off2 = subscribe((n) => seen.push(n));
    try {
      applySettings({settings: {theme: 'dark'}, rev: 9});
    } finally {
      console.error = originalError;
      off1();
      off2();
    }
    assert.equal(seen.length, 1);
    assert.equal(seen[0].settings, true);
    assert.equal(store.settingsRev, 9);
    assert.equal(logged.length, 1);
  });

  await t2.test('loadSettings takes the defaults and notifies nobody', async () => {
    resetStore();
    const {notices, off} = record();
    serve([], {settings: {theme: 'auto'}, rev: 4});
    assert.deepEqual(await loadSettings(), {theme: 'auto'});
    assert.deepEqual(store.defaults, {exts: [], ua: ''});
    assert.equal(notices.length, 0);
    off();
  });
});

// Lets answers and the code after them run.
const settle = async () => {
  for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
};

test('the poll loop', async (t2) => {
  // Each state request waits for the test to answer it.
  function manualServer() {
    const pending = [];
    server.answer = (url) => {
      if (!url.startsWith('/api/state')) return json(404, {});
      return new Promise((resolve, reject) => pending.push({resolve, reject}));
    };
    let rev = 0;
    return {
      pending,
      ok() {
        rev++;
        pending.shift().resolve(json(200, {rev, full: rev === 1, items: [], settingsRev: 7}));
      },
      fail() {
        pending.shift().reject(new TypeError('connection refused'));
      },
      unauthorized() {
        pending.shift().resolve(json(401, {error: 'unauthorized'}));
      },
    };
  }

  await t2.test('cadence: 600 ms visible, 2500 ms hidden, 1500 ms offline', async (t3) => {
    resetStore();
    t3.mock.timers.enable({apis: ['setTimeout']});
    const srv = manualServer();
    const {notices, off} = record();
    startPolling('main');
    assert.equal(srv.pending.length, 1, 'polls at once');
    srv.ok();
    await settle();
    t3.mock.timers.tick(599);
    assert.equal(srv.pending.length, 0);
    // The page's visibility at the start of a poll sets the wait after it.
    page.visibilityState = 'hidden';
    t3.mock.timers.tick(1);
    assert.equal(srv.pending.length, 1);
    srv.ok();
    await settle();
    t3.mock.timers.tick(2499);
    assert.equal(srv.pending.length, 0);
    page.visibilityState = 'visible';
    t3.mock.timers.tick(1);
    assert.equal(srv.pending.length, 1);

    const before = notices.length;
    srv.fail();
    await settle();
    assert.equal(store.online, false);
    assert.equal(notices.length, before + 1, 'one notice when going offline');
    t3.mock.timers.tick(1499);
    assert.equal(srv.pending.length, 0);
    t3.mock.timers.tick(1);
    srv.fail();
    await settle();
    assert.equal(notices.length, before + 1, 'no second notice while still offline');
    t3.mock.timers.tick(1500);
    srv.ok();
    await settle();
    assert.equal(store.online, true);
    stopPolling();
    t3.mock.timers.tick(10000);
    assert.equal(srv.pending.length, 0, 'stopped');
    off();
  });

  await t2.test('early polls never start a second loop', async (t3) => {
    resetStore();
    t3.mock.timers.enable({apis: ['setTimeout']});
    const srv = manualServer();
    startPolling('main');
    refreshSoon();
    refreshSoon();
    startPolling('main');
    assert.equal(srv.pending.length, 1, 'one poll in flight');
    srv.ok();
    await settle();
    t3.mock.timers.tick(1);
    assert.equal(srv.pending.length, 1, 'the early request shortened the wait to none');
    srv.ok();
    await settle();
    refreshSoon();
    refreshSoon();
    t3.mock.timers.tick(59);
    assert.equal(srv.pending.length, 0);
    t3.mock.timers.tick(1);
    assert.equal(srv.pending.length, 1, '60 ms after an action');
    srv.ok();
    await settle();
    // Becoming visible polls at once.
    for (const fn of page.listeners.visibilitychange || []) fn();
    t3.mock.timers.tick(1);
    assert.equal(srv.pending.length, 1);
    srv.ok();
    await settle();
    stopPolling();
  });

  await t2.test('a 401 ends the loop', async (t3) => {
    resetStore();
    t3.mock.timers.enable({apis: ['setTimeout']});
    const srv = manualServer();
    let locked = 0;
    setLockedHandler(() => locked++);
    startPolling('main');
    srv.unauthorized();
    await settle();
    t3.mock.timers.tick(10000);
    refreshSoon();
    t3.mock.timers.tick(1000);
    assert.equal(srv.pending.length, 0);
    assert.equal(locked, 1);
    setLockedHandler(null);
  });
});

test('display names of queues and categories', () => {
  setLang('en');
  const cases = [
    [queueName(null, t), ''],
    [queueName({id: 'main', name: 'Main queue'}, t), 'Main queue'],
    [queueName({id: 'main', name: ''}, t), 'Main queue'],
    [queueName({id: 'main', name: 'Nights'}, t), 'Nights'],
    [queueName({id: 'q2', name: ''}, t), 'q2'],
    [categoryName({id: 'music', name: 'Tunes'}, t), 'Music'],
    [categoryName({id: 'ebooks', name: 'E-books'}, t), 'E-books'],
    [categoryName({id: 'ebooks', name: ''}, t), 'ebooks'],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});
