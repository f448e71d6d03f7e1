// Tabs 5 and 6: the row-ordered listing of the global filter (combined or one block per node)
// with its custom-order buttons, and the Leaflet map with two base layers, the receivers and one
// toggleable layer per node. Both draw the last listing answer.
(function () {
  'use strict';
  const QD = window.QD;
  const S = QD.state;
  const $ = QD.$;
  const esc = QD.esc;
  const fmt = QD.fmt;

  const has = (v) => v !== null && v !== undefined && v !== '';
  const nodeOf = (row) => (has(row.node_id) ? String(row.node_id) : 'node-1');
  const GENERIC_TAGS = ['NEW', 'PRIMARY', 'DUPLICATE/HARMONIC', 'No Match'];

  // [caption, sort key or null]
  const COLUMNS = [
    ['Order', 'sort_order'], ['Freq (MHz)', 'freq_mhz'], ['Band', 'band'], ['State', 'status'],
    ['RX Power (dB)', 'power_db'], ['Avg Power (dB)', 'avg_power_db'],
    ['Peak Pass (dB)', 'peak_power_db'], ['Step (dB)', null], ['Δ vs Peak', null], ['SNR', 'snr_db'],
    ['Hits', 'hits'], ['Match Tag', 'match_tag'], ['Signal Type', 'signal_type'],
    ['Match Source / Details', 'match_ref'], ['Sim (%)', 'match_sim'], ['RF Diag', null],
    ['Node', 'node_id'], ['Timestamp', 'last_seen'], ['Age / Pass Dur', 'last_seen'],
    ['Row Move / Map', null],
  ];

  function headerRow() {
    return '<tr>' +
           COLUMNS.map(([cap, key]) =>
                           key ? `<th class="sortable" onclick="QD.clickHeaderSort('${key}')">` +
                                     `${esc(cap)}</th>`
                               : `<th>${esc(cap)}</th>`)
               .join('') +
           '</tr>';
  }

  function signalType(row) {
    if (has(row.signal_type)) return row.signal_type;
    if (has(row.match_tag) && !GENERIC_TAGS.includes(row.match_tag)) return row.match_tag;
    return '—';
  }

  function deltaVsPeak(v) {
    if (v === null || v === undefined || isNaN(Number(v))) return '—';
    const n = Number(v);
    const cls = n >= -3 ? 'delta-pos' : 'delta-neg';
    return `<span class="${cls}">${n >= 0 ? '+' : ''}${n.toFixed(1)}</span>`;
  }

  function rowHtml(row, pos) {
    const id = Number(row.id);
    const st = String(row.reception_state || '');
    const stCls = st === 'RECEIVING' ? 'rec' : 'pas';
    const sim = Number(row.match_sim) > 0 ? `${Number(row.match_sim).toFixed(1)}%` : '—';
    const ref = has(row.match_ref) ? row.match_ref : '—';
    const diag = has(row.rf_diag) ? row.rf_diag : '—';
    const mapBtn = has(row.lat) && has(row.lon)
        ? ` <button type="button" class="small-btn" onclick="QD.focusOnMap(${Number(row.lat)}, ` +
              `${Number(row.lon)})">Map</button>`
        : '';
    return '<tr>' +
           `<td class="num">#${pos} <span class="grey">(o:${esc(row.sort_order)})</span></td>` +
           `<td class="num"><b>${fmt(row.freq_mhz, 4)}</b></td>` +
           `<td><span class="pill ${QD.bandClass(row.band)}">${esc(row.band)}</span></td>` +
           `<td><span class="pill ${stCls}">${esc(st)}</span></td>` +
           `<td class="num"><b>${fmt(row.power_db, 1)}</b></td>` +
           `<td class="num">${fmt(row.avg_power_db, 1)}</td>` +
           `<td class="num">${fmt(row.peak_power_db, 1)}</td>` +
           `<td class="num">${QD.fmtDeltaHtml(row.power_step_db, ' dB', 1)}</td>` +
           `<td class="num">${deltaVsPeak(row.delta_from_peak_db)}</td>` +
           `<td class="num">${fmt(row.snr_db, 1)}</td>` +
           `<td class="num"><b>${esc(row.hits)}</b></td>` +
           `<td><b>${esc(row.match_tag)}</b></td>` +
           `<td>${esc(signalType(row))}</td>` +
           `<td class="cut" style="max-width:260px" title="${esc(ref)}">${esc(ref)}</td>` +
           `<td class="num">${sim}</td>` +
           `<td class="cut" style="max-width:180px" title="${esc(diag)}">${esc(diag)}</td>` +
           `<td><b>${esc(nodeOf(row))}</b></td>` +
           `<td class="ts" title="First: ${esc(QD.fmtTs(row.first_seen, row.first_seen_epoch))}">` +
           `${esc(QD.fmtTs(row.last_seen, row.last_seen_epoch))}</td>` +
           `<td class="small">${QD.fmtDur(row.age_sec)} / ${QD.fmtDur(row.pass_duration_sec)}</td>` +
           `<td class="nowrap">` +
           `<button type="button" class="small-btn" onclick="QD.moveRow(${id}, 'up')">↑</button> ` +
           `<button type="button" class="small-btn" onclick="QD.moveRow(${id}, 'down')">↓</button> ` +
           `<button type="button" class="small-btn" onclick="QD.moveRow(${id}, 'top')">Top</button>` +
           `${mapBtn}</td></tr>`;
  }

  const EMPTY_ROW = `<tr><td colspan="${COLUMNS.length}" class="empty">No signals match filter.</td></tr>`;
  const bodyHtml = (rows) => (rows.length ? rows.map((r, i) => rowHtml(r, i + 1)).join('') : EMPTY_ROW);

  QD.renderSignalTable = function () {
    const rows = Array.isArray(S.lastSignalsData.signals) ? S.lastSignalsData.signals : [];
    const sortText = `Ordered by ${String(S.sortBy).toUpperCase()} ${String(S.sortDir).toUpperCase()}`;
    const head = headerRow();
    if (!QD.isSeparatedMode()) {
      $('listCombinedCard').style.display = '';
      $('listPerNodeWrap').innerHTML = '';
      $('listTitle').textContent = `Signal Listing (${QD.fmtCount(rows.length)} rows | ${sortText})`;
      $('signalTable').querySelector('thead').innerHTML = head;
      $('signalTableBody').innerHTML = bodyHtml(rows);
      return;
    }
    $('listCombinedCard').style.display = 'none';
    if (!rows.length) {
      $('listPerNodeWrap').innerHTML = '<div class="card empty">No signals match filter.</div>';
      return;
    }
    const byNode = new Map();
    for (const r of rows) {
      const n = nodeOf(r);
      if (!byNode.has(n)) byNode.set(n, []);
      byNode.get(n).push(r);
    }
    const ids = [...byNode.keys()].sort();
    $('listPerNodeWrap').innerHTML = ids.map((n, i) => {
      const list = byNode.get(n);
      const rx = list.filter((r) => r.reception_state === 'RECEIVING').length;
      return `<div class="node-block" style="border-left-color:${QD.SERIES_COLORS[i % 12]}">` +
             `<div class="node-block-head"><span class="node-block-title">Node: ${esc(n)} — ` +
             `Row-Ordered Listing (${QD.fmtCount(list.length)} rows)</span>` +
             `<span class="node-block-meta">RX: ${rx} | Passed: ${list.length - rx} | ` +
             `${esc(sortText)}</span></div>` +
             `<div class="scroll-x"><table><thead>${head}</thead><tbody>${bodyHtml(list)}` +
             `</tbody></table></div></div>`;
    }).join('');
  };

  QD.moveRow = async function (id, direction) {
    S.sortBy = 'sort_order';
    S.sortDir = 'asc';
    QD.syncSortSelectors();
    try {
      await QD.postJson('/api/signals/reorder', {id, direction});
    } finally {
      await QD.refreshSignals();
    }
  };

  // ----- Map -----
  let map = null;
  let layerControl = null;
  let receiverLayer = null;
  let nodeMapLayers = {};

  QD.initMap = function () {
    if (map || typeof L === 'undefined') return;
    const topo = L.tileLayer('https://{s}.tile.opentopomap.org/{z}/{x}/{y}.png', {
      subdomains: 'abc', maxZoom: 17, attribution: '© OpenStreetMap, OpenTopoMap'});
    const osm = L.tileLayer('https://tile.openstreetmap.org/{z}/{x}/{y}.png', {
      maxZoom: 19, attribution: '© OpenStreetMap'});
    map = L.map('map', {center: [52.705, 5.291], zoom: 12, layers: [topo]});
    receiverLayer = L.layerGroup().addTo(map);
    layerControl = L.control.layers({OpenTopoMap: topo, OpenStreetMap: osm},
                                    {Receivers: receiverLayer}).addTo(map);
    QD.map = map;
  };

  QD.openMapTab = async function () {
    QD.initMap();
    await QD.refreshSignals();
    await new Promise((res) => setTimeout(res, 120));
    if (map) {
      map.invalidateSize();
      QD.renderMapMarkers();
    }
  };

  function popupHtml(r) {
    let s = `<b>${fmt(r.freq_mhz, 4)} MHz</b> [${esc(r.reception_state)}]<br>` +
            `Node: <b>${esc(nodeOf(r))}</b> | Match: <b>${esc(r.match_tag)}</b>`;
    if (has(r.signal_type)) s += ` | Type: <b>${esc(r.signal_type)}</b>`;
    if (Number(r.match_sim) > 0) s += ` (${Number(r.match_sim).toFixed(1)}%)`;
    if (has(r.match_ref)) s += `<br>Source: ${esc(r.match_ref)}`;
    if (has(r.rf_diag)) s += `<br>RF Diag: ${esc(r.rf_diag)}`;
    s += `<br>RX: ${fmt(r.power_db, 1)} dB | Peak: ${fmt(r.peak_power_db, 1)} dB | ` +
         `SNR: ${fmt(r.snr_db, 1)} dB | Hits: ${esc(r.hits)}`;
    return s;
  }

  QD.markerRadius = (hits) => Math.min(13, 5 + Math.log2(Math.max(1, Number(hits) || 0)));

  QD.renderMapMarkers = function () {
    if (!map) return;
    for (const layer of Object.values(nodeMapLayers)) {
      map.removeLayer(layer);
      layerControl.removeLayer(layer);
    }
    nodeMapLayers = {};
    receiverLayer.clearLayers();
    const rows = Array.isArray(S.lastSignalsData.signals) ? S.lastSignalsData.signals : [];
    const ids = [...new Set(rows.map(nodeOf))].sort();
    const stroke = {};
    ids.forEach((n, i) => {
      nodeMapLayers[n] = L.layerGroup().addTo(map);
      layerControl.addOverlay(nodeMapLayers[n], 'Node: ' + esc(n));
      stroke[n] = QD.SERIES_COLORS[i % 12];
    });
    for (const r of rows) {
      if (!has(r.lat) || !has(r.lon)) continue;
      const band = QD.bandColor(r.band);
      const receiving = r.reception_state === 'RECEIVING';
      const style = receiving
          ? {color: stroke[nodeOf(r)], weight: 2, fillColor: band}
          : {color: band, weight: 2.5, dashArray: '4 3', fillColor: '#fff'};
      style.radius = QD.markerRadius(r.hits);
      style.fillOpacity = 0.88;
      L.circleMarker([Number(r.lat), Number(r.lon)], style)
          .bindPopup(popupHtml(r))
          .addTo(nodeMapLayers[nodeOf(r)]);
    }
    for (const n of S.lastSignalsData.nodes || []) {
      if (!has(n.lat) || !has(n.lon)) continue;
      L.circleMarker([Number(n.lat), Number(n.lon)],
                     {radius: 6, color: '#000', weight: 2, fillColor: '#fff', fillOpacity: 1})
          .bindTooltip('Receiver: ' + esc(n.node_id))
          .addTo(receiverLayer);
    }
  };

  QD.fitMapBounds = function () {
    if (!map) return;
    const pts = (S.lastSignalsData.signals || [])
                    .filter((r) => has(r.lat) && has(r.lon))
                    .map((r) => [Number(r.lat), Number(r.lon)]);
    if (pts.length) map.fitBounds(pts, {padding: [30, 30]});
  };

  QD.focusOnMap = function (lat, lon) {
    QD.openTab('tab-map');
    setTimeout(() => { if (map) map.setView([lat, lon], 14); }, 180);
  };
})();
