// Tabs 5 to 7: the listing against /api/signals for the same filter, live rows through the event
// stream, the map's layers and markers, and the task, error and snapshot tables.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {BASE, getJson, launch, openPage, openTab, postJson, waitForLoaded} from './helpers.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// (frequency with four decimals, node) of each row of a listing table body.
const tableRows = (page, selector) => page.$$eval(selector, (trs) => trs.map((tr) => {
  const td = tr.querySelectorAll('td');
  return td.length < 20 ? null : [td[1].textContent, td[16].textContent];
}));
const apiRows = (signals) => signals.map((s) => [s.freq_mhz.toFixed(4), s.node_id]);

async function listingFromApi(page) {
  const query = await page.evaluate(() => QD.buildQueryParams());
  return (await getJson('/api/signals?' + query)).signals;
}

test('tab 5 shows the rows of /api/signals: per node, combined and filtered', async () => {
  const {page, context, problems} = await openPage(browser);
  await waitForLoaded(page);
  await openTab(page, 'tab-list');

  // Every Node Separated: one block per node in id order, each numbered from #1.
  let signals = await listingFromApi(page);
  const nodes = [...new Set(signals.map((s) => s.node_id))].sort();
  assert.ok(nodes.length >= 3 && signals.length > 50, 'the simulator filled the server');
  assert.equal(await page.isVisible('#listCombinedCard'), false);
  const titles = await page.$$eval('#listPerNodeWrap .node-block-title', (es) =>
      es.map((e) => e.textContent));
  assert.deepEqual(titles, nodes.map((n) => {
    const count = signals.filter((s) => s.node_id === n).length;
    return `Node: ${n} — Row-Ordered Listing (${count} rows)`;
  }));
  for (const [i, n] of nodes.entries()) {
    const shown = await tableRows(page, `#listPerNodeWrap .node-block:nth-child(${i + 1}) tbody tr`);
    assert.deepEqual(shown, apiRows(signals.filter((s) => s.node_id === n)));
    const first = await page.textContent(
        `#listPerNodeWrap .node-block:nth-child(${i + 1}) tbody tr td`);
    assert.match(first, /^#1 /);
  }

  // Combined Overview, then a band and state filter.
  await page.selectOption('#globalNodeMode', 'COMBINED');
  await page.waitForFunction(() => !QD.state.refreshAllInFlight);
  signals = await listingFromApi(page);
  assert.deepEqual(await tableRows(page, '#signalTableBody tr'), apiRows(signals));
  assert.equal(await page.textContent('#listTitle'),
               `Signal Listing (${signals.length} rows | Ordered by FREQ_MHZ ASC)`);

  await page.click('#bf-1000-2000');
  await page.click('#sf-RECEIVING');
  await page.click('#signalTable th:nth-child(5)');  // RX Power: starts descending
  await page.waitForFunction(() => /POWER_DB DESC/.test(document.getElementById('listTitle')
                                                            .textContent));
  const query = await page.evaluate(() => QD.buildQueryParams());
  assert.match(query, /band=1000-2000&state=RECEIVING&active_window_sec=300&sort_by=power_db&sort_dir=desc/);
  signals = await listingFromApi(page);
  assert.ok(signals.length > 0 && signals.every((s) => s.band === '1000-2000 MHz'));
  assert.deepEqual(await tableRows(page, '#signalTableBody tr'), apiRows(signals));

  // "State" sorts by status (no Order entry), ascending first; a second click flips it.
  await page.click('#signalTable th:nth-child(4)');
  await page.waitForFunction(() => /STATUS ASC/.test(document.getElementById('listTitle').textContent));
  assert.equal(await page.inputValue('#sortBy'), '');
  await page.click('#signalTable th:nth-child(4)');
  await page.waitForFunction(() => /STATUS DESC/.test(document.getElementById('listTitle').textContent));

  // A row move switches the order to the custom order, ascending.
  await page.click('#signalTableBody tr:nth-child(2) button:text("↑")');
  await page.waitForFunction(() => /SORT_ORDER ASC/.test(document.getElementById('listTitle')
                                                            .textContent));
  assert.equal(await page.inputValue('#sortBy'), 'sort_order');
  assert.equal(await page.inputValue('#sortDir'), 'asc');
  assert.deepEqual(problems, []);
  await context.close();
});

test('an ingest appears in tab 5 within 3 s through the event stream', async () => {
  const {page, context, problems} = await openPage(browser);
  await waitForLoaded(page);
  await openTab(page, 'tab-recpass');
  await page.click('#autoRefreshToggleBtn');  // only the event stream can refresh now
  await openTab(page, 'tab-list');
  await page.evaluate(() => { window.__sameDocument = true; });
  const before = await page.$$eval('td', (tds) => tds.some((t) => t.textContent === '777.7777'));
  assert.equal(before, false);
  await postJson('/api/ingest', {
    node_id: 'live-node', node_gps: {lat: 52.2, lon: 5.3},
    signals: [{freq_mhz: 777.7777, power_db: -44.5, hits: 2, match_tag: 'LIVE', lat: 52.2, lon: 5.3}],
  });
  await page.waitForFunction(() => [...document.querySelectorAll('td')].some(
      (t) => t.textContent === '777.7777'), null, {timeout: 3000});
  assert.equal(await page.evaluate(() => window.__sameDocument), true);
  assert.equal(await page.evaluate(() => QD.state.autoRefreshTimer), null);
  assert.deepEqual(problems, []);
  await context.close();
});

test('tab 6 draws one toggleable layer per node and a marker per positioned row', async () => {
  const {page, context, problems} = await openPage(browser);
  await waitForLoaded(page);
  await openTab(page, 'tab-map');
  await page.waitForFunction(() => QD.map && document.querySelectorAll('.leaflet-interactive').length);
  const {signals, nodes} = await page.evaluate(() => QD.state.lastSignalsData);
  const nodeIds = [...new Set(signals.map((s) => s.node_id))].sort();
  const overlays = await page.$$eval('.leaflet-control-layers-overlays label', (ls) =>
      ls.map((l) => l.textContent.trim()));
  assert.deepEqual(overlays, ['Receivers', ...nodeIds.map((n) => `Node: ${n}`)]);
  const bases = await page.$$eval('.leaflet-control-layers-base label', (ls) =>
      ls.map((l) => l.textContent.trim()));
  assert.deepEqual(bases, ['OpenTopoMap', 'OpenStreetMap']);
  const markers = await page.$$eval('path.leaflet-interactive', (ps) => ps.length);
  const positioned = signals.filter((s) => s.lat !== null && s.lon !== null).length +
                     nodes.filter((n) => n.lat !== null && n.lon !== null).length;
  assert.equal(markers, positioned);
  assert.match(await page.textContent('.leaflet-control-attribution'), /© OpenStreetMap, OpenTopoMap/);
  assert.deepEqual(await page.evaluate(() => [1, 256, 1000].map(QD.markerRadius)), [5, 13, 13]);

  // Switching a node layer off hides its markers.
  await page.hover('.leaflet-control-layers');
  await page.click(`.leaflet-control-layers-overlays label:has-text("Node: ${nodeIds[0]}") input`);
  const fewer = await page.$$eval('path.leaflet-interactive', (ps) => ps.length);
  assert.equal(fewer, markers - signals.filter((s) => s.node_id === nodeIds[0]).length);

  // "Map" in a tab 5 row centres the map on that row at zoom 14.
  await openTab(page, 'tab-list');
  const row = signals.find((s) => s.lat !== null);
  await page.click('#listPerNodeWrap tbody tr:first-child button:text("Map")');
  await page.waitForFunction(() => QD.map.getZoom() === 14);
  assert.equal(await page.evaluate(() => document.getElementById('tab-map').classList
                                             .contains('active')), true);
  assert.ok(row);
  assert.deepEqual(problems, []);
  await context.close();
});

test('tab 7 shows the task, error and snapshot logs and the status lines', async () => {
  // One recorded error: a malformed ingest body.
  await fetch(BASE + '/api/ingest', {method: 'POST', body: '{broken'});
  const {page, context, problems} = await openPage(browser);
  await waitForLoaded(page);
  await openTab(page, 'tab-tasks');
  const [tasks, errors, snaps] = await Promise.all([
    getJson('/api/tasks'), getJson('/api/debug/errors'), getJson('/api/history/snapshots')]);
  const cells = (table, col) => page.$$eval(`#${table} tbody tr td:nth-child(${col})`, (tds) =>
      tds.map((t) => t.textContent));
  assert.ok(tasks.tasks.length > 0 && errors.errors.length > 0);
  assert.deepEqual(await cells('tasksTable', 1), tasks.tasks.map((t) => String(t.task_id)));
  assert.deepEqual(await cells('tasksTable', 6), tasks.tasks.map((t) => t.summary));
  assert.deepEqual(await cells('errorsTable', 3), errors.errors.map((e) => `${e.method} ${e.path}`));
  assert.ok((await cells('errorsTable', 4)).some((t) => t.startsWith('Malformed JSON')));
  const snapList = snaps.snapshots || snaps;
  assert.ok(snapList.length > 0);
  assert.deepEqual(await cells('snapshotsTable', 1), snapList.map((s) => `#${s.id}`));

  const h = await page.evaluate(() => QD.state.lastHealth);
  const ram = await page.textContent('#ramStatusLine');
  assert.ok(ram.startsWith(`RSS: ${h.perf.ram.rss_mb} MB (Peak: ${h.perf.ram.peak_rss_mb} MB) / ` +
                           `Budget: ${h.perf.ram.max_ram_mb} MB (5.0 GB) | `), ram);
  const opt = await page.textContent('#autoOptStatusLine');
  assert.ok(opt.startsWith(`Status: ENABLED | Interval: ${h.auto_optimize.interval_sec}s | `), opt);
  assert.equal(await page.inputValue('#autoOptIntervalInput'), String(h.auto_optimize.interval_sec));
  assert.deepEqual(problems, []);
  await context.close();
});
