// Tab 8: every signal received now, without a row limit. The streamed answer of
// /api/signals/active is read whole and shown in a virtualized table: only the rows within
// VROW_OVERSCAN of the visible part are in the page, in a box whose height keeps the scroll
// height exact.
// Also the node selector and chips with the server's per-node counts, the tab label, search with
// its debounce, and the CSV export of the same query.
(function () {
  'use strict';
  const QD = window.QD;
  const $ = QD.$;
  const esc = QD.esc;

  const VROW_HEIGHT = 28;
  const VROW_OVERSCAN = 20;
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

  // The columns: header text, width in px and cell class. Rows and cells are positioned boxes
  // of fixed size, so drawing new rows lays out only those rows; a table would lay out again as
  // a whole on every redraw.
  const COLUMNS = [
    ['#', 56, 'num'], ['Freq (MHz)', 92, 'num'], ['Band', 128, ''], ['Subband', 110, ''],
    ['RX Power (dB)', 112, 'num'], ['Avg dB', 68, 'num'], ['Peak dB', 68, 'num'],
    ['Step (dB)', 86, 'num'], ['Trend', 112, ''], ['SNR', 56, 'num'], ['BW (kHz)', 76, 'num'],
    ['Hits', 50, 'num'], ['Match Tag', 130, ''], ['Signal Type', 120, ''],
    ['Match Source / Details', 170, 'cut'], ['Sim (%)', 72, 'num'], ['RF Diag', 96, 'cut'],
    ['Node', 130, ''], ['Timestamp', 150, 'ts'], ['Age', 62, 'num'], ['Pass Dur', 74, 'num'],
    ['Map', 56, ''],
  ];
  const ROW_WIDTH = COLUMNS.reduce((sum, c) => sum + c[1], 0);

  // One class per column carries its position and width; built once from COLUMNS.
  (function installColumns() {
    let css = `.vhead, .vrow { width: ${ROW_WIDTH}px; }\n`;
    let left = 0;
    COLUMNS.forEach(([, width], k) => {
      css += `.vc.c${k} { left: ${left}px; width: ${width}px; }\n`;
      left += width;
    });
    const style = document.createElement('style');
    style.textContent = css;
    document.head.appendChild(style);
    $('activeNowHead').innerHTML = COLUMNS.map(([label, , cls], k) =>
        `<div role="columnheader" class="vc c${k} ${cls}">${esc(label)}</div>`).join('');
  })();

  // Row elements are kept and refilled, never rebuilt: drawing changes only the cells whose
  // content differs and leaves no elements behind for the garbage collector, whose pauses over
  // the whole list were the slowest frames of a long scroll. At most one element per drawn row
  // exists; released ones wait hidden.
  const BOLD = new Set([1, 4, 11, 12, 17]);
  const MAP_HTML = '<span class="vbtn" role="button" tabindex="0">Map</span>';
  const str = (v) => (v === null || v === undefined ? '' : String(v));
  let pool = {live: new Map(), free: [], rows: null};  // live: list index -> row element

  function newRow(body) {
    const el = document.createElement('div');
    el.className = 'vrow';
    el.setAttribute('role', 'row');
    el.innerHTML = COLUMNS.map(([, , cls], k) =>
        `<div role="cell" class="vc c${k} ${cls}${BOLD.has(k) ? ' b' : ''}"></div>`).join('');
    el.slots = Array.from(el.children, (c) => ({el: c, v: null, title: null}));
    body.appendChild(el);
    return el;
  }

  // Sets a cell's text (or markup, for the columns drawn with it) when it differs.
  function put(slot, v, markup = false) {
    if (slot.v === v) return;
    slot.v = v;
    const first = slot.el.firstChild;
    if (markup) slot.el.innerHTML = v;
    else if (first && first.nodeType === Node.TEXT_NODE && !first.nextSibling) first.data = v;
    else slot.el.textContent = v;
  }
  function putTitle(slot, t) {
    if (slot.title !== t) slot.el.title = slot.title = t;
  }

  function fillRow(el, s, i) {
    el.idx = i;
    el.style.top = `${i * VROW_HEIGHT}px`;
    el.setAttribute('aria-rowindex', String(i + 2));
    const c = el.slots;
    const band = str(s.band);
    const type = signalTypeText(s);
    const ref = s.match_ref || '—';
    const diag = s.rf_diag || '—';
    const first = QD.fmtTs(s.first_seen, s.first_seen_epoch);
    put(c[0], String(i + 1));
    put(c[1], QD.fmt(s.freq_mhz, 4));
    put(c[2], `<span class="pill ${QD.bandClass(band)}">${esc(band)}</span>`, true);
    put(c[3], str(s.subband));
    put(c[4], QD.fmt(s.power_db, 1));
    put(c[5], QD.fmt(s.avg_power_db, 1));
    put(c[6], QD.fmt(s.peak_power_db, 1));
    put(c[7], QD.fmtDeltaHtml(s.power_step_db, ' dB', 1), true);
    put(c[8], QD.trendPill(s.power_trend), true);
    put(c[9], QD.fmt(s.snr_db, 1));
    put(c[10], QD.fmt(s.bandwidth_khz, 1));
    put(c[11], str(s.hits));
    put(c[12], str(s.match_tag));
    putTitle(c[12], str(s.match_tag));
    put(c[13], type);
    putTitle(c[13], type);
    put(c[14], ref);
    putTitle(c[14], ref);
    put(c[15], Number(s.match_sim) > 0 ? QD.fmt(s.match_sim, 1) + '%' : '—');
    put(c[16], diag);
    putTitle(c[16], diag);
    put(c[17], str(s.node_id));
    putTitle(c[17], str(s.node_id));
    put(c[18], QD.fmtTs(s.last_seen, s.last_seen_epoch));
    putTitle(c[18], `First: ${first}`);
    put(c[19], QD.fmtDur(s.age_sec));
    put(c[20], QD.fmtDur(s.pass_duration_sec));
    put(c[21], hasPos(s.lat) && hasPos(s.lon) ? MAP_HTML : '—', true);
  }

  // Shows exactly the rows [start, stop) of `rows`: rows already shown stay as they are, the
  // others are drawn into released elements. A new list redraws every row.
  function showRows(rows, start, stop) {
    const body = $('activeNowRows');
    if (pool.rows !== rows) {
      for (const el of pool.live.values()) pool.free.push(el);
      pool.live.clear();
      pool.rows = rows;
    }
    for (const [i, el] of pool.live) {
      if (i >= start && i < stop) continue;
      pool.live.delete(i);
      pool.free.push(el);
    }
    for (let i = start; i < stop; i++) {
      if (pool.live.has(i)) continue;
      const el = pool.free.pop() || newRow(body);
      fillRow(el, rows[i], i);
      el.hidden = false;
      pool.live.set(i, el);
    }
    for (const el of pool.free) if (!el.hidden) el.hidden = true;
  }

  // The Map buttons of all rows: the row's signal on the map.
  function onMapButton(e) {
    if (e.type === 'keydown' && e.key !== 'Enter') return;
    const button = e.target.closest('.vbtn');
    const row = button && button.closest('.vrow');
    const s = row && pool.rows && pool.rows[row.idx];
    if (s) QD.focusOnMap(Number(s.lat), Number(s.lon));
  }
  $('activeNowRows').addEventListener('click', onMapButton);
  $('activeNowRows').addEventListener('keydown', onMapButton);

  // The rows at least partly visible below the header: [first, end) of the list. Read before
  // any change to the rows, so that it never forces a layout of its own.
  let headHeight = 0;
  function visibleRange(total) {
    const vp = $('activeNowViewport');
    const top = vp.scrollTop || 0;
    headHeight = headHeight || $('activeNowHead').offsetHeight;
    const h = Math.max(VROW_HEIGHT, (vp.clientHeight || 580) - headHeight);
    const first = Math.min(total, Math.floor(top / VROW_HEIGHT));
    return {first, end: Math.min(total, Math.ceil((top + h) / VROW_HEIGHT))};
  }

  function showRange(total, {first, end}) {
    $('activeNowRangeText').textContent =
        `Viewing rows ${count(Math.min(total, first + 1))}–${count(Math.min(total, end))} of ` +
        `${count(total)} unlimited active signals`;
  }

  // Draws the rows within `overscan` of the visible part into a box exactly total × VROW_HEIGHT
  // high, each row placed at its own offset.
  let drawn = {rows: null, start: -1, end: -1};
  let emptyShown = false;
  function drawRows(overscan) {
    const body = $('activeNowRows');
    const rows = V.signals;
    const total = rows.length;
    drawn = {rows: null, start: -1, end: -1};
    $('activeNowViewport').setAttribute('aria-rowcount', String(total + 1));
    if (!total) {
      pool = {live: new Map(), free: [], rows: null};
      emptyShown = true;
      body.style.height = '';
      body.innerHTML = '<div class="vempty">' +
                       'No signals currently active within the selected Active Window.</div>';
      $('activeNowRangeText').textContent = 'Viewing rows 0–0 of 0';
      return;
    }
    if (emptyShown) body.textContent = '';
    emptyShown = false;
    const visible = visibleRange(total);
    const start = Math.max(0, visible.first - overscan);
    const stop = Math.min(total, visible.end + overscan);
    body.style.height = `${total * VROW_HEIGHT}px`;
    showRows(rows, start, stop);
    drawn = {rows, start, end: stop};
    showRange(total, visible);
  }
  QD.renderActiveNowVirtualRows = () => drawRows(VROW_OVERSCAN);

  // Scrolling draws at most once per frame, and then only the visible rows and one more on each
  // side, so a frame of a fast scroll stays small. Once a frame passes without scrolling, the
  // overscan is added, 20 rows below in one frame and 20 above in the next.
  const SCROLL_OVERSCAN = 1;
  let scrollFrame = 0;
  let fillFrame = 0;
  let scrolledAt = -1;

  function fillOverscan() {
    fillFrame = 0;
    const vp = $('activeNowViewport');
    const rows = V.signals;
    if (vp.scrollTop !== scrolledAt || drawn.rows !== rows) return;
    const total = rows.length;
    const {first, end} = visibleRange(total);
    const below = Math.min(total, end + VROW_OVERSCAN);
    const above = Math.max(0, first - VROW_OVERSCAN);
    if (drawn.end < below) {
      drawn.end = below;
    } else if (drawn.start > above) {
      drawn.start = above;
    } else {
      return;
    }
    showRows(rows, drawn.start, drawn.end);
    fillFrame = requestAnimationFrame(fillOverscan);
  }

  function onScrollFrame() {
    scrollFrame = 0;
    const vp = $('activeNowViewport');
    const total = V.signals.length;
    const visible = visibleRange(total);
    scrolledAt = vp.scrollTop;
    if (drawn.rows === V.signals && drawn.start <= visible.first && drawn.end >= visible.end) {
      showRange(total, visible);
    } else {
      drawRows(SCROLL_OVERSCAN);
    }
    if (!fillFrame) fillFrame = requestAnimationFrame(fillOverscan);
  }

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

  $('activeNowViewport').addEventListener('scroll', () => {
    if (!scrollFrame) scrollFrame = requestAnimationFrame(onScrollFrame);
  }, {passive: true});
})();
