// Tabs 1 to 4 against the answers they are drawn from: tab 1 against /api/history/matches (per
// node, combined, chosen tags, a chosen node and snapshot), tabs 2 to 4 against
// /api/analytics/compare without a request of their own, the flowchart click targets and the node
// layout; screenshots of the four tabs at 1440 and 1000 px.
import assert from 'node:assert/strict';
import {mkdirSync, readFileSync} from 'node:fs';
import {join} from 'node:path';
import {after, before, test} from 'node:test';

import {getJson, launch, openPage, openTab, waitForLoaded} from './helpers.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const SHOTS = process.env.QUELLOR_SHOTS || join(process.cwd(), 'browser-screenshots');
// The page from its top down to at most 2400 px.
async function longShot(page, name) {
  mkdirSync(SHOTS, {recursive: true});
  const {width, height} = await page.evaluate(() => ({
    width: document.documentElement.clientWidth, height: document.documentElement.scrollHeight}));
  await page.screenshot({path: join(SHOTS, name + '.png'), fullPage: true,
                         clip: {x: 0, y: 0, width, height: Math.min(height, 2400)}});
}

// The texts the page's formatters give, written out independently.
const f = (v, d) => (v === null || v === undefined ? '—' : Number(v).toFixed(d));
const delta = (v, u = '', d = 2) => {
  if (v === null || v === undefined) return '—';
  const prefix = v > 0.01 ? '▲ ' : v < -0.01 ? '▼ ' : '';
  return prefix + (v > 0 ? '+' : '') + (d === 0 ? String(Math.round(v)) : v.toFixed(d)) + u;
};
const pill = (t) => ({RISING: '▲ RISING', NEW_MATCH: '▲ NEW_MATCH', LOWERING: '▼ LOWERING',
                      GONE_SINCE_PAST: '▼ GONE_SINCE_PAST', NO_PAST: 'NO PAST'}[t] || t);
const signed = (v) => (v >= 0 ? '+' : '') + v;

const cells = (page, selector) => page.$$eval(selector, (trs) =>
    trs.map((tr) => [...tr.children].map((td) => td.textContent)));
const texts = (page, selector) => page.$$eval(selector, (es) => es.map((e) => e.textContent));
const apiCalls = (requests) => requests.filter((u) => {
  const p = new URL(u).pathname;
  return p.startsWith('/api/') && p !== '/api/stream';
});

async function waitForHistory(page, pred, arg) {
  await page.waitForFunction(pred, arg);
  return page.evaluate(() => QD.state.lastMatchHistory);
}

function matchRow(r) {
  return [r.node_id, r.match_tag, String(r.current_hits), String(r.past_hits),
          delta(r.delta_hits, '', 1), delta(r.pct_change, '%', 1), pill(r.trend),
          `${r.current_signals} (${r.receiving_count}/${r.passed_count})`,
          f(r.current_avg_power_db, 1), f(r.past_avg_power_db, 1),
          delta(r.power_delta_db, ' dB', 2)];
}
const barTitles = (rows) => rows.slice(0, 14).flatMap(
    (r) => [`${r.match_tag} past: ${r.past_hits}`, `${r.match_tag} current: ${r.current_hits}`]);
const timelineTitles = (tl) => tl.series.slice(0, 8).flatMap(
    (s) => tl.labels.map((l, i) => `${s.match_tag} @ ${l}: ${s.hits_series[i]} hits`));

test('tab 1 draws /api/history/matches per node, combined, for chosen tags and nodes', async () => {
  const {page, context, problems, requests} = await openPage(browser);
  await waitForLoaded(page);
  let d = await page.evaluate(() => QD.state.lastMatchHistory);
  const direct = await getJson(
      '/api/history/matches?compare_mode=previous&node_id=ALL_SEPARATED&active_window_sec=300');
  assert.deepEqual(d.totals, direct.totals);
  assert.ok(d.snapshots.length >= 1 && d.per_node_details.length >= 3, 'seeded with a snapshot');

  const t = d.totals;
  assert.equal(await page.textContent('#pastBaselineBanner'),
               `Scope: Every Node Separated | Baseline: ${d.baseline_label} | Current: ` +
               `${t.current_hits} vs. Past: ${t.past_hits} (Δ: ${signed(t.delta_hits)})`);
  assert.deepEqual(await texts(page, '#matchChipsWrap .match-chip'),
                   d.available_matches.map((m) => ' ' + m));

  // Overview: one row per node with current and past figures side by side.
  const overview = await cells(page, '#nodePastOverviewTable tbody tr');
  assert.deepEqual(overview, d.node_overviews.map((o) => {
    const {current: c, past: p, vs_past: v} = o;
    return [o.node_id, `${c.count} / ${f(p.total_signals, 0)}`,
            `${o.receiving.count} / ${p.receiving_count}`, `${o.passed.count} / ${p.passed_count}`,
            `${c.total_hits} / ${p.total_hits}`,
            delta(v.hits_delta, '', 1) +
                (v.hits_pct_change === null ? '' : ` (${signed(v.hits_pct_change)}%)`),
            pill(v.hits_trend), `${f(c.avg_power_db, 1)} / ${f(p.avg_power_db, 1)} dB`,
            delta(v.avg_power_delta_db, ' dB', 2), pill(v.power_trend),
            `▲${c.rising_count} / ▼${c.lowering_count} / =${c.steady_count}`];
  }));

  // Every Node Separated: a block per node with its charts and table.
  assert.equal(await page.isVisible('#matchCombinedSection'), false);
  assert.deepEqual(await texts(page, '#matchPerNodeSeparatedWrap .node-block-meta'),
                   d.per_node_details.map((n) => `Current Hits: ${n.totals.current_hits} | Past ` +
                                                 `Hits: ${n.totals.past_hits} | Δ: ` +
                                                 `${signed(n.totals.delta_hits)} | Matches: ` +
                                                 `${n.totals.matches_compared}`));
  for (const [i, n] of d.per_node_details.entries()) {
    const block = `#matchPerNodeSeparatedWrap .node-block:nth-child(${i + 1})`;
    assert.equal(await page.textContent(`${block} .node-block-title`),
                 `Node: ${n.node_id} — Isolated Specific Matches & Hits vs. Past`);
    assert.deepEqual(await cells(page, `${block} tbody tr`), n.comparison.map(matchRow));
    assert.deepEqual(await texts(page, `#nodeMatchBar_${i} rect > title`), barTitles(n.comparison));
    assert.equal(await page.getAttribute(`#nodeMatchBar_${i}`, 'viewBox'),
                 `0 0 ${Math.max(580, Math.min(14, n.comparison.length) * 64 + 80)} 265`);
    assert.deepEqual(await texts(page, `#nodeMatchTl_${i} circle > title`),
                     timelineTitles(n.timeline));
  }

  // All nodes combined.
  await page.selectOption('#pastNodeSelect', 'ALL');
  d = await waitForHistory(page, () => QD.state.lastMatchHistory.node_id === 'ALL');
  assert.equal(await page.isVisible('#matchCombinedSection'), true);
  assert.equal(await page.innerHTML('#matchPerNodeSeparatedWrap'), '');
  assert.deepEqual(await cells(page, '#matchPastCompareTable tbody tr'), d.comparison.map(matchRow));
  assert.deepEqual(await texts(page, '#matchHitsBarSvg rect > title'), barTitles(d.comparison));
  assert.deepEqual(await texts(page, '#matchTimelineSvg circle > title'), timelineTitles(d.timeline));

  // Unticking one chip asks for the other tags; "Top 6" for the six busiest; "Select All" for all.
  const tags = d.available_matches;
  const lastHistoryUrl = () => new URL(requests.filter((u) => u.includes('/api/history/matches'))
                                           .at(-1));
  await page.click('#matchChipsWrap .match-chip:first-child input');
  d = await waitForHistory(page, (n) => QD.state.lastMatchHistory.selected_matches.length === n,
                           tags.length - 1);
  assert.equal(lastHistoryUrl().searchParams.get('matches'), tags.slice(1).join(','));
  assert.deepEqual(d.selected_matches, tags.slice(1));
  assert.deepEqual(await page.$$eval('#matchChipsWrap input', (is) => is.map((i) => i.checked)),
                   tags.map((_, i) => i > 0));
  const top6 = d.comparison.slice(0, 6).map((r) => r.match_tag);
  await page.click('button:text("Top 6 Matches")');
  d = await waitForHistory(page, () => QD.state.lastMatchHistory.selected_matches.length === 6);
  assert.deepEqual(new Set(lastHistoryUrl().searchParams.get('matches').split(',')), new Set(top6));
  await page.click('button:text("Select All")');
  d = await waitForHistory(page, (n) => QD.state.lastMatchHistory.selected_matches.length === n,
                           tags.length);
  assert.equal(lastHistoryUrl().searchParams.has('matches'), false);

  // A click on a node row focuses that node.
  const node = d.node_overviews[1].node_id;
  await page.click('#nodePastOverviewTable tbody tr:nth-child(2)');
  d = await waitForHistory(page, (id) => QD.state.lastMatchHistory.node_id === id, node);
  assert.equal(await page.inputValue('#pastNodeSelect'), node);
  assert.equal(await page.textContent('#nodePastOverviewTable tr.selected-row td'), `${node} SELECTED`);
  assert.ok((await page.textContent('#pastBaselineBanner')).startsWith(`Scope: Node ${node} | `));
  assert.ok((await texts(page, '#matchHitsBarSvg text')).includes(`Current (${node})`));

  // Choosing a snapshot makes it the baseline of this tab and of the analytics.
  const snap = String(d.snapshots[0].id);
  const before = requests.length;
  await page.selectOption('#pastSnapshotSelect', snap);
  await page.waitForFunction(() => QD.state.lastMatchHistory.compare_mode === 'snapshot');
  await page.waitForFunction(() => QD.state.lastAnalytics.compare_mode === 'snapshot');
  assert.equal(await page.inputValue('#pastCompareMode'), 'snapshot');
  for (const path of ['/api/history/matches', '/api/analytics/compare']) {
    const u = new URL(requests.slice(before).find((r) => r.includes(path)));
    assert.equal(u.searchParams.get('compare_mode'), 'snapshot', u.href);
    assert.equal(u.searchParams.get('snapshot_id'), snap, u.href);
  }
  assert.deepEqual(problems, []);
  await context.close();
});

test('tabs 2 to 4 draw the analytics answer without a request of their own', async () => {
  const {page, context, problems, requests} = await openPage(browser);
  await waitForLoaded(page);
  await openTab(page, 'tab-recpass');
  await page.click('#autoRefreshToggleBtn');  // no timer refresh while the tabs are compared
  const a = await page.evaluate(() => QD.state.lastAnalytics);
  const listing = await page.evaluate(() => QD.state.lastSignalsData.signals);
  const calls = apiCalls(requests).length;
  for (const id of ['tab-flow', 'tab-compare', 'tab-recpass', 'tab-flow', 'tab-compare']) {
    await openTab(page, id);
  }
  assert.equal(apiCalls(requests).length, calls);

  // Tab 2: live figures in the diagram, the sub-band boxes, one chart per node.
  const b = a.bands;
  const flow = await texts(page, '#pipelineFlowSvg text');
  for (const s of [`Separate Nodes: ${a.nodes_count}`,
                   `Live: ${b.all.count} (${b.all.total_hits} hits)`,
                   `Per-Node Snapshots: ${a.history_snapshots_count}`,
                   `Signals: ${b['1000_2000'].count} | Hits: ${b['1000_2000'].total_hits}`,
                   `RX:${b['2000_6000'].receiving_count} / Pass:${b['2000_6000'].passed_count} | ` +
                       `Avg:${f(b['2000_6000'].avg_power_db, 1)}dB`,
                   `Receiving: ${a.reception.receiving.count} (` +
                       `${f(a.reception.receiving.avg_power_db, 1)}dB)`,
                   `Passed: ${a.reception.passed.count} (Pk ${f(a.reception.passed.peak_power_db, 1)}dB)`,
                   `Nodes: ${a.nodes_count} | Tags: ${b.all.unique_tags}`, `GPS: ${b.all.gps_pct}%`]) {
    assert.ok(flow.includes(s), `${s} in ${flow.join(' / ')}`);
  }
  assert.deepEqual(await page.$$eval('#bandChainSvg g.flow-click', (gs) => gs.map(
                       (g) => [...g.querySelectorAll('text')].map((t) => t.textContent))),
                   a.subband_chain.map((s) => [
                     s.label, `Total: ${s.count} (RX:${s.receiving_count} / Pass:${s.passed_count})`,
                     `Hits: ${s.total_hits} | Avg: ${f(s.avg_power_db, 1)} dB`]));
  assert.deepEqual(await texts(page, '#perNodeFlowchartsWrap .node-block-meta'),
                   a.by_node_full.map((n) => `Signals: ${n.bands.all.count} | Hits: ` +
                                             `${n.bands.all.total_hits}`));
  assert.equal(await page.$$eval('#perNodeFlowchartsWrap svg', (s) => s.length),
               a.by_node_full.length);
  // "Download SVG" saves the chart alone as a standalone SVG file.
  await openTab(page, 'tab-flow');
  for (const [button, file, id] of [
    ['#tab-flow .card:nth-child(1) h2 button', 'quellor_pipeline_flowchart.svg', 'pipelineFlowSvg'],
    ['#perNodeFlowchartsWrap .node-block:nth-child(2) button', `${a.by_node_full[1].node_id}` +
         '_band_flow.svg', 'nodeBandChain_1']]) {
    const [download] = await Promise.all([page.waitForEvent('download'), page.click(button)]);
    assert.equal(download.suggestedFilename(), file);
    const svg = readFileSync(await download.path(), 'utf8');
    assert.ok(svg.startsWith(`<svg id="${id}" xmlns="http://www.w3.org/2000/svg" viewBox="0 0 11`),
              svg.slice(0, 120));
    assert.ok(svg.endsWith('</svg>') && svg.includes('<marker id="arr'));
  }

  // Tab 3: summary, matrices, power charts and trajectories per node.
  const byNode = a.reception.by_node;
  assert.deepEqual(await cells(page, '#recPassNodeSummaryTable tbody tr'), byNode.map((n) => [
    n.node_id, `${n.receiving.count} / ${f(n.receiving.avg_power_db, 1)} dB`,
    `${n.passed.count} / ${f(n.passed.avg_power_db, 1)} dB`,
    delta(n.delta.avg_power_delta_db, ' dB', 2),
    `▲${n.all.rising_count} / ▼${n.all.lowering_count} / =${n.all.steady_count}`,
    delta(n.all.avg_power_step_db, ' dB', 2), `${n.all.total_hits} / ${f(n.past.total_hits, 0)}`,
    delta(n.vs_past.hits_delta, '', 1), delta(n.vs_past.avg_power_delta_db, ' dB', 2),
    `${pill(n.vs_past.power_trend)} ${pill(n.vs_past.hits_trend)}`]));
  const n0 = byNode[0];
  const matrix = await cells(page, '#recPassPerNodeMatrices .node-block:first-child tbody tr');
  assert.equal(matrix.length, 11);
  assert.deepEqual(matrix[1], ['Total Hits', f(n0.receiving.total_hits, 2),
                               f(n0.passed.total_hits, 2), delta(n0.delta.hits_delta, '', 0),
                               f(n0.all.total_hits, 2), f(n0.past.total_hits, 0),
                               `${delta(n0.vs_past.hits_delta, '', 1)} ${pill(n0.vs_past.hits_trend)}`]);
  assert.deepEqual(matrix[6], ['Peak Pass Power (dB)', f(n0.receiving.peak_power_db, 2),
                               f(n0.passed.peak_power_db, 2),
                               delta(n0.delta.peak_power_delta_db, ' dB', 2),
                               f(n0.all.peak_power_db, 2), f(n0.past.peak_power_db, 2),
                               `${delta(n0.vs_past.peak_power_delta_db, ' dB', 2)} ` +
                                   pill(n0.vs_past.peak_power_trend)]);
  assert.deepEqual(matrix[9], ['Mean SNR (dB)', f(n0.receiving.avg_snr_db, 2),
                               f(n0.passed.avg_snr_db, 2), delta(n0.delta.avg_snr_delta_db, ' dB', 2),
                               f(n0.all.avg_snr_db, 2), f(n0.past.avg_snr_db, 2),
                               delta(n0.vs_past.avg_snr_delta_db, ' dB', 2)]);
  const caption = {most_changed: 'Most Changed Receiving', most_recent: 'Most Recently Updated',
                   peak_power: 'Highest Peak Power'}[a.sample_sort];
  for (const [i, n] of byNode.entries()) {
    const sample = n.signals_sample.slice(0, 18);
    assert.equal(await page.textContent(`#recPassPowerSvgWrap .recpass-chart:nth-child(${i + 1}) ` +
                                        '.chart-head'),
                 `Node: ${n.node_id} (${sample.length} signals shown — isolated from other nodes | ` +
                 `${caption} | ${a.generated_at.slice(11, 19)} UTC)`);
    assert.deepEqual(await texts(page, `#recPassPower_${i} text[font-size="8"]`), sample.map((r) =>
        r.power_step_db > 0.05 ? `▲+${r.power_step_db.toFixed(1)}dB`
        : r.power_step_db < -0.05 ? `▼${r.power_step_db.toFixed(1)}dB` : '0.0dB'));
    assert.deepEqual(await texts(page, `#recPassPower_${i} text[font-size="9"][font-weight="700"]`),
                     sample.map((r) => r.freq_mhz.toFixed(1)));
    const traj = await cells(page, `#recPassDetailWrap .node-block:nth-child(${i + 1}) tbody tr`);
    assert.deepEqual(traj.map((c) => [c[0], c[1], c[2], c[4], c[7], c[13], c[14]]),
                     n.signals_sample.map((r) => [
                       r.node_id, r.reception_state, r.freq_mhz.toFixed(4), r.match_tag,
                       r.power_db.toFixed(1),
                       (r.delta_from_peak_db >= 0 ? '+' : '') + r.delta_from_peak_db.toFixed(1),
                       String(r.hits)]));
  }
  await openTab(page, 'tab-recpass');
  await page.selectOption('#recPassNodeSelect', byNode[1].node_id);
  assert.deepEqual(await texts(page, '#recPassPerNodeMatrices .node-block-title'),
                   [`Node: ${byNode[1].node_id} — Receiving Now vs. Passed Already Matrix`]);

  // Tab 4: band matrix, band chart, scatter of the listing, tag and node tables, node blocks.
  const m = await cells(page, '#compareMatrixTable tbody tr');
  const d12 = a.delta_1_to_2;
  assert.deepEqual(m[0], ['Total Signals', ...['1_1000', '1000_2000'].map((k) => String(b[k].count)),
                          delta(d12.count_delta, '', 0), String(b['2000_6000'].count),
                          String(b.all.count)]);
  assert.deepEqual(m[4], ['Mean RX Power (dB)', f(b['1_1000'].avg_power_db, 2),
                          f(b['1000_2000'].avg_power_db, 2), delta(d12.avg_power_delta_db, ' dB', 2),
                          f(b['2000_6000'].avg_power_db, 2), f(b.all.avg_power_db, 2)]);
  assert.deepEqual(m[7], ['GPS Tagged (%)', `${b['1_1000'].gps_pct}%`, `${b['1000_2000'].gps_pct}%`,
                          delta(d12.gps_pct_delta, '%', 1), `${b['2000_6000'].gps_pct}%`,
                          `${b.all.gps_pct}%`]);
  assert.deepEqual((await texts(page, '#bandBarSvg text')).filter((s) => s.endsWith('h')),
                   ['1_1000', '1000_2000', '2000_6000', 'all'].map((k) => `${b[k].total_hits}h`));
  assert.ok(listing.length > 0 && listing.length <= 2000);
  assert.equal(await page.$$eval('#scatterSvg circle.dot', (c) => c.length), listing.length);
  // Tags of online nodes only: none once the seeded nodes have gone quiet for too long.
  const tagRows = a.tag_comparison.length ? a.tag_comparison : [null];
  assert.deepEqual(await cells(page, '#tagCompareTable tbody tr'), tagRows.map((x) => x === null
      ? ['No data yet.'] : [
    x.match_tag, String(x.count_1_1000), String(x.count_1000_2000), String(x.count_2000_6000),
    String(x.receiving_count), String(x.passed_count), String(x.hits_all), f(x.avg_power_db, 1)]));
  assert.deepEqual(await cells(page, '#nodeCompareTable tbody tr'), a.node_comparison.map((x) => [
    x.node_id, `${x.count_1_1000} / ${x.count_1000_2000} / ${x.count_2000_6000}`,
    `${x.receiving_count} / ${x.passed_count}`, `${x.hits_all} (${f(x.past_hits, 0)})`,
    delta(x.delta_hits_vs_past, '', 1), `${f(x.avg_power_db, 1)} (${f(x.past_avg_power_db, 1)})`,
    delta(x.delta_power_vs_past, ' dB', 2), `▲${x.rising_count} / ▼${x.lowering_count}`]));
  for (const [i, n] of a.by_node_full.entries()) {
    assert.equal(await page.$$eval(`#nodeScatter_${i} circle.dot`, (c) => c.length),
                 n.signals.length);
    assert.equal(await page.textContent(`#comparePerNodeWrap .node-block:nth-child(${i + 1}) ` +
                                        '.node-block-meta'),
                 `Signals: ${n.bands.all.count} | Hits: ${n.bands.all.total_hits} | Avg: ` +
                 `${f(n.bands.all.avg_power_db, 1)} dB | Past Δ Hits: ${delta(n.vs_past.hits_delta, '', 1)}`);
  }
  assert.equal(apiCalls(requests).length, calls);
  assert.deepEqual(problems, []);
  await context.close();
});

test('node layout decides the per-node blocks; flowchart boxes filter the listing', async () => {
  const {page, context, problems, requests} = await openPage(browser);
  await waitForLoaded(page);
  await openTab(page, 'tab-recpass');
  await page.click('#autoRefreshToggleBtn');  // only the layout changes refresh the page
  const nodes = (await page.evaluate(() => QD.state.lastAnalytics.by_node_full)).map((n) => n.node_id);
  const blocks = async () => ({
    flow: await page.$$eval('#perNodeFlowchartsWrap .node-block', (e) => e.length),
    recpass: await page.$$eval('#recPassPerNodeMatrices .node-block', (e) => e.length),
    compare: await page.$$eval('#comparePerNodeWrap .node-block', (e) => e.length),
  });
  const layout = async (v) => {
    await page.selectOption('#globalNodeMode', v);
    await page.waitForFunction(() => !QD.state.refreshAllInFlight);
  };
  assert.deepEqual(await blocks(), {flow: nodes.length, recpass: nodes.length, compare: nodes.length});
  await layout('COMBINED');
  assert.deepEqual(await blocks(), {flow: 0, recpass: nodes.length, compare: 0});
  await layout(nodes[2]);
  assert.deepEqual(await blocks(), {flow: 1, recpass: 1, compare: 1});
  assert.equal(await page.inputValue('#recPassNodeSelect'), nodes[2]);
  await openTab(page, 'tab-recpass');
  await page.selectOption('#recPassNodeSelect', 'ALL_SEPARATED');  // the layout's node wins
  assert.equal(await page.inputValue('#recPassNodeSelect'), nodes[2]);
  assert.equal((await blocks()).recpass, 1);
  assert.equal(await page.textContent('#comparePerNodeWrap .node-block-title'),
               `Node: ${nodes[2]} — Isolated Band Matrix, Charts & Match Tags`);
  await layout('SEPARATED');

  // Band 2 of the diagram sets the band filter; a sub-band box opens the listing of its range.
  await openTab(page, 'tab-flow');
  await page.locator('#pipelineFlowSvg g.flow-click').nth(1).click();
  await page.waitForFunction(() => QD.state.currentBand === '1000-2000');
  assert.match(await page.getAttribute('#bf-1000-2000', 'class'), /active-btn/);
  const before = requests.length;
  await page.locator('#bandChainSvg g.flow-click').nth(3).click();  // 500-1000 MHz
  await page.waitForFunction(() => document.getElementById('tab-list').classList.contains('active'));
  await page.waitForFunction(() => QD.state.lastSignalsData.signals.every(
      (s) => s.freq_mhz >= 500 && s.freq_mhz <= 1000));
  assert.equal(await page.inputValue('#minMhz'), '500');
  assert.equal(await page.inputValue('#maxMhz'), '1000');
  assert.match(await page.getAttribute('#bf-ALL', 'class'), /active-btn/);
  const listed = requests.slice(before).filter((u) => u.includes('/api/signals?'));
  assert.equal(listed.length, 1);
  const q = new URL(listed[0]).searchParams;
  assert.deepEqual([q.get('band'), q.get('min_mhz'), q.get('max_mhz')], ['ALL', '500', '1000']);
  assert.deepEqual(problems, []);
  await context.close();
});

test('tabs 1 to 4 at 1440 and 1000 px: screenshots, nothing wider than its frame', async () => {
  const {page, context, problems} = await openPage(browser);
  await waitForLoaded(page);
  await openTab(page, 'tab-recpass');
  await page.click('#autoRefreshToggleBtn');
  for (const width of [1440, 1000]) {
    await page.setViewportSize({width, height: 900});
    for (const id of ['tab-match-past', 'tab-flow', 'tab-recpass', 'tab-compare']) {
      await openTab(page, id);
      // No element sticks out of the page; wide tables and charts scroll inside their frames.
      const over = await page.evaluate(() => document.documentElement.scrollWidth -
                                             document.documentElement.clientWidth);
      assert.equal(over, 0, `${id} at ${width} px is wider than the window`);
      await longShot(page, `analytics-${id}-${width}`);
    }
  }
  assert.deepEqual(problems, []);
  await context.close();
});
