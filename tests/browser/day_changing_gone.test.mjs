// Tabs 9 and 10 on a server whose nodes swept several times with drifting and fading signals:
// banner, node overview, per-node blocks and charts of the most-changing day against
// /api/analytics/changing_24h; tiles, chips, charts, hour filter and table of the missing
// signals against /api/signals/gone; a report saved with the tab's button in the archive, viewed
// and downloaded. Screenshots of both tabs at 1440 and 1000 px. Also tab 8's label in both of
// its modes.
import assert from 'node:assert/strict';
import {mkdirSync} from 'node:fs';
import {join} from 'node:path';
import {after, before, test} from 'node:test';

import {getJson, launch, openPage, startServer, waitForLoaded} from './helpers.mjs';

const SHOTS = process.env.QUELLOR_SHOTS || join(process.cwd(), 'browser-screenshots');

let browser;
let server;
before(async () => {
  browser = await launch();
  server = await startServer({seeds: [['--nodes', '3', '--signals', '40', '--sweeps', '8',
                                       '--fast', '--freq-start', '300', '--freq-stop', '2800',
                                       '--fading-share', '0.4', '--drift-share', '0.6']]});
});
after(async () => {
  await browser.close();
  await server.stop();
});

async function shots(page, name) {
  mkdirSync(SHOTS, {recursive: true});
  for (const width of [1440, 1000]) {
    await page.setViewportSize({width, height: 950});
    await page.evaluate(() => new Promise((res) => requestAnimationFrame(() => res())));
    await page.screenshot({path: join(SHOTS, `${name}-${width}.png`), fullPage: true});
  }
  await page.setViewportSize({width: 1500, height: 950});
}

// The JSON answer of the next request to `path` (with a query matching `must`) that the page
// makes while `action` runs.
async function answerOf(page, path, action, must = null) {
  const [resp] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === path && r.status() === 200 &&
                                (!must || must.test(new URL(r.url()).search))),
    action(),
  ]);
  return {query: new URL(resp.url()).search.slice(1), data: await resp.json()};
}

const f1 = (v) => Number(v).toFixed(1);
const cellTexts = (page, sel) => page.$$eval(sel, (trs) => trs.map((tr) =>
    [...tr.querySelectorAll('td')].map((td) => td.textContent)));

test('tab 9 draws the day of /api/analytics/changing_24h and follows its controls', async () => {
  const {page, context, problems} = await openPage(browser, server.url + '/');
  await waitForLoaded(page);
  const {query, data} = await answerOf(page, '/api/analytics/changing_24h',
                                       () => page.click('#changing24hTabBtn'));
  await page.waitForFunction(() => /^24h Window/.test(
      document.getElementById('chg24WindowBanner').textContent));
  const offset = await page.evaluate(() => -new Date().getTimezoneOffset());
  assert.match(query, new RegExp(`^window_date=\\d{4}-\\d\\d-\\d\\d&tz_offset_min=${offset}&` +
                                 'node_id=ALL_SEPARATED&band=ALL&sort_by=power_swing_db&limit=0$'));
  // A fresh answer for the same query carries the same figures.
  const fresh = await getJson('/api/analytics/changing_24h?' + query, server.url);
  assert.deepEqual(fresh.totals, data.totals);
  const t = data.totals;
  assert.ok(t.changing_signals > 20 && data.by_node.length === 3, JSON.stringify(t));

  assert.equal(await page.inputValue('#chg24DateInput'), data.window.window_date);
  assert.equal(await page.textContent('#changing24hTabBtn'),
               `9. Most Changing (24h 12:00–12:00: ${t.changing_signals.toLocaleString()})`);
  assert.equal(await page.textContent('#chg24WindowBanner'),
               `24h Window: ${data.window.start_local} → ${data.window.end_local} ` +
               `(${data.window.tz_label}) | Nodes: ${t.nodes_count} | Changing Signals: ` +
               `${t.changing_signals} | Max Swing Factor: ${f1(t.max_swing_db)} dB | Change ` +
               `Events: ${t.total_change_events} | Top Swing: ${t.top_changer_node} @ ` +
               `${t.top_changer_freq_mhz.toFixed(3)} MHz (Δ ${f1(t.top_changer_swing_db)} dB)`);
  const overview = await cellTexts(page, '#chg24NodeOverviewTable tbody tr');
  assert.deepEqual(overview.map((r) => r.slice(0, 4)), data.by_node.map((n) => [
    n.node_id, String(n.summary.changing_signals), `${f1(n.summary.max_swing_db)} dB`,
    `${f1(n.summary.avg_swing_db)} dB`]));

  // Per node: the meta line, both charts and the ranking in the server's order.
  for (const [i, n] of data.by_node.entries()) {
    const block = `#chg24PerNodeWrap .node-block:nth-child(${i + 1})`;
    assert.equal(await page.textContent(`${block} .node-block-meta`),
                 `Listed: ${n.top_signals.length} / ${n.summary.changing_signals} (UNLIMITED) | ` +
                 `Max Swing: ${f1(n.summary.max_swing_db)} dB | Avg Swing: ` +
                 `${f1(n.summary.avg_swing_db)} dB | Events: ${n.summary.total_change_events} | ` +
                 `▲${n.summary.rising_events} / ▼${n.summary.lowering_events}`);
    const ranks = await cellTexts(page, `${block} .chg24-rank-box tbody tr`);
    assert.deepEqual(ranks.map((r) => [r[0], r[1], r[4]]), n.top_signals.map((s) => [
      String(s.rank), s.freq_mhz.toFixed(4), `${s.power_swing_db.toFixed(2)} dB`]));
    const bars = await page.$$eval(`#chg24Bar_${i} > g`, (gs) => gs.length);
    assert.equal(bars, Math.min(14, n.top_signals.length));
    assert.equal(await page.getAttribute(`#chg24Tl_${i}`, 'xmlns'), 'http://www.w3.org/2000/svg');
  }
  const [svg] = await Promise.all([page.waitForEvent('download'),
                                   page.click('#chg24PerNodeWrap .node-block:nth-child(1) ' +
                                              'button:text-is("Download SVG")')]);
  assert.equal(svg.suggestedFilename(), `${data.by_node[0].node_id}_24h_swing_factor.svg`);
  await shots(page, 'day-tab-09-changing');

  // Top 15 per node, on the UTC clock.
  await page.selectOption('#chg24TzMode', 'UTC');
  const top = await answerOf(page, '/api/analytics/changing_24h',
                             () => page.selectOption('#chg24Limit', '15'), /limit=15/);
  assert.match(top.query, /tz_offset_min=0&.*&limit=15$/);
  await page.waitForFunction(() => /Top 15/.test(document.querySelector('#chg24PerNodeWrap .node-block-meta')
                                                                 .textContent));
  assert.match(await page.textContent('#chg24WindowBanner'), / \(UTC\) \| /);
  const n0 = top.data.by_node[0];
  assert.ok(n0.summary.changing_signals > 15);
  assert.match(await page.textContent('#chg24PerNodeWrap .node-block-meta'),
               new RegExp(`^Listed: 15 / ${n0.summary.changing_signals} \\(Top 15\\) \\|`));

  // A node overview row isolates its node.
  const node = top.data.by_node[1].node_id;
  const one = await answerOf(page, '/api/analytics/changing_24h',
                             () => page.click('#chg24NodeOverviewTable tbody tr:nth-child(2)'),
                             /node_id=(?!ALL)/);
  assert.match(one.query, new RegExp(`&node_id=${node}&`));
  await page.waitForFunction(() => document.querySelectorAll('#chg24NodeOverviewTable tbody tr')
                                       .length === 1);
  assert.equal(await page.inputValue('#chg24NodeSel'), node);
  assert.equal(await page.textContent('#chg24NodeOverviewTable tbody td'), node);
  assert.deepEqual(problems, []);
  await context.close();
});

test('tab 10 draws /api/signals/gone, filters by hour, and saves, lists and downloads a report',
     async () => {
  const {page, context, problems} = await openPage(browser, server.url + '/');
  await waitForLoaded(page);
  await page.click('#gone24hTabBtn');
  await page.waitForFunction(() => QD.gone24.lastMs > 0 && !QD.gone24.inFlight);
  // With offline nodes too, so the figures do not depend on how fast this machine is.
  const {query, data} = await answerOf(page, '/api/signals/gone',
                                       () => page.check('#gone24IncOfflineChk'), /include_offline/);
  await page.waitForFunction(() => /^Missing ≥/.test(
      document.getElementById('kpiRuleWindow').textContent));
  assert.match(query, /^window_date=[\d-]{10}&tz_offset_min=-?\d+&view_mode=gone_only&node_id=ALL&band=ALL&sort_by=gone_for_sec&sort_dir=desc&chart_sort=longest_absent&include_offline=true$/);
  const fresh = await getJson('/api/signals/gone?' + query, server.url);
  assert.deepEqual(fresh.currently_off.map((m) => [m.freq_mhz, m.node_id]),
                   data.currently_off.map((m) => [m.freq_mhz, m.node_id]));
  const off = data.currently_off;
  assert.ok(off.length > 3, `${off.length} missing signals`);

  assert.equal(await page.textContent('#gone24hTabBtn'),
               `10. Missing Signals (3+ Sweeps) (${off.length})`);
  const peak = Math.max(...data.per_node.flatMap((n) => n.hourly_online));
  const longest = Math.max(...off.map((m) => m.gone_for_sec));
  const dur = await page.evaluate((s) => QD.fmtDur(s), longest);
  assert.deepEqual(await page.$$eval('#gone24KpiStrip .gone-tile-value', (es) =>
                       es.map((e) => e.textContent)),
                   [String(off.length), String(peak), dur,
                    `Missing ≥${data.gone_after_sweeps} sweeps | ${data.window.window_date} 12:00 → ` +
                    `${data.window.next_date} 12:00 (${data.window.tz_label})`]);
  assert.deepEqual(await page.$$eval('#gone24NodeChips .match-chip', (es) => es.map((e) => e.textContent)),
                   data.per_node.map((n) => `${n.node_id}${n.online ? '' : ' [OFFLINE]'}: ` +
                                            `${n.still_gone_count} missing | peak ` +
                                            `${Math.max(...n.hourly_online)} online`));
  const rows = await cellTexts(page, '#gone24CurrOffBody tr');
  assert.deepEqual(rows.map((r) => [r[0], r[1], r[2], r[5]]), off.map((m, i) => [
    String(i + 1), m.freq_mhz.toFixed(4), m.node_id, m.last_seen_24h]));
  assert.equal(await page.textContent('#gone24CurrOffCountText'),
               `${off.length} unique missing signal(s)`);
  const withLongest = data.per_node.filter((n) => n.longest_missing.length);
  assert.equal(await page.$$eval('#gone24LongestSvgWrap svg', (s) => s.length), withLongest.length);
  assert.equal(await page.$$eval('#gone24OnlineSvgWrap svg', (s) => s.length), data.per_node.length);
  assert.equal(await page.$$eval('#gone24PowerSvgWrap svg g', (g) => g.length),
               data.per_node.reduce((a, n) => a + Math.min(18, n.chart_sample.length), 0));
  await shots(page, 'day-tab-10-missing');

  // An hour of chart 2 filters the table; clicking it again clears the filter.
  const hour = data.per_node[0].hourly_online.findIndex((v) => v > 0);
  const filtered = await answerOf(page, '/api/signals/gone',
                                  () => page.click(`#gone24Online_0 g[data-hour="${hour}"]`),
                                  /hour_idx/);
  assert.match(filtered.query, new RegExp(`&hour_idx=${hour}$`));
  await page.waitForFunction(() => getComputedStyle(
      document.getElementById('gone24HourFilterBadge')).display !== 'none');
  assert.equal(await page.textContent('#gone24HourFilterBadge'),
               `Hour Filter: ${data.window.hour_labels[hour]} [Clear]`);
  await page.click('#gone24HourFilterBadge a');
  await page.waitForFunction(() => getComputedStyle(
      document.getElementById('gone24HourFilterBadge')).display === 'none');

  // Save a report with the tab's button: it heads the archive, is viewed and downloads.
  const saved = await answerOf(page, '/api/reports/gone_24h/save',
                               () => page.click('button:text-is("Save 24h Report")'));
  assert.equal(saved.data.ok, true);
  await page.waitForFunction((id) => document.querySelector(
      `#gone24ReportsBody button[onclick="QD.loadSavedGoneReport(${id})"]`), saved.data.report_id);
  const s = saved.data;
  assert.equal(await page.textContent('#gone24ArchiveStatus'),
               `Saved Report #${s.report_id} (${s.window_date} 12:00 -> ${s.next_date} 12:00 | ` +
               `Missing: ${s.still_gone_count})`);
  const archive = await getJson('/api/reports/gone_24h?limit=60', server.url);
  const listed = await cellTexts(page, '#gone24ReportsBody tr');
  assert.deepEqual(listed.map((r) => r.slice(0, 4)), archive.reports.map((r) => [
    `${r.window_date} 12:00 → ${r.next_date} 12:00`, r.tz_label, r.source, String(r.still_gone_count)]));
  const mine = archive.reports.findIndex((r) => r.id === s.report_id);
  assert.ok(mine >= 0 && archive.reports[mine].source === 'MANUAL');
  const row = `#gone24ReportsBody tr:nth-child(${mine + 1})`;
  const [csv] = await Promise.all([page.waitForEvent('download'),
                                   page.click(`${row} button:text-is("CSV")`)]);
  assert.equal(csv.suggestedFilename(),
               `gone_report_${s.window_date}_1200_to_${s.next_date}_1200.csv`);
  assert.match(csv.url(), new RegExp(`/api/reports/gone_24h\\?id=${s.report_id}&format=csv$`));
  const [json] = await Promise.all([page.waitForEvent('download'),
                                    page.click(`${row} button:text-is("JSON")`)]);
  assert.equal(json.suggestedFilename(),
               `gone_report_${s.window_date}_1200_to_${s.next_date}_1200.json`);

  await page.click(`${row} button:text-is("View")`);
  await page.waitForFunction(() => /^Viewing archived/.test(
      document.getElementById('gone24ArchiveStatus').textContent));
  assert.equal(await page.textContent('#gone24ArchiveStatus'),
               `Viewing archived 24h report #${s.report_id}: ${s.window_date} 12:00 -> ` +
               `${s.next_date} 12:00 (MANUAL)`);
  assert.equal(await page.textContent('#gone24hTabBtn'),
               `10. Missing Signals (3+ Sweeps) (${s.still_gone_count})`);
  assert.deepEqual(problems, []);
  await context.close();
});

test("tab 8's label counts the latest sweeps, or the active window in the window mode", async () => {
  const {page, context, problems} = await openPage(browser, server.url + '/');
  await waitForLoaded(page);
  const h = await page.evaluate(() => QD.state.lastHealth);
  assert.ok(h.active_sweep_now > 0 && h.receiving_now > h.active_sweep_now, JSON.stringify(h));
  assert.equal(await page.textContent('#activeNowTabBtn'), `8. Active Now (${h.active_sweep_now})`);
  await page.click('#activeNowTabBtn');
  await page.waitForFunction(() => QD.activeNow.meta !== null && !QD.activeNow.inFlight);
  await page.selectOption('#activeNowSweepMode', 'window');
  await page.waitForFunction(() => QD.activeNow.meta.sweep_mode === 'window' && !QD.activeNow.inFlight);
  assert.match(await page.textContent('#activeNowSummaryText'), / \| Legacy Window \(300s\) \| /);
  await page.evaluate(() => QD.refreshAnalytics());
  const w = await page.evaluate(() => QD.state.lastHealth.receiving_now);
  assert.equal(await page.textContent('#activeNowTabBtn'), `8. Active Now (${w})`);
  assert.deepEqual(problems, []);
  await context.close();
});
