// The dictionaries, the text lookup and every format of the pages, in both languages.
import assert from 'node:assert/strict';
import test from 'node:test';

import * as i18n from '../../web/static/js/i18n.js';
import {en} from '../../web/static/js/lang-en.js';
import {vi} from '../../web/static/js/lang-vi.js';

const {
  t,
  has,
  setLang,
  getLang,
  detectLang,
  setSystemLang,
  fmtSize,
  fmtSpeed,
  fmtEta,
  fmtDuration,
  fmtDate,
  fmtDay,
  fmtClock,
  pctOf,
  fmtPct,
  errText,
  statusText,
} = i18n;

function withBrowserLanguage(language, fn) {
  const saved = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
  Object.defineProperty(globalThis, 'navigator', {
    value: language === undefined ? {} : {language},
    configurable: true,
    writable: true,
  });
  try {
    return fn();
  } finally {
    if (saved)
      Object.defineProperty(globalThis, 'navigator', saved);
    else
      delete globalThis.navigator;
  }
}

function inLang(lang, fn) {
  const before = getLang();
  setLang(lang);
  try {
    return fn();
  } finally {
    setLang(before);
  }
}

const placeholders = (s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

test('dictionaries', async (t2) => {
  await t2.test('both hold the same 476 keys, by family as the pages use them', () => {
    assert.deepEqual(Object.keys(vi).sort(), Object.keys(en).sort());
    assert.equal(Object.keys(en).length, 476);
    const families = {};
    for (const key of Object.keys(en)) {
      const family = key.slice(0, key.indexOf('.'));
      families[family] = (families[family] || 0) + 1;
    }
    assert.deepEqual(families, {
      menu: 5,
      a11y: 3,
      act: 29,
      add: 12,
      ask: 8,
      bat: 22,
      btn: 14,
      cat: 6,
      col: 9,
      conn: 7,
      date: 1,
      day: 7,
      done: 7,
      empty: 4,
      err: 24,
      eta: 4,
      fp: 12,
      copy: 5,
      ext: 3,
      info: 20,
      key: 7,
      lim: 4,
      lock: 2,
      msg: 9,
      off: 2,
      opt: 100,
      pair: 4,
      pg: 25,
      ph: 1,
      props: 8,
      queue: 3,
      refresh: 3,
      sb: 8,
      sch: 22,
      shut: 4,
      side: 5,
      st: 11,
      stat: 15,
      tb: 12,
      unit: 1,
      vid: 22,
      win: 1,
      about: 5,
    });
  });

  await t2.test(
      'every text carries the same placeholders in both languages, from the known set', () => {
        const known = new Set(
            'n name time total h m s pct page dir example size speed kb date mb list names ver v'
                .split(' '),
        );
        for (const key of Object.keys(en)) {
          assert.deepEqual(placeholders(vi[key]), placeholders(en[key]), key);
          for (const word of placeholders(en[key])) assert.ok(known.has(word), `${key}: {${word}}`);
          assert.ok(en[key].trim() && vi[key].trim(), `${key} is empty`);
        }
      });

  await t2.test('names are quoted the way each language quotes them', () => {
    for (const key of Object.keys(en)) {
      assert.doesNotMatch(en[key], /[«»]/, key);
      assert.doesNotMatch(vi[key], /[“”]/, key);
    }
    assert.match(en['info.rememberFor'], /“\{name\}”/);
    assert.match(vi['info.rememberFor'], /«\{name\}»/);
  });

  await t2.test('keys looked up by a computed name exist', () => {
    const codes =
        'url auth gone changed overlimit http proto tls timeout dns network disk nospace folder checksum internal drm live tool needffmpeg format site botcheck geo';
    for (const code of codes.split(' ')) assert.ok(has('err.' + code), 'err.' + code);
    assert.equal(has('err.canceled'), false);
    for (const id of 'compressed documents music programs video general'.split(' '))
      assert.ok(has('cat.' + id));
    for (const s of 'connecting receiving retry waiting done merging converting'.split(' '))
      assert.ok(has('conn.' + s));
    for (const m of 'system none manual'.split(' ')) assert.ok(has('opt.proxy_' + m));
  });

  await t2.test('texts with a count read right whatever the count', () => {
    // English puts no count before a noun it inflects ("1 files", "1 downloads are running"):
    // a count stands after a label ("Files: 1") or where the words around it do not change.
    const beforePlural = /(^|[^\d.,])1 (\p{L}+ )?\p{L}+s\b/u;
    const counted = Object.keys(en).filter((key) => placeholders(en[key]).includes('n'));
    assert.ok(counted.length > 10, counted.join());
    for (const lang of ['en', 'vi']) {
      inLang(lang, () => {
        for (const key of counted) {
          for (const n of [0, 1, 2, 21]) {
            const text = t(key, {n, total: 21, speed: '1.00 MB/s'});
            assert.doesNotMatch(text, /\{n\}/, `${lang} ${key}`);
            if (n === 1) assert.doesNotMatch(text, beforePlural, `${lang} ${key}: ${text}`);
          }
        }
      });
    }
  });

  await t2.test('the fixed texts read as given', () => {
    const rows = [
      ['sb.active', 'Downloading: {n} ({speed})', 'Đang tải {n} tệp, {speed}'],
      ['st.errorRetry', 'Error, retry at {time}', 'Lỗi, thử lại lúc {time}'],
      ['st.pausedAt', 'Stopped {pct}', 'Đã dừng {pct}'],
      ['eta.hm', '{h} h {m} min', '{h} giờ {m} phút'],
      ['eta.ms', '{m} min {s} s', '{m} phút {s} giây'],
      ['eta.s', '{s} s', '{s} giây'],
      ['eta.long', 'a long time', 'rất lâu'],
      ['date.today', 'Today {time}', 'Hôm nay {time}'],
      ['unit.sec', 's', 's'],
      ['queue.main', 'Main queue', 'Hàng đợi chính'],
      ['col.q', 'Q', 'H'],
      [
        'info.rememberFor', 'Remember this folder for the “{name}” category',
        'Nhớ thư mục này cho danh mục «{name}»'
      ],
      [
        'err.folder',
        'This folder cannot be used: the drive is not there, or writing to it is not allowed. Choose another folder.',
        'Không dùng được thư mục này: ổ đĩa không có, hoặc không được phép ghi vào đó. Hãy chọn thư mục khác.',
      ],
      ['msg.fileTooBig', 'The file is too large (8 MB at most).', 'Tệp quá lớn (tối đa 8 MB).'],
      ['lock.title', 'This window is not authorised by QLM', 'Cửa sổ này chưa được QLM cấp quyền'],
      ['win.canClose', 'Done. You can close this window.', 'Đã xong. Bạn có thể đóng cửa sổ này.'],
    ];
    for (const [key, english, vietnamese] of rows) {
      assert.equal(en[key], english, key);
      assert.equal(vi[key], vietnamese, key);
    }
  });
});

test('t', async (t2) => {
  await t2.test('falls back to English, then to the key itself', () => {
    const saved = vi['btn.ok'];
    delete vi['btn.ok'];
    try {
      inLang('vi', () => {
        assert.equal(t('btn.ok'), 'OK');
        assert.equal(has('btn.ok'), true);
        assert.equal(t('btn.cancel'), 'Hủy');
      });
    } finally {
      vi['btn.ok'] = saved;
    }
    assert.equal(t('no.such.key'), 'no.such.key');
    assert.equal(has('no.such.key'), false);
    assert.equal(t('no.such.key', {n: 1}), 'no.such.key');
  });

  await t2.test('fills only the placeholders it is given', () => {
    inLang('en', () => {
      assert.equal(t('queue.new', {n: 3}), 'Queue 3');
      assert.equal(t('queue.new', {}), 'Queue {n}');
      assert.equal(t('queue.new', {n: undefined}), 'Queue {n}');
      assert.equal(t('queue.new', {n: 0}), 'Queue 0');
      assert.equal(t('sb.selected', {n: 2}), '2 of {total} selected');
      // A value is text, not a pattern: "$&" and braces stay as they are.
      assert.equal(t('act.moveToQueue', {name: '$& {n}'}), 'Move to “$& {n}”');
      // Members inherited from Object are not values.
      assert.equal(t('queue.new', Object.create({n: 9})), 'Queue {n}');
    });
    inLang('vi', () => assert.equal(t('queue.new', {n: 3}), 'Hàng đợi 3'));
  });
});

test('language choice', async (t2) => {
  const cases = [
    // setting, system language, browser language, result
    ['vi', 'en', 'en-US', 'vi'],
    ['en', 'vi', 'vi-VN', 'en'],
    ['auto', 'en', 'vi-VN', 'en'],
    ['auto', 'vi', 'en-GB', 'vi'],
    [undefined, '', 'vi-VN', 'vi'],
    [undefined, '', 'VI', 'vi'],
    [undefined, '', 'en-GB', 'en'],
    [undefined, '', 'fr-FR', 'en'],
    [undefined, '', undefined, 'vi'],
    ['auto', 'fr', 'en-GB', 'en'],
  ];
  for (const [pref, system, browser, want] of cases) {
    await t2.test(
        `setting ${pref}, system ${system || 'unknown'}, browser ${browser} → ${want}`, () => {
          setSystemLang(system);
          try {
            withBrowserLanguage(browser, () => {
              assert.equal(detectLang(pref), want);
              assert.equal(setLang(pref), want);
              assert.equal(getLang(), want);
            });
          } finally {
            setSystemLang('');
            setLang('en');
          }
        });
  }
});

const KiB = 1024;
const MiB = 1024 * KiB;

test('formats of sizes, speeds and times', async (t2) => {
  // value, English, Vietnamese
  const sizes = [
    [0, '0 B', '0 B'],
    [1023, '1,023 B', '1.023 B'],
    [1024, '1.0 KB', '1,0 KB'],
    [1536, '1.5 KB', '1,5 KB'],
    [100 * KiB, '100 KB', '100 KB'],
    [MiB, '1.00 MB', '1,00 MB'],
    [1.5 * MiB, '1.50 MB', '1,50 MB'],
    [150 * MiB, '150 MB', '150 MB'],
    [5 * 1024 * MiB, '5.00 GB', '5,00 GB'],
    [2 * 1024 ** 5, '2,048 TB', '2.048 TB'],
    [-1, '', ''],
    [null, '', ''],
    [undefined, '', ''],
    [Number.NaN, '', ''],
  ];
  await t2.test('fmtSize', () => {
    for (const [n, english, vietnamese] of sizes) {
      inLang('en', () => assert.equal(fmtSize(n), english, `en ${n}`));
      inLang('vi', () => assert.equal(fmtSize(n), vietnamese, `vi ${n}`));
    }
  });

  await t2.test('fmtSpeed', () => {
    inLang('en', () => {
      assert.equal(fmtSpeed(1536), '1.5 KB/s');
      assert.equal(fmtSpeed(10 * MiB), '10.00 MB/s');
      for (const none of [0, -5, null, undefined]) assert.equal(fmtSpeed(none), '');
    });
    inLang('vi', () => assert.equal(fmtSpeed(1536), '1,5 KB/s'));
  });

  const etas = [
    [0, '0 s', '0 giây'],
    [0.4, '0 s', '0 giây'],
    [59.6, '1 min 0 s', '1 phút 0 giây'],
    [61, '1 min 1 s', '1 phút 1 giây'],
    [3600, '1 h 0 min', '1 giờ 0 phút'],
    [99 * 3600 + 59 * 60 + 59, '99 h 59 min', '99 giờ 59 phút'],
    [100 * 3600, 'a long time', 'rất lâu'],
    [-1, '', ''],
    [null, '', ''],
  ];
  await t2.test('fmtEta', () => {
    for (const [sec, english, vietnamese] of etas) {
      inLang('en', () => assert.equal(fmtEta(sec), english, `en ${sec}`));
      inLang('vi', () => assert.equal(fmtEta(sec), vietnamese, `vi ${sec}`));
    }
  });

  await t2.test('fmtDuration', () => {
    inLang('en', () => {
      assert.equal(fmtDuration(1499), '1 s');
      assert.equal(fmtDuration(90500), '1 min 31 s');
      assert.equal(fmtDuration(-5000), '0 s');
    });
  });

  await t2.test('fmtDate, fmtDay and fmtClock', () => {
    const then = new Date(2024, 2, 7, 9, 5, 3).getTime();
    const now = new Date();
    const today = new Date(now.getFullYear(), now.getMonth(), now.getDate(), 7, 4, 0).getTime();
    inLang('en', () => {
      assert.equal(fmtDate(then), '2024-03-07 09:05');
      assert.equal(fmtDate(today), 'Today 07:04');
      assert.equal(fmtDay(then), '2024-03-07');
      assert.equal(fmtClock(then), '09:05:03');
      assert.equal(fmtDate(0), '');
      assert.equal(fmtDay(0), '');
      assert.equal(fmtClock(0), '');
    });
    inLang('vi', () => {
      assert.equal(fmtDate(then), '07/03/2024 09:05');
      assert.equal(fmtDate(today), 'Hôm nay 07:04');
      assert.equal(fmtDay(then), '07/03/2024');
    });
  });

  await t2.test('pctOf and fmtPct', () => {
    assert.equal(pctOf(null), -1);
    assert.equal(pctOf({size: 0, done: 0}), -1);
    assert.equal(pctOf({size: -1, done: 50}), -1);
    assert.equal(pctOf({size: 200, done: 50}), 25);
    assert.equal(pctOf({size: 100, done: 150}), 100);
    const pcts = [
      [100, '100%', '100%'],
      [150, '100%', '100%'],
      [0, '0.0%', '0,0%'],
      [99.99, '99.9%', '99,9%'],
      [99.999999999999, '99.9%', '99,9%'],
      [12.34, '12.3%', '12,3%'],
      [0.29, '0.2%', '0,2%'],
      [57.3, '57.3%', '57,3%'],
      [-1, '', ''],
    ];
    for (const [p, english, vietnamese] of pcts) {
      inLang('en', () => assert.equal(fmtPct(p), english, `en ${p}`));
      inLang('vi', () => assert.equal(fmtPct(p), vietnamese, `vi ${p}`));
    }
  });
});

test('errText and statusText', async (t2) => {
  await t2.test('errText chooses the sentence, then the server text', () => {
    inLang('en', () => {
      assert.equal(errText({errCode: 'gone', err: 'HTTP 404'}), en['err.gone']);
      assert.equal(errText({errCode: 'canceled', err: 'canceled'}), 'canceled');
      assert.equal(errText({errCode: 'weird', err: 'a strange failure'}), 'a strange failure');
      assert.equal(errText({errCode: 'weird'}), en['err.internal']);
      assert.equal(errText({err: 'no code at all'}), en['err.internal']);
    });
  });

  await t2.test('statusText by status', () => {
    const retryAt = new Date(2024, 0, 2, 13, 4, 5).getTime();
    const rows = [
      [{status: 'downloading', size: 1000, done: 250}, '25.0%'],
      [{status: 'downloading', size: -1, done: 1536}, '1.5 KB'],
      [{status: 'downloading', size: -1, done: 0}, 'Downloading'],
      [
        {status: 'downloading', kind: 'hls', size: -1, done: 9, hls: {total: 40, doneSeg: 12}},
        'Downloading 12/40'
      ],
      [
        {status: 'downloading', kind: 'hls', size: 100, done: 9, hls: {total: 40, doneSeg: 12}},
        '9.0%'
      ],
      [{status: 'connecting'}, 'Connecting…'],
      [{status: 'connecting', errCode: 'timeout'}, 'Retrying…'],
      [{status: 'finishing'}, 'Finishing…'],
      [{status: 'paused', size: 1000, done: 0}, 'Stopped'],
      [{status: 'paused', size: 1000, done: 1000}, 'Stopped'],
      [{status: 'paused', size: 1000, done: 333}, 'Stopped 33.3%'],
      [{status: 'paused', size: -1, done: 333}, 'Stopped'],
      [{status: 'queued'}, 'Queued'],
      [{status: 'queued', retryAt}, 'Queued, retry at 13:04:05'],
      [{status: 'error', errCode: 'dns'}, 'Error: ' + en['err.dns']],
      [{status: 'error', errCode: 'dns', retryAt}, 'Error, retry at 13:04:05'],
      [{status: 'completed'}, 'Completed'],
      [{status: 'mystery'}, 'mystery'],
    ];
    inLang('en', () => {
      for (const [v, want] of rows) assert.equal(statusText(v), want, JSON.stringify(v));
    });
    inLang('vi', () => {
      assert.equal(statusText({status: 'paused', size: 1000, done: 333}), 'Đã dừng 33,3%');
      assert.equal(
          statusText({status: 'error', errCode: 'dns', retryAt}), 'Lỗi, thử lại lúc 13:04:05');
    });
  });
});
