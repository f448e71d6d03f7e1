// Shared pieces of the browser tests: the server under test (started by run.sh), private
// servers a test starts and fills itself, a Chromium page that records every console error, page
// error and request, and screenshots under the build directory.
import {spawn} from 'node:child_process';
import {mkdirSync, mkdtempSync, rmSync} from 'node:fs';
import {createServer} from 'node:net';
import {tmpdir} from 'node:os';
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

export async function getJson(path, base = BASE) {
  const r = await fetch(base + path);
  if (!r.ok) throw new Error(`${path}: HTTP ${r.status}`);
  return r.json();
}

export async function postJson(path, body, base = BASE) {
  const r = await fetch(base + path, {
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

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const {port} = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

function run(bin, args, what) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, args, {stdio: ['ignore', 'ignore', 'pipe']});
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    child.on('error', reject);
    child.on('exit', (code) => code === 0 ? resolve()
                                          : reject(new Error(`${what} exited ${code}: ${err}`)));
  });
}

// Starts a private server of the build under test on a free port with an empty SQLite file in a
// temporary directory (extra command-line options in `args`), waits until it answers, then runs
// the node simulator against it once for every option list in `seeds` (each list is appended to
// --url <server> --progress 0). Returns {url, stop}; stop() ends the server and removes its files.
export async function startServer({args = [], seeds = []} = {}) {
  const bin = process.env.QUELLOR_SERVER_BIN;
  const nodesim = process.env.QUELLOR_NODESIM_BIN;
  if (!bin || !nodesim) throw new Error('QUELLOR_SERVER_BIN and QUELLOR_NODESIM_BIN must be set');
  const dir = mkdtempSync(join(tmpdir(), 'quellor-browser-'));
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  // run.sh exports the login test's password, which the server would read as its own: a private
  // server is open unless `args` say otherwise.
  const env = {...process.env};
  delete env.QUELLOR_LOGIN_PASSWORD;
  const child = spawn(bin, ['--host', '127.0.0.1', '--port', String(port), '--db',
                            join(dir, 'quellor.db'), '--reports-dir', join(dir, 'reports'),
                            '--auto-snapshot-sec', '0', '--quiet', ...args],
                      {cwd: dir, stdio: 'ignore', env});
  let exited = false;
  child.on('exit', () => { exited = true; });
  const stop = async () => {
    if (!exited) {
      const gone = new Promise((res) => child.once('exit', res));
      child.kill('SIGTERM');
      await gone;
    }
    rmSync(dir, {recursive: true, force: true});
  };
  try {
    for (let i = 0;; i++) {
      if (exited) throw new Error(`${bin} exited at start`);
      try {
        if ((await fetch(url + '/api/health')).ok) break;
      } catch {
        // not listening yet
      }
      if (i === 100) throw new Error(`${url} did not answer within 10 s`);
      await new Promise((res) => setTimeout(res, 100));
    }
    for (const seed of seeds) {
      await run(nodesim, ['--url', url, '--progress', '0', ...seed], 'node simulator');
    }
  } catch (e) {
    await stop();
    throw e;
  }
  return {url, stop};
}
