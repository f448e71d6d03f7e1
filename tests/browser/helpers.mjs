// Shared pieces of the browser tests: the server under test (started by run.sh), a Chromium
// page that records every console error, page error and request, and screenshots under the
// build directory.
import {mkdirSync} from 'node:fs';
import {join} from 'node:path';
import {chromium} from 'playwright-core';

export const BASE = process.env.QUELLOR_URL || 'http://127.0.0.1:8080';
const SHOTS = process.env.QUELLOR_SHOTS || join(process.cwd(), 'browser-screenshots');

// Map tiles are the only outside requests the dashboard makes; without internet they fail, and
// Chromium reports each failed image load as a console error whose location is the tile URL.
const TILE_HOST = /^([a-c]\.)?tile\.(opentopomap|openstreetmap)\.org$/;
const isTileUrl = (url) => {
  try {
    return TILE_HOST.test(new URL(url).hostname);
  } catch {
    return false;
  }
};

export async function launch() {
  return chromium.launch({
    executablePath: process.env.QUELLOR_CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking'],
  });
}

// A new page whose `problems` lists every console error (except failed tile loads) and every
// uncaught page error, and whose `requests` lists every URL the page asked for. Tile requests
// are refused at once, as on a machine without internet. `path` is a path on BASE or a whole URL.
export async function openPage(browser, path = '/') {
  const context = await browser.newContext({viewport: {width: 1500, height: 950}});
  const page = await context.newPage();
  const problems = [];
  const requests = [];
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const where = msg.location() ? msg.location().url : '';
    if (msg.text().startsWith('Failed to load resource') && isTileUrl(where)) return;
    problems.push(`console: ${msg.text()} (${where})`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('dialog', (d) => {
    problems.push(`dialog: ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  page.on('request', (req) => requests.push(req.url()));
  await page.route((url) => isTileUrl(url.href), (route) => route.abort('internetdisconnected'));
  await page.goto(/^https?:/.test(path) ? path : BASE + path);
  return {page, context, problems, requests};
}

// Waits until the start-up load has drawn the KPI strip and the listing.
export async function waitForLoaded(page) {
  await page.waitForFunction(() => document.querySelectorAll('#kpiGrid .kpi').length === 5 &&
                                   window.QD.state.lastMatchHistory !== null &&
                                   !window.QD.state.refreshAllInFlight);
}

export async function screenshot(page, name) {
  mkdirSync(SHOTS, {recursive: true});
  await page.screenshot({path: join(SHOTS, name + '.png')});
}

export async function getJson(path) {
  const r = await fetch(BASE + path);
  if (!r.ok) throw new Error(`${path}: HTTP ${r.status}`);
  return r.json();
}

export async function postJson(path, body) {
  const r = await fetch(BASE + path, {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(body),
  });
  if (!r.ok) throw new Error(`${path}: HTTP ${r.status} ${await r.text()}`);
  return r.json();
}

// Opens a tab by clicking its button and waits until its loads have settled.
export async function openTab(page, tabId) {
  await page.click(`.tab-btn[data-tab="${tabId}"]`);
  await page.waitForFunction((id) => document.getElementById(id).classList.contains('active'),
                             tabId);
  await page.evaluate(() => new Promise((res) => setTimeout(res, 250)));
}
