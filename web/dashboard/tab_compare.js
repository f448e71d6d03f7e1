// Tab 4 view: the three bands and all data side by side (matrix and bar chart), frequency
// against power of the listing, the match tags by band and state, the nodes against their past,
// and the same band matrix, charts and tag table per node. Everything but the combined
// frequency-versus-power chart comes from the last analytics answer.
(function () {
  'use strict';
  const QD = window.QD;
  const S = QD.state;
  const $ = QD.$;
  const esc = QD.esc;
  const fmt = QD.fmt;
  const C = QD.chart;
  const D = QD.fmtDeltaHtml;

  const has = (v) => v !== null && v !== undefined && v !== '' && !isNaN(Number(v));
  const val = (v) => (has(v) ? esc(v) : '—');
  const num = (v) => (has(v) ? Number(v) : 0);
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

  const BAND_KEYS = ['1_1000', '1000_2000', '2000_6000'];

  QD.buildCompareMatrixHtml = function (bands, delta) {
    bands = bands || {};
    delta = delta || {};
    const b = (k) => bands[k] || {};
    const rows = [
      ['Total Signals', (x) => val(x.count), D(delta.count_delta, '', 0)],
      ['Receiving Now', (x) => val(x.receiving_count), D(delta.receiving_delta, '', 0)],
      ['Passed Already', (x) => val(x.passed_count), D(delta.passed_delta, '', 0)],
      ['Total Hits', (x) => val(x.total_hits), D(delta.hits_delta, '', 0)],
      ['Mean RX Power (dB)', (x) => fmt(x.avg_power_db, 2), D(delta.avg_power_delta_db, ' dB', 2)],
      ['Peak Pass Power (dB)', (x) => fmt(x.peak_power_db, 2),
       D(delta.peak_power_delta_db, ' dB', 2)],
      ['Mean SNR (dB)', (x) => fmt(x.avg_snr_db, 2), D(delta.avg_snr_delta_db, ' dB', 2)],
      ['GPS Tagged (%)', (x) => `${val(x.gps_pct)}%`, D(delta.gps_pct_delta, '%', 1)],
    ];
    return '<thead><tr><th>Metric</th><th class="num b1-head">1–1000 MHz</th>' +
           '<th class="num b2-head">1000–2000 MHz</th><th class="num">Δ (1k–2k - 1–1k)</th>' +
           '<th class="num b3-head">2000–6000 MHz</th><th class="num">ALL</th></tr></thead><tbody>' +
           rows.map(([m, f, d]) => `<tr><td><b>${esc(m)}</b></td>` +
                                   `<td class="num">${f(b('1_1000'))}</td>` +
                                   `<td class="num">${f(b('1000_2000'))}</td>` +
                                   `<td class="num">${d}</td>` +
                                   `<td class="num">${f(b('2000_6000'))}</td>` +
                                   `<td class="num"><b>${f(b('all'))}</b></td></tr>`).join('') +
           '</tbody>';
  };

  // Average power, peak power and hits of the three bands and of all data.
  QD.buildBandBarSvg = function (bands, svgId) {
    bands = bands || {};
    const groups = [['1-1000 MHz', '#0038a8', bands['1_1000']],
                    ['1000-2000 MHz', '#b81d13', bands['1000_2000']],
                    ['2000-6000 MHz', '#0f6b2f', bands['2000_6000']], ['ALL', '#000', bands.all]];
    const W = 540;
    const H = 235;
    const top = 26;
    const ph = 175;
    const base = top + ph;
    let maxHits = 10;
    for (const g of groups) maxHits = Math.max(maxHits, num((g[2] || {}).total_hits));
    const hDb = (db) => Math.min(ph, Math.max(0.03, ((has(db) ? Number(db) : -105) + 110) / 90) * ph);
    let s = C.open(svgId, W, H, 440);
    groups.forEach(([label, col, b], i) => {
      b = b || {};
      const gx = 48 + 20 + i * 120;
      const bar = (x, h, fill, extra, value, tip) =>
          `<rect x="${x}" y="${base - h}" width="24" height="${h}" fill="${fill}" ${extra}>` +
          `${C.title(tip)}</rect>` +
          C.text(x + 12, base - h - 4, value, {'font-size': 9, 'text-anchor': 'middle'});
      s += bar(gx, hDb(b.avg_power_db), col, 'fill-opacity="0.55" stroke="#000"',
               fmt(b.avg_power_db, 0), `${label} average: ${fmt(b.avg_power_db, 2)} dB`);
      s += bar(gx + 28, hDb(b.peak_power_db), col, 'stroke="#000"', fmt(b.peak_power_db, 0),
               `${label} peak: ${fmt(b.peak_power_db, 2)} dB`);
      const hh = Math.min(ph, (num(b.total_hits) / maxHits) * ph);
      s += bar(gx + 56, hh, '#fff', `stroke="${col}" stroke-width="2"`, `${num(b.total_hits)}h`,
               `${label}: ${num(b.total_hits)} hits`);
      s += C.text(gx + 40, base + 17, label, {'font-size': 10.5, 'font-weight': 700,
                                              'text-anchor': 'middle'});
    });
    s += `<line x1="48" y1="${top}" x2="48" y2="${base}" stroke="#000" stroke-width="1.2"/>`;
    s += `<line x1="48" y1="${base}" x2="${W - 8}" y2="${base}" stroke="#000" stroke-width="1.2"/>`;
    s += C.text(52, 14, 'Left: Avg dB | Middle: Peak dB | Hollow: Total Hits', {'font-size': 10});
    return s + '</svg>';
  };

  // Frequency against power of at most 2000 of the signals (every k-th when there are more),
  // with the band dividers at 1000 and 2000 MHz.
  QD.buildScatterSvg = function (signals, svgId) {
    const list = Array.isArray(signals) ? signals : [];
    const W = 540;
    const H = 235;
    const left = 48;
    const top = 22;
    const pw = 476;
    const ph = 179;
    let maxFreq = 2000;
    for (const r of list) if (has(r.freq_mhz)) maxFreq = Math.max(maxFreq, Number(r.freq_mhz));
    const x = (f) => left + (clamp(num(f), 0, maxFreq) / maxFreq) * pw;
    const y = (db) => top + ph - ((clamp(has(db) ? Number(db) : -105, -105, -20) + 105) / 85) * ph;
    let s = C.open(svgId, W, H, 440);
    for (const r of C.thin(list, 2000)) {
      const col = QD.bandColor(r.band);
      const rad = Math.min(8, 3.2 + 0.7 * Math.log2(Math.max(1, num(r.hits))));
      const style = r.reception_state === 'RECEIVING' ? `fill="${col}" stroke="#000" stroke-width="1"`
                                                      : `fill="#fff" stroke="${col}" stroke-width="2"`;
      s += `<circle class="dot" cx="${x(r.freq_mhz).toFixed(1)}" cy="${y(r.power_db).toFixed(1)}" ` +
           `r="${rad.toFixed(2)}" ${style}>` +
           `${C.title(`${r.node_id} | ${r.freq_mhz} MHz (${r.match_tag}): ${r.hits} hits`)}</circle>`;
    }
    for (const [f, col] of [[1000, '#0038a8'], [2000, '#b81d13']]) {
      s += `<line class="divider" x1="${x(f)}" y1="${top}" x2="${x(f)}" y2="${top + ph}" ` +
           `stroke="${col}" stroke-width="1.4" stroke-dasharray="4 3"/>`;
      s += C.text(x(f), top - 2, `${f} MHz`, {'font-size': 9.5, 'font-weight': 700, fill: col,
                                              'text-anchor': 'middle'});
    }
    s += `<line x1="${left}" y1="${top}" x2="${left}" y2="${top + ph}" stroke="#000" ` +
         'stroke-width="1.2"/>';
    s += `<line x1="${left}" y1="${top + ph}" x2="${left + pw}" y2="${top + ph}" stroke="#000" ` +
         'stroke-width="1.2"/>';
    s += C.text(2, 9, '-20 dB (Solid=RX, Hollow=Passed)', {'font-size': 9});
    s += C.text(left - 4, top + ph, '-105 dB', {'font-size': 9, 'text-anchor': 'end'});
    s += C.text(left, top + ph + 14, '1 MHz', {'font-size': 9});
    s += C.text(left + pw, top + ph + 14, `${Math.round(maxFreq)} MHz`,
                {'font-size': 9, 'text-anchor': 'end'});
    return s + '</svg>';
  };

  QD.buildTagTableHtml = function (rows) {
    const head = '<thead><tr><th>Match Tag</th><th class="num">1–1k</th><th class="num">1k–2k</th>' +
                 '<th class="num">2k–6k</th><th class="num">RX</th><th class="num">Pass</th>' +
                 '<th class="num">Hits</th><th class="num">Avg dB</th></tr></thead>';
    if (!Array.isArray(rows) || !rows.length) {
      return head + '<tbody><tr><td class="empty" colspan="8">No data yet.</td></tr></tbody>';
    }
    return head + '<tbody>' + rows.map((t) =>
        `<tr><td><b>${esc(t.match_tag)}</b></td><td class="num">${val(t.count_1_1000)}</td>` +
        `<td class="num">${val(t.count_1000_2000)}</td><td class="num">${val(t.count_2000_6000)}</td>` +
        `<td class="num">${val(t.receiving_count)}</td><td class="num">${val(t.passed_count)}</td>` +
        `<td class="num"><b>${val(t.hits_all)}</b></td>` +
        `<td class="num">${fmt(t.avg_power_db, 1)}</td></tr>`).join('') + '</tbody>';
  };

  // The combined chart follows the listing of the global filter.
  QD.renderScatterChart = function () {
    const wrap = $('scatterChartWrap');
    if (wrap) wrap.innerHTML = QD.buildScatterSvg(S.lastSignalsData.signals, 'scatterSvg');
  };
  QD.renderCombinedScatter = QD.renderScatterChart;

  QD.renderCompareSection = function () {
    const a = S.lastAnalytics;
    if (!a) return;
    $('compareMatrixTable').innerHTML = QD.buildCompareMatrixHtml(a.bands, a.delta_1_to_2);
    $('bandBarChartWrap').innerHTML = QD.buildBandBarSvg(a.bands, 'bandBarSvg');
    QD.renderScatterChart();
    const list = QD.nodesForLayout(a.by_node_full);
    $('comparePerNodeWrap').innerHTML = list.map((n, i) => {
      const id = String(n.node_id);
      const all = (n.bands || {}).all || {};
      const card = (title, inner) => `<div class="card"><h2><span>${esc(title)}</span></h2>` +
                                     `<div class="svg-wrap">${inner}</div></div>`;
      return `<div class="node-block" style="border-left-color:${C.color(i)}">` +
             `<div class="node-block-head"><span class="node-block-title">Node: ${esc(id)} — ` +
             'Isolated Band Matrix, Charts &amp; Match Tags</span><span class="node-block-meta">' +
             `Signals: ${num(all.count)} | Hits: ${num(all.total_hits)} | Avg: ` +
             `${fmt(all.avg_power_db, 1)} dB | Past Δ Hits: ` +
             `${D((n.vs_past || {}).hits_delta, '', 1)}</span></div>` +
             '<div class="scroll-x"><table>' + QD.buildCompareMatrixHtml(n.bands, n.delta_1_to_2) +
             '</table></div><div class="grid-2 node-charts">' +
             card(`${id} — Band Power & Hit Volume`, QD.buildBandBarSvg(n.bands, `nodeBandBar_${i}`)) +
             card(`${id} — Frequency vs. Power Plot`, QD.buildScatterSvg(n.signals, `nodeScatter_${i}`)) +
             '</div><div class="scroll-x"><table>' + QD.buildTagTableHtml(n.tag_comparison) +
             '</table></div></div>';
    }).join('');
  };

  QD.renderTagCompare = function () {
    const a = S.lastAnalytics;
    if (a) $('tagCompareTable').innerHTML = QD.buildTagTableHtml(a.tag_comparison);
  };

  QD.renderNodeCompare = function () {
    const a = S.lastAnalytics;
    if (!a) return;
    const rows = Array.isArray(a.node_comparison) ? a.node_comparison : [];
    const head = '<thead><tr><th>Node</th><th class="num">1–1k / 1k–2k / 2k–6k</th>' +
                 '<th class="num">RX / Pass</th><th class="num">Hits (Past)</th>' +
                 '<th class="num">Δ Hits</th><th class="num">Avg dB (Past)</th>' +
                 '<th class="num">Δ Power</th><th class="num">Live ▲ / ▼</th></tr></thead>';
    const body = rows.length
        ? rows.map((n) => `<tr><td><b>${esc(n.node_id)}</b></td>` +
                          `<td class="num">${val(n.count_1_1000)} / ${val(n.count_1000_2000)} / ` +
                          `${val(n.count_2000_6000)}</td>` +
                          `<td class="num">${val(n.receiving_count)} / ${val(n.passed_count)}</td>` +
                          `<td class="num"><b>${val(n.hits_all)}</b> (${fmt(n.past_hits, 0)})</td>` +
                          `<td class="num">${D(n.delta_hits_vs_past, '', 1)}</td>` +
                          `<td class="num">${fmt(n.avg_power_db, 1)} (${fmt(n.past_avg_power_db, 1)})</td>` +
                          `<td class="num">${D(n.delta_power_vs_past, ' dB', 2)}</td>` +
                          `<td class="num"><span class="delta-pos">▲${val(n.rising_count)}</span> / ` +
                          `<span class="delta-neg">▼${val(n.lowering_count)}</span></td></tr>`).join('')
        : '<tr><td class="empty" colspan="8">No nodes yet.</td></tr>';
    $('nodeCompareTable').innerHTML = head + '<tbody>' + body + '</tbody>';
  };
})();
