// Opening the pages the way the program's windows do: a window address with a one-time code and
// a route, against a stub server.
import assert from 'node:assert/strict';

import {problemsOf} from './browser.mjs';

let codeSeq = 0;

// Opens route `route` with a fresh window code and waits until the page has left its boot box.
export async function openRoute(b, stub, {route = 'main', locale, code = true, colorScheme} = {}) {
  const page = await b.newPage({locale});
  if (colorScheme) await page.emulateMedia({colorScheme});
  let fragment = 'r=' + encodeURIComponent(route);
  if (code) {
    const c = 'code' + ++codeSeq;
    stub.state.codes.add(c);
    fragment = 'c=' + c + '&' + fragment;
  }
  await page.goto(stub.url + '/#' + fragment);
  await page.waitForFunction(() => {
    const app = document.getElementById('app');
    return app &&
        (app.classList.contains('main') || app.classList.contains('standalone') ||
         document.querySelector('.boot-box .boot-text'));
  });
  return page;
}

export async function openMain(b, stub, opts) {
  const page = await openRoute(b, stub, opts);
  await page.waitForSelector('.shell');
  return page;
}

// Fails the test when the page logged an error, threw, or broke its content security policy.
export async function assertClean(page, allowed) {
  assert.deepEqual(await problemsOf(page, allowed), []);
}

// Waits until predicate({store, arg}), run in the page on its store, holds. The predicate must
// not be async: waitForFunction takes the promise of an async one for a true value at once and
// returns without waiting. So the store is fetched first and handed to a plain predicate.
export async function waitForStore(page, predicate, arg, options) {
  const store = await page.evaluateHandle(async () => (await import('/js/store.js')).store);
  try {
    return await page.waitForFunction(predicate, {store, arg}, options);
  } finally {
    await store.dispose().catch(() => {});
  }
}

// Waits until the page's store has taken in the stub's current revision.
export async function synced(page, stub) {
  await waitForStore(page, ({store, arg}) => store.rev >= arg, stub.state.rev);
}
