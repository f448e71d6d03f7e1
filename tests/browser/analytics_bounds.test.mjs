// The charts of tabs 1 to 4 keep their bounds with more data than they draw: a private server
// holds 4 nodes of 3,000 signals over 1 to 6,000 MHz, so the listing (5,000 rows) and every
// node's scatter sample (2,000 points) exceed what a chart shows.
import assert from 'node:assert/strict';
import {mkdirSync} from 'node:fs';
import {join} from 'node:path';
import {after, before, test} from 'node:test';

import {launch, openPage, openTab, postJson, startServer, waitForLoaded} from './helpers.mjs';

const SHOTS = process.env.QUELLOR_SHOTS || join(process.cwd(), 'browser-screenshots');
let browser;
let server;
before(async () => {
  browser = await launch();
  server = await startServer({seeds: [['--nodes', '4', '--signals', '3000', '--sweeps', '1',
                                       '--fast', '--freq-start', '1', '--freq-stop', '6000',
                                       '--fading-share', '0']]});
  await postJson('/api/history/snapshot', {}, server.url);
  mkdirSync(SHOTS, {recursive: true});
});
after(async () => {
  await browser.close();
  if (server) await server.stop();
});

test('at most 2000 dots per scatter chart, 18 rows per power chart, 14 groups per bar chart',
     async () => {
  const {page, context, problems} = await openPage(browser, server.url + '/');
  await waitForLoaded(page);
  await openTab(page, 'tab-recpass');
  await page.click('#autoRefreshToggleBtn');  // no redraw of the large page while it is counted
  const {a, signals, history} = await page.evaluate(() => ({
    a: QD.state.lastAnalytics, signals: QD.state.lastSignalsData.signals.map((s) => s.freq_mhz),
    history: QD.state.lastMatchHistory}));
  assert.equal(signals.length, 5000);
  assert.equal(a.by_node_full.length, 4);
  const count = (selectors) => page.evaluate((sels) => sels.map((s) => (
    s.endsWith('@viewBox') ? document.querySelector(s.slice(0, -8)).getAttribute('viewBox')
                           : document.querySelectorAll(s).length)), selectors);
  const nodes = [0, 1, 2, 3];

  // Tab 4: 5000 listed rows thinned to every third (rows 0, 3, ..., 4998); 2000 points a node.
  await openTab(page, 'tab-compare');
  assert.deepEqual(await count(['#scatterSvg circle.dot',
                                ...nodes.map((i) => `#nodeScatter_${i} circle.dot`)]),
                   [1667, 2000, 2000, 2000, 2000]);
  for (const n of a.by_node_full) assert.equal(n.signals.length, 2000);
  const axis = await page.$$eval('#scatterSvg text', (ts) => ts.map((t) => t.textContent));
  assert.ok(axis.includes(`${Math.round(Math.max(...signals))} MHz`), axis.join(' / '));
  await page.screenshot({path: join(SHOTS, 'analytics-bounds-tab-compare.png')});

  // Tab 3: 40 sample rows a node, 18 of them in its power chart, all 40 in its table.
  for (const n of a.reception.by_node) assert.equal(n.signals_sample.length, 40);
  assert.deepEqual(await count(nodes.flatMap((i) => [
                     `#recPassPower_${i} rect[stroke-dasharray]`, `#recPassPower_${i}@viewBox`,
                     `#recPassDetailWrap .node-block:nth-child(${i + 1}) tbody tr`])),
                   nodes.flatMap(() => [18, '0 0 1160 250', 40]));

  // Tab 1: at most 14 tag groups per bar chart and 8 series per timeline.
  const details = history.per_node_details;
  assert.equal(details.length, 4);
  assert.deepEqual(await count(details.flatMap((_, i) => [`#nodeMatchBar_${i} rect > title`,
                                                          `#nodeMatchTl_${i} polyline`])),
                   details.flatMap((n) => [2 * Math.min(14, n.comparison.length),
                                           Math.min(8, n.timeline.series.length)]));
  assert.deepEqual(problems, []);
  await context.close();
});
