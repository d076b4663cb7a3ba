// The pure rules of the tool windows: the schedule's day boxes, the chart's bars, short dates,
// the number fields and the order of a queue's files.
import assert from 'node:assert/strict';
import test from 'node:test';

const {barHeights, clampActive, daysFromTicks, limitValue, queueFiles, shortDate, ticksFromDays} =
    await import('../../web/static/js/dlg-tools.js');

test('day boxes and stored days', () => {
  const cases = [
    {ticked: [0, 1, 2, 3, 4, 5, 6], days: [], off: false},
    {ticked: [6, 0, 3], days: [0, 3, 6], off: false},
    {ticked: [2, 2, 5], days: [2, 5], off: false},
    {ticked: [], days: [], off: true},
    {ticked: [7, -1, 1.5], days: [], off: true},
  ];
  for (const c of cases) {
    assert.deepEqual(daysFromTicks(c.ticked), {days: c.days, off: c.off}, JSON.stringify(c.ticked));
  }
  assert.deepEqual([...ticksFromDays([])].sort(), [0, 1, 2, 3, 4, 5, 6]);
  assert.deepEqual([...ticksFromDays(null)].sort(), [0, 1, 2, 3, 4, 5, 6]);
  assert.deepEqual([...ticksFromDays([1, 9])], [1]);
});

test('chart bars against the busiest day', () => {
  const cases = [
    {bytes: [0, 0, 0], heights: [0, 0, 0], peak: -1},
    {bytes: [100, 0, 50], heights: [100, 0, 50], peak: 0},
    {bytes: [1, 1000000], heights: [1.5, 100], peak: 1},
    {bytes: [300, 300], heights: [100, 100], peak: 0},
    {bytes: [-5, 'x', 10], heights: [0, 0, 100], peak: 2},
  ];
  for (const c of cases) {
    const r = barHeights(c.bytes.map((b) => ({bytes: b})));
    assert.deepEqual(r, {heights: c.heights, peak: c.peak}, JSON.stringify(c.bytes));
  }
});

test('short dates by language', () => {
  assert.equal(shortDate('2026-03-07', 'vi'), '07/03');
  assert.equal(shortDate('2026-03-07', 'en'), '03/07');
  assert.equal(shortDate('bad', 'en'), 'bad');
});

test('number fields', () => {
  for (const [text, want] of [['3', 3], ['0', 1], ['99', 16], ['abc', 1], ['', 1], [' 7 ', 7]]) {
    assert.equal(clampActive(text), want, text);
  }
  for (const [text, want] of [
           ['1', 1], ['0', null], ['abc', null], ['1.5', null], ['', null], ['9999999', 9999999],
           ['10000000', null], [' 42 ', 42]]) {
    assert.equal(limitValue(text), want, text);
  }
});

test('a queue lists its waiting files by position, then age', () => {
  const views = [
    {id: 'a', queue: 'main', status: 'queued', qpos: 2, created: 1},
    {id: 'b', queue: 'main', status: 'completed', qpos: 1, created: 2},
    {id: 'c', queue: '', status: 'paused', created: 3},
    {id: 'd', queue: 'main', status: 'paused', qpos: 2, created: 0},
    {id: 'e', queue: 'main', status: 'queued', pending: true, qpos: 1, created: 5},
    {id: 'f', queue: 'q1a2b3c', status: 'queued', qpos: 1, created: 6},
  ];
  assert.deepEqual(queueFiles(views, 'main').map((v) => v.id), ['d', 'a']);
  assert.deepEqual(queueFiles(views, 'q1a2b3c').map((v) => v.id), ['f']);
});

test('batch names and extension chips', async () => {
  const {batchExt, batchName, extensionChips} = await import('../../web/static/js/dlg-tools.js');
  const names = [
    ['https://x.test/a/photo%20one.JPG', 'photo one.JPG', 'jpg'],
    ['https://x.test/a/', 'https://x.test/a/', ''],
    ['not an address', 'not an address', ''],
    ['https://x.test/file', 'file', ''],
    ['https://x.test/.hidden', '.hidden', ''],
    ['https://x.test/%E4%B8%AD.zip?x=1', '中.zip', 'zip'],
    ['https://x.test/bad%zz.iso', 'bad%zz.iso', 'iso'],
  ];
  for (const [url, name, ext] of names) {
    assert.equal(batchName(url), name, url);
    assert.equal(batchExt(url), ext, url);
  }
  const urls = [
    ...Array.from({length: 3}, (_, i) => `https://x.test/${i}.zip`),
    ...Array.from({length: 5}, (_, i) => `https://x.test/${i}.jpg`),
    'https://x.test/readme',
    ...Array.from({length: 12}, (_, i) => `https://x.test/f.e${i}`),
  ];
  const chips = extensionChips(urls);
  assert.equal(chips.length, 10);
  assert.deepEqual(
      chips.slice(0, 3), [{ext: 'jpg', count: 5}, {ext: 'zip', count: 3}, {ext: '', count: 1}]);
});
