// The pure rules of the video window: the length text, the age rule of a dated yt-dlp version and
// the file name it puts in place for a format.
import assert from 'node:assert/strict';
import test from 'node:test';

const {fmtLength, placedName, staleVersion} = await import('../../web/static/js/dlg-tools.js');

test('a length reads MM:SS, with hours H:MM:SS', () => {
  const cases = [
    [0, ''],
    [-5, ''],
    [NaN, ''],
    [undefined, ''],
    [0.4, ''],
    [7, '00:07'],
    [59.9, '00:59'],
    [60, '01:00'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3725, '1:02:05'],
    [36000 + 61, '10:01:01'],
  ];
  for (const [sec, want] of cases) assert.equal(fmtLength(sec), want, String(sec));
});

test('a dated yt-dlp version is stale after 60 UTC days', () => {
  const DAY = 86400000;
  // Late in a UTC day: local time zones must not move "today".
  const now = Date.UTC(2026, 11, 26, 23, 30);
  const dated = (daysAgo) => {
    const d = new Date(now - daysAgo * DAY);
    return `${d.getUTCFullYear()}.${d.getUTCMonth() + 1}.${d.getUTCDate()}`;
  };
  const cases = [
    [dated(61), true],
    [dated(60), false],
    [dated(1), false],
    [dated(0), false],
    [dated(400), true],
    ['2023.03.04', true],      // Debian's, with leading zeros
    [dated(61) + '.1', true],  // a same-day second release
    [dated(1) + '.232', false],
    ['2026.12.27', false],  // a date after today
    ['nightly', false],
    ['', false],
    [undefined, false],
    ['2023.13.04', false],
    ['20230.3.4', false],
    ['1.2.3', false],
  ];
  for (const [ver, want] of cases) assert.equal(staleVersion(ver, now), want, String(ver));
  // The boundary is a UTC day even for a time just after midnight UTC.
  const early = Date.UTC(2026, 2, 2, 0, 5);
  assert.equal(staleVersion('2026.1.1', early), false);   // 60 days
  assert.equal(staleVersion('2025.12.31', early), true);  // 61 days
});

test('the placed file name follows the format unless the user typed one', () => {
  const cases = [
    {
      what: 'first placement',
      state: {prev: {}, name: '', typed: false},
      base: 'Clip [abc]',
      ext: 'mp4',
      want: {name: 'Clip [abc].mp4', typed: false},
    },
    {
      what: 'no extension gives the base alone',
      state: {prev: {}, name: '', typed: false},
      base: 'Clip',
      ext: '',
      want: {name: 'Clip', typed: false},
    },
    {
      what: 'no base name leaves the name to the server',
      state: {prev: {}, name: '', typed: false},
      base: '',
      ext: 'mp4',
      want: {name: '', typed: false},
    },
    {
      what: 'another format of the same video',
      state: {prev: {base: 'Clip', ext: 'mp4'}, name: 'Clip.mp4', typed: false},
      base: 'Clip',
      ext: 'm4a',
      want: {name: 'Clip.m4a', typed: false},
    },
    {
      what: 'a typed name keeps its text and swaps the old extension',
      state: {prev: {base: 'Clip', ext: 'mp4'}, name: 'My talk.mp4', typed: true},
      base: 'Clip',
      ext: 'webm',
      want: {name: 'My talk.webm', typed: true},
    },
    {
      what: 'a typed name without the old extension stays as typed',
      state: {prev: {base: 'Clip', ext: 'mp4'}, name: 'My talk', typed: true},
      base: 'Clip',
      ext: 'webm',
      want: {name: 'My talk', typed: true},
    },
    {
      what: 'a typed name whose extension only looks alike',
      state: {prev: {base: 'Clip', ext: 'mp4'}, name: 'talkmp4', typed: true},
      base: 'Clip',
      ext: 'm4a',
      want: {name: 'talkmp4', typed: true},
    },
    {
      what: 'a typed name loses the old extension for a format without one',
      state: {prev: {base: 'Clip', ext: 'mp4'}, name: 'Mine.mp4', typed: true},
      base: 'Clip',
      ext: '',
      want: {name: 'Mine', typed: true},
    },
    {
      what: 'another video drops the typed mark',
      state: {prev: {base: 'Clip', ext: 'mp4'}, name: 'Mine.mp4', typed: true},
      base: 'Other',
      ext: 'mp4',
      want: {name: 'Other.mp4', typed: false},
    },
  ];
  for (const c of cases) {
    assert.deepEqual(placedName(c.state, c.base, c.ext), c.want, c.what);
  }
});
