// Tab 9: the signals whose received power changed most within one noon-to-noon day, per node,
// from /api/analytics/changing_24h: the day, clock, node, band, ranking and limit controls, the
// banner, the node overview, and per node a swing chart, an hourly timeline and the ranking table.
// Timers reload it at most once per 5 s; every control forces a load.
(function () {
  'use strict';
  const QD = window.QD;
  const $ = QD.$;
  const esc = QD.esc;
  const C = QD.chart;

  const V = (QD.changing24 = {last: null, inFlight: false, abortCtrl: null, lastFetchedMs: 0});
  const MIN_RELOAD_MS = 5000;
  const RED = '#b81d13';
  const GREEN = '#0f6b2f';
  const BLUE = '#0038a8';

  const has = (v) => v !== null && v !== undefined && v !== '' && !isNaN(Number(v));
  const num = (v, dflt = 0) => (has(v) ? Number(v) : dflt);
  const count = (n) => num(n).toLocaleString();
  const f1 = (v) => QD.fmt(v, 1);
  // A chart wider than its frame keeps its design width and scrolls inside the frame.
  const openWide = (id, w, h) => C.open(id, w, h).replace('style="background:#fff"',
                                                          `style="background:#fff;min-width:${w}px"`);

  function tzOffsetMin() {
    return $('chg24TzMode').value === 'UTC' ? 0 : -new Date().getTimezoneOffset();
  }

  function ensureDate() {
    const input = $('chg24DateInput');
    if (!input.value) input.value = QD.getDefaultNoonDateStr(tzOffsetMin());
    return input.value;
  }

  QD.buildChanging24hParams = function () {
    const p = new URLSearchParams();
    p.set('window_date', ensureDate());
    p.set('tz_offset_min', String(tzOffsetMin()));
    p.set('node_id', $('chg24NodeSel').value || 'ALL_SEPARATED');
    p.set('band', $('chg24BandSel').value || 'ALL');
    p.set('sort_by', $('chg24SortBy').value || 'power_swing_db');
    p.set('limit', $('chg24Limit').value || '0');
    return p.toString();
  };

  // Loads the tab. Every call that starts aborts the request before it; a timer's call is
  // skipped while one is in flight or within 5 s of the last successful load.
  QD.refreshChanging24h = async function (force = true) {
    if (!force && (V.inFlight || Date.now() - V.lastFetchedMs < MIN_RELOAD_MS)) return;
    if (V.abortCtrl) V.abortCtrl.abort();
    const ctrl = new AbortController();
    V.abortCtrl = ctrl;
    V.inFlight = true;
    const banner = $('chg24WindowBanner');
    if (force && !V.last) {
      banner.textContent = 'Loading 24h (12:00 → next day 12:00) per-node signal changes...';
    }
    try {
      const r = await QD.apiFetch('/api/analytics/changing_24h?' + QD.buildChanging24hParams(),
                                  {signal: ctrl.signal});
      if (!r.ok) {
        banner.textContent = `Tab 9 load warning: HTTP ${r.status} (will retry automatically)`;
        return;
      }
      const data = await r.json();
      if (ctrl.signal.aborted) return;
      V.last = data;
      V.lastFetchedMs = Date.now();
      QD.renderChanging24h();
    } catch (e) {
      if (e && e.name === 'AbortError') return;
      banner.textContent = 'Tab 9 load error: ' + (e && e.message ? e.message : e);
    } finally {
      V.inFlight = false;
    }
  };

  QD.shiftChanging24hDay = function (days) {
    const d = new Date(ensureDate() + 'T12:00:00Z');
    d.setUTCDate(d.getUTCDate() + days);
    $('chg24DateInput').value = d.toISOString().slice(0, 10);
    return QD.refreshChanging24h(true);
  };
  QD.resetChanging24hCurrent = function () {
    $('chg24DateInput').value = QD.getDefaultNoonDateStr(tzOffsetMin());
    return QD.refreshChanging24h(true);
  };
  QD.selectChanging24hNode = function (nid) {
    QD.selectOption($('chg24NodeSel'), nid, `Only Node: ${nid}`);
    return QD.refreshChanging24h(true);
  };
  QD.exportChanging24hCsv = function () {
    window.location.href = '/api/export/changing_24h_csv?' + QD.buildChanging24hParams();
  };

  function bannerText(d) {
    const w = d.window || {};
    const t = d.totals || {};
    let s = `24h Window: ${w.start_local || ''} → ${w.end_local || ''} (${w.tz_label || 'UTC'}) | ` +
            `Nodes: ${num(t.nodes_count)} | Changing Signals: ${num(t.changing_signals)} | ` +
            `Max Swing Factor: ${num(t.max_swing_db).toFixed(1)} dB | ` +
            `Change Events: ${num(t.total_change_events)}`;
    if (has(t.top_changer_freq_mhz)) {
      s += ` | Top Swing: ${t.top_changer_node || ''} @ ${Number(t.top_changer_freq_mhz).toFixed(3)} ` +
           `MHz (Δ ${num(t.top_changer_swing_db).toFixed(1)} dB)`;
    }
    return s;
  }

  const powerAt = (db, local, color) => has(db)
      ? `<b style="color:${color}">${f1(db)} dB</b> @ ${esc(local)}`
      : '—';

  function overviewHtml(nodes) {
    const head = '<thead><tr><th>Node (Click to Isolate)</th><th class="num">Changing Signals</th>' +
                 '<th class="num">Max Swing Factor</th><th class="num">Avg Swing Factor</th>' +
                 '<th>Lowest RX (dB &amp; Timestamp)</th><th>Highest RX (dB &amp; Timestamp)</th>' +
                 '<th class="num">Change Events</th><th>Top Swing Signal</th></tr></thead>';
    if (!nodes.length) {
      return head + '<tbody><tr><td colspan="8" class="empty">No nodes found in this 24-hour ' +
             'window.</td></tr></tbody>';
    }
    let rows = '';
    for (const n of nodes) {
      const s = n.summary || {};
      const top = has(s.top_freq_mhz)
          ? `<b>${Number(s.top_freq_mhz).toFixed(4)} MHz</b> (${esc(s.top_match_tag)}) — ` +
            `Δ ${f1(s.top_swing_db)} dB`
          : '—';
      rows += `<tr class="clickable" onclick="QD.selectChanging24hNode('${QD.escJsAttr(n.node_id)}')">` +
              `<td><b>${esc(n.node_id)}</b></td>` +
              `<td class="num"><b>${num(s.changing_signals)}</b></td>` +
              `<td class="num"><b>${f1(s.max_swing_db)} dB</b></td>` +
              `<td class="num">${f1(s.avg_swing_db)} dB</td>` +
              `<td class="ts">${powerAt(s.node_min_power_db, s.node_min_power_local, RED)}</td>` +
              `<td class="ts">${powerAt(s.node_max_power_db, s.node_max_power_local, GREEN)}</td>` +
              `<td class="num">${num(s.total_change_events)} (<span class="delta-pos">▲` +
              `${num(s.rising_events)}</span>/<span class="delta-neg">▼${num(s.lowering_events)}` +
              '</span>)</td>' +
              `<td>${top}</td></tr>`;
    }
    return head + '<tbody>' + rows + '</tbody>';
  }

  const txt = (x, y, text, attrs) => `<text x="${x}" y="${y}" ${attrs}>${esc(text)}</text>`;

  // Swing chart: per signal a bar from its lowest to its highest power, dots at both ends, a
  // tick at the latest power and the times of both extremes under the plot.
  function swingChart(id, nodeId, sigs) {
    const sample = sigs.slice(0, 14);
    const n = sample.length;
    const W = Math.max(640, n * 76 + 90);
    const H = 315;
    const L = 54, R = 18, T = 34, B = 84;
    const ph = H - T - B;
    const lo = (s) => num(s.min_power_db, -95);
    const hi = (s) => num(s.max_power_db, -40);
    const yMin = Math.floor((Math.min(...sample.map(lo)) - 5) / 5) * 5;
    const yMax = Math.ceil((Math.max(...sample.map(hi)) + 5) / 5) * 5;
    const span = Math.max(10, yMax - yMin);
    const y = (db) => T + ph - ((db - yMin) / span) * ph;
    let s = openWide(id, W, H);
    const step = span > 50 ? 15 : 10;
    for (let g = Math.ceil(yMin / step) * step; g <= yMax; g += step) {
      s += `<line x1="${L}" y1="${y(g)}" x2="${W - R}" y2="${y(g)}" stroke="#e2e8f0" ` +
           'stroke-dasharray="3 2"/>';
      s += txt(L - 6, y(g) + 3, `${g} dB`, 'font-size="8.5" fill="#222" text-anchor="end"');
    }
    sample.forEach((sg, i) => {
      const gx = L + 16 + i * 72;
      const cx = gx + 20;
      const l = lo(sg), h = hi(sg);
      const latest = num(sg.latest_power_db, h);
      const swing = has(sg.power_swing_db) ? Number(sg.power_swing_db) : Math.max(0, h - l);
      const dir = sg.swing_direction;
      const rising = dir === 'LOW->HIGH';
      const col = rising ? BLUE : RED;
      const yh = y(h), yl = y(l);
      const tip = `${nodeId} | ${QD.fmt(sg.freq_mhz, 4)} MHz (${sg.match_tag || ''})\n` +
                  `Swing Factor: ${swing.toFixed(2)} dB (${dir || ''})\n` +
                  `Lowest RX: ${l.toFixed(1)} dB @ ${sg.min_power_local || sg.min_power_at || ''}\n` +
                  `Highest RX: ${h.toFixed(1)} dB @ ${sg.max_power_local || sg.max_power_at || ''}\n` +
                  `Latest RX: ${latest.toFixed(1)} dB | Events: ${num(sg.change_events)}`;
      s += `<g>${C.title(tip)}`;
      s += `<rect x="${gx + 8}" y="${yh}" width="24" height="${Math.max(3, yl - yh)}" ` +
           `fill="${rising ? '#dcebff' : '#fdecea'}" stroke="${col}" stroke-width="1.5"/>`;
      s += `<line x1="${gx + 5}" y1="${y(latest)}" x2="${gx + 35}" y2="${y(latest)}" ` +
           'stroke="#000" stroke-width="2"/>';
      s += `<circle cx="${cx}" cy="${yh}" r="4" fill="${GREEN}" stroke="#000"/>`;
      s += `<circle cx="${cx}" cy="${yl}" r="4" fill="${RED}" stroke="#000"/>`;
      s += txt(cx, Math.max(T - 2, yh - 14), `Δ${swing.toFixed(1)}dB`,
               `font-size="8.5" font-weight="700" fill="${col}" text-anchor="middle"`);
      s += txt(cx, Math.max(T + 8, yh - 5), h.toFixed(1),
               `font-size="8" font-weight="700" fill="${GREEN}" text-anchor="middle"`);
      s += txt(cx, Math.min(T + ph + 11, yl + 12), l.toFixed(1),
               `font-size="8" font-weight="700" fill="${RED}" text-anchor="middle"`);
      s += txt(cx, H - 58, `${QD.fmt(sg.freq_mhz, 1)} MHz`,
               'font-size="8.5" font-weight="700" text-anchor="middle"');
      s += txt(cx, H - 45, `L:${sg.min_power_hhmm || ''}`,
               `font-size="7.8" fill="${RED}" text-anchor="middle"`);
      s += txt(cx, H - 34, `H:${sg.max_power_hhmm || ''}`,
               `font-size="7.8" fill="${GREEN}" text-anchor="middle"`);
      const mark = rising ? '▲ L→H' : dir === 'HIGH->LOW' ? '▼ H→L' : '=';
      s += txt(cx, H - 22, mark,
               `font-size="7.5" font-weight="700" fill="${col}" text-anchor="middle"`);
      s += '</g>';
    });
    s += `<line x1="${L}" y1="${T}" x2="${L}" y2="${T + ph}" stroke="#000" stroke-width="1.3"/>`;
    s += `<line x1="${L}" y1="${T + ph}" x2="${W - R}" y2="${T + ph}" stroke="#000" ` +
         'stroke-width="1.3"/>';
    s += `<circle cx="64" cy="14" r="4" fill="${RED}" stroke="#000"/>` +
         txt(72, 17, 'Lowest RX (dB & Time)', `font-size="9" font-weight="700" fill="${RED}"`);
    s += `<circle cx="206" cy="14" r="4" fill="${GREEN}" stroke="#000"/>` +
         txt(214, 17, 'Highest RX (dB & Time)', `font-size="9" font-weight="700" fill="${GREEN}"`);
    s += `<rect x="352" y="9" width="10" height="10" fill="#dcebff" stroke="${BLUE}"/>` +
         txt(366, 17, 'Swing Bar (Δ dB) | Black Tick = Latest', 'font-size="9" font-weight="700"');
    return s + '</svg>';
  }

  // Timeline chart: the hour's largest single-signal swing as bars, the six top signals' hourly
  // swings as lines, and a legend column on the right.
  function timelineChart(id, nodeId, hourly, sigs, hourLabels) {
    const W = 640, H = 315, L = 48, R = 148, T = 28, B = 46;
    const pw = W - L - R, ph = H - T - B;
    const x = (i) => L + (i / 24) * pw;
    const b = Math.max(6, pw / 24 - 3);
    const top6 = sigs.slice(0, 6);
    const maxOf = (arr) => Math.max(5, ...arr.map((v) => num(v)));
    const yMax = Math.max(maxOf(hourly.map((hh) => hh.max_signal_swing_db)),
                          maxOf(top6.flatMap((sg) => sg.hourly_swing_series || [])));
    const y = (v) => T + ph - (Math.max(0, v) / yMax) * ph;
    const label = (i) => (i === 24 ? '12:00+1d'
                                   : (hourly[i] && hourly[i].label) || hourLabels[i] || '');
    let s = C.open(id, W, H);
    for (let i = 0; i <= 24; i += 3) {
      const mid = i === 12;
      s += `<line x1="${x(i)}" y1="${T}" x2="${x(i)}" y2="${T + ph}" ` +
           `stroke="${mid ? '#000' : '#e2e8f0'}" stroke-dasharray="${mid ? '4 2' : '2 2'}"/>`;
      const bold = i === 0 || i === 12 || i === 24 ? ' font-weight="700"' : '';
      s += txt(x(i), H - 22, label(i), `font-size="8.5" text-anchor="middle"${bold}`);
    }
    hourly.forEach((hh, i) => {
      const v = num(hh.max_signal_swing_db);
      if (!(v > 0)) return;
      const low = has(hh.min_power_db) ? `${f1(hh.min_power_db)} dB (${hh.min_power_local || ''})` : '—';
      const high = has(hh.max_power_db) ? `${f1(hh.max_power_db)} dB (${hh.max_power_local || ''})` : '—';
      s += `<rect x="${x(i) + 1.5}" y="${y(v)}" width="${b}" height="${Math.max(1.5, T + ph - y(v))}" ` +
           'fill="#e2e8f0" stroke="#94a3b8" stroke-width="0.8">' +
           C.title(`${nodeId} @ ${label(i)}: Max Signal Swing ${v.toFixed(1)} dB | Hour Lowest: ` +
                   `${low} | Hour Highest: ${high} (${num(hh.events)} events)`) + '</rect>';
    });
    top6.forEach((sg, k) => {
      const col = QD.SERIES_COLORS[k];
      const series = sg.hourly_swing_series || [];
      const mins = sg.hourly_min_series || [];
      const maxs = sg.hourly_max_series || [];
      const pts = series.map((v, i) => `${x(i) + b / 2},${y(num(v))}`).join(' ');
      if (pts) s += `<polyline points="${pts}" fill="none" stroke="${col}" stroke-width="2"/>`;
      series.forEach((v, i) => {
        if (!(num(v) > 0)) return;
        s += `<circle cx="${x(i) + b / 2}" cy="${y(num(v))}" r="3" fill="${col}" stroke="#fff" ` +
             'stroke-width="0.8">' +
             C.title(`${QD.fmt(sg.freq_mhz, 3)} MHz @ ${label(i)}: Swing ${num(v).toFixed(1)} dB ` +
                     `(Low ${f1(mins[i])} dB → High ${f1(maxs[i])} dB)`) + '</circle>';
      });
      const ly = T + 14 + k * 24;
      s += `<rect x="${W - R + 10}" y="${ly - 9}" width="10" height="10" fill="${col}"/>`;
      s += txt(W - R + 24, ly, `${QD.fmt(sg.freq_mhz, 1)} MHz (Δ${f1(sg.power_swing_db)})`,
               'font-size="8.6" font-weight="700"');
      s += txt(W - R + 24, ly + 10, `L:${sg.min_power_hhmm || ''} H:${sg.max_power_hhmm || ''}`,
               'font-size="7.6" fill="#333"');
    });
    s += `<line x1="${L}" y1="${T}" x2="${L}" y2="${T + ph}" stroke="#000" stroke-width="1.3"/>`;
    s += `<line x1="${L}" y1="${T + ph}" x2="${L + pw}" y2="${T + ph}" stroke="#000" ` +
         'stroke-width="1.3"/>';
    s += txt(L - 4, T + 4, `${yMax.toFixed(0)} dB`, 'font-size="9" text-anchor="end"');
    s += txt(L - 4, T + ph, '0', 'font-size="9" text-anchor="end"');
    s += txt(W / 2, 14, '12:00 → 00:00 → 12:00+1d Hourly Swing Factor Timeline (Bars: Peak ' +
             'Hourly Swing | Lines: Top 6 Signals)',
             'font-size="9.5" font-weight="700" text-anchor="middle"');
    return s + '</svg>';
  }

  function dirPill(d) {
    if (d === 'LOW->HIGH') return '<span class="pill rec">▲ LOW→HIGH</span>';
    if (d === 'HIGH->LOW') return '<span class="pill b2">▼ HIGH→LOW</span>';
    return '<span class="pill">EVEN</span>';
  }

  const extreme = (db, local, at, color) =>
      `<b style="color:${color}">${f1(db)} dB</b><br><span class="ts-small">` +
      `${esc(local || at || '—')}</span>`;

  function rankingTable(sigs) {
    const head = '<thead><tr><th class="num">#</th><th class="num">Freq (MHz)</th><th>Band</th>' +
                 '<th>Match Tag</th><th class="num">Swing Factor (dB)</th>' +
                 '<th>Lowest RX (dB &amp; Timestamp)</th><th>Highest RX (dB &amp; Timestamp)</th>' +
                 '<th>Swing Dir</th><th>Start → Latest dB</th><th class="num">Total |Δ dB|</th>' +
                 '<th class="num">Events</th><th class="num">Hits</th><th>Last Change</th></tr></thead>';
    if (!sigs.length) {
      return head + '<tbody><tr><td colspan="13" class="empty">No signal changes recorded for ' +
             'this node in this 12:00–12:00 window.</td></tr></tbody>';
    }
    let rows = '';
    for (const sg of sigs) {
      rows += `<tr><td class="num">${esc(sg.rank)}</td>` +
              `<td class="num"><b>${QD.fmt(sg.freq_mhz, 4)}</b></td>` +
              `<td><span class="pill ${QD.bandClass(sg.band)}">${esc(sg.band)}</span></td>` +
              `<td>${esc(sg.match_tag)}</td>` +
              `<td class="num"><b>${QD.fmt(sg.power_swing_db, 2)} dB</b></td>` +
              `<td class="nowrap">${extreme(sg.min_power_db, sg.min_power_local, sg.min_power_at, RED)}</td>` +
              `<td class="nowrap">${extreme(sg.max_power_db, sg.max_power_local, sg.max_power_at, GREEN)}</td>` +
              `<td>${dirPill(sg.swing_direction)}</td>` +
              `<td class="nowrap">${f1(sg.start_power_db)} → <b>${f1(sg.latest_power_db)}</b></td>` +
              `<td class="num">${f1(sg.total_abs_delta_db)} dB</td>` +
              `<td class="num">${esc(sg.change_events)}</td>` +
              `<td class="num">${esc(sg.hits)}</td>` +
              `<td class="ts">${esc(sg.last_change_local || sg.last_change_at || '')}</td></tr>`;
    }
    return head + '<tbody>' + rows + '</tbody>';
  }

  function nodeBlock(d, n, i) {
    const s = n.summary || {};
    const sigs = Array.isArray(n.top_signals) ? n.top_signals : [];
    const hourly = Array.isArray(n.hourly_activity) ? n.hourly_activity : [];
    const hourLabels = (d.window && d.window.hour_labels) || [];
    const id = n.node_id;
    const shown = sigs.length;
    const changing = num(s.changing_signals) || shown;
    const scope = d.unlimited === true ? 'UNLIMITED' : `Top ${num(d.limit)}`;
    const meta = `Listed: ${count(shown)} / ${count(changing)} (${scope}) | ` +
                 `Max Swing: ${f1(s.max_swing_db)} dB | Avg Swing: ${f1(s.avg_swing_db)} dB | ` +
                 `Events: ${num(s.total_change_events)} | ▲${num(s.rising_events)} / ` +
                 `▼${num(s.lowering_events)}`;
    const barId = `chg24Bar_${i}`;
    const tlId = `chg24Tl_${i}`;
    const dl = (svgId, file) => `<button type="button" class="small-btn" onclick="QD.downloadSVG(` +
                                `'${svgId}', '${QD.escJsAttr(file)}')">Download SVG</button>`;
    const bar = sigs.length
        ? `<div class="svg-wrap">${swingChart(barId, id, sigs)}</div>`
        : '<div class="empty">No changing signals recorded for this node in this 12:00–12:00 ' +
          'window.</div>';
    const tl = hourly.length
        ? `<div class="svg-wrap">${timelineChart(tlId, id, hourly, sigs, hourLabels)}</div>`
        : '<div class="empty">No 24h timeline data.</div>';
    return `<div class="node-block" style="border-left-color:${C.color(i)}">` +
           '<div class="node-block-head"><span class="node-block-title">Node: ' +
           `${esc(id)} — Lowest vs. Highest Received Swing Factor (12:00 → Next Day 12:00)</span>` +
           `<span class="node-block-meta">${esc(meta)}</span></div>` +
           '<div class="grid-2">' +
           `<div class="card"><h2><span>${esc(id)} — Lowest vs. Highest Received (Swing Factor &amp; ` +
           `Timestamps)</span>${dl(barId, `${id}_24h_swing_factor.svg`)}</h2>${bar}</div>` +
           `<div class="card"><h2><span>${esc(id)} — 12:00 → 12:00 Hourly Swing Timeline</span>` +
           `${dl(tlId, `${id}_24h_swing_timeline.svg`)}</h2>${tl}</div></div>` +
           `<div class="chg24-rank-box"><table>${rankingTable(sigs)}</table></div></div>`;
  }

  QD.renderChanging24h = function () {
    const d = V.last;
    if (!d) return;
    const nodes = Array.isArray(d.by_node) ? d.by_node : [];
    const avail = Array.isArray(d.available_nodes) ? d.available_nodes.map(String) : [];
    const sel = $('chg24NodeSel');
    const prev = sel.value;
    sel.innerHTML = '<option value="ALL_SEPARATED">Every Node Separated</option>' +
                    avail.map((n) => `<option value="${esc(n)}">Only Node: ${esc(n)}</option>`)
                        .join('');
    sel.value = prev === 'ALL_SEPARATED' || avail.includes(prev) ? prev : 'ALL_SEPARATED';
    if (d.window && d.window.window_date) $('chg24DateInput').value = d.window.window_date;
    const changing = num((d.totals || {}).changing_signals);
    $('changing24hTabBtn').textContent = changing > 0
        ? `9. Most Changing (24h 12:00–12:00: ${count(changing)})`
        : '9. Most Changing (24h 12:00–12:00)';
    $('chg24WindowBanner').textContent = bannerText(d);
    $('chg24NodeOverviewTable').innerHTML = overviewHtml(nodes);
    $('chg24PerNodeWrap').innerHTML = nodes.length
        ? nodes.map((n, i) => nodeBlock(d, n, i)).join('')
        : '<div class="card empty">No per-node change data in this 24-hour 12:00–12:00 window.</div>';
  };
})();
