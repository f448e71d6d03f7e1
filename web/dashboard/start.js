// Start-up, run once at the end of the document: the event stream, the forced full refresh
// (analytics and status, listing, tab 1's answer, tab 7's logs) and the auto-refresh timer.
(function () {
  'use strict';
  const QD = window.QD;
  QD.renderSignalTable();
  QD.renderSnapshotsTable();
  QD.connectSSE();
  QD.refreshAll(true).catch(() => {});
  QD.restartAutoRefreshTimer();
})();
