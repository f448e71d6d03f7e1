// Tab 2 view: the data-path diagram with live figures and clickable band boxes, the sub-band
// progression chart of all nodes and one per node, each box of which narrows the listing to its
// frequency range. Also the one entry point that redraws tabs 2 to 4 from the analytics answer.
(function () {
  'use strict';
  const QD = window.QD;
  const S = QD.state;
  const $ = QD.$;
  const esc = QD.esc;
  const fmt = QD.fmt;
  const C = QD.chart;

  const num = (v) => (v === null || v === undefined || isNaN(Number(v)) ? 0 : Number(v));

  // Redraws tabs 2 to 4 from the last analytics answer, in the order the views depend on.
  QD.renderAnalyticsTabs = function () {
    for (const name of ['renderPipelineFlowchart', 'renderBandChainFlowchart',
                        'renderPerNodeFlowcharts', 'renderRecPassComparison',
                        'renderCompareSection', 'renderTagCompare', 'renderNodeCompare']) {
      if (typeof QD[name] === 'function') QD[name]();
    }
  };

  // The entries of list (objects with node_id) that the global node layout shows as blocks:
  // all of them, none in the combined overview, or the one chosen node.
  QD.nodesForLayout = function (list) {
    const all = Array.isArray(list) ? list : [];
    if ($('globalNodeMode').value === 'COMBINED') return [];
    const one = QD.getSelectedSingleNode();
    return one === null ? all : all.filter((n) => String(n.node_id) === one);
  };

  // Shows the listing of all bands between lo and hi MHz in tab 5.
  QD.filterSubband = function (lo, hi) {
    S.currentBand = 'ALL';
    for (const k of ['ALL', '1-1000', '1000-2000', '2000-6000']) {
      $('bf-' + k).classList.toggle('active-btn', k === 'ALL');
    }
    $('minMhz').value = String(lo);
    $('maxMhz').value = String(hi);
    return QD.openTab('tab-list');
  };

  // A rounded box with centred lines of text; lines are {t, size, weight, fill} or {rule: true}.
  function box(x, y, w, h, stroke, fill, sw, lines, onclick) {
    const step = Math.min(17, (h - 12) / lines.length);
    const first = y + (h - step * (lines.length - 1)) / 2 + 4;
    let s = onclick ? `<g class="flow-click" style="cursor:pointer" onclick="${onclick}">` : '<g>';
    s += `<rect x="${x}" y="${y}" width="${w}" height="${h}" rx="6" ry="6" fill="${fill}" ` +
         `stroke="${stroke}" stroke-width="${sw}"/>`;
    lines.forEach((ln, i) => {
      const ly = first + i * step;
      if (ln.rule) {
        s += `<line x1="${x + 14}" y1="${ly - 4}" x2="${x + w - 14}" y2="${ly - 4}" stroke="#b8c2cc"/>`;
        return;
      }
      s += C.text(x + w / 2, ly, ln.t, {'font-size': ln.size || 10.5, 'text-anchor': 'middle',
                                        'font-weight': i === 0 || ln.bold ? 700 : 400,
                                        fill: ln.fill || '#000'});
    });
    return s + '</g>';
  }

  function arrow(points, color, marker, dash = '') {
    return `<polyline points="${points}" fill="none" stroke="${color}" stroke-width="1.8"` +
           `${dash ? ` stroke-dasharray="${dash}"` : ''} marker-end="url(#${marker})"/>`;
  }

  function bandLines(title, color, b) {
    b = b || {};
    return [{t: title, size: 12, fill: color},
            {t: `Signals: ${num(b.count)} | Hits: ${num(b.total_hits)}`},
            {t: `RX:${num(b.receiving_count)} / Pass:${num(b.passed_count)} | ` +
                `Avg:${fmt(b.avg_power_db, 1)}dB`}];
  }

  QD.renderPipelineFlowchart = function () {
    const a = S.lastAnalytics;
    if (!a) return;
    const bands = a.bands || {};
    const all = bands.all || {};
    const rec = (a.reception || {}).receiving || {};
    const pas = (a.reception || {}).passed || {};
    let s = C.open('pipelineFlowSvg', 1180, 320, 900) + C.arrowMarker('arr');
    s += box(16, 115, 168, 90, '#000', '#fff', 2, [
      {t: 'Quellor Nodes', size: 12}, {t: `Separate Nodes: ${num(a.nodes_count)}`},
      {t: 'HackRF One + GPS + FFT'}, {t: 'POST /api/ingest'}]);
    s += box(230, 95, 192, 130, '#000', '#f6f8fa', 2, [
      {t: 'SQLite / MySQL Pool', size: 12},
      {t: `Live: ${num(all.count)} (${num(all.total_hits)} hits)`},
      {t: '5 GB RAM Governor', bold: true, fill: '#0038a8'},
      {t: `Per-Node Snapshots: ${num(a.history_snapshots_count)}`},
      {t: 'Streaming Unlimited Active'}, {t: 'HTTPS/TLS + Web Login'}]);
    s += box(509, 15, 215, 80, '#0038a8', '#fff', 2.4,
             bandLines('BAND 1: 1–1000 MHz', '#0038a8', bands['1_1000']),
             "QD.setBandFilter('1-1000')");
    s += box(509, 120, 215, 80, '#b81d13', '#fff', 2.4,
             bandLines('BAND 2: 1000–2000 MHz', '#b81d13', bands['1000_2000']),
             "QD.setBandFilter('1000-2000')");
    s += box(509, 225, 215, 80, '#0f6b2f', '#fff', 2.4,
             bandLines('BAND 3: 2000–6000 MHz', '#0f6b2f', bands['2000_6000']),
             "QD.setBandFilter('2000-6000')");
    s += box(806, 75, 190, 170, '#000', '#f6f8fa', 2, [
      {t: 'Per-Node Comparator', size: 12},
      {t: `Receiving: ${num(rec.count)} (${fmt(rec.avg_power_db, 1)}dB)`, bold: true,
       fill: '#0f6b2f'},
      {t: `Passed: ${num(pas.count)} (Pk ${fmt(pas.peak_power_db, 1)}dB)`, bold: true,
       fill: '#7a3e00'},
      {rule: true}, {t: 'Every Node Separated', bold: true, fill: '#0038a8'},
      {t: `Nodes: ${num(a.nodes_count)} | Tags: ${num(all.unique_tags)}`},
      {t: 'Live vs. Past Snapshots'}]);
    s += box(1036, 45, 130, 84, '#000', '#fff', 2, [
      {t: 'Active Now & List', size: 11.5}, {t: 'Unlimited Active Tab'}, {t: 'CSV / GeoJSON'}]);
    s += box(1036, 190, 130, 84, '#000', '#fff', 2, [
      {t: 'OpenTopoMap', size: 11.5}, {t: `GPS: ${num(all.gps_pct)}%`}, {t: 'Per-Node Layers'}]);
    s += arrow('184,160 229,160', '#000', 'arr');
    s += arrow('422,135 465,135 465,55 508,55', '#0038a8', 'arr');
    s += arrow('422,160 508,160', '#b81d13', 'arr');
    s += arrow('422,185 465,185 465,265 508,265', '#0f6b2f', 'arr');
    s += arrow('616,95 616,119', '#000', 'arr', '4 3');
    s += C.text(624, 111, '1–1000 → 1000–2000', {'font-size': 9.5, 'font-weight': 700});
    s += arrow('724,55 765,55 765,135 805,135', '#0038a8', 'arr');
    s += arrow('724,160 805,160', '#b81d13', 'arr');
    s += arrow('724,265 765,265 765,185 805,185', '#0f6b2f', 'arr');
    s += arrow('996,120 1016,120 1016,87 1035,87', '#000', 'arr');
    s += arrow('996,200 1016,200 1016,232 1035,232', '#000', 'arr');
    $('pipelineFlowWrap').className = 'svg-wrap';
    $('pipelineFlowWrap').innerHTML = s + '</svg>';
  };

  const CHAIN_ROWS = [
    ['1-1000 MHz', 32, '#0038a8', 'STAGE 1: 1–1000 MHz Sub-Band Flow'],
    ['1000-2000 MHz', 156, '#b81d13', 'STAGE 2: 1000–2000 MHz Sub-Band Flow'],
    ['2000-6000 MHz', 280, '#0f6b2f', 'STAGE 3: Extended 2000–6000 MHz Overflow'],
  ];

  // The sub-bands as three rows of clickable boxes joined by arrows, with the hand-offs from
  // each row's last box down into the next row's first.
  QD.buildBandChainSvg = function (chain, svgId, markerId) {
    const list = Array.isArray(chain) ? chain : [];
    let s = C.open(svgId, 1160, 370, 900) + C.arrowMarker(markerId);
    const lastBottom = [];
    for (const [r, [band, y, col, title]] of CHAIN_ROWS.entries()) {
      const row = list.filter((sb) => sb.band === band);
      // The hand-off line comes down at x 140, so titles of later rows start right of it.
      s += C.text(r === 0 ? 20 : 152, y - 10, title, {'font-size': 12, 'font-weight': 700,
                                                       fill: col});
      row.forEach((sb, i) => {
        const x = 20 + i * 288;
        const lo = Number(sb.lo_mhz);
        const hi = Number(sb.hi_mhz);
        s += `<g class="flow-click" style="cursor:pointer" onclick="QD.filterSubband(${lo}, ${hi})">` +
             `<rect x="${x}" y="${y}" width="240" height="74" rx="6" ry="6" fill="#fff" ` +
             `stroke="${col}" stroke-width="2.2"/>` +
             C.text(x + 120, y + 22, sb.label, {'font-size': 12, 'font-weight': 700, fill: col,
                                               'text-anchor': 'middle'}) +
             C.text(x + 120, y + 42, `Total: ${num(sb.count)} (RX:${num(sb.receiving_count)} / ` +
                                     `Pass:${num(sb.passed_count)})`,
                    {'font-size': 11, 'text-anchor': 'middle'}) +
             C.text(x + 120, y + 60, `Hits: ${num(sb.total_hits)} | Avg: ` +
                                     `${fmt(sb.avg_power_db, 1)} dB`,
                    {'font-size': 10, fill: '#111', 'text-anchor': 'middle'}) + '</g>';
        if (i < row.length - 1) {
          s += arrow(`${x + 240},${y + 37} ${x + 287},${y + 37}`, '#000', markerId);
        }
      });
      lastBottom.push(row.length ? [20 + (row.length - 1) * 288 + 120, y + 74] : null);
    }
    if (lastBottom[0]) {
      const [x, y] = lastBottom[0];
      s += arrow(`${x},${y} ${x},126 140,126 140,155`, '#000', markerId);
      s += '<rect x="462" y="117" width="250" height="18" fill="#fff" stroke="#000"/>';
      s += C.text(587, 130, 'Hand-off: 1–1000 MHz → 1000–2000 MHz',
                  {'font-size': 10.5, 'font-weight': 700, 'text-anchor': 'middle'});
    }
    if (lastBottom[1]) {
      const [x, y] = lastBottom[1];
      s += arrow(`${x},${y} ${x},250 140,250 140,276`, '#000', markerId, '5 3');
    }
    return s + '</svg>';
  };

  QD.renderBandChainFlowchart = function () {
    const a = S.lastAnalytics;
    if (!a) return;
    $('bandChainWrap').className = 'svg-wrap';
    $('bandChainWrap').innerHTML = QD.buildBandChainSvg(a.subband_chain, 'bandChainSvg', 'arr2');
  };

  QD.renderPerNodeFlowcharts = function () {
    const a = S.lastAnalytics;
    if (!a) return;
    const list = QD.nodesForLayout(a.by_node_full);
    $('perNodeFlowchartsWrap').innerHTML = list.map((n, i) => {
      const id = String(n.node_id);
      const all = (n.bands || {}).all || {};
      return `<div class="node-block" style="border-left-color:${C.color(i)}">` +
             `<div class="node-block-head"><span class="node-block-title">Node: ${esc(id)} — ` +
             'Isolated Frequency Progression Flowchart (1–1000 → 1000–2000 → 2000–6000 MHz)</span>' +
             `<span class="card-tools"><span class="node-block-meta">Signals: ${num(all.count)} | ` +
             `Hits: ${num(all.total_hits)}</span>` +
             `${C.downloadButton(`nodeBandChain_${i}`, `${id}_band_flow.svg`)}</span></div>` +
             '<div class="svg-wrap">' +
             QD.buildBandChainSvg(n.subband_chain, `nodeBandChain_${i}`, `arrN_${i}`) +
             '</div></div>';
    }).join('');
  };
})();
