// The rules of the download and options windows that need no document: typed addresses, typed
// folders, number fields, lists of extensions and hosts, the per-download limit, and what the
// progress window draws of the segments.
import assert from 'node:assert/strict';
import test from 'node:test';

import {cleanFolder, connectionRows, folderExample, isFullPath, limitBytes, normalizeAddress, segmentBoxes} from '../../web/static/js/dlg-download.js';
import {clampNumber, connChoices, extList, hostList, shortOrigin, splitList} from '../../web/static/js/dlg-options.js';
import {looksLikeURL} from '../../web/static/js/util.js';

test('typed addresses: a host name gets https, anything else stays as typed', () => {
  const cases = [
    ['example.com/file.zip', 'https://example.com/file.zip', true],
    ['  cdn.example.com  ', 'https://cdn.example.com', true],
    ['my_host-1.example.org:8080/a b', 'https://my_host-1.example.org:8080/a b', false],
    ['files.example.net?x=1', 'https://files.example.net?x=1', true],
    ['files.example.net#top', 'https://files.example.net#top', true],
    ['http://example.com/a', 'http://example.com/a', true],
    ['FTP://example.com/a', 'FTP://example.com/a', true],
    ['ftp://host/pub/x.iso', 'ftp://host/pub/x.iso', true],
    ['magnet://abc', 'magnet://abc', false],
    ['localhost', 'localhost', false],
    ['word', 'word', false],
    ['example..com', 'example..com', false],
    ['.example.com', '.example.com', false],
    ['example.com.', 'example.com.', false],
    ['a.b/<script>', 'https://a.b/<script>', true],
    ['', '', false],
    [null, '', false],
  ];
  for (const [typed, want, valid] of cases) {
    const got = normalizeAddress(typed);
    assert.equal(got, want, `normalised ${JSON.stringify(typed)}`);
    assert.equal(looksLikeURL(got), valid, `looks like an address: ${JSON.stringify(got)}`);
  }
});

test('typed folders: quotes of a copied path go, full paths by system', () => {
  assert.equal(cleanFolder('  "C:\\Users\\me\\Downloads"  '), 'C:\\Users\\me\\Downloads');
  assert.equal(cleanFolder('" /srv/files "'), '/srv/files');
  assert.equal(cleanFolder('"'), '"', 'one quote is not a pair');
  assert.equal(cleanFolder('""'), '');
  assert.equal(cleanFolder('"/a"b"'), '/a"b');
  assert.equal(cleanFolder('/x"'), '/x"');

  const cases = [
    // path, full on Windows, full elsewhere
    ['D:\\Downloads', true, false],
    ['d:/music', true, false],
    ['D:', false, false],
    ['D:Downloads', false, false],
    ['\\\\server\\share', true, false],
    ['//server/share/x', true, true],
    ['\\\\server', false, false],
    ['\\\\\\share', false, false],
    ['/home/me/Downloads', false, true],
    ['~/Downloads', true, true],
    ['~', true, true],
    ['Downloads', false, false],
    ['./here', false, false],
  ];
  for (const [path, win, other] of cases) {
    assert.equal(isFullPath(path, true), win, `on Windows: ${path}`);
    assert.equal(isFullPath(path, false), other, `elsewhere: ${path}`);
  }
  assert.equal(folderExample(true), 'D:\\Downloads');
  assert.equal(folderExample(false), '/home/…/Downloads');
});

test('number fields clamp: not a whole number gives the minimum', () => {
  const cases = [
    ['0', 5, 600, 5],
    ['9999', 5, 600, 600],
    ['abc', 5, 600, 5],
    ['', 0, 1000, 0],
    ['12.5', 0, 1000, 0],
    [' 42 ', 0, 1000, 42],
    ['-3', 0, 1000, 0],
    ['+7', 0, 1000, 7],
    ['1e3', 0, 10000000, 0],
    ['10000001', 0, 10000000, 10000000],
  ];
  for (const [text, min, max, want] of cases) {
    assert.equal(clampNumber(text, min, max), want, `${JSON.stringify(text)} in ${min}..${max}`);
  }
});

test('lists of extensions and hosts split at blanks, commas and semicolons', () => {
  assert.deepEqual(extList('.MP4, .mkv;; avi'), ['mp4', 'mkv', 'avi']);
  assert.deepEqual(extList('  zip\n\t..Rar ,,;'), ['zip', 'rar']);
  assert.deepEqual(extList('. ;'), []);
  assert.deepEqual(
      hostList('Example.COM\nfiles.test, *.CDN.test'), ['example.com', 'files.test', '*.cdn.test']);
  assert.deepEqual(splitList(''), []);
  assert.deepEqual(splitList(null), []);
});

test('the connection list adds a stored count that it does not offer', () => {
  assert.deepEqual(connChoices(8), [1, 2, 4, 6, 8, 12, 16, 24, 32]);
  assert.deepEqual(connChoices(10), [1, 2, 4, 6, 8, 10, 12, 16, 24, 32]);
  assert.deepEqual(connChoices(0), [1, 2, 4, 6, 8, 12, 16, 24, 32]);
  assert.equal(shortOrigin('chrome-extension://abcdefghijklmnop'), 'chrome-extension://abcdefghi…');
  assert.equal(shortOrigin('moz-extension://x'), 'moz-extension://x');
});

test('the per-download limit: ticked sends at least 1 KiB per second, unticked nothing', () => {
  assert.equal(limitBytes(true, '0'), 1024);
  assert.equal(limitBytes(true, ''), 1024);
  assert.equal(limitBytes(true, 'x'), 1024);
  assert.equal(limitBytes(true, '500'), 512000);
  assert.equal(limitBytes(true, '2.9'), 2048);
  assert.equal(limitBytes(true, '99999999'), 9999999 * 1024);
  assert.equal(limitBytes(false, '500'), 0);
});

test('the segment map and the connection table', () => {
  const segs = [
    {start: 0, end: 100, recv: 100, busy: false, state: 'done'},
    {start: 100, end: 100, recv: 100, busy: true, state: 'receiving'},
    {start: 100, end: 300, recv: 400, busy: true, state: 'receiving'},
    {start: 300, end: 400, recv: 250, busy: false, state: 'retry'},
    {start: 400, end: -1, recv: 400, busy: false, state: 'waiting'},
  ];
  const boxes = segmentBoxes(segs, 400);
  assert.deepEqual(boxes, [
    {left: 0, width: 0.25, fill: 1, done: true, busy: false},
    {left: 0.25, width: 0.5, fill: 1, done: true, busy: true},
    {left: 0.75, width: 0.25, fill: 0, done: false, busy: false},
  ]);
  assert.deepEqual(segmentBoxes(segs, -1), [], 'no map without a known size');
  assert.deepEqual(connectionRows(segs), [
    {n: 1, recv: 0, state: 'receiving'},
    {n: 2, recv: 300, state: 'receiving'},
    {n: 3, recv: 0, state: 'retry'},
  ]);
  const many = Array.from({length: 40}, (_, i) => ({start: i, end: i + 1, recv: i, busy: true}));
  assert.equal(connectionRows(many).length, 32);
  assert.deepEqual(connectionRows(undefined), []);
});
