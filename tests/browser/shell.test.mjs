// The page frame: badges and KPI strip against the API answers they come from, the ten tabs with
// their panels, the first load's requests, and a screenshot of every tab.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {BASE, getJson, launch, openPage, openTab, screenshot, waitForLoaded} from './helpers.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const TABS = [
  ['tab-match-past', '1. Specific Matches & Hits vs. Past'],
  ['tab-flow', '2. Flowcharts (1–1000 → 1000–2000 MHz)'],
  ['tab-recpass', '3. Receiving vs. Passed Power (Per-Node)'],
  ['tab-compare', '4. All Data Compared'],
  ['tab-list', '5. Row-Ordered Listing'],
  ['tab-map', '6. OpenTopoMap'],
  ['tab-tasks', '7. Tasks, RAM & Error Log'],
  ['tab-active-now', null],  // label carries the live count
  ['tab-changing-24h', '9. Most Changing (24h 12:00–12:00)'],
  ['tab-gone-24h', '10. Missing Signals (3+ Sweeps) (0)'],
];

test('badges, status line and KPI strip show what /api/health and /api/analytics/compare say',
     async () => {
  const {page, context, problems} = await openPage(browser);
  await waitForLoaded(page);
  // Both answers as the page fetched them (the server moves on, so compare with those).
  const {h, a} = await page.evaluate(() => ({h: QD.state.lastHealth, a: QD.state.lastAnalytics}));
  const health = await getJson('/api/health?active_window_sec=300');
  assert.equal(h.nodes, health.nodes);
  assert.equal(h.db_backend, health.db_backend);

  const text = async (id) => (await page.textContent('#' + id)).trim();
  assert.equal(await text('protoBadge'), 'HTTP | SQLITE');
  assert.equal(await text('authBadge'), 'Auth: Open');
  assert.equal(await text('cpuBadge'), `CPU: ${h.system.cpu_pct.toFixed(1)}%`);
  const ram = h.perf.ram;
  assert.equal(await text('ramBadge'),
               `RAM: ${ram.rss_mb} MB / ${ram.max_ram_gb.toFixed(1)} GB (${ram.usage_pct}%)`);
  assert.match(await page.getAttribute('#ramBadge', 'class'), /ram-ok/);
  const sub = await text('dbPerfSub');
  assert.ok(sub.startsWith(`Backend: SQLITE (${h.perf.db_size_mb} MB) | `), sub);
  assert.ok(sub.includes(`| Nodes: ${h.nodes} | Active: ${h.receiving_now} | `), sub);
  assert.equal(await text('activeNowTabBtn'), `8. Active Now (${h.active_sweep_now})`);
  assert.equal(await page.isVisible('#logoutBtn'), false);
  assert.equal(await text('sseStatus'), 'SSE: Live');

  const kpis = await page.$$eval('#kpiGrid .kpi', (els) => els.map((e) => ({
    cls: e.className, value: e.querySelector('.kpi-value').textContent,
    meta: e.querySelector('.kpi-meta').textContent})));
  const b1 = a.bands['1_1000'], b2 = a.bands['1000_2000'];
  const rec = a.reception.receiving, pas = a.reception.passed;
  assert.ok(b1.count > 0 && b2.count > 0 && rec.count > 0, 'the simulator filled both bands');
  assert.deepEqual(kpis, [
    {cls: 'kpi b1', value: `${b1.count} signals`,
     meta: `Hits: ${b1.total_hits} | RX:${b1.receiving_count} / Pass:${b1.passed_count}`},
    {cls: 'kpi b2', value: `${b2.count} signals`,
     meta: `Hits: ${b2.total_hits} | RX:${b2.receiving_count} / Pass:${b2.passed_count}`},
    {cls: 'kpi rec', value: `${rec.count} active`,
     meta: `Avg RX: ${rec.avg_power_db.toFixed(1)} dB | ▲${rec.rising_count} / ▼${rec.lowering_count}`},
    {cls: 'kpi pas', value: `${pas.count} passed`,
     meta: `Last Avg: ${pas.avg_power_db === null ? '—' : pas.avg_power_db.toFixed(1)} dB | ` +
           `Peak: ${pas.peak_power_db === null ? '—' : pas.peak_power_db.toFixed(1)} dB`},
    {cls: 'kpi ', value: `${a.nodes_count} nodes / ${a.history_snapshots_count} snaps`,
     meta: `Live Hits: ${a.bands.all.total_hits} (${a.bands.all.unique_tags} tags)`},
  ]);
  // The node layout selector lists the nodes of tab 1's answer.
  const options = await page.$$eval('#globalNodeMode option', (os) => os.map((o) => o.value));
  const matches = await page.evaluate(() => QD.state.lastMatchHistory.available_nodes);
  assert.deepEqual(options, ['SEPARATED', 'COMBINED', ...matches]);
  assert.ok(matches.length >= 3);
  assert.deepEqual(problems, []);
  await context.close();
});

test('the first load asks each data route once and no other host', async () => {
  const {page, context, problems, requests} = await openPage(browser);
  await waitForLoaded(page);
  await page.evaluate(() => new Promise((res) => setTimeout(res, 700)));
  const counts = {};
  for (const u of requests) {
    const url = new URL(u);
    assert.equal(url.origin, BASE, `request to another host: ${u}`);
    counts[url.pathname] = (counts[url.pathname] || 0) + 1;
  }
  assert.deepEqual(counts, {
    '/': 1, '/dist/leaflet.css': 1, '/dist/leaflet.js': 1, '/api/stream': 1,
    '/api/analytics/compare': 1, '/api/health': 1, '/api/signals': 1, '/api/history/matches': 1,
    '/api/tasks': 1, '/api/debug/errors': 1,
  });
  assert.deepEqual(problems, []);
  await context.close();
});

test('ten tabs switch their panels without errors; a screenshot per tab', async () => {
  const {page, context, problems} = await openPage(browser);
  await waitForLoaded(page);
  const buttons = await page.$$eval('.tabs .tab-btn', (bs) => bs.map((b) => [b.dataset.tab,
                                                                          b.textContent]));
  assert.deepEqual(buttons.map((b) => b[0]), TABS.map((t) => t[0]));
  for (const [i, [id, label]] of TABS.entries()) {
    if (label) assert.equal(buttons[i][1], label);
    await openTab(page, id);
    const shown = await page.$$eval('.tab-panel', (ps) =>
        ps.filter((p) => getComputedStyle(p).display !== 'none').map((p) => p.id));
    assert.deepEqual(shown, [id]);
    if (id === 'tab-map') await page.click('button:text("Fit All Markers")');
    await screenshot(page, `tab-${String(i + 1).padStart(2, '0')}-${id}`);
  }
  assert.deepEqual(problems, []);
  await context.close();
});

test('auto-refresh toggle and interval, and the 1 min window in every request', async () => {
  const {page, context, problems, requests} = await openPage(browser);
  await waitForLoaded(page);
  assert.equal(await page.textContent('#autoRefreshToggleBtn'), 'Auto-Refresh: ON (10s)');
  await openTab(page, 'tab-recpass');
  await page.click('#autoRefreshToggleBtn');
  assert.equal(await page.textContent('#autoRefreshToggleBtn'), 'Auto-Refresh: OFF');
  await page.selectOption('#autoRefreshIntervalSel', '30');
  assert.equal(await page.textContent('#autoRefreshToggleBtn'), 'Auto-Refresh: ON (30s)');

  await openTab(page, 'tab-list');
  const before = requests.length;
  await page.selectOption('#activeWindow', '60');
  await page.waitForFunction(() => !QD.state.refreshAllInFlight);
  await page.evaluate(() => QD.refreshAll());
  const windowed = requests.slice(before).map((u) => new URL(u))
                       .filter((u) => u.searchParams.has('active_window_sec'));
  assert.ok(windowed.length >= 3, 'analytics, health and listing requests');
  for (const u of windowed) assert.equal(u.searchParams.get('active_window_sec'), '60', u.href);
  assert.deepEqual(problems, []);
  await context.close();
});

test('a hidden page fetches nothing when events arrive; a visible one refreshes', async () => {
  const {page, context, problems, requests} = await openPage(browser);
  await waitForLoaded(page);
  await openTab(page, 'tab-list');
  await page.evaluate(() => {
    window.__hidden = true;
    Object.defineProperty(document, 'visibilityState', {get: () => (window.__hidden ? 'hidden'
                                                                                    : 'visible')});
  });
  const ingest = (freq) => fetch(BASE + '/api/ingest', {
    method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({node_id: 'sim-node-1', signals: [{freq_mhz: freq, power_db: -60, hits: 1}]}),
  });
  const apiCalls = () => requests.filter((u) => new URL(u).pathname.startsWith('/api/') &&
                                                new URL(u).pathname !== '/api/stream').length;
  const before = apiCalls();
  await ingest(655.5);
  await page.evaluate(() => new Promise((res) => setTimeout(res, 2200)));  // past the 1.5 s debounce
  assert.equal(apiCalls(), before);
  await page.evaluate(() => { window.__hidden = false; });
  await ingest(655.6);
  await page.waitForFunction(() => [...document.querySelectorAll('td')].some(
      (t) => t.textContent === '655.6000'));
  assert.ok(apiCalls() > before);
  assert.deepEqual(problems, []);
  await context.close();
});

test('formatting and escaping helpers', async () => {
  const {page, context, problems} = await openPage(browser);
  const got = await page.evaluate(() => ({
    ts: [QD.fmtTs('', 0), QD.fmtTs('', 1700000000), QD.fmtTs('2025-01-31T14:05:09Z', 0)],
    dur: [null, 59, 59.6, 61, 3600, 5400].map(QD.fmtDur),
    fmt: [QD.fmt(null), QD.fmt('x'), QD.fmt(1.005, 1), QD.fmt(-3)],
    delta: [QD.fmtDeltaHtml(2.5, ' dB', 1), QD.fmtDeltaHtml(-0.4, '%'), QD.fmtDeltaHtml(0),
            QD.fmtDeltaHtml(null)],
    pills: ['rising', 'GONE_SINCE_PAST', 'NO_PAST', undefined].map(QD.trendPill),
    esc: [QD.esc(`<a href="x">'&'</a>`), QD.esc(null), QD.escJsAttr("it's\\\n<b>")],
    bands: ['1-1000 MHz', '1000-2000 MHz', '2000-6000 MHz', 'Other'].map(
        (b) => [QD.bandClass(b), QD.bandColor(b)]),
  }));
  assert.deepEqual(got, {
    ts: ['—', '2023-11-14 22:13:20 UTC', '2025-01-31 14:05:09 UTC'],
    dur: ['—', '59s', '1m 0s', '1m 1s', '1.0h', '1.5h'],
    fmt: ['—', '—', '1.0', '-3.00'],
    delta: ['<span class="delta-pos">▲ +2.5 dB</span>', '<span class="delta-neg">▼ -0.40%</span>',
            '<span>0.00</span>', '—'],
    pills: ['<span class="pill rec">▲ RISING</span>', '<span class="pill b2">▼ GONE_SINCE_PAST</span>',
            '<span class="pill">NO PAST</span>', '<span class="pill">STEADY</span>'],
    esc: ['&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;', '', 'it\\&#39;s\\\\ &lt;b&gt;'],
    bands: [['b1', '#0038a8'], ['b2', '#b81d13'], ['b3', '#0f6b2f'], ['', '#333']],
  });
  assert.deepEqual(problems, []);
  await context.close();
});
