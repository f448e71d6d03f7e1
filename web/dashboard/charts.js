// Shared chart conventions of every tab: each chart is a standalone SVG element (SVG namespace,
// viewBox of its design size, width 100%, its design height in pixels, white background) so a
// saved file shows the chart alone; black axes at the plot's left and bottom edges, the y maximum
// at the top left and the minimum at the bottom left, dashed #e2e8f0 grid lines, hover details as
// SVG titles, series colours from SERIES_COLORS by position.
(function () {
  'use strict';
  const QD = window.QD;

  // Saves the element svgId as an SVG file; does nothing when no such element exists.
  QD.downloadSVG = function (svgId, filename) {
    const el = document.getElementById(svgId);
    if (!el) return;
    const blob = new Blob([el.outerHTML], {type: 'image/svg+xml;charset=utf-8'});
    const url = URL.createObjectURL(blob);
    const a = document.createElement('a');
    a.href = url;
    a.download = filename;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  };

  // Opening tag of a chart of design size w × h; close it with '</svg>'. With minWidth (pixels)
  // the chart is never drawn narrower than that: its frame scrolls sideways instead.
  function open(id, w, h, minWidth = 0) {
    const min = minWidth > 0 ? `;min-width:${Math.round(minWidth)}px` : '';
    return `<svg id="${QD.esc(id)}" xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${w} ${h}" ` +
           `width="100%" height="${h}" style="background:#fff${min}">` +
           `<rect x="0" y="0" width="${w}" height="${h}" fill="#fff"/>`;
  }

  // Axes, dashed grid and the y-scale labels of the plot box {x, y, w, h}, whose values run from
  // yMin (bottom) to yMax (top); `lines` horizontal grid lines.
  function axes(box, yMin, yMax, lines = 4, digits = 0) {
    let s = '';
    for (let i = 1; i <= lines; i++) {
      const y = box.y + box.h - (box.h * i) / lines;
      s += `<line x1="${box.x}" y1="${y}" x2="${box.x + box.w}" y2="${y}" stroke="#e2e8f0" ` +
           `stroke-dasharray="4 3"/>`;
    }
    s += `<line x1="${box.x}" y1="${box.y}" x2="${box.x}" y2="${box.y + box.h}" stroke="#000"/>`;
    s += `<line x1="${box.x}" y1="${box.y + box.h}" x2="${box.x + box.w}" y2="${box.y + box.h}" ` +
         `stroke="#000"/>`;
    s += `<text x="${box.x - 4}" y="${box.y + 4}" font-size="10" text-anchor="end">` +
         `${QD.esc(Number(yMax).toFixed(digits))}</text>`;
    s += `<text x="${box.x - 4}" y="${box.y + box.h}" font-size="10" text-anchor="end">` +
         `${QD.esc(yMin === 0 ? '0' : Number(yMin).toFixed(digits))}</text>`;
    return s;
  }

  // Maps v in [min, max] onto [a, b] (the middle when the range is empty).
  function scale(v, min, max, a, b) {
    if (!(max > min)) return (a + b) / 2;
    return a + ((v - min) / (max - min)) * (b - a);
  }

  const title = (text) => `<title>${QD.esc(text)}</title>`;

  // A text element at (x, y) showing `str` escaped; attrs is a map of further attributes.
  function text(x, y, str, attrs = {}) {
    const a = Object.entries(attrs).map(([k, v]) => ` ${k}="${QD.esc(v)}"`).join('');
    return `<text x="${x}" y="${y}"${a}>${QD.esc(str)}</text>`;
  }

  // A <defs> block with a filled triangular arrowhead marker of the given id and colour.
  function arrowMarker(id, color = '#000') {
    return `<defs><marker id="${QD.esc(id)}" viewBox="0 0 10 10" refX="9" refY="5" ` +
           `markerWidth="7" markerHeight="7" orient="auto-start-reverse">` +
           `<path d="M0,0 L10,5 L0,10 z" fill="${QD.esc(color)}"/></marker></defs>`;
  }

  // Every k-th item of list starting with the first, k = ceil(length / max), so at most max
  // items are kept; a list of at most max items is returned whole.
  function thin(list, max) {
    if (list.length <= max) return list;
    const k = Math.ceil(list.length / max);
    return list.filter((_, i) => i % k === 0);
  }

  // A "Download SVG" button that saves the chart svgId as filename.
  function downloadButton(svgId, filename) {
    return `<button type="button" onclick="QD.downloadSVG('${QD.escJsAttr(svgId)}', ` +
           `'${QD.escJsAttr(filename)}')">Download SVG</button>`;
  }

  QD.chart = {open, axes, scale, title, text, arrowMarker, thin, downloadButton,
              color: (i) => QD.SERIES_COLORS[i % 12]};
})();
