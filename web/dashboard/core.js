// Core of the dashboard script: the namespace every part registers on, the page state, the
// request wrapper with its login redirect, escaping, number and time formats, band colours and
// the node layout readers.
(function () {
  'use strict';
  const QD = (window.QD = window.QD || {});

  QD.SERIES_COLORS = ['#0038a8', '#b81d13', '#0f6b2f', '#7a3e00', '#6a1b9a', '#00695c',
                      '#c62828', '#283593', '#4e342e', '#1565c0', '#2e7d32', '#000'];

  // Page-level state; every value starts again on each page load.
  QD.state = {
    currentBand: 'ALL',
    currentState: 'ALL',
    sortBy: 'freq_mhz',
    sortDir: 'asc',
    lastSignalsData: {signals: [], signals_by_node: {}, nodes: []},
    lastAnalytics: null,
    lastHealth: null,
    lastMatchHistory: null,
    selectedMatchSet: null,
    refreshAllInFlight: false,
    autoRefreshEnabled: true,
    autoRefreshTimer: null,
    autoRefreshInFlight: false,
    sseRefreshTimer: null,
    sseActiveNowTimer: null,
    sseGone24Timer: null,
  };

  QD.$ = (id) => document.getElementById(id);

  // Sends a request with the page's session cookie. A 401 answer (except to the clean request,
  // whose 401 means a wrong clean password) sends the browser to /login and fails the call, so
  // the caller goes no further. Every other answer is returned for the caller to check.
  QD.apiFetch = async function (url, opts) {
    const r = await fetch(url, Object.assign({credentials: 'same-origin'}, opts || {}));
    if (r.status === 401 && !String(url).startsWith('/api/clear')) {
      window.location.href = '/login';
      throw new Error('Authentication required');
    }
    return r;
  };

  // POSTs a JSON body through apiFetch.
  QD.postJson = function (url, body) {
    return QD.apiFetch(url, {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(body === undefined ? {} : body),
    });
  };

  // Chooses `value` in the select element `sel`, first adding an option for it (labelled
  // `caption`) when the list does not offer it yet.
  QD.selectOption = function (sel, value, caption = value) {
    if (![...sel.options].some((o) => o.value === value)) {
      const o = document.createElement('option');
      o.value = value;
      o.textContent = caption;
      sel.appendChild(o);
    }
    sel.value = value;
  };
  // A function that calls fn once calls to it have paused for `ms` milliseconds.
  QD.debounce = function (fn, ms) {
    let timer = null;
    return function (...args) {
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        fn(...args);
      }, ms);
    };
  };
  const ESC = {'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'};
  // HTML-escaped text of any value (null or absent → "").
  QD.esc = function (s) {
    if (s === null || s === undefined) return '';
    return String(s).replace(/[&<>"']/g, (c) => ESC[c]);
  };
  // Text safe as a single-quoted string argument inside an inline event attribute.
  QD.escJsAttr = function (s) {
    const t = s === null || s === undefined ? '' : String(s);
    return QD.esc(t.replace(/\\/g, '\\\\').replace(/'/g, "\\'").replace(/[\r\n]/g, ' '));
  };

  const isNum = (v) => v !== null && v !== undefined && v !== '' && !isNaN(Number(v));

  QD.fmt = function (v, d = 2) {
    return isNum(v) ? Number(v).toFixed(d) : '—';
  };

  // Locale-grouped count (12,345 in an English locale).
  QD.fmtCount = function (n) {
    return isNum(n) ? Number(n).toLocaleString() : '0';
  };

  QD.fmtTs = function (iso, ep) {
    if (typeof iso === 'string' && iso.length >= 16) {
      return iso.replace('T', ' ').replace('Z', ' UTC');
    }
    if (isNum(ep) && Number(ep) > 100000) {
      return new Date(Number(ep) * 1000).toISOString().slice(0, 19).replace('T', ' ') + ' UTC';
    }
    return '—';
  };

  QD.fmtDur = function (sec) {
    if (!isNum(sec)) return '—';
    const s = Math.round(Number(sec));
    if (s < 60) return s + 's';
    if (s < 3600) return Math.floor(s / 60) + 'm ' + (s % 60) + 's';
    return (s / 3600).toFixed(1) + 'h';
  };

  QD.fmtDeltaHtml = function (v, u = '', d = 2) {
    if (!isNum(v)) return '—';
    const n = Number(v);
    let cls = '';
    let prefix = '';
    if (n > 0.01) {
      cls = 'delta-pos';
      prefix = '▲ ';
    } else if (n < -0.01) {
      cls = 'delta-neg';
      prefix = '▼ ';
    }
    const num = d === 0 ? String(Math.round(n)) : n.toFixed(d);
    const text = prefix + (n > 0 ? '+' : '') + num + QD.esc(u);
    return cls ? `<span class="${cls}">${text}</span>` : `<span>${text}</span>`;
  };

  QD.trendPill = function (trend) {
    const t = String(trend || 'STEADY').toUpperCase();
    if (t === 'RISING' || t === 'NEW_MATCH') return `<span class="pill rec">▲ ${QD.esc(t)}</span>`;
    if (t === 'LOWERING' || t === 'FALLING' || t === 'GONE_SINCE_PAST') {
      return `<span class="pill b2">▼ ${QD.esc(t)}</span>`;
    }
    if (t === 'NO_PAST') return '<span class="pill">NO PAST</span>';
    return `<span class="pill">${QD.esc(t)}</span>`;
  };

  QD.bandClass = function (b) {
    if (b === '1-1000 MHz') return 'b1';
    if (b === '1000-2000 MHz') return 'b2';
    if (b === '2000-6000 MHz') return 'b3';
    return '';
  };
  QD.bandColor = function (b) {
    if (b === '1-1000 MHz') return '#0038a8';
    if (b === '1000-2000 MHz') return '#b81d13';
    if (b === '2000-6000 MHz') return '#0f6b2f';
    return '#333';
  };

  QD.isSeparatedMode = () => QD.$('globalNodeMode').value === 'SEPARATED';
  QD.getSelectedSingleNode = function () {
    const v = QD.$('globalNodeMode').value;
    return v === 'SEPARATED' || v === 'COMBINED' ? null : v;
  };

  QD.activeTabId = function () {
    const p = document.querySelector('.tab-panel.active');
    return p ? p.id : '';
  };
  QD.pageVisible = () => document.visibilityState !== 'hidden';

  // Start date ("YYYY-MM-DD") of the noon-to-noon window that holds the present moment on a
  // clock tzOffsetMin minutes east of UTC.
  QD.getDefaultNoonDateStr = function (tzOffsetMin) {
    const d = new Date(Date.now() + Number(tzOffsetMin || 0) * 60000);
    if (d.getUTCHours() < 12) d.setUTCDate(d.getUTCDate() - 1);
    return d.toISOString().slice(0, 10);
  };
})();
