// Tab 1 loading: the match comparison request, whose answer also supplies the global node list,
// the node and snapshot selectors (which shape the analytics request) and tab 7's snapshot table.
(function () {
  'use strict';
  const QD = window.QD;
  const S = QD.state;
  const $ = QD.$;
  const esc = QD.esc;

  function matchHistoryUrl() {
    const p = new URLSearchParams();
    const mode = $('pastCompareMode').value || 'previous';
    p.set('compare_mode', mode);
    p.set('node_id', $('pastNodeSelect').value || 'ALL_SEPARATED');
    p.set('active_window_sec', $('activeWindow').value || '300');
    const snap = $('pastSnapshotSelect').value;
    if (mode === 'snapshot' && snap) p.set('snapshot_id', snap);
    if (S.selectedMatchSet) p.set('matches', [...S.selectedMatchSet].join(','));
    return '/api/history/matches?' + p.toString();
  }

  // Rebuilds tab 1's node selector; the previous choice stays while it is still offered.
  function renderPastNodeSelect(nodes) {
    const sel = $('pastNodeSelect');
    const prev = sel.value;
    let html = '<option value="ALL_SEPARATED">Every Node Separated</option>' +
               '<option value="ALL">All Nodes (Combined)</option>';
    for (const n of nodes) html += `<option value="${esc(n)}">Node: ${esc(n)}</option>`;
    sel.innerHTML = html;
    sel.value = prev === 'ALL' || prev === 'ALL_SEPARATED' || nodes.includes(prev) ? prev
                                                                                 : 'ALL_SEPARATED';
  }

  // Rebuilds the snapshot selector, newest first; the previous choice stays while listed.
  function renderSnapshotSelect(snapshots) {
    const sel = $('pastSnapshotSelect');
    const prev = sel.value;
    if (!snapshots.length) {
      sel.innerHTML = '<option value="">No Past Snapshots</option>';
      return;
    }
    sel.innerHTML = snapshots
        .map((s) => `<option value="${esc(s.id)}">#${esc(s.id)}: ${esc(s.label)} ` +
                    `(${esc(s.total_hits)} hits)</option>`)
        .join('');
    const ids = snapshots.map((s) => String(s.id));
    sel.value = ids.includes(prev) ? prev : ids[0];
  }

  QD.refreshMatchHistory = async function () {
    const r = await QD.apiFetch(matchHistoryUrl());
    if (!r.ok) return;
    const data = await r.json();
    S.lastMatchHistory = data;
    const nodes = (data.available_nodes || []).map(String);
    QD.syncGlobalNodeDropdown(nodes);
    renderPastNodeSelect(nodes);
    renderSnapshotSelect(Array.isArray(data.snapshots) ? data.snapshots : []);
    if (typeof QD.renderMatchHistorySection === 'function') QD.renderMatchHistorySection();
    if (typeof QD.renderSnapshotsTable === 'function') QD.renderSnapshotsTable();
  };

  QD.onBaselineModeChange = async function () {
    await QD.refreshMatchHistory();
    await QD.refreshAnalytics();
  };
  QD.onSnapshotSelectChange = async function () {
    $('pastCompareMode').value = 'snapshot';
    await QD.refreshMatchHistory();
    await QD.refreshAnalytics();
  };
})();
