// Tab 7: memory governor and telemetry line, auto-optimize scheduler with its interval setting,
// stored past snapshots (from tab 1's answer), the server's task log and the request error log.
(function () {
  'use strict';
  const QD = window.QD;
  const S = QD.state;
  const $ = QD.$;
  const esc = QD.esc;

  const numOr = (v, dflt) => (v === null || v === undefined || isNaN(Number(v)) ? dflt : Number(v));

  // Status lines and the interval field, from a status answer that carries `perf`.
  QD.renderStatusLines = function (h) {
    const ram = (h.perf && h.perf.ram) || {};
    const maxGb = numOr(ram.max_ram_gb, 5.0).toFixed(1);
    $('ramStatusLine').textContent =
        `RSS: ${numOr(ram.rss_mb, 0)} MB (Peak: ${numOr(ram.peak_rss_mb, 0)} MB) / ` +
        `Budget: ${numOr(ram.max_ram_mb, 5120)} MB (${maxGb} GB) | ` +
        `Usage: ${numOr(ram.usage_pct, 0)}% | State: ${ram.pressure_state || 'NORMAL'} | ` +
        `SQLite Cache: ${numOr(ram.sqlite_cache_mb_per_conn, 0)} MB/conn | ` +
        `Mmap: ${numOr(ram.sqlite_mmap_mb_per_conn, 0)} MB/conn | ` +
        `Heap Cap: ${numOr(ram.sqlite_soft_heap_mb, 0)}/${numOr(ram.sqlite_hard_heap_mb, 0)} MB | ` +
        `Auto-Relief Runs: ${numOr(ram.relief_runs, 0)}`;
    const ao = h.auto_optimize;
    if (!ao) return;
    const next = ao.next_check_in_sec === null || ao.next_check_in_sec === undefined
        ? '—'
        : `${ao.next_check_in_sec}s`;
    $('autoOptStatusLine').textContent =
        `Status: ${ao.enabled ? 'ENABLED' : 'DISABLED'} | Interval: ${numOr(ao.interval_sec, 0)}s | ` +
        `Next Check: ${next} | Total Runs: ${numOr(ao.runs, 0)} | ` +
        `Last Run: ${ao.last_run_at || 'Never'} (${numOr(ao.last_elapsed_ms, 0)} ms) | ` +
        `Pending Changes: ${ao.pending_changes ? 'Yes' : 'No'}`;
    const input = $('autoOptIntervalInput');
    if (document.activeElement !== input && ao.interval_sec !== undefined) {
      input.value = numOr(ao.interval_sec, 0);
    }
  };

  QD.saveAutoOptimizeInterval = async function () {
    const v = Number($('autoOptIntervalInput').value || 0);
    const r = await QD.postJson('/api/db/auto_optimize', {interval_sec: v});
    if (r.ok) await QD.refreshAll();
  };

  QD.runRamRelief = async function () {
    const r = await QD.postJson('/api/ram/optimize', {});
    if (!r.ok) return;
    const d = await r.json();
    await QD.refreshAll();
    alert(`RAM check complete: ${d.rss_before_mb} MB -> ${d.rss_after_mb} MB ` +
          `(freed ${d.freed_mb} MB).`);
  };

  const head = (cols) => '<thead><tr>' + cols.map((c) => `<th>${esc(c)}</th>`).join('') +
                         '</tr></thead>';
  const emptyBody = (n, text) => `<tbody><tr><td colspan="${n}" class="empty">${esc(text)}</td>` +
                                 '</tr></tbody>';

  function renderTasks(tasks) {
    const cols = ['#', 'Task', 'Status', 'ms', 'Finished', 'Summary'];
    $('tasksTable').innerHTML = head(cols) + (!tasks.length ? emptyBody(6, 'No tasks yet.')
        : '<tbody>' + tasks.map((t) =>
            `<tr><td class="num">${esc(t.task_id)}</td><td><b>${esc(t.task_type)}</b></td>` +
            `<td><span class="pill ${t.status === 'DONE' ? 'rec' : 'b2'}">${esc(t.status)}</span></td>` +
            `<td class="num">${QD.fmt(t.elapsed_ms, 1)}</td><td class="ts">${esc(t.finished_at)}</td>` +
            `<td>${esc(t.summary)}</td></tr>`).join('') + '</tbody>');
  }

  function renderErrors(errors) {
    const cols = ['Time', 'Status', 'Request', 'Error', 'Detail'];
    $('errorsTable').innerHTML = head(cols) + (!errors.length ? emptyBody(5, '0 errors recorded.')
        : '<tbody>' + errors.map((e) =>
            `<tr><td class="ts">${esc(e.timestamp)}</td>` +
            `<td><span class="pill b2">${esc(e.status)}</span></td>` +
            `<td class="ts">${esc(e.method)} ${esc(e.path)}</td><td><b>${esc(e.error)}</b></td>` +
            `<td class="mono" style="font-size:10.5px">${esc(e.detail)}</td></tr>`).join('') +
            '</tbody>');
  }

  // Both logs are requested together; each table changes only on its own OK answer.
  QD.refreshTasks = async function () {
    const [tr, er] = await Promise.all([QD.apiFetch('/api/tasks'), QD.apiFetch('/api/debug/errors')]);
    const jobs = [];
    if (tr.ok) jobs.push(tr.json().then((d) => renderTasks(Array.isArray(d.tasks) ? d.tasks : [])));
    if (er.ok) jobs.push(er.json().then((d) => renderErrors(Array.isArray(d.errors) ? d.errors : [])));
    await Promise.all(jobs);
  };

  QD.renderSnapshotsTable = function () {
    const snaps = (S.lastMatchHistory && S.lastMatchHistory.snapshots) || [];
    const cols = ['ID', 'Label', 'Source', 'Stored At', 'Signals', 'Hits', 'Avg dB'];
    $('snapshotsTable').innerHTML = head(cols) + (!snaps.length
        ? emptyBody(7, 'No snapshots stored yet.')
        : '<tbody>' + snaps.map((s) =>
            `<tr><td class="num">#${esc(s.id)}</td><td><b>${esc(s.label)}</b></td>` +
            `<td>${esc(s.source)}</td><td class="ts">${esc(s.created_at)}</td>` +
            `<td class="num">${esc(s.total_signals)}</td><td class="num"><b>${esc(s.total_hits)}</b></td>` +
            `<td class="num">${QD.fmt(s.avg_power_db, 1)}</td></tr>`).join('') + '</tbody>');
  };
})();
