// For the page's tests and the README's screenshot: web/dist served on
// 127.0.0.1 by a plain static server, and Debian's Chromium driven by
// playwright-core (no browser is downloaded). Both are stopped by close().
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';

export const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../dist');
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm' };

export async function serve(dir = dist) {
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = path.join(dir, name === '/' ? 'index.html' : name);
    if (!file.startsWith(dir + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) };
}

export async function launch() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'b21-web-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      headless: true,
      viewport: { width: 1360, height: 900 },
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
  } catch (error) {
    fs.rmSync(profile, { recursive: true, force: true });
    throw error;
  }
  return {
    context,
    close: async () => {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// ---- what the page tests share ----------------------------------------------

export const id = (name) => `[data-testid="${name}"]`;

// openPage(t, url): a new tab of `browser` on url, once the module is ready;
// closed after the test, which fails on any uncaught error in the page.
export function pageOpener(browser) {
  return async (t, url) => {
    const page = await browser.context.newPage();
    t.after(() => page.close());
    const errors = [];
    page.on('pageerror', (e) => errors.push(e));
    t.after(() => assert.deepEqual(errors, [], 'errors in the page'));
    await page.goto(url);
    await page.waitForSelector('body[data-ready="true"]');
    return page;
  };
}

export const setListing = (page, text) => page.evaluate((t) => { window.b21playground.listing = t; }, text);
export const stopOf = (page) => page.getAttribute(id('status'), 'data-stop');
export const text = (page, name) => page.textContent(id(name));
export const cell = (page, n) => page.locator(`${id('memory')} [data-cell="${n}"]`);

// Waits until the machine is stopped for one of these reasons.
export async function waitForStop(page, reasons, timeout = 60000) {
  await page.waitForFunction((rs) => rs.includes(document.querySelector('[data-testid="status"]').dataset.stop), reasons, { timeout });
  return stopOf(page);
}

// For a file of page tests: web/dist served and Chromium started before its
// tests, both stopped after them. Gives {server, browser, openPage(t, url)},
// filled once the tests start.
export function useBrowser() {
  const shared = {};
  before(async () => {
    assert.ok(fs.existsSync(path.join(dist, 'index.html')), 'web/dist is missing: run make web');
    shared.server = await serve();
    shared.browser = await launch();
    shared.openPage = (t, url = shared.server.url) => pageOpener(shared.browser)(t, url);
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.close();
  });
  return shared;
}
