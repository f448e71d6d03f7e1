// Tab 10: the signals missing now (not heard for the server's count of completed sweeps) within
// one noon-to-noon day, from /api/signals/gone: four tiles, node chips, the hour filter, three
// per-node charts, the missing-signals table, and the archive of saved day reports with save,
// view and download. The newest load always wins: older answers are dropped by a request token.
(function () {
  'use strict';
  const QD = window.QD;
  const $ = QD.$;
  const esc = QD.esc;
  const C = QD.chart;

  const V = (QD.gone24 = {
    hourFilter: -1, inFlight: false, abortCtrl: null, lastMs: 0, reqSeq: 0,
  });
  const MIN_RELOAD_MS = 3000;
  const MAX_TABLE_ROWS = 2000;
  const CRIMSON = '#b00020';
  const GREEN = '#0f6b2f';
  const BLUE = '#0038a8';
  const CHART_CAPTIONS = {
    longest_absent: 'Longest Missing First',
    most_recent: 'Most Recently Gone',
    peak_power: 'Highest Peak dB',
    most_flapping: 'Most Flapping First',
  };

  const has = (v) => v !== null && v !== undefined && v !== '' && !isNaN(Number(v));
  const num = (v, dflt = 0) => (has(v) ? Number(v) : dflt);
  // A chart wider than its frame keeps its design width and scrolls inside the frame.
  const openWide = (id, w, h) => C.open(id, w, h).replace('style="background:#fff"',
                                                          `style="background:#fff;min-width:${w}px"`);
  const txt = (x, y, text, attrs) => `<text x="${x}" y="${y}" ${attrs}>${esc(text)}</text>`;

  QD.getGone24TzOffsetMin = function () {
    return $('gone24TzMode').value === 'UTC' ? 0 : -new Date().getTimezoneOffset();
  };
  function ensureDate() {
    const input = $('gone24DateInput');
    if (!input.value) input.value = QD.getDefaultNoonDateStr(QD.getGone24TzOffsetMin());
    return input.value;
  }

  QD.buildGone24Params = function () {
    const p = new URLSearchParams();
    p.set('window_date', ensureDate());
    p.set('tz_offset_min', String(QD.getGone24TzOffsetMin()));
    p.set('view_mode', 'gone_only');
    p.set('node_id', $('gone24NodeSel').value || 'ALL');
    p.set('band', $('gone24BandSel').value || 'ALL');
    const sort = $('gone24SortBy').value || 'gone_for_sec';
    p.set('sort_by', sort);
    p.set('sort_dir', sort === 'freq_mhz' || sort === 'node_id' ? 'asc' : 'desc');
    p.set('chart_sort', $('gone24ChartSort').value || 'longest_absent');
    const search = $('gone24Search').value.trim();
    if (search) p.set('search', search);
    if ($('gone24IncOfflineChk').checked) p.set('include_offline', 'true');
    if (V.hourFilter >= 0 && V.hourFilter <= 23) p.set('hour_idx', String(V.hourFilter));
    return p.toString();
  };

  // Loads the tab. A timer's call is skipped while a load is in flight or within 3 s of the last
  // successful one; every call that starts aborts the one before, and only the latest call's
  // answer is drawn and may clear the in-flight flag.
  QD.refreshGone24h = async function (force = true) {
    if (!force && (V.inFlight || Date.now() - V.lastMs < MIN_RELOAD_MS)) return;
    const token = ++V.reqSeq;
    if (V.abortCtrl) V.abortCtrl.abort();
    const ctrl = new AbortController();
    V.abortCtrl = ctrl;
    V.inFlight = true;
    if (force) $('kpiRuleWindow').textContent = 'Loading...';
    try {
      const r = await QD.apiFetch('/api/signals/gone?' + QD.buildGone24Params(),
                                  {signal: ctrl.signal});
      if (!r.ok || token !== V.reqSeq) return;
      const data = await r.json();
      if (token !== V.reqSeq) return;
      V.lastMs = Date.now();
      QD.renderGone24Data(data);
    } catch (e) {
      // Aborted or failed loads end silently; the next load tries again.
    } finally {
      if (token === V.reqSeq) V.inFlight = false;
    }
  };

  QD.shiftGone24hDay = function (days) {
    const d = new Date(ensureDate() + 'T12:00:00Z');
    d.setUTCDate(d.getUTCDate() + days);
    $('gone24DateInput').value = d.toISOString().slice(0, 10);
    V.hourFilter = -1;
    return QD.refreshGone24h(true);
  };
  QD.resetGone24hCurrent = function () {
    $('gone24DateInput').value = QD.getDefaultNoonDateStr(QD.getGone24TzOffsetMin());
    V.hourFilter = -1;
    return QD.refreshGone24h(true);
  };
  QD.setGone24HourFilter = function (h) {
    V.hourFilter = Number(h) === V.hourFilter ? -1 : Number(h);
    return QD.refreshGone24h(true);
  };
  QD.setGone24Node = function (nid) {
    QD.selectOption($('gone24NodeSel'), nid);
    return QD.refreshGone24h(true);
  };
  QD.onGone24SearchInput = QD.debounce(() => QD.refreshGone24h(true), 220);
  QD.exportGone24Csv = function () {
    window.location.href = '/api/export/gone_csv?' + QD.buildGone24Params();
  };

  const maxOf = (arr) => (Array.isArray(arr) && arr.length ? Math.max(...arr.map((v) => num(v))) : 0);

  function renderTiles(d, missing, perNode) {
    const w = d.window || {};
    $('kpiCurrentlyOff').textContent = String(missing.length);
    $('kpiPeakOnline').textContent = String(Math.max(0, ...perNode.map((n) => maxOf(n.hourly_online))));
    const longest = Math.max(0, ...missing.map((m) => num(m.gone_for_sec)));
    $('kpiLongestDur').textContent = longest > 0 ? QD.fmtDur(longest) : '—';
    const k = num(d.gone_after_sweeps) || 3;
    $('kpiRuleWindow').textContent = `Missing ≥${k} sweeps | ${w.window_date || ''} 12:00 → ` +
                                     `${w.next_date || ''} 12:00 (${w.tz_label || 'UTC'})`;
  }

  function renderChips(d, perNode) {
    const labels = (d.window && d.window.hour_labels) || null;
    const badge = $('gone24HourFilterBadge');
    if (V.hourFilter >= 0 && V.hourFilter <= 23 && Array.isArray(labels)) {
      badge.innerHTML = `Hour Filter: <b>${esc(labels[V.hourFilter])}</b> ` +
                        '<a href="#" class="gone-clear" onclick="QD.setGone24HourFilter(-1); ' +
                        'return false;">[Clear]</a>';
      badge.style.display = '';
    } else {
      badge.style.display = 'none';
      badge.innerHTML = '';
    }
    $('gone24NodeChips').innerHTML = perNode.map((n) =>
        `<span class="match-chip" onclick="QD.setGone24Node('${QD.escJsAttr(n.node_id)}')">` +
        `<b>${esc(n.node_id)}</b>${n.online === false ? ' [OFFLINE]' : ''}: ` +
        `<span class="gone-red">${num(n.still_gone_count)} missing</span> | ` +
        `<span class="gone-green">peak ${maxOf(n.hourly_online)} online</span></span>`).join('');
  }

  // A node's chart in a frame edged in the node's colour, with its download button.
  const frame = (i, head, svgId, file, svg) =>
      `<div class="gone-frame" style="border-left-color:${C.color(i)}">` +
      `<div class="gone-frame-head">${head}<button type="button" class="small-btn" ` +
      `onclick="QD.downloadSVG('${svgId}', '${QD.escJsAttr(file)}')">Download SVG</button></div>` +
      `<div class="svg-wrap">${svg}</div></div>`;

  function longestChart(n, id) {
    const sample = n.longest_missing.slice(0, 18);
    const cnt = sample.length;
    const W = Math.max(660, cnt * 60 + 84), H = 225, L = 56, T = 24, B = 56;
    const ph = H - T - B;
    const maxSec = Math.max(60, ...sample.map((s) => num(s.gone_for_sec)));
    let s = openWide(id, W, H);
    sample.forEach((m, i) => {
      const x = L + 10 + i * 58;
      const bh = Math.max(3, (num(m.gone_for_sec) / maxSec) * ph);
      const top = T + ph - bh;
      s += `<rect x="${x}" y="${top}" width="34" height="${bh}" fill="${CRIMSON}" stroke="#000">` +
           C.title(`${QD.fmt(m.freq_mhz, 4)} MHz: gone ${QD.fmtDur(m.gone_for_sec)}`) + '</rect>';
      s += txt(x + 17, Math.max(T + 10, top - 3), QD.fmtDur(m.gone_for_sec),
               'font-size="8" font-weight="700" text-anchor="middle"');
      s += txt(x + 17, H - 34, QD.fmt(m.freq_mhz, 1),
               'font-size="8.8" font-weight="700" text-anchor="middle"');
      s += txt(x + 17, H - 18, `Last ${String(m.last_seen_hm || '').slice(0, 5)}`,
               'font-size="7.8" fill="#444" text-anchor="middle"');
    });
    s += `<line x1="${L}" y1="${T}" x2="${L}" y2="${T + ph}" stroke="#000" stroke-width="1.2"/>`;
    s += `<line x1="${L}" y1="${T + ph}" x2="${W - 10}" y2="${T + ph}" stroke="#000" ` +
         'stroke-width="1.2"/>';
    s += txt(L - 4, T + 4, QD.fmtDur(maxSec), 'font-size="8.5" text-anchor="end"');
    s += txt(L - 4, T + ph, '0s', 'font-size="8.5" text-anchor="end"');
    s += txt(W / 2, 13, 'Ranked Longest Gone First (≥3 Sweeps Missing) — Bar Height: Missing ' +
             'Duration | Bottom: Freq (MHz) & Last Seen (24h)', 'font-size="9.5" text-anchor="middle"');
    return s + '</svg>';
  }

  function onlineChart(n, labels, id) {
    const W = 820, H = 175, L = 44, T = 22, B = 34;
    const ph = H - T - B;
    const step = (W - L - 16) / 24;
    const zeros = new Array(24).fill(0);
    const on = Array.isArray(n.hourly_online) ? n.hourly_online : zeros;
    const off = Array.isArray(n.hourly_disappeared) ? n.hourly_disappeared : zeros;
    const maxVal = Math.max(1, ...on.map((v) => num(v)), ...off.map((v) => num(v)));
    const bw = Math.max(4, (step - 8) / 2);
    const bar = (x, v, col) => {
      const h = Math.max(1, (num(v) / maxVal) * ph);
      return `<rect x="${x}" y="${T + ph - h}" width="${bw}" height="${h}" fill="${col}"/>`;
    };
    let s = openWide(id, W, H);
    for (let h = 0; h < 24; h++) {
      const x = L + h * step + 3;
      const chosen = h === V.hourFilter;
      const label = String(labels[h] || '').slice(0, 2);
      s += `<g class="gone-hour" data-hour="${h}" style="cursor:pointer" ` +
           `onclick="QD.setGone24HourFilter(${h})">` +
           C.title(`${labels[h] || h}: ${num(on[h])} online / ${num(off[h])} went missing`);
      if (chosen) {
        s += `<rect x="${x - 2}" y="${T}" width="${step - 2}" height="${ph}" fill="#e6f6ec" ` +
             `stroke="${GREEN}"/>`;
      } else {
        s += `<rect x="${x - 2}" y="${T}" width="${step - 2}" height="${ph}" fill="#fff" ` +
             'fill-opacity="0"/>';
      }
      s += bar(x, on[h], GREEN) + bar(x + bw + 1, off[h], CRIMSON);
      s += txt(x + bw, H - 18, label,
               `font-size="8" text-anchor="middle"${chosen ? ' font-weight="700"' : ''}`);
      if (num(on[h]) > 0 || num(off[h]) > 0) {
        s += txt(x + bw, H - 6, `${num(on[h])}/${num(off[h])}`,
                 'font-size="7.2" fill="#333" text-anchor="middle"');
      }
      s += '</g>';
    }
    s += `<line x1="${L}" y1="${T}" x2="${L}" y2="${T + ph}" stroke="#000"/>`;
    s += `<line x1="${L}" y1="${T + ph}" x2="${W - 16}" y2="${T + ph}" stroke="#000"/>`;
    s += txt(L - 4, T + 4, String(maxVal), 'font-size="9" text-anchor="end"');
    s += txt(L - 4, T + ph, '0', 'font-size="9" text-anchor="end"');
    s += txt(W / 2, 13, '24-Hour Clock (12:00 → 23:00 → 00:00 → 11:00) — Click any hour to ' +
             'filter table', 'font-size="9.5" text-anchor="middle"');
    return s + '</svg>';
  }

  function powerChart(n, id) {
    const sample = n.chart_sample.slice(0, 18);
    const cnt = sample.length;
    const W = Math.max(660, cnt * 64 + 84), H = 262, L = 52, T = 26, B = 64;
    const ph = H - T - B;
    const y = (db) => T + ph - ((Math.min(-25, Math.max(-105, num(db, -105))) + 105) / 80) * ph;
    const bottom = T + ph;
    let s = openWide(id, W, H);
    for (const g of [-45, -65, -85]) {
      s += `<line x1="${L}" y1="${y(g)}" x2="${W - 10}" y2="${y(g)}" stroke="#e2e8f0" ` +
           'stroke-dasharray="3 2"/>';
    }
    sample.forEach((m, i) => {
      const x = L + 12 + i * 62;
      const yp = y(m.peak_power_db), yr = y(m.power_db);
      const ya = y(has(m.avg_power_db) ? m.avg_power_db : m.power_db);
      s += `<g>${C.title(`${QD.fmt(m.freq_mhz, 4)} MHz | Last ${QD.fmt(m.power_db, 1)} dB | ` +
                          `Peak ${QD.fmt(m.peak_power_db, 1)} dB | Avg ` +
                          `${QD.fmt(m.avg_power_db, 1)} dB | Gone ${QD.fmtDur(m.gone_for_sec)}`)}`;
      s += `<rect x="${x}" y="${Math.min(yp, bottom - 2)}" width="38" ` +
           `height="${Math.max(2, bottom - yp)}" fill="#fff" stroke="#000" stroke-width="1.2" ` +
           'stroke-dasharray="3 2"/>';
      s += `<rect x="${x + 4}" y="${Math.min(yr, bottom - 2)}" width="16" ` +
           `height="${Math.max(2, bottom - yr)}" fill="${CRIMSON}" stroke="#000"/>`;
      s += `<line x1="${x + 2}" y1="${ya}" x2="${x + 36}" y2="${ya}" stroke="${BLUE}" ` +
           'stroke-width="2.2"/>';
      s += txt(x + 19, H - 42, QD.fmt(m.freq_mhz, 1),
               'font-size="9" font-weight="700" text-anchor="middle"');
      s += txt(x + 19, H - 29, QD.fmtDur(m.gone_for_sec),
               `font-size="8.2" font-weight="700" fill="${CRIMSON}" text-anchor="middle"`);
      s += txt(x + 19, H - 14, `Last ${String(m.last_seen_hm || '').slice(0, 5)}`,
               'font-size="7.8" fill="#333" text-anchor="middle"');
      s += '</g>';
    });
    s += `<line x1="${L}" y1="${T}" x2="${L}" y2="${bottom}" stroke="#000" stroke-width="1.2"/>`;
    s += `<line x1="${L}" y1="${bottom}" x2="${W - 10}" y2="${bottom}" stroke="#000" ` +
         'stroke-width="1.2"/>';
    s += txt(L - 4, T + 4, '-25 dB', 'font-size="9" text-anchor="end"');
    s += txt(L - 4, bottom, '-105 dB', 'font-size="9" text-anchor="end"');
    s += txt(W / 2, 14, `Node ${n.node_id} — Solid Red: Last RX dB | Dashed: Peak dB | Blue ` +
             'Line: Avg dB | Bottom: Gone Duration & Last Seen (24h)',
             'font-size="10" text-anchor="middle"');
    return s + '</svg>';
  }

  function renderCharts(d, perNode) {
    const labels = (d.window && Array.isArray(d.window.hour_labels)) ? d.window.hour_labels : [];
    const longest = perNode.filter((n) => Array.isArray(n.longest_missing) &&
                                          n.longest_missing.length);
    $('gone24LongestSvgWrap').innerHTML = longest.length
        ? longest.map((n, i) => frame(i, `<b>Node: ${esc(n.node_id)} — Top ` +
                                          `${Math.min(18, n.longest_missing.length)} Longest Missing ` +
                                          'Signals Today</b>', `gone24Longest_${i}`,
                                          `${n.node_id}_missing_longest.svg`,
                                          longestChart(n, `gone24Longest_${i}`))).join('')
        : '<div class="empty">No signals missing for 3+ sweeps in this band / 12:00–12:00 ' +
          'window.</div>';
    $('gone24OnlineSvgWrap').innerHTML = perNode.length
        ? perNode.map((n, i) => frame(i, `<b>Node: ${esc(n.node_id)} — Online Per Day 12:00 → ` +
                                          '12:00 (<span class="gone-green">Green: Online ' +
                                          'Signals</span> | <span class="gone-red">Red: Went ' +
                                          'Missing</span>)</b>', `gone24Online_${i}`,
                                          `${n.node_id}_online_per_hour.svg`,
                                          onlineChart(n, labels, `gone24Online_${i}`))).join('')
        : '<div class="empty">No node data for 12:00–12:00 Online Per Day chart.</div>';
    const power = perNode.filter((n) => Array.isArray(n.chart_sample) && n.chart_sample.length);
    const caption = CHART_CAPTIONS[d.chart_sort] || CHART_CAPTIONS.longest_absent;
    $('gone24PowerSvgWrap').innerHTML = power.length
        ? power.map((n, i) => frame(i, `<b>Node: ${esc(n.node_id)} (${num(n.chart_sample.length)} ` +
                                       `missing signals | ${esc(caption)})</b>`,
                                       `gone24Power_${i}`, `${n.node_id}_missing_power.svg`,
                                       powerChart(n, `gone24Power_${i}`)))
              .join('')
        : '<div class="empty">No missing signals to show in Power Perspective chart.</div>';
  }

  function renderTable(missing) {
    $('gone24CurrOffCountText').textContent = `${missing.length} unique missing signal(s)`;
    if (!missing.length) {
      $('gone24CurrOffBody').innerHTML = '<tr><td colspan="7" class="empty">No signals currently ' +
                                         'missing for 3+ sweeps.</td></tr>';
      return;
    }
    $('gone24CurrOffBody').innerHTML = missing.slice(0, MAX_TABLE_ROWS).map((m, i) =>
        `<tr><td class="num">${i + 1}</td><td class="num"><b>${QD.fmt(m.freq_mhz, 4)}</b></td>` +
        `<td><b>${esc(m.node_id)}</b></td>` +
        `<td><span class="pill ${QD.bandClass(m.band)}">${esc(m.band)}</span></td>` +
        `<td>${esc(m.match_tag)}</td><td class="gone-ts">${esc(m.last_seen_24h)}</td>` +
        `<td class="gone-red"><b>${QD.fmtDur(m.gone_for_sec)}</b></td></tr>`).join('');
  }

  // Draws an answer of /api/signals/gone (or a stored report of the same form).
  QD.renderGone24Data = function (d) {
    if (!d) return;
    const missing = Array.isArray(d.currently_off) ? d.currently_off : [];
    const perNode = Array.isArray(d.per_node) ? d.per_node : [];
    $('gone24hTabBtn').textContent = `10. Missing Signals (3+ Sweeps) (${missing.length})`;
    if (Array.isArray(d.nodes)) {
      const sel = $('gone24NodeSel');
      const prev = sel.value;
      const nodes = d.nodes.map(String);
      sel.innerHTML = '<option value="ALL">All Nodes</option>' +
                      nodes.map((n) => `<option value="${esc(n)}">${esc(n)}</option>`).join('');
      sel.value = nodes.includes(prev) ? prev : 'ALL';
    }
    renderTiles(d, missing, perNode);
    renderChips(d, perNode);
    renderCharts(d, perNode);
    renderTable(missing);
  };

  // ----- Saved day reports -----
  QD.saveGoneReport24hNow = async function () {
    const status = $('gone24ArchiveStatus');
    status.textContent = 'Saving 24-hour (12:00 -> 12:00) report...';
    try {
      const r = await QD.postJson('/api/reports/gone_24h/save', {
        window_date: ensureDate(),
        tz_offset_min: QD.getGone24TzOffsetMin(),
        include_offline: $('gone24IncOfflineChk').checked,
      });
      const d = await r.json();
      status.textContent = d && d.ok === true
          ? `Saved Report #${d.report_id} (${d.window_date} 12:00 -> ${d.next_date} 12:00 | ` +
            `Missing: ${num(d.still_gone_count)})`
          : `Error saving report: ${(d && d.error) || 'Unknown error'}`;
    } catch (e) {
      status.textContent = 'Failed to save report: ' + (e && e.message ? e.message : e);
    }
    await QD.refreshGoneReportsArchive();
  };

  QD.refreshGoneReportsArchive = async function () {
    try {
      const r = await QD.apiFetch('/api/reports/gone_24h?limit=60');
      if (!r.ok) return;
      const d = await r.json();
      const reports = Array.isArray(d.reports) ? d.reports : [];
      $('gone24ReportsBody').innerHTML = reports.length
          ? reports.map((rep) => {
            const id = Number(rep.id) || 0;
            return `<tr><td class="mono"><b>${esc(rep.window_date)} 12:00 → ` +
                   `${esc(rep.next_date)} 12:00</b></td><td>${esc(rep.tz_label || 'UTC')}</td>` +
                   `<td><span class="pill">${esc(rep.source || 'MANUAL')}</span></td>` +
                   `<td class="num gone-red"><b>${num(rep.still_gone_count)}</b></td>` +
                   `<td class="ts">${esc(String(rep.created_at || '').replace('T', ' ')
                                             .slice(0, 19))}</td>` +
                   `<td class="nowrap"><button type="button" class="small-btn" ` +
                   `onclick="QD.loadSavedGoneReport(${id})">View</button> ` +
                   `<button type="button" class="small-btn" onclick="window.location.href=` +
                   `'/api/reports/gone_24h?id=${id}&amp;format=csv'">CSV</button> ` +
                   `<button type="button" class="small-btn" onclick="window.location.href=` +
                   `'/api/reports/gone_24h?id=${id}&amp;download=1'">JSON</button></td></tr>`;
          }).join('')
          : '<tr><td colspan="6" class="empty">No saved 24-hour (12:00–12:00) reports yet.</td></tr>';
    } catch (e) {
      // The archive keeps what it shows.
    }
  };

  QD.loadSavedGoneReport = async function (id) {
    try {
      const r = await QD.apiFetch('/api/reports/gone_24h?id=' + encodeURIComponent(id));
      if (!r.ok) return;
      const rec = await r.json();
      if (!rec || !rec.report) return;
      QD.renderGone24Data(rec.report);
      $('gone24ArchiveStatus').textContent =
          `Viewing archived 24h report #${id}: ${rec.window_date} 12:00 -> ${rec.next_date} 12:00 ` +
          `(${rec.source || 'MANUAL'})`;
    } catch (e) {
      // The view keeps what it shows.
    }
  };
})();
