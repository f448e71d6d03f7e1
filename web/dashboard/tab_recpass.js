// Tab 3 view: signals being received now against those that have passed, per node: a summary
// row per node, a matrix per chosen node (receiving, passed, their difference, the node's live
// total, its past baseline and the change against it), a power chart of the node's sample and a
// trajectory table of every sample row. Drawn from the last analytics answer without a request.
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
  const D0 = (v) => D(v, '', 0);
  const D1 = (v) => D(v, '', 1);
  const DdB = (v) => D(v, ' dB', 2);
  const Ds = (v) => D(v, 's', 1);
  const P = QD.trendPill;

  const MODE_CAPTIONS = {most_changed: 'Most Changed Receiving', most_recent: 'Most Recently Updated',
                         peak_power: 'Highest Peak Power'};

  const riseLower = (all) =>
      `<span class="delta-pos">▲${val(all.rising_count)}</span> / ` +
      `<span class="delta-neg">▼${val(all.lowering_count)}</span> / =${val(all.steady_count)}`;

  // Rebuilds the node selector and returns the entries of byNode it chooses.
  function chooseNodes(byNode) {
    const sel = $('recPassNodeSelect');
    const prev = sel.value;
    const ids = byNode.map((n) => String(n.node_id));
    sel.innerHTML = '<option value="ALL_SEPARATED">All Nodes (Separate Matrix Each)</option>' +
                    ids.map((id) => `<option value="${esc(id)}">Only Node: ${esc(id)}</option>`)
                        .join('');
    const one = QD.getSelectedSingleNode();
    if (one !== null && ids.includes(one)) sel.value = one;
    else sel.value = prev === 'ALL_SEPARATED' || ids.includes(prev) ? prev : 'ALL_SEPARATED';
    return sel.value === 'ALL_SEPARATED' ? byNode
                                         : byNode.filter((n) => String(n.node_id) === sel.value);
  }

  function summaryTable(byNode) {
    const head = '<thead><tr><th>Node</th><th class="num rec-head">RX Now (Cnt / Avg dB)</th>' +
                 '<th class="num pas-head">Passed (Cnt / Avg dB)</th>' +
                 '<th class="num">Δ Power (RX - Pass)</th><th class="num">Live Rising / Lowering</th>' +
                 '<th class="num">Mean Step (dB)</th><th class="num">Hits (Now / Past)</th>' +
                 '<th class="num">Δ Hits vs Past</th><th class="num">Avg Power vs Past</th>' +
                 '<th>Node Past Trend</th></tr></thead>';
    if (!byNode.length) {
      return head + '<tbody><tr><td class="empty" colspan="10">No nodes recorded yet.</td></tr></tbody>';
    }
    return head + '<tbody>' + byNode.map((n) => {
      const rec = n.receiving || {};
      const pas = n.passed || {};
      const all = n.all || {};
      const vs = n.vs_past || {};
      return `<tr><td><b>${esc(n.node_id)}</b></td>` +
             `<td class="num">${val(rec.count)} / ${fmt(rec.avg_power_db, 1)} dB</td>` +
             `<td class="num">${val(pas.count)} / ${fmt(pas.avg_power_db, 1)} dB</td>` +
             `<td class="num">${DdB((n.delta || {}).avg_power_delta_db)}</td>` +
             `<td class="num">${riseLower(all)}</td>` +
             `<td class="num">${DdB(all.avg_power_step_db)}</td>` +
             `<td class="num"><b>${val(all.total_hits)}</b> / ${fmt((n.past || {}).total_hits, 0)}</td>` +
             `<td class="num">${D1(vs.hits_delta)}</td>` +
             `<td class="num">${DdB(vs.avg_power_delta_db)}</td>` +
             `<td>${P(vs.power_trend)} ${P(vs.hits_trend)}</td></tr>`;
    }).join('') + '</tbody>';
  }

  function matrixHtml(n, i) {
    const id = String(n.node_id);
    const rec = n.receiving || {};
    const pas = n.passed || {};
    const all = n.all || {};
    const d = n.delta || {};
    const past = n.past || {};
    const vs = n.vs_past || {};
    const f = (v) => fmt(v, 2);
    const dur = QD.fmtDur;
    const rows = [
      ['Signal Count', f(rec.count), f(pas.count), D0(d.count_delta), f(all.count),
       fmt(past.total_signals, 0), `${D1(vs.signals_delta)} ${P(vs.signals_trend)}`],
      ['Total Hits', f(rec.total_hits), f(pas.total_hits), D0(d.hits_delta), f(all.total_hits),
       fmt(past.total_hits, 0), `${D1(vs.hits_delta)} ${P(vs.hits_trend)}`],
      ['Current / Last RX Power (dB)', f(rec.avg_power_db), f(pas.avg_power_db),
       DdB(d.avg_power_delta_db), f(all.avg_power_db), f(past.avg_power_db),
       `${DdB(vs.avg_power_delta_db)} ${P(vs.power_trend)}`],
      ['RX Now Avg Power vs Past (dB)', f(rec.avg_power_db), '—', '—', f(rec.avg_power_db),
       f(past.receiving_avg_power_db),
       `${DdB(vs.receiving_avg_power_delta_db)} ${P(vs.receiving_power_trend)}`],
      ['Passed Avg Power vs Past (dB)', '—', f(pas.avg_power_db), '—', f(pas.avg_power_db),
       f(past.passed_avg_power_db),
       `${DdB(vs.passed_avg_power_delta_db)} ${P(vs.passed_power_trend)}`],
      ['Running Avg Power (dB)', f(rec.avg_running_power_db), f(pas.avg_running_power_db),
       DdB(d.avg_running_power_delta_db), f(all.avg_running_power_db), '—', '—'],
      ['Peak Pass Power (dB)', f(rec.peak_power_db), f(pas.peak_power_db),
       DdB(d.peak_power_delta_db), f(all.peak_power_db), f(past.peak_power_db),
       `${DdB(vs.peak_power_delta_db)} ${P(vs.peak_power_trend)}`],
      ['Mean Drop From Peak (dB)', f(rec.avg_drop_from_peak_db), f(pas.avg_drop_from_peak_db),
       DdB(d.avg_drop_from_peak_delta_db), f(all.avg_drop_from_peak_db), '—', '—'],
      ['Live Power Step (Rising/Lowering)', DdB(rec.avg_power_step_db), DdB(pas.avg_power_step_db),
       DdB(d.avg_power_step_delta_db), DdB(all.avg_power_step_db), '—',
       `<span class="delta-pos">▲${val(all.rising_count)} Rising</span> / ` +
           `<span class="delta-neg">▼${val(all.lowering_count)} Lowering</span> / ` +
           `=${val(all.steady_count)}`],
      ['Mean SNR (dB)', f(rec.avg_snr_db), f(pas.avg_snr_db), DdB(d.avg_snr_delta_db),
       f(all.avg_snr_db), f(past.avg_snr_db), DdB(vs.avg_snr_delta_db)],
      ['Mean Pass Duration', dur(rec.avg_pass_duration_sec), dur(pas.avg_pass_duration_sec),
       Ds(d.avg_pass_duration_delta_sec), dur(all.avg_pass_duration_sec),
       dur(past.avg_pass_duration_sec), Ds(vs.avg_pass_duration_delta_sec)],
    ];
    return `<div class="node-block" style="border-left-color:${C.color(i)}">` +
           `<div class="node-block-head"><span class="node-block-title">Node: ${esc(id)} — ` +
           'Receiving Now vs. Passed Already Matrix</span>' +
           `<span class="node-block-meta">RX: ${val(rec.count)} | Passed: ${val(pas.count)} | ` +
           `Hits: ${val(all.total_hits)} (Past: ${val(past.total_hits)}) | ` +
           `Live ▲${val(all.rising_count)} / ▼${val(all.lowering_count)}</span></div>` +
           '<div class="scroll-x"><table class="recpass-matrix"><thead><tr>' +
           `<th>Metric (${esc(id)} Only)</th><th class="num rec-head">Receiving Now</th>` +
           '<th class="num pas-head">Passed Already</th><th class="num">Δ (RX - Pass)</th>' +
           '<th class="num">Node Live Total</th><th class="num">Node Past Baseline</th>' +
           '<th class="num">Δ Live vs. Past (Rising / Lowering)</th></tr></thead><tbody>' +
           rows.map((r) => `<tr><td><b>${esc(r[0])}</b></td><td class="num">${r[1]}</td>` +
                           `<td class="num">${r[2]}</td><td class="num">${r[3]}</td>` +
                           `<td class="num"><b>${r[4]}</b></td><td class="num">${r[5]}</td>` +
                           `<td class="num">${r[6]}</td></tr>`).join('') +
           '</tbody></table></div></div>';
  }

  // Power of the first 18 sample rows: peak (dashed), current (solid) and running average (blue
  // line) on a -105 to -25 dB scale, with frequency, state and power step under each.
  QD.buildRecPassPowerSvg = function (nodeId, rows, svgId) {
    const sample = rows.slice(0, 18);
    const n = sample.length;
    const W = Math.max(640, n * 60 + 80);
    const H = 250;
    const top = 26;
    const ph = 168;
    const base = top + ph;
    const y = (db) => top + ph - ((Math.min(-25, Math.max(-105, Number(db))) + 105) / 80) * ph;
    let s = C.open(svgId, W, H, W * 0.8);
    sample.forEach((r, i) => {
      const x = 52 + 12 + i * 58;
      const col = r.reception_state === 'RECEIVING' ? '#0f6b2f' : '#7a3e00';
      const pk = has(r.peak_power_db) ? y(r.peak_power_db) : base;
      const pw = has(r.power_db) ? y(r.power_db) : base;
      const avg = has(r.avg_power_db) ? r.avg_power_db : r.power_db;
      const tip = `${r.freq_mhz} MHz (${r.match_tag}): RX ${fmt(r.power_db, 1)} dB, ` +
                  `peak ${fmt(r.peak_power_db, 1)} dB, avg ${fmt(avg, 1)} dB`;
      s += `<g>${C.title(tip)}`;
      s += `<rect x="${x}" y="${Math.min(pk, base - 2)}" width="36" ` +
           `height="${Math.max(2, base - pk)}" fill="#fff" stroke="#000" stroke-dasharray="3 2"/>`;
      s += `<rect x="${x + 4}" y="${Math.min(pw, base - 2)}" width="16" ` +
           `height="${Math.max(2, base - pw)}" fill="${col}"/>`;
      if (has(avg)) {
        s += `<line x1="${x + 2}" y1="${y(avg)}" x2="${x + 34}" y2="${y(avg)}" stroke="#0038a8" ` +
             'stroke-width="2.2"/>';
      }
      s += '</g>';
      s += C.text(x + 18, H - 36, fmt(r.freq_mhz, 1), {'font-size': 9, 'font-weight': 700,
                                                       'text-anchor': 'middle'});
      s += C.text(x + 18, H - 23, r.reception_state === 'RECEIVING' ? 'RX' : 'PASS',
                  {'font-size': 8.5, 'font-weight': 700, fill: col, 'text-anchor': 'middle'});
      const st = has(r.power_step_db) ? Number(r.power_step_db) : 0;
      const [label, fill] = st > 0.05 ? [`▲+${st.toFixed(1)}dB`, '#0f6b2f']
                            : st < -0.05 ? [`▼${st.toFixed(1)}dB`, '#b81d13'] : ['0.0dB', '#333'];
      s += C.text(x + 18, H - 10, label, {'font-size': 8, 'font-weight': 700, fill,
                                          'text-anchor': 'middle'});
    });
    s += `<line x1="52" y1="${top}" x2="52" y2="${base}" stroke="#000" stroke-width="1.2"/>`;
    s += `<line x1="52" y1="${base}" x2="${W - 12}" y2="${base}" stroke="#000" stroke-width="1.2"/>`;
    s += C.text(48, top + 4, '-25 dB', {'font-size': 9, 'text-anchor': 'end'});
    s += C.text(48, base, '-105 dB', {'font-size': 9, 'text-anchor': 'end'});
    s += C.text(56, 14, `Node ${nodeId} — Solid: RX Power | Dashed: Peak Pass | Blue: Running Avg ` +
                        '| Bottom: Power Step (▲Rise / ▼Lower)', {'font-size': 10});
    return s + '</svg>';
  };

  function powerChartHtml(a, n, i) {
    const id = String(n.node_id);
    const rows = Array.isArray(n.signals_sample) ? n.signals_sample : [];
    const frame = `<div class="svg-wrap recpass-chart" style="border-left:4px solid ${C.color(i)}">`;
    if (!rows.length) return frame + `<div class="empty"><b>Node ${esc(id)}:</b> No signals.</div></div>`;
    const caption = MODE_CAPTIONS[a.sample_sort] || MODE_CAPTIONS.most_changed;
    const time = typeof a.generated_at === 'string' && a.generated_at.length >= 19
        ? ` | ${a.generated_at.slice(11, 19)} UTC` : '';
    return frame + `<div class="chart-head"><b>Node: ${esc(id)} (${Math.min(18, rows.length)} ` +
           `signals shown — isolated from other nodes | ${esc(caption)}${esc(time)})</b></div>` +
           QD.buildRecPassPowerSvg(id, rows, `recPassPower_${i}`) + '</div>';
  }

  function deltaVsPeak(v) {
    if (!has(v)) return '—';
    const x = Number(v);
    return `<span class="${x >= -3 ? 'delta-pos' : 'delta-neg'}">${x >= 0 ? '+' : ''}` +
           `${x.toFixed(1)}</span>`;
  }

  const TRAJ_COLUMNS = [['Node', 0], ['State', 0], ['Freq (MHz)', 1], ['Band', 0], ['Match Tag', 0],
                        ['Signal Type', 0], ['Match Source', 0], ['RX Power', 1],
                        ['Prev Power', 1], ['Step (dB)', 1], ['Trend', 0], ['Avg Power', 1],
                        ['Peak Pass', 1], ['Δ vs Peak', 1], ['Hits', 1], ['Timestamp', 0],
                        ['Pass Dur', 1], ['Age', 1]];

  function trajectoryHtml(n, i) {
    const id = String(n.node_id);
    const rows = Array.isArray(n.signals_sample) ? n.signals_sample : [];
    const all = n.all || {};
    const text = (v) => (v === null || v === undefined || v === '' ? '—' : esc(v));
    const body = rows.length
        ? rows.map((r) => {
            const st = String(r.reception_state || '');
            const ref = text(r.match_ref);
            return `<tr><td><b>${esc(r.node_id)}</b></td>` +
                   `<td><span class="pill ${st === 'RECEIVING' ? 'rec' : 'pas'}">${esc(st)}</span></td>` +
                   `<td class="num"><b>${fmt(r.freq_mhz, 4)}</b></td>` +
                   `<td><span class="pill ${QD.bandClass(r.band)}">${esc(r.band)}</span></td>` +
                   `<td><b>${esc(r.match_tag)}</b></td><td>${text(r.signal_type)}</td>` +
                   `<td class="cut" style="max-width:220px" title="${ref}">${ref}</td>` +
                   `<td class="num"><b>${fmt(r.power_db, 1)}</b></td>` +
                   `<td class="num">${fmt(r.prev_power_db, 1)}</td>` +
                   `<td class="num">${DdB(r.power_step_db)}</td><td>${P(r.power_trend)}</td>` +
                   `<td class="num">${fmt(r.avg_power_db, 1)}</td>` +
                   `<td class="num">${fmt(r.peak_power_db, 1)}</td>` +
                   `<td class="num">${deltaVsPeak(r.delta_from_peak_db)}</td>` +
                   `<td class="num">${val(r.hits)}</td>` +
                   `<td class="ts">${esc(QD.fmtTs(r.last_seen, r.last_seen_epoch))}</td>` +
                   `<td class="num">${QD.fmtDur(r.pass_duration_sec)}</td>` +
                   `<td class="num">${QD.fmtDur(r.age_sec)}</td></tr>`;
          }).join('')
        : '<tr><td class="empty" colspan="18">No signals for this node.</td></tr>';
    return `<div class="node-block" style="border-left-color:${C.color(i)}">` +
           `<div class="node-block-head"><span class="node-block-title">Node: ${esc(id)} — Signal ` +
           `Pass Trajectory (${rows.length} signals)</span><span class="node-block-meta">` +
           `▲${val(all.rising_count)} Rising | ▼${val(all.lowering_count)} Lowering | ` +
           `=${val(all.steady_count)} Steady</span></div><div class="scroll-x"><table><thead><tr>` +
           TRAJ_COLUMNS.map(([c, nm]) => `<th${nm ? ' class="num"' : ''}>${esc(c)}</th>`).join('') +
           `</tr></thead><tbody>${body}</tbody></table></div></div>`;
  }

  QD.renderRecPassComparison = function () {
    const a = S.lastAnalytics;
    if (!a || !a.reception) return;
    $('recPassBaselineLabel').textContent = `Past Baseline: ${a.baseline_label || 'None'}`;
    const byNode = Array.isArray(a.reception.by_node) ? a.reception.by_node : [];
    const chosen = chooseNodes(byNode);
    $('recPassNodeSummaryTable').innerHTML = summaryTable(byNode);
    const set = (id, html, empty) => {
      const el = $(id);
      el.className = empty ? 'empty' : '';
      el.innerHTML = html;
    };
    if (!chosen.length) {
      set('recPassPerNodeMatrices', 'No node data available.', true);
      set('recPassPowerSvgWrap', 'No signal power data.', true);
      set('recPassDetailWrap', 'No signal trajectories.', true);
      return;
    }
    set('recPassPerNodeMatrices', chosen.map((n, i) => matrixHtml(n, i)).join(''), false);
    set('recPassPowerSvgWrap', chosen.map((n, i) => powerChartHtml(a, n, i)).join(''), false);
    set('recPassDetailWrap', chosen.map((n, i) => trajectoryHtml(n, i)).join(''), false);
  };
})();
