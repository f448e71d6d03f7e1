// The shell's behaviour: global filter and its query, node layout, tab switching, the full
// refresh, the analytics and status refresh (badges, status line, KPI strip), the listing
// refresh, auto-refresh, the live event stream with its debounces, and the header actions with
// the clean dialog. Views of the tabs register their loaders on QD; a tab whose view is not part
// of this page keeps its empty state.
(function () {
  'use strict';
  const QD = window.QD;
  const S = QD.state;
  const $ = QD.$;
  const esc = QD.esc;

  // Calls QD[name](...args) when that view is part of the page; a promise either way.
  function callView(name, ...args) {
    return typeof QD[name] === 'function' ? Promise.resolve().then(() => QD[name](...args))
                                          : Promise.resolve();
  }

  const activeWindowSec = () => $('activeWindow').value || '300';

  // ----- Global filter -----
  QD.buildQueryParams = function () {
    const p = new URLSearchParams();
    p.set('band', S.currentBand);
    p.set('state', S.currentState);
    p.set('active_window_sec', activeWindowSec());
    const node = QD.getSelectedSingleNode();
    if (node !== null) p.set('node_id', node);
    const minMhz = $('minMhz').value.trim();
    const maxMhz = $('maxMhz').value.trim();
    const search = $('searchBox').value.trim();
    if (minMhz) p.set('min_mhz', minMhz);
    if (maxMhz) p.set('max_mhz', maxMhz);
    if (search) p.set('search', search);
    p.set('sort_by', S.sortBy);
    p.set('sort_dir', S.sortDir);
    return p.toString();
  };

  function markActive(prefix, keys, chosen) {
    for (const k of keys) $(prefix + k).classList.toggle('active-btn', k === chosen);
  }
  QD.setBandFilter = function (band) {
    S.currentBand = band;
    markActive('bf-', ['ALL', '1-1000', '1000-2000', '2000-6000'], band);
    return QD.refreshSignals();
  };
  QD.setStateFilter = function (st) {
    S.currentState = st;
    markActive('sf-', ['ALL', 'RECEIVING', 'PASSED'], st);
    return QD.refreshSignals();
  };

  // Shows the held sort key and direction in the Order selectors (no entry for unlisted keys).
  QD.syncSortSelectors = function () {
    $('sortBy').value = S.sortBy;
    $('sortDir').value = S.sortDir;
  };
  QD.onSortSelectChange = function () {
    S.sortBy = $('sortBy').value || S.sortBy;
    S.sortDir = $('sortDir').value || S.sortDir;
    return QD.refreshSignals();
  };
  const DESC_FIRST = ['power_db', 'avg_power_db', 'peak_power_db', 'hits', 'snr_db', 'last_seen'];
  QD.clickHeaderSort = function (col) {
    if (S.sortBy === col) {
      S.sortDir = S.sortDir === 'asc' ? 'desc' : 'asc';
    } else {
      S.sortBy = col;
      S.sortDir = DESC_FIRST.includes(col) ? 'desc' : 'asc';
    }
    QD.syncSortSelectors();
    return QD.refreshSignals();
  };

  // ----- Node layout -----
  QD.syncGlobalNodeDropdown = function (availNodes) {
    const sel = $('globalNodeMode');
    const prev = sel.value;
    const nodes = Array.isArray(availNodes) ? availNodes.map(String) : [];
    let html = '<option value="SEPARATED">Every Node Separated (Default)</option>' +
               '<option value="COMBINED">Combined Overview</option>';
    for (const n of nodes) html += `<option value="${esc(n)}">Only Node: ${esc(n)}</option>`;
    sel.innerHTML = html;
    sel.value = prev === 'SEPARATED' || prev === 'COMBINED' || nodes.includes(prev) ? prev
                                                                                   : 'SEPARATED';
  };
  function setSelect(id, value) {
    const sel = $(id);
    if (sel) QD.selectOption(sel, value);
  }
  QD.onGlobalNodeModeChange = function () {
    const v = $('globalNodeMode').value;
    if (v === 'SEPARATED') {
      setSelect('pastNodeSelect', 'ALL_SEPARATED');
      setSelect('recPassNodeSelect', 'ALL_SEPARATED');
    } else if (v === 'COMBINED') {
      setSelect('pastNodeSelect', 'ALL');
      setSelect('recPassNodeSelect', 'ALL_SEPARATED');
    } else {
      setSelect('pastNodeSelect', v);
      setSelect('recPassNodeSelect', v);
    }
    return QD.refreshAll();
  };

  // ----- Tabs -----
  QD.openTab = function (tabId, btn) {
    document.querySelectorAll('.tab-panel').forEach((p) => p.classList.remove('active'));
    document.querySelectorAll('.tab-btn').forEach((b) => b.classList.remove('active'));
    $(tabId).classList.add('active');
    const b = btn || document.querySelector(`.tab-btn[data-tab="${tabId}"]`);
    if (b) b.classList.add('active');
    switch (tabId) {
      case 'tab-match-past':
        return callView('refreshMatchHistory');
      case 'tab-list':
        return QD.refreshSignals();
      case 'tab-map':
        return QD.openMapTab();
      case 'tab-tasks':
        return callView('refreshTasks');
      case 'tab-active-now':
        return callView('refreshActiveNow', true);
      case 'tab-changing-24h':
        return callView('refreshChanging24h', true);
      case 'tab-gone-24h':
        return Promise.all([callView('refreshGone24h', true),
                            callView('refreshGoneReportsArchive')]);
      default:
        return Promise.resolve();
    }
  };

  // ----- Full refresh -----
  QD.refreshAll = async function (forceAllTabs = false) {
    if (S.refreshAllInFlight && !forceAllTabs) return;
    S.refreshAllInFlight = true;
    try {
      const tab = QD.activeTabId();
      const parts = [QD.refreshAnalytics()];
      if (forceAllTabs || ['tab-compare', 'tab-list', 'tab-map'].includes(tab)) {
        parts.push(QD.refreshSignals());
      }
      if (forceAllTabs || tab === 'tab-match-past') parts.push(callView('refreshMatchHistory'));
      if (forceAllTabs || tab === 'tab-tasks') parts.push(callView('refreshTasks'));
      if (tab === 'tab-active-now') parts.push(callView('refreshActiveNow', false));
      if (tab === 'tab-changing-24h') parts.push(callView('refreshChanging24h', false));
      await Promise.allSettled(parts);
    } finally {
      S.refreshAllInFlight = false;
    }
  };

  // ----- Analytics and status -----
  function compareUrl() {
    const p = new URLSearchParams();
    p.set('active_window_sec', activeWindowSec());
    const mode = $('pastCompareMode').value || 'previous';
    p.set('compare_mode', mode);
    p.set('sample_sort', $('recPassSampleSort').value || 'most_changed');
    const snap = $('pastSnapshotSelect').value;
    if (mode === 'snapshot' && snap) p.set('snapshot_id', snap);
    return '/api/analytics/compare?' + p.toString();
  }

  const num0 = (v) => (v === null || v === undefined || isNaN(Number(v)) ? 0 : Number(v));

  function renderBadges(h) {
    const modeSel = $('activeNowSweepMode');
    let n = null;
    if (modeSel && modeSel.value === 'window') n = h.receiving_now;
    else n = h.active_sweep_now !== undefined && h.active_sweep_now !== null ? h.active_sweep_now
                                                                            : h.receiving_now;
    if (n !== undefined && n !== null) {
      $('activeNowTabBtn').textContent = `8. Active Now (${QD.fmtCount(n)})`;
    }
    $('protoBadge').textContent = (h.https_enabled ? 'HTTPS' : 'HTTP') + ' | ' +
                                  String(h.db_backend || 'sqlite').toUpperCase();
    if (h.system) {
      const cpu = num0(h.system.cpu_pct);
      const cpuBadge = $('cpuBadge');
      cpuBadge.textContent = `CPU: ${cpu.toFixed(1)}%`;
      cpuBadge.classList.toggle('ram-high', cpu >= 85);
      cpuBadge.classList.toggle('ram-warn', cpu >= 65 && cpu < 85);
      $('netBadge').textContent = `NET: ${num0(h.system.net_total_kbps).toFixed(1)} KB/s ` +
                                  `(↓${num0(h.system.net_rx_kbps).toFixed(1)} ` +
                                  `↑${num0(h.system.net_tx_kbps).toFixed(1)})`;
    }
    $('authBadge').textContent = h.login_enabled === true ? 'Auth: Protected' : 'Auth: Open';
    $('logoutBtn').style.display = h.login_enabled === true ? 'inline' : 'none';
    if (!h.perf) return;
    const ram = h.perf.ram || {};
    const maxGb = ram.max_ram_gb === undefined || ram.max_ram_gb === null ? 5.0 : num0(ram.max_ram_gb);
    const state = ram.pressure_state || 'NORMAL';
    const ramBadge = $('ramBadge');
    ramBadge.textContent = `RAM: ${num0(ram.rss_mb)} MB / ${maxGb.toFixed(1)} GB ` +
                           `(${num0(ram.usage_pct)}%)`;
    ramBadge.className = 'badge ' +
                         (state === 'HIGH' ? 'ram-high' : state === 'ELEVATED' ? 'ram-warn' : 'ram-ok');
    const ao = h.auto_optimize || {};
    const opt = ao.enabled ? `Auto-Opt: ${num0(ao.interval_sec)}s (${num0(ao.runs)} runs)`
                           : 'Auto-Opt: OFF';
    $('dbPerfSub').textContent =
        `Backend: ${String(h.perf.backend || '').toUpperCase()} (${num0(h.perf.db_size_mb)} MB) | ` +
        `RAM: ${(num0(ram.rss_mb) / 1024).toFixed(2)}/${maxGb.toFixed(1)} GB [${state}] | ` +
        `Pool: ${num0(h.perf.open_pool_connections)}/${num0(h.perf.max_pool_connections)} | ` +
        `Nodes: ${num0(h.nodes)} | Active: ${num0(h.receiving_now)} | ${opt}`;
    if (typeof QD.renderStatusLines === 'function') QD.renderStatusLines(h);
  }

  function kpiBox(cls, label, value, meta, extra = '') {
    return `<div class="kpi ${cls}"${extra}><div class="kpi-label">${esc(label)}</div>` +
           `<div class="kpi-value">${esc(value)}</div><div class="kpi-meta">${esc(meta)}</div></div>`;
  }
  QD.renderKPIs = function () {
    const a = S.lastAnalytics;
    if (!a) return;
    const bands = a.bands || {};
    const rec = (a.reception || {}).receiving || {};
    const pas = (a.reception || {}).passed || {};
    const all = bands.all || {};
    const bandBox = (cls, label, b) =>
        kpiBox(cls, label, `${num0((b || {}).count)} signals`,
               `Hits: ${num0((b || {}).total_hits)} | RX:${num0((b || {}).receiving_count)} / ` +
               `Pass:${num0((b || {}).passed_count)}`);
    $('kpiGrid').innerHTML =
        bandBox('b1', '1–1000 MHz Band', bands['1_1000']) +
        bandBox('b2', '1000–2000 MHz Band', bands['1000_2000']) +
        kpiBox('rec', 'Active Now (Unlimited)', `${num0(rec.count)} active`,
               `Avg RX: ${QD.fmt(rec.avg_power_db, 1)} dB | ▲${num0(rec.rising_count)} / ` +
               `▼${num0(rec.lowering_count)}`,
               ` id="kpiActiveNow" onclick="QD.openTab('tab-active-now')"`) +
        kpiBox('pas', 'Passed Already', `${num0(pas.count)} passed`,
               `Last Avg: ${QD.fmt(pas.avg_power_db, 1)} dB | Peak: ${QD.fmt(pas.peak_power_db, 1)} dB`) +
        kpiBox('', 'Nodes & Past Snapshots',
               `${num0(a.nodes_count)} nodes / ${num0(a.history_snapshots_count)} snaps`,
               `Live Hits: ${num0(all.total_hits)} (${num0(all.unique_tags)} tags)`);
  };

  QD.refreshAnalytics = async function () {
    const w = activeWindowSec();
    const [cr, hr] = await Promise.all([
      QD.apiFetch(compareUrl()),
      QD.apiFetch('/api/health?active_window_sec=' + encodeURIComponent(w)),
    ]);
    if (!cr.ok || !hr.ok) return;
    const [analytics, health] = await Promise.all([cr.json(), hr.json()]);
    S.lastAnalytics = analytics;
    S.lastHealth = health;
    renderBadges(health);
    QD.renderKPIs();
    await callView('renderAnalyticsTabs');
  };

  // ----- Listing -----
  QD.refreshSignals = async function () {
    const r = await QD.apiFetch('/api/signals?' + QD.buildQueryParams());
    if (!r.ok) return;
    S.lastSignalsData = await r.json();
    await callView('renderSignalTable');
    if (S.lastAnalytics) await callView('renderCombinedScatter');
    await callView('renderMapMarkers');
  };

  // ----- Auto-refresh -----
  QD.updateAutoRefreshUI = function () {
    const btn = $('autoRefreshToggleBtn');
    const sec = $('autoRefreshIntervalSel').value;
    btn.textContent = S.autoRefreshEnabled ? `Auto-Refresh: ON (${sec}s)` : 'Auto-Refresh: OFF';
    btn.classList.toggle('active-btn', S.autoRefreshEnabled);
  };
  QD.restartAutoRefreshTimer = function () {
    if (S.autoRefreshTimer) clearInterval(S.autoRefreshTimer);
    S.autoRefreshTimer = null;
    QD.updateAutoRefreshUI();
    if (!S.autoRefreshEnabled) return;
    const periodMs = Math.max(2, Number($('autoRefreshIntervalSel').value) || 10) * 1000;
    S.autoRefreshTimer = setInterval(async () => {
      if (S.autoRefreshInFlight || !QD.pageVisible()) return;
      S.autoRefreshInFlight = true;
      try {
        await QD.refreshAll();
      } catch (e) {
        // A failed tick is retried by the next one.
      } finally {
        S.autoRefreshInFlight = false;
      }
    }, periodMs);
  };
  QD.toggleAutoRefresh = function () {
    S.autoRefreshEnabled = !S.autoRefreshEnabled;
    QD.restartAutoRefreshTimer();
    if (S.autoRefreshEnabled) return QD.refreshAll();
  };
  QD.onAutoRefreshIntervalChange = function () {
    S.autoRefreshEnabled = true;
    QD.restartAutoRefreshTimer();
  };

  // ----- Live events -----
  // One event source for the page's life; the browser's own retry reconnects it.
  QD.connectSSE = function () {
    const es = new EventSource('/api/stream');
    es.onopen = () => { $('sseStatus').textContent = 'SSE: Live'; };
    es.onerror = () => { $('sseStatus').textContent = 'SSE: Reconnecting...'; };
    es.addEventListener('update', () => QD.scheduleSSERefresh());
    QD.eventSource = es;
  };
  // Arms a debounce timer unless one is pending; a timer that fires while the page is hidden is
  // spent without a refresh.
  function arm(key, delayMs, fn) {
    if (S[key]) return;
    S[key] = setTimeout(() => {
      S[key] = null;
      if (QD.pageVisible()) Promise.resolve().then(fn).catch(() => {});
    }, delayMs);
  }
  QD.scheduleSSERefresh = function () {
    const tab = QD.activeTabId();
    if (tab === 'tab-active-now') arm('sseActiveNowTimer', 300, () => callView('refreshActiveNow', false));
    if (tab === 'tab-gone-24h') arm('sseGone24Timer', 1000, () => callView('refreshGone24h', false));
    arm('sseRefreshTimer', 1500, () => QD.refreshAll(false));
  };

  // ----- Header actions -----
  QD.markStalePassed = async function () {
    await QD.postJson('/api/signals/mark_passed', {older_than_sec: Number(activeWindowSec())});
    await QD.refreshAll();
  };
  QD.exportData = function (kind) {
    window.location.href = (kind === 'geojson' ? '/api/export/geojson?' : '/api/export/csv?') +
                           QD.buildQueryParams();
  };
  QD.logout = async function () {
    try {
      await fetch('/api/auth/logout', {method: 'POST', credentials: 'same-origin'});
    } finally {
      window.location.href = '/login';
    }
  };
  QD.openCleanModal = function () {
    $('cleanPasswordInput').value = '';
    $('cleanErrorMsg').textContent = '';
    $('cleanModal').classList.add('open');
    setTimeout(() => $('cleanPasswordInput').focus(), 50);
  };
  QD.closeCleanModal = function () {
    $('cleanModal').classList.remove('open');
  };
  QD.confirmClean = async function () {
    let data = {};
    let ok = false;
    try {
      const r = await QD.postJson('/api/clear', {
        password: $('cleanPasswordInput').value,
        archive_before_clean: $('archiveBeforeCleanChk').checked,
        purge_history: $('purgeHistoryChk').checked,
      });
      data = await r.json().catch(() => ({}));
      ok = r.ok && data.ok === true;
    } catch (e) {
      data = {error: String(e.message || e)};
    }
    if (!ok) {
      $('cleanErrorMsg').textContent = data.error || 'Invalid DB clean password.';
      return;
    }
    QD.closeCleanModal();
    S.selectedMatchSet = null;
    await QD.refreshAll();
  };
})();
