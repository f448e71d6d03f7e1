// Tab 1 view: the match choice (chips, "Select All", "Top 6 Matches", a click on a node row), the
// baseline banner, the per-node overview table, and per scope the current-versus-past bar chart,
// the hit timeline across the stored snapshots and the comparison table, all drawn from the last
// match comparison answer.
(function () {
  'use strict';
  const QD = window.QD;
  const S = QD.state;
  const $ = QD.$;
  const esc = QD.esc;
  const fmt = QD.fmt;
  const C = QD.chart;

  const has = (v) => v !== null && v !== undefined && v !== '';
  // A count or hits figure as received (past averages carry one decimal), "—" when absent.
  const val = (v) => (has(v) && !isNaN(Number(v)) ? esc(v) : '—');
  const signed = (v) => (Number(v) >= 0 ? '+' : '') + esc(v);
  const num = (v) => (has(v) && !isNaN(Number(v)) ? Number(v) : 0);

  // ----- Match choice -----
  QD.toggleMatchChip = function (tag, checked) {
    const last = S.lastMatchHistory;
    let set = S.selectedMatchSet;
    if (!set) set = new Set(last && Array.isArray(last.available_matches) ? last.available_matches : []);
    if (checked) set.add(tag);
    else set.delete(tag);
    S.selectedMatchSet = set.size ? set : null;
    return QD.refreshMatchHistory();
  };
  QD.selectAllMatches = function () {
    S.selectedMatchSet = null;
    return QD.refreshMatchHistory();
  };
  QD.selectTopMatches = function (n) {
    const last = S.lastMatchHistory;
    if (!last) return Promise.resolve();
    const tags = (last.comparison || []).slice(0, n).map((r) => r.match_tag);
    S.selectedMatchSet = tags.length ? new Set(tags) : null;
    return QD.refreshMatchHistory();
  };
  QD.selectNodeForPast = function (id) {
    $('pastNodeSelect').value = id;
    S.selectedMatchSet = null;
    return QD.refreshMatchHistory();
  };

  // ----- Tables -----
  const MATCH_COLUMNS = ['Node Scope', 'Match Tag', 'Current Hits', 'Past Hits', 'Δ Hits',
                         '% vs Past', 'Hits Trend', 'Signals (RX/Pass)', 'Cur Avg dB',
                         'Past Avg dB', 'Δ Power'];
  const NUM_COLUMNS = new Set([3, 4, 5, 7, 8, 9, 10]);

  QD.buildMatchTableHtml = function (rows) {
    const head = '<thead><tr>' +
                 MATCH_COLUMNS.map((c, i) => `<th${NUM_COLUMNS.has(i) ? ' class="num"' : ''}>` +
                                             `${esc(c)}</th>`).join('') +
                 '</tr></thead>';
    if (!rows || !rows.length) {
      return head + '<tbody><tr><td class="empty" colspan="11">No data yet.</td></tr></tbody>';
    }
    const body = rows.map((r) => '<tr>' +
        `<td>${esc(r.node_id)}</td><td><b>${esc(r.match_tag)}</b></td>` +
        `<td><b>${val(r.current_hits)}</b></td>` +
        `<td class="num">${val(r.past_hits)}</td>` +
        `<td class="num">${QD.fmtDeltaHtml(r.delta_hits, '', 1)}</td>` +
        `<td class="num">${QD.fmtDeltaHtml(r.pct_change, '%', 1)}</td>` +
        `<td>${QD.trendPill(r.trend)}</td>` +
        `<td class="num">${val(r.current_signals)} (${val(r.receiving_count)}/` +
        `${val(r.passed_count)})</td>` +
        `<td class="num">${fmt(r.current_avg_power_db, 1)}</td>` +
        `<td class="num">${fmt(r.past_avg_power_db, 1)}</td>` +
        `<td class="num">${QD.fmtDeltaHtml(r.power_delta_db, ' dB', 2)}</td></tr>`).join('');
    return head + '<tbody>' + body + '</tbody>';
  };

  const OVERVIEW_COLUMNS = [['Node', 0], ['Signals (Cur / Past)', 1], ['RX Now (Cur / Past)', 1],
                            ['Passed (Cur / Past)', 1], ['Hits (Cur / Past)', 1],
                            ['Δ Hits vs Past', 1], ['Hits Trend', 0],
                            ['Avg Power (Cur / Past)', 1], ['Δ Power vs Past', 1],
                            ['Power Trend', 0], ['Live Rising / Lowering', 1]];

  QD.renderNodePastOverviewTable = function (overviews) {
    const chosen = $('pastNodeSelect').value;
    const head = '<thead><tr>' +
                 OVERVIEW_COLUMNS.map(([c, n]) => `<th${n ? ' class="num"' : ''}>${esc(c)}</th>`)
                     .join('') +
                 '</tr></thead>';
    let body;
    if (!overviews || !overviews.length) {
      body = '<tr><td class="empty" colspan="11">No node data yet.</td></tr>';
    } else {
      body = overviews.map((o) => {
        const cur = o.current || {};
        const past = o.past || {};
        const vs = o.vs_past || {};
        const id = String(o.node_id);
        const sel = id === chosen;
        const pct = has(vs.hits_pct_change) ? ` (${signed(vs.hits_pct_change)}%)` : '';
        return `<tr class="clickable${sel ? ' selected-row' : ''}" ` +
               `onclick="QD.selectNodeForPast('${QD.escJsAttr(id)}')">` +
               `<td><b>${esc(id)}</b>${sel ? ' <span class="pill b1">SELECTED</span>' : ''}</td>` +
               `<td class="num">${val(cur.count)} / ${fmt(past.total_signals, 0)}</td>` +
               `<td class="num">${val((o.receiving || {}).count)} / ${val(past.receiving_count)}</td>` +
               `<td class="num">${val((o.passed || {}).count)} / ${val(past.passed_count)}</td>` +
               `<td class="num"><b>${val(cur.total_hits)}</b> / ${val(past.total_hits)}</td>` +
               `<td class="num">${QD.fmtDeltaHtml(vs.hits_delta, '', 1)}${pct}</td>` +
               `<td>${QD.trendPill(vs.hits_trend)}</td>` +
               `<td class="num">${fmt(cur.avg_power_db, 1)} / ${fmt(past.avg_power_db, 1)} dB</td>` +
               `<td class="num">${QD.fmtDeltaHtml(vs.avg_power_delta_db, ' dB', 2)}</td>` +
               `<td>${QD.trendPill(vs.power_trend)}</td>` +
               `<td class="num"><span class="delta-pos">▲${val(cur.rising_count)}</span> / ` +
               `<span class="delta-neg">▼${val(cur.lowering_count)}</span> / ` +
               `=${val(cur.steady_count)}</td></tr>`;
      }).join('');
    }
    $('nodePastOverviewTable').innerHTML = head + '<tbody>' + body + '</tbody>';
  };

  // ----- Charts -----
  // Current versus past hits of the first 14 rows; HTML of an empty state without rows.
  QD.buildMatchBarSvg = function (rows, baselineLabel, scopeLabel, svgId) {
    if (!rows || !rows.length) return '<div class="empty">No match hit data.</div>';
    const sample = rows.slice(0, 14);
    const n = sample.length;
    const W = Math.max(580, n * 64 + 80);
    const H = 265;
    const top = 28;
    const ph = 165;
    const base = top + ph;
    let maxHits = 10;
    for (const r of sample) maxHits = Math.max(maxHits, num(r.current_hits), num(r.past_hits));
    const h = (v) => Math.max(1, (num(v) / maxHits) * ph);
    let s = C.open(svgId, W, H, W * 0.8);
    sample.forEach((r, i) => {
      const gx = 48 + 14 + i * 60;
      const hp = h(r.past_hits);
      const hc = h(r.current_hits);
      s += `<rect x="${gx}" y="${base - hp}" width="20" height="${hp}" fill="#e2e8f0" ` +
           `stroke="#000" stroke-width="1.2">${C.title(`${r.match_tag} past: ${r.past_hits}`)}</rect>`;
      s += C.text(gx + 10, base - hp - 4, r.past_hits, {'font-size': 8.5, fill: '#222',
                                                         'text-anchor': 'middle'});
      s += `<rect x="${gx + 22}" y="${base - hc}" width="20" height="${hc}" fill="#0038a8" ` +
           `stroke="#000" stroke-width="1.2">` +
           `${C.title(`${r.match_tag} current: ${r.current_hits}`)}</rect>`;
      s += C.text(gx + 32, base - hc - 4, r.current_hits, {'font-size': 8.5, 'font-weight': 700,
                                                            'text-anchor': 'middle'});
      const d = num(r.delta_hits);
      s += C.text(gx + 21, H - 52, signed(d), {'font-size': 8.5, 'font-weight': 700,
                                               'text-anchor': 'middle',
                                               fill: d > 0 ? '#0f6b2f' : d < 0 ? '#b81d13' : '#000'});
      s += C.text(gx + 21, H - 42, String(r.match_tag || '').slice(0, 14),
                  {'font-size': 9, 'font-weight': 700, transform: `rotate(28 ${gx + 21} ${H - 42})`});
    });
    s += `<line x1="48" y1="${top}" x2="48" y2="${base}" stroke="#000" stroke-width="1.3"/>`;
    s += `<line x1="48" y1="${base}" x2="${W - 16}" y2="${base}" stroke="#000" stroke-width="1.3"/>`;
    s += C.text(2, 24, `${maxHits} hits`, {'font-size': 9});
    s += C.text(44, base, '0', {'font-size': 9, 'text-anchor': 'end'});
    s += `<rect x="58" y="5" width="10" height="10" fill="#e2e8f0" stroke="#000"/>`;
    s += C.text(72, 14, `Past (${baselineLabel || ''})`, {'font-size': 9.5});
    s += `<rect x="${W - 175}" y="5" width="10" height="10" fill="#0038a8" stroke="#000"/>`;
    s += C.text(W - 161, 14, `Current (${scopeLabel})`, {'font-size': 9.5, 'font-weight': 700});
    return s + '</svg>';
  };

  // Hits of the first 8 series across the snapshot labels and the live point.
  QD.buildMatchTimelineSvg = function (timeline, svgId) {
    const labels = (timeline && timeline.labels) || [];
    const series = ((timeline && timeline.series) || []).slice(0, 8);
    if (!labels.length || !series.length) {
      return '<div class="empty">Store a snapshot to view hit trends.</div>';
    }
    const W = 580;
    const H = 265;
    const left = 48;
    const top = 22;
    const pw = 397;
    const ph = 195;
    let maxVal = 10;
    for (const sr of series) for (const v of sr.hits_series || []) maxVal = Math.max(maxVal, num(v));
    const x = (i) => (labels.length > 1 ? left + (i * pw) / (labels.length - 1) : left + pw / 2);
    const y = (v) => top + ph - (num(v) / maxVal) * ph;
    // Labels closer than their own width are turned so they do not run into each other.
    const turn = labels.length > 1 && pw / (labels.length - 1) < 60;
    let s = C.open(svgId, W, H, W * 0.8);
    labels.forEach((lb, i) => {
      const last = i === labels.length - 1;
      s += `<line x1="${x(i)}" y1="${top}" x2="${x(i)}" y2="${top + ph}" stroke="#e2e8f0" ` +
           `stroke-dasharray="3 2"/>`;
      const attrs = {'font-size': 8.5, 'text-anchor': turn ? 'start' : 'middle'};
      if (last) attrs['font-weight'] = 700;
      if (turn) attrs.transform = `rotate(25 ${x(i) - 4} ${H - 26})`;
      s += C.text(turn ? x(i) - 4 : x(i), H - 26, String(lb).slice(0, 12), attrs);
    });
    series.forEach((sr, k) => {
      const col = QD.SERIES_COLORS[k];
      const vals = sr.hits_series || [];
      const pts = labels.map((_, i) => `${x(i)},${y(vals[i])}`).join(' ');
      s += `<polyline points="${pts}" fill="none" stroke="${col}" stroke-width="2"/>`;
      labels.forEach((lb, i) => {
        s += `<circle cx="${x(i)}" cy="${y(vals[i])}" r="3.2" fill="${col}" stroke="#fff" ` +
             `stroke-width="0.8">${C.title(`${sr.match_tag} @ ${lb}: ${num(vals[i])} hits`)}` +
             '</circle>';
      });
      const ly = top + 10 + k * 18;
      s += `<rect x="${left + pw + 14}" y="${ly - 9}" width="10" height="10" fill="${col}"/>`;
      s += C.text(left + pw + 28, ly, String(sr.match_tag || '').slice(0, 15),
                  {'font-size': 9, 'font-weight': 700});
    });
    s += `<line x1="${left}" y1="${top}" x2="${left}" y2="${top + ph}" stroke="#000" ` +
         'stroke-width="1.3"/>';
    s += `<line x1="${left}" y1="${top + ph}" x2="${left + pw}" y2="${top + ph}" stroke="#000" ` +
         'stroke-width="1.3"/>';
    s += C.text(2, 14, `${maxVal} hits`, {'font-size': 9});
    s += C.text(left - 4, top + ph, '0', {'font-size': 9, 'text-anchor': 'end'});
    return s + '</svg>';
  };

  // ----- Drawing -----
  function chartCard(title, svgId, filename, inner) {
    return `<div class="card"><h2><span>${esc(title)}</span>` +
           `<span class="card-tools">${C.downloadButton(svgId, filename)}</span></h2>` +
           `<div class="svg-wrap">${inner}</div></div>`;
  }

  function renderChips(d) {
    const tags = Array.isArray(d.available_matches) ? d.available_matches : [];
    const chosen = new Set(Array.isArray(d.selected_matches) ? d.selected_matches : []);
    $('matchChipsWrap').innerHTML = tags.length
        ? tags.map((t) => `<label class="match-chip"><input type="checkbox"` +
                          `${chosen.has(t) ? ' checked' : ''} onchange="QD.toggleMatchChip('` +
                          `${QD.escJsAttr(t)}', this.checked)"> ${esc(t)}</label>`).join('')
        : 'No matches yet.';
  }

  function renderBanner(d) {
    const sel = $('pastNodeSelect').value;
    const scope = sel === 'ALL_SEPARATED' ? 'Every Node Separated'
                                          : sel === 'ALL' ? 'All Nodes' : `Node ${sel}`;
    const t = d.totals || {};
    $('pastBaselineBanner').textContent =
        `Scope: ${scope} | Baseline: ${d.baseline_label || ''} | Current: ${num(t.current_hits)} ` +
        `vs. Past: ${num(t.past_hits)} (Δ: ${num(t.delta_hits) >= 0 ? '+' : ''}${num(t.delta_hits)})`;
  }

  QD.renderMatchHistorySection = function () {
    const d = S.lastMatchHistory;
    if (!d) return;
    renderBanner(d);
    renderChips(d);
    QD.renderNodePastOverviewTable(d.node_overviews);
    const noSnapshots = !Array.isArray(d.snapshots) || !d.snapshots.length;
    const timeline = (tl, id) => QD.buildMatchTimelineSvg(noSnapshots ? null : tl, id);
    const separated = $('pastNodeSelect').value === 'ALL_SEPARATED';
    $('matchCombinedSection').style.display = separated ? 'none' : '';
    if (separated) {
      const details = Array.isArray(d.per_node_details) ? d.per_node_details : [];
      $('matchPerNodeSeparatedWrap').innerHTML = details.length
          ? details.map((nd, i) => {
              const id = String(nd.node_id);
              const t = nd.totals || {};
              const delta = `${num(t.delta_hits) >= 0 ? '+' : ''}${num(t.delta_hits)}`;
              return `<div class="node-block" style="border-left-color:${C.color(i)}">` +
                     `<div class="node-block-head"><span class="node-block-title">Node: ${esc(id)} ` +
                     '— Isolated Specific Matches &amp; Hits vs. Past</span>' +
                     `<span class="node-block-meta">Current Hits: ${num(t.current_hits)} | Past ` +
                     `Hits: ${num(t.past_hits)} | Δ: ${delta} | Matches: ${num(t.matches_compared)}` +
                     '</span></div><div class="grid-2">' +
                     chartCard(`${id} — Current vs. Past Hits`, `nodeMatchBar_${i}`,
                               `${id}_hits_vs_past.svg`,
                               QD.buildMatchBarSvg(nd.comparison, d.baseline_label, id,
                                                   `nodeMatchBar_${i}`)) +
                     chartCard(`${id} — Historical Hit Timeline`, `nodeMatchTl_${i}`,
                               `${id}_timeline.svg`, timeline(nd.timeline, `nodeMatchTl_${i}`)) +
                     '</div><div class="scroll-x"><table>' + QD.buildMatchTableHtml(nd.comparison) +
                     '</table></div></div>';
            }).join('')
          : '<div class="card empty">No per-node match data yet. Ingest signals to populate ' +
                'per-node match data.</div>';
      return;
    }
    $('matchPerNodeSeparatedWrap').innerHTML = '';
    const scope = has(d.node_id) ? String(d.node_id) : 'ALL';
    $('matchHitsBarWrap').innerHTML =
        QD.buildMatchBarSvg(d.comparison, d.baseline_label, scope, 'matchHitsBarSvg');
    $('matchTimelineWrap').innerHTML = timeline(d.timeline, 'matchTimelineSvg');
    $('matchPastCompareTable').innerHTML = QD.buildMatchTableHtml(d.comparison);
  };
})();
