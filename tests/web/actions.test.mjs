// The pure rules of the main window's actions: what a selection enables, and the exported text.
import assert from 'node:assert/strict';
import test from 'node:test';

const {exportText, selectionRules} = await import('../../web/static/js/main.js');

const v = (id, status, over = {}) =>
    ({id, status, url: 'https://x.test/' + id, kind: 'http', ...over});

test('what a selection enables', () => {
  const cases = [
    {sel: [], want: {any: false, canResume: false, canStop: false, open: false, props: false}},
    {
      sel: [v('a', 'paused')],
      want: {canResume: true, canStop: false, open: false, refreshAddr: true, showProgress: true}
    },
    {
      sel: [v('a', 'completed')],
      want: {canResume: false, open: true, refreshAddr: false, showProgress: false}
    },
    {sel: [v('a', 'downloading')], want: {canResume: false, canStop: true}},
    {sel: [v('a', 'queued')], want: {canResume: true, canStop: true}},
    {sel: [v('a', 'error')], want: {canResume: true, canStop: false}},
    {sel: [v('a', 'error', {retryAt: 5})], want: {canResume: true, canStop: true}},
    {sel: [v('a', 'paused', {kind: 'ytdlp'})], want: {refreshAddr: false}},
    {
      sel: [v('a', 'paused'), v('b', 'completed')],
      want: {multi: true, open: false, props: false, openFolder: false}
    },
    {sel: [v('a', 'paused', {queue: 'main'})], want: {removeFromQueue: true}},
    {sel: [v('a', 'completed', {queue: 'main'})], want: {removeFromQueue: false}},
  ];
  for (const c of cases) {
    const r = selectionRules(c.sel);
    for (const [k, want] of Object.entries(c.want)) {
      assert.equal(r[k], want, `${k} for ${JSON.stringify(c.sel)}`);
    }
  }
  const mixed = selectionRules([v('a', 'completed'), v('b', 'paused', {queue: 'q1'})]);
  assert.equal(mixed.moveTo('q1'), false, 'every download is done or there already');
  assert.equal(mixed.moveTo('main'), true);
});

test('the exported text', () => {
  assert.equal(
      exportText([v('a', 'paused'), v('b', 'completed', {pending: true}), v('c', 'queued')]),
      'https://x.test/a\r\nhttps://x.test/c\r\n');
  assert.equal(exportText([]), '');
});
