// Starts the system's Chromium headless through playwright-core, with a fresh profile and home
// folder, and gathers every console error, page error and policy violation of the pages.
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SHOTS_DIR =
    process.env.QLM_WEB_SHOTS || path.resolve(here, '../../../build/web-shots');

// Every wait in the page tests is bounded by this (or less).
export const WAIT = 5000;

function findChromium() {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (!dir) continue;
    const file = path.join(dir, 'chromium');
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch {
      // not in this folder
    }
  }
  throw new Error('chromium was not found on PATH: install the Debian package "chromium"');
}

async function loadPlaywright() {
  try {
    return await import('playwright-core');
  } catch {
    throw new Error(
        'playwright-core is not installed: run "npm ci --prefix tests/web" from the repository root',
    );
  }
}

export async function launch() {
  const {chromium} = await loadPlaywright();
  const executablePath = findChromium();
  const home = await fsp.mkdtemp(path.join(os.tmpdir(), 'qlm-web-'));
  const profile = path.join(home, 'profile');
  const isRoot = process.getuid?.() === 0;
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    chromiumSandbox: !isRoot,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
      XDG_DATA_HOME: path.join(home, 'data'),
    },
    viewport: {width: 1180, height: 720},
    locale: 'en-US',
    timeout: 30000,
  });
  context.setDefaultTimeout(WAIT);
  context.setDefaultNavigationTimeout(WAIT * 2);

  return {
    context,
    // A new page whose errors are collected in page.problems.
    async newPage({locale} = {}) {
      const page = await context.newPage();
      page.problems = [];
      page.on('console', (msg) => {
        if (msg.type() === 'error' || msg.type() === 'warning') {
          page.problems.push(msg.type() + ': ' + msg.text());
        }
      });
      page.on('pageerror', (err) => page.problems.push('pageerror: ' + err.message));
      await page.addInitScript((lang) => {
        if (lang) {
          Object.defineProperty(navigator, 'language', {get: () => lang, configurable: true});
        }
        window.__csp = [];
        document.addEventListener('securitypolicyviolation', (e) => {
          window.__csp.push(e.violatedDirective + ' ' + e.blockedURI);
        });
      }, locale || null);
      return page;
    },
    async close() {
      await context.close().catch(() => {});
      await fsp.rm(home, {recursive: true, force: true}).catch(() => {});
    },
  };
}

// The faults a page showed: console errors and warnings, uncaught errors, policy violations.
export async function problemsOf(page, allowed = []) {
  let csp = [];
  if (!page.isClosed()) csp = await page.evaluate(() => window.__csp || []).catch(() => []);
  return [...page.problems, ...csp.map((c) => 'csp: ' + c)].filter(
      (p) => !allowed.some((a) => p.includes(a)),
  );
}

export async function shot(page, name) {
  await fsp.mkdir(SHOTS_DIR, {recursive: true});
  await page.screenshot({path: path.join(SHOTS_DIR, name + '.png')});
}
