// The extension taking over browser downloads in Debian's Chromium, against a stand-in of the
// program on one of its five ports: a zip link taken (the browser's download cancelled and
// erased, the add window opened), refused and with the program gone (the browser keeps its
// download), a form's answer never offered, long cookie text cut; links of a page of 10,000 and
// of a selection from the context menu; and the worker's self-update through a recording stub.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {fixtureSite, launchWithExtension, programExtension, tabOf, waitForObserver} from './support/ext-browser.mjs';
import {pairedRoutes, standInOnProgramPort, until} from './support/ext-vm.mjs';

let ext;
let b;
let program;
let site;
const zipBody = crypto.randomBytes(300 * 1024);

before(async () => {
  const attach = (name) => ({type: 'application/zip', body: zipBody,
    headers: {'Content-Disposition': `attachment; filename="${name}"`}});
  const many = Array.from({length: 10000}, (_, i) => `<a href="/f/${i}.zip">${i}</a>`).join(' ');
  site = await fixtureSite({
    '/dl.html': {type: 'text/html', body: `<!doctype html><title>Files</title><body>
      <a id="zip" href="/files/a.zip">zip</a> <a id="login" href="/files/login.zip">login</a>
      <a id="gone" href="/files/gone.zip">gone</a>
      <form method="post" action="/files/form.zip"><button id="post">post</button></form>
      <p id="sel">Read <a href="/files/one.zip">this</a> first.</p></body>`},
    '/many.html': {type: 'text/html', body: `<!doctype html><body>${many}</body>`},
    '/files/a.zip': attach('a.zip'),
    '/files/login.zip': attach('login.zip'),
    '/files/gone.zip': attach('gone.zip'),
    '/files/form.zip': attach('form.zip'),
  });
  const dialog = (id) => `http://127.0.0.1:${28640}/#c=code&r=dlg%2Fadd%2F${id}`;
  program = await standInOnProgramPort({
    ...pairedRoutes(),
    'POST /api/ext/capture': async (r) => {
      const name = r.body.url.split('/').pop();
      if (name === 'a.zip') return {body: {ok: true, id: 'd1', dialog: true, dialogUrl: dialog('d1')}};
      if (name === 'gone.zip') {
        await new Promise((res) => setTimeout(res, 200));
        return {hang: true};
      }
      return {body: {ok: false, reason: 'the server answered with a web page (login needed?)'}};
    },
    'POST /api/ext/links': () => ({body: {ok: true, dialogUrl: dialog('batch')}}),
    'POST /api/ext/add': () => ({body: {ok: true, id: 'd2', dialog: false}}),
  });
  ext = await programExtension();
  b = await launchWithExtension(ext.dir);
  await waitForObserver(b, `http://127.0.0.1:${site.port}/dl.html`);
  await b.sw.evaluate(() => connect(true));
});

after(async () => {
  await b?.close();
  await ext?.cleanup();
  await program?.close();
  await site?.close();
});

// A page whose downloads the browser handles itself (file-name event included), saving into
// the profile's download folder. The files come from 127.0.0.1: a plain-HTTP download from any
// other host waits for the user to confirm it.
async function downloadsPage() {
  const page = await b.context.newPage();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Browser.setDownloadBehavior', {behavior: 'default'});
  await page.goto(`http://127.0.0.1:${site.port}/dl.html`);
  return page;
}

const searchDownloads = (name) => b.sw.evaluate(async (n) =>
  (await chrome.downloads.search({})).filter((d) => d.url.endsWith('/' + n)).map((d) => d.state), name);

test('a zip link is taken: the browser\'s download cancelled and erased, the add window opened', async () => {
  const page = await downloadsPage();
  await page.evaluate(() => { document.cookie = 'session=abc; path=/'; });
  await page.click('#zip');
  await until(() => program.named('POST', '/api/ext/capture').length >= 1, 8000, 'the capture');
  const cap = program.named('POST', '/api/ext/capture')[0].body;
  assert.equal(cap.url, `http://127.0.0.1:${site.port}/files/a.zip`);
  assert.equal(cap.cookie, 'session=abc');
  assert.equal(cap.referrer, `http://127.0.0.1:${site.port}/dl.html`);
  assert.equal(cap.pageUrl, `http://127.0.0.1:${site.port}/dl.html`);
  assert.match(cap.userAgent, /Chrome\//);
  // Cancelled and erased: the browser's list no longer has it and no file was kept.
  await until(async () => (await searchDownloads('a.zip')).length === 0, 5000, 'the erase');
  const win = await until(() => b.sw.evaluate(async () => (await chrome.windows.getAll({populate: true}))
    .find((w) => w.tabs.some((t) => (t.url || t.pendingUrl || '').includes('r=dlg%2Fadd%2Fd1')))), 5000, 'the add window');
  // Headless windows keep their own size; the size asked for is checked in ext-worker.test.mjs.
  assert.equal(win.type, 'popup');
  await b.sw.evaluate((id) => chrome.windows.remove(id), win.id);
  await page.waitForTimeout(300);
  assert.ok(!fs.existsSync(path.join(b.downloads, 'a.zip')));
  await page.close();
});

test('a refused capture and a program gone mid-capture: the browser keeps its download', async () => {
  const page = await downloadsPage();
  await page.click('#login');
  const kept = path.join(b.downloads, 'login.zip');
  await until(() => fs.existsSync(kept), 10000, 'the browser\'s own download');
  await until(async () => (await searchDownloads('login.zip'))[0] === 'complete', 5000, 'completion');
  assert.ok(zipBody.equals(await fsp.readFile(kept)));
  assert.equal(program.named('POST', '/api/ext/capture').filter((r) => r.body.url.endsWith('/login.zip')).length, 1);

  await b.sw.evaluate(() => { TIMES.capture = 1500; });
  await page.click('#gone');
  const gone = path.join(b.downloads, 'gone.zip');
  await until(() => fs.existsSync(gone), 12000, 'the download after the program went away');
  await until(async () => (await searchDownloads('gone.zip'))[0] === 'complete', 5000, 'completion');
  await b.sw.evaluate(() => { TIMES.capture = 16000; });
  await page.close();
});

test('a form\'s answer is never offered to the program', async () => {
  const page = await downloadsPage();
  const before = program.named('POST', '/api/ext/capture').length;
  await page.click('#post');
  await until(() => fs.existsSync(path.join(b.downloads, 'form.zip')), 10000, 'the form\'s download');
  assert.equal(program.named('POST', '/api/ext/capture').length, before);
  await page.close();
});

test('cookie text over 8000 characters is cut', async () => {
  const page = await downloadsPage();
  await page.evaluate(() => {
    for (let i = 0; i < 4; i++) document.cookie = `big${i}=${String(i).repeat(3000)}; path=/`;
  });
  const cookie = await b.sw.evaluate((u) => cookieHeader(u, false), page.url());
  assert.equal(cookie.length, 8000);
  await page.evaluate(() => {
    for (let i = 0; i < 4; i++) document.cookie = `big${i}=; path=/; max-age=0`;
  });
  await page.close();
});

test('links: a page of 10,000 sends the first 5,000; one selected link is added directly', async () => {
  const page = await b.context.newPage();
  await page.goto(`http://127.0.0.1:${site.port}/many.html`);
  const tab = await tabOf(b, page);
  await b.sw.evaluate(([t, url]) => menuClick({menuItemId: 'qlm-all', pageUrl: url}, t), [tab, page.url()]);
  await until(() => program.named('POST', '/api/ext/links').length === 1, 8000, 'the links');
  const links = program.named('POST', '/api/ext/links')[0].body;
  assert.equal(links.urls.length, 5000);
  assert.equal(links.urls[0], `http://127.0.0.1:${site.port}/f/0.zip`);
  assert.equal(links.pageUrl, page.url());
  const win = await until(() => b.sw.evaluate(async () => (await chrome.windows.getAll({populate: true}))
    .find((w) => w.tabs.some((t) => (t.url || t.pendingUrl || '').includes('batch')))), 5000, 'the batch window');
  assert.equal(win.type, 'popup');
  await b.sw.evaluate((id) => chrome.windows.remove(id), win.id);

  await page.goto(`http://127.0.0.1:${site.port}/dl.html`);
  await page.evaluate(() => {
    const r = document.createRange();
    r.selectNodeContents(document.getElementById('sel'));
    getSelection().removeAllRanges();
    getSelection().addRange(r);
  });
  const tab2 = await tabOf(b, page);
  await b.sw.evaluate(([t, url]) => menuClick({menuItemId: 'qlm-sel', pageUrl: url, selectionText: 'x'}, t),
                      [tab2, page.url()]);
  await until(() => program.named('POST', '/api/ext/add').length === 1, 8000, 'the add');
  assert.equal(program.named('POST', '/api/ext/add')[0].body.url, `http://127.0.0.1:${site.port}/files/one.zip`);
  await page.close();
});

test('self-update: the manifest on disk made newer asks one reload per version', async () => {
  const file = path.join(ext.dir, 'manifest.json');
  const original = await fsp.readFile(file, 'utf8');
  try {
    await fsp.writeFile(file, original.replace('"version": "1.0.3"', '"version": "1.0.4"'));
    const asked = await b.sw.evaluate(async () => {
      const reloads = [];
      chrome.runtime.reload = () => reloads.push(Date.now());
      await connect(true);
      await connect(true);
      const first = reloads.length;
      return {first, stored: (await chrome.storage.local.get('reloadedFor')).reloadedFor};
    });
    assert.deepEqual(asked, {first: 1, stored: '1.0.4'});
  } finally {
    await fsp.writeFile(file, original);
  }
});
