// Tab 8: every signal received now, without a row limit. The streamed answer of
// /api/signals/active is read whole and shown in a virtualized table: only the rows within
// VROW_OVERSCAN of the visible part are in the page, spacer rows keep the scroll height exact.
// Also the node selector and chips with the server's per-node counts, the tab label, search with
// its debounce, and the CSV export of the same query.
(function () {
  'use strict';
  const QD = window.QD;
  const $ = QD.$;
  const esc = QD.esc;

  const VROW_HEIGHT = 28;
  const VROW_OVERSCAN = 20;
  const COLS = 22;
  const GENERIC_TAGS = ['NEW', 'PRIMARY', 'DUPLICATE/HARMONIC', 'No Match'];

  const V = (QD.activeNow = {
    signals: [],
    meta: null,
    abortCtrl: null,
    inFlight: false,
    VROW_HEIGHT,
    VROW_OVERSCAN,
  });

  const count = (n) => Number(n || 0).toLocaleString();

  // The tab query, in the order the server's listing export also accepts.
  function tabQuery() {
    const p = new URLSearchParams();
    p.set('sweep_mode', $('activeNowSweepMode').value || 'latest_sweep');
    p.set('active_window_sec', $('activeWindow').value || '300');
    p.set('node_id', $('activeNowNodeSel').value || 'ALL');
    p.set('band', $('activeNowBandSel').value || 'ALL');
    p.set('sort_by', $('activeNowSortBy').value || 'last_seen');
    p.set('sort_dir', $('activeNowSortDir').value || 'desc');
    const search = $('activeNowSearch').value.trim();
    if (search) p.set('search', search);
    return p.toString();
  }
  QD.buildActiveNowParams = tabQuery;

  function signalTypeText(s) {
    if (s.signal_type) return s.signal_type;
    if (s.match_tag && !GENERIC_TAGS.includes(s.match_tag)) return s.match_tag;
    return '—';
  }

  const hasPos = (v) => v !== null && v !== undefined && v !== '' && !isNaN(Number(v));

  function rowHtml(s, i) {
    const band = s.band || '';
    const ref = s.match_ref || '—';
    const diag = s.rf_diag || '—';
    const sim = Number(s.match_sim) > 0 ? QD.fmt(s.match_sim, 1) + '%' : '—';
    const map = hasPos(s.lat) && hasPos(s.lon)
        ? `<button type="button" class="small-btn" onclick="QD.focusOnMap(${Number(s.lat)}, ` +
          `${Number(s.lon)})">Map</button>`
        : '—';
    return `<tr class="vrow"><td class="num">${i + 1}</td>` +
           `<td class="num"><b>${QD.fmt(s.freq_mhz, 4)}</b></td>` +
           `<td><span class="pill ${QD.bandClass(band)}">${esc(band)}</span></td>` +
           `<td>${esc(s.subband)}</td>` +
           `<td class="num"><b>${QD.fmt(s.power_db, 1)}</b></td>` +
           `<td class="num">${QD.fmt(s.avg_power_db, 1)}</td>` +
           `<td class="num">${QD.fmt(s.peak_power_db, 1)}</td>` +
           `<td class="num">${QD.fmtDeltaHtml(s.power_step_db, ' dB', 1)}</td>` +
           `<td>${QD.trendPill(s.power_trend)}</td>` +
           `<td class="num">${QD.fmt(s.snr_db, 1)}</td>` +
           `<td class="num">${QD.fmt(s.bandwidth_khz, 1)}</td>` +
           `<td class="num"><b>${esc(s.hits)}</b></td>` +
           `<td title="${esc(s.match_tag)}"><b>${esc(s.match_tag)}</b></td>` +
           `<td title="${esc(signalTypeText(s))}">${esc(signalTypeText(s))}</td>` +
           `<td><span class="vcut ref" title="${esc(ref)}">${esc(ref)}</span></td>` +
           `<td class="num">${sim}</td>` +
           `<td><span class="vcut diag" title="${esc(diag)}">${esc(diag)}</span></td>` +
           `<td title="${esc(s.node_id)}"><b>${esc(s.node_id)}</b></td>` +
           `<td class="ts" title="First: ${esc(QD.fmtTs(s.first_seen, s.first_seen_epoch))}">` +
           `${esc(QD.fmtTs(s.last_seen, s.last_seen_epoch))}</td>` +
           `<td class="num">${QD.fmtDur(s.age_sec)}</td>` +
           `<td class="num">${QD.fmtDur(s.pass_duration_sec)}</td>` +
           `<td>${map}</td></tr>`;
  }

  const spacer = (rows) => `<tr class="vspacer" style="height:${rows * VROW_HEIGHT}px">` +
                           `<td colspan="${COLS}" style="height:${rows * VROW_HEIGHT}px"></td></tr>`;

  // Draws the rows near the visible part of the scroll area, with spacers above and below so
  // the scroll height stays total × VROW_HEIGHT; one assignment of the body per call, none when
  // the drawn range already covers the visible part of the same rows (a scroll within it).
  let drawn = {rows: null, start: -1, end: -1};
  QD.renderActiveNowVirtualRows = function () {
    const body = $('activeNowTbody');
    const vp = $('activeNowViewport');
    const rows = V.signals;
    const total = rows.length;
    drawn = {rows: null, start: -1, end: -1};
    if (!total) {
      body.innerHTML = `<tr><td colspan="${COLS}" class="empty" style="padding:24px">` +
                       'No signals currently active within the selected Active Window.</td></tr>';
      $('activeNowRangeText').textContent = 'Viewing rows 0–0 of 0';
      return;
    }
    const h = vp.clientHeight || 580;
    const t = vp.scrollTop || 0;
    const start = Math.max(0, Math.floor(t / VROW_HEIGHT) - VROW_OVERSCAN);
    const end = Math.min(total, start + Math.ceil(h / VROW_HEIGHT) + 2 * VROW_OVERSCAN);
    let html = start > 0 ? spacer(start) : '';
    for (let i = start; i < end; i++) html += rowHtml(rows[i], i);
    if (end < total) html += spacer(total - end);
    body.innerHTML = html;
    drawn = {rows, start, end};
    const first = Math.min(total, Math.floor(t / VROW_HEIGHT) + 1);
    const last = Math.min(total, first + Math.ceil(h / VROW_HEIGHT));
    $('activeNowRangeText').textContent =
        `Viewing rows ${count(first)}–${count(last)} of ${count(total)} unlimited active signals`;
  };

  function renderNodes(data) {
    const counts = data.node_counts && typeof data.node_counts === 'object' ? data.node_counts : {};
    const sweeps = data.node_sweeps && typeof data.node_sweeps === 'object' ? data.node_sweeps : {};
    const ids = Object.keys(counts).sort();
    const sel = $('activeNowNodeSel');
    const prev = sel.value;
    let opts = '<option value="ALL">All Nodes (Unlimited)</option>';
    let total = 0;
    for (const id of ids) {
      const n = Number(counts[id]) || 0;
      total += n;
      const sw = Number(sweeps[id]) || 0;
      const caption = sw ? `${id} (${count(n)} active | sweep #${sw})` : `${id} (${count(n)} active)`;
      opts += `<option value="${esc(id)}">${esc(caption)}</option>`;
    }
    sel.innerHTML = opts;
    sel.value = prev === 'ALL' || ids.includes(prev) ? prev : 'ALL';
    $('activeNowTabBtn').textContent = `8. Active Now (${count(total)})`;
    const chosen = sel.value;
    let chips = `<button type="button" class="match-chip${chosen === 'ALL' ? ' active-btn' : ''}" ` +
                `onclick="QD.setActiveNowNode('ALL')">All Active (${count(total)})</button>`;
    for (const id of ids) {
      const sw = Number(sweeps[id]) || 0;
      chips += `<button type="button" class="match-chip${chosen === id ? ' active-btn' : ''}" ` +
               `onclick="QD.setActiveNowNode('${QD.escJsAttr(id)}')">${esc(id)}: ` +
               `${count(counts[id])}${sw ? ` [sw#${sw}]` : ''}</button>`;
    }
    $('activeNowNodeChips').innerHTML = chips;
  }

  // Loads the tab. A forced call aborts the request in flight; a timer's call is skipped while
  // one is in flight. The last rows stay on any failure, and an aborted request draws nothing.
  QD.refreshActiveNow = async function (force = true) {
    if (!force && V.inFlight) return;
    if (force && V.abortCtrl) V.abortCtrl.abort();
    const ctrl = new AbortController();
    V.abortCtrl = ctrl;
    V.inFlight = true;
    try {
      const r = await QD.apiFetch('/api/signals/active?' + tabQuery(), {signal: ctrl.signal});
      if (!r.ok) {
        $('activeNowSummaryText').textContent =
            `Active Now warning: HTTP ${r.status} (keeping ${count(V.signals.length)} last rows; ` +
            'retrying...)';
        return;
      }
      const data = await r.json();
      if (ctrl.signal.aborted) return;
      if (!data || typeof data !== 'object' || !Array.isArray(data.signals)) return;
      V.meta = data;
      V.signals = data.signals;
      renderNodes(data);
      const mode = data.sweep_mode === 'latest_sweep'
          ? 'REAL-TIME LATEST SWEEP (missed signals removed immediately)'
          : `Legacy Window (${data.active_window_sec}s)`;
      $('activeNowSummaryText').textContent =
          `Active Now: ${count(V.signals.length)} signals (UNLIMITED) | ${mode} | ` +
          `Updated: ${data.generated_at || '—'}`;
      const vp = $('activeNowViewport');
      if (vp.scrollTop > V.signals.length * VROW_HEIGHT) vp.scrollTop = 0;
      QD.renderActiveNowVirtualRows();
    } catch (e) {
      if (e && e.name === 'AbortError') return;
      $('activeNowSummaryText').textContent =
          `Active Now transient error: ${e && e.message ? e.message : e} ` +
          `(keeping ${count(V.signals.length)} last rows)`;
    } finally {
      V.inFlight = false;
    }
  };

  QD.setActiveNowNode = function (nid) {
    QD.selectOption($('activeNowNodeSel'), nid);
    return QD.refreshActiveNow(true);
  };

  QD.onActiveNowSearchInput = QD.debounce(() => QD.refreshActiveNow(true), 180);

  QD.exportActiveNowCsv = function () {
    window.location.href = '/api/export/csv?state=RECEIVING&limit=0&' + tabQuery();
  };

  // Scrolling redraws at most once per frame, and only once the visible part nears the edge of
  // the drawn range (a quarter of the overscan left); the range text follows every frame.
  let scrollFrame = 0;
  function onScrollFrame() {
    scrollFrame = 0;
    const vp = $('activeNowViewport');
    const total = V.signals.length;
    const h = vp.clientHeight || 580;
    const first = Math.floor((vp.scrollTop || 0) / VROW_HEIGHT);
    const last = first + Math.ceil(h / VROW_HEIGHT);
    const margin = VROW_OVERSCAN / 4;
    const covered = drawn.rows === V.signals &&
                    (drawn.start === 0 || first - drawn.start >= margin) &&
                    (drawn.end === total || drawn.end - last >= margin);
    if (!covered) {
      QD.renderActiveNowVirtualRows();
      return;
    }
    const shownFirst = Math.min(total, first + 1);
    $('activeNowRangeText').textContent =
        `Viewing rows ${count(shownFirst)}–${count(Math.min(total, last + 1))} of ` +
        `${count(total)} unlimited active signals`;
  }
  $('activeNowViewport').addEventListener('scroll', () => {
    if (!scrollFrame) scrollFrame = requestAnimationFrame(onScrollFrame);
  }, {passive: true});
})();
