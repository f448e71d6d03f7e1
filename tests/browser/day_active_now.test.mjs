// Tab 8 with 50,000 active signals over 4 nodes: the virtualized table keeps about 61 rows in the
// page with the exact scroll height, scrolls to the last row, follows node chips and search,
// keeps its rows on a refused answer, and exports the tab's query. The time from the click to
// the first rows and the frame times of a scroll through the whole table are printed.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {launch, openPage, screenshot, startServer, waitForLoaded} from './helpers.mjs';

const NODES = 4;
const PER_NODE = 12500;
const TOTAL = NODES * PER_NODE;

let browser;
let server;
before(async () => {
  browser = await launch();
  // Nodes stay online however long this machine takes, so the latest sweeps stay listed.
  server = await startServer({args: ['--node-timeout-sec', '0'],
                              seeds: [['--nodes', String(NODES), '--signals', String(PER_NODE),
                                       '--sweeps', '1', '--fast', '--freq-start', '1',
                                       '--freq-stop', '6000', '--fading-share', '0']]});
});
after(async () => {
  await browser.close();
  await server.stop();
});

// Rows drawn in the body, in list order: [position, frequency, node] of each shown signal row.
// Row elements are reused, so their order in the page is not the list's.
const drawnRows = async (page) => (await page.$$eval('#activeNowRows .vrow:not([hidden])',
    (rs) => rs.map((r) => {
      const td = r.querySelectorAll('.vc');
      return [Number(td[0].textContent), td[1].textContent, td[17].textContent];
    }))).sort((a, b) => a[0] - b[0]);

// Sets the scroll offset and waits for the scroll's frame and the two that add the overscan.
async function scrollTo(page, top) {
  await page.evaluate((t) => new Promise((res) => {
    const vp = document.getElementById('activeNowViewport');
    vp.scrollTop = t;
    const frames = (n) => (n ? requestAnimationFrame(() => frames(n - 1)) : res());
    frames(4);
  }), top);
}

test('50,000 active signals: virtual rows, exact scroll height, last row, chips and search',
     async () => {
  const {page, context, problems} = await openPage(browser, server.url + '/');
  await waitForLoaded(page);
  // No timer-driven reload of the 50,000 rows in the middle of the measurements.
  await page.evaluate(() => QD.toggleAutoRefresh());

  const clickToRowsMs = await page.evaluate(() => new Promise((resolve) => {
    const body = document.getElementById('activeNowRows');
    const t0 = performance.now();
    const obs = new MutationObserver(() => {
      if (!body.querySelector('.vrow')) return;
      obs.disconnect();
      requestAnimationFrame(() => resolve(performance.now() - t0));
    });
    obs.observe(body, {childList: true});
    document.getElementById('activeNowTabBtn').click();
  }));
  console.log(`tab 8, ${TOTAL.toLocaleString('en')} active signals: click to first rows ` +
              `${clickToRowsMs.toFixed(0)} ms (goal: under 3000 ms)`);

  const total = TOTAL.toLocaleString();
  assert.equal(await page.textContent('#activeNowTabBtn'), `8. Active Now (${total})`);
  assert.match(await page.textContent('#activeNowSummaryText'),
               new RegExp(`^Active Now: ${total} signals \\(UNLIMITED\\) \\| REAL-TIME LATEST ` +
                          'SWEEP \\(missed signals removed immediately\\) \\| Updated: \\d{4}-'));
  const meta = await page.evaluate(() => ({counts: QD.activeNow.meta.node_counts,
                                           sweeps: QD.activeNow.meta.node_sweeps}));
  const ids = Object.keys(meta.counts).sort();
  assert.equal(ids.length, NODES);
  assert.deepEqual(await page.$$eval('#activeNowNodeChips button', (bs) => bs.map((b) => b.textContent)),
                   [`All Active (${total})`,
                    ...ids.map((id) => `${id}: ${meta.counts[id].toLocaleString()} [sw#${meta.sweeps[id]}]`)]);
  assert.deepEqual(await page.$$eval('#activeNowNodeSel option', (os) => os.map((o) => o.textContent)),
                   ['All Nodes (Unlimited)',
                    ...ids.map((id) => `${id} (${meta.counts[id].toLocaleString()} active | ` +
                                       `sweep #${meta.sweeps[id]})`)]);

  // The top of the list: the first rows of the answer, each 28 px high; the scroll height is exact.
  const geo = await page.evaluate(() => {
    const vp = document.getElementById('activeNowViewport');
    const head = document.getElementById('activeNowHead').getBoundingClientRect().height;
    const row = document.querySelector('#activeNowRows .vrow').getBoundingClientRect().height;
    const cells = document.querySelector('#activeNowRows .vrow').children.length;
    const body = document.getElementById('activeNowRows').getBoundingClientRect().height;
    return {scroll: vp.scrollHeight - head, body, row, cells, shown: vp.clientHeight - head};
  });
  assert.deepEqual({body: Math.round(geo.body), row: geo.row, cells: geo.cells},
                   {body: TOTAL * 28, row: 28, cells: 22});
  assert.ok(Math.abs(geo.scroll - TOTAL * 28) <= 2, `scroll height ${geo.scroll} + header`);
  // Drawn: the rows at least partly visible below the header, and 20 more on each side.
  const visibleRows = Math.ceil(geo.shown / 28);
  let rows = await drawnRows(page);
  const expected = async (from, to) => page.evaluate(([a, b]) =>
      QD.activeNow.signals.slice(a, b).map((s, i) => [a + i + 1, s.freq_mhz.toFixed(4), s.node_id]),
      [from, to]);
  assert.deepEqual(rows, await expected(0, visibleRows + 20));

  // The middle: the drawn rows start 20 above the first visible one.
  await scrollTo(page, 700000);
  rows = await drawnRows(page);
  assert.ok(rows.length <= 61 && rows.length === visibleRows + 40, `${rows.length} rows drawn`);
  assert.deepEqual(rows, await expected(25000 - 20, 25000 + visibleRows + 20));
  assert.match(await page.textContent('#activeNowRangeText'),
               new RegExp(`^Viewing rows 25,001–25,0\\d\\d of ${total} unlimited active signals$`));

  // A scroll through the whole table, one step per frame, timed by the frames' own timestamps.
  const scroll = await page.evaluate(() => new Promise((resolve) => {
    const vp = document.getElementById('activeNowViewport');
    const body = document.getElementById('activeNowRows');
    const step = 20000;
    let last = 0;
    const frames = [];
    let mostRows = 0;
    vp.scrollTop = 0;
    const tick = (ts) => {
      if (last) frames.push(ts - last);
      last = ts;
      mostRows = Math.max(mostRows, body.querySelectorAll('.vrow').length);
      if (vp.scrollTop + vp.clientHeight >= vp.scrollHeight - 1 && frames.length > 2) {
        frames.sort((a, b) => a - b);
        resolve({frames: frames.length, median: frames[frames.length >> 1], worst: frames.at(-1),
                 mostRows});
        return;
      }
      vp.scrollTop += step;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }));
  console.log(`tab 8 scroll through ${TOTAL.toLocaleString('en')} rows: ${scroll.frames} frames, ` +
              `median frame ${scroll.median.toFixed(1)} ms, worst frame ` +
              `${scroll.worst.toFixed(1)} ms (goal: under 50 ms), at most ${scroll.mostRows} row ` +
              'elements in the page');
  assert.ok(scroll.mostRows <= 61 && scroll.frames > 60, JSON.stringify(scroll));

  // The end: the last signal is drawn and visible.
  await scrollTo(page, 1e9);
  rows = await drawnRows(page);
  assert.deepEqual(rows.at(-1), (await expected(TOTAL - 1, TOTAL))[0]);
  const visible = await page.evaluate(() => {
    const vp = document.getElementById('activeNowViewport');
    const top = vp.getBoundingClientRect().top + vp.clientTop;
    const r = [...document.querySelectorAll('#activeNowRows .vrow:not([hidden])')]
                  .find((el) => el.firstChild.textContent === '50000').getBoundingClientRect();
    return r.top >= top && r.bottom <= top + vp.clientHeight + 0.5;
  });
  assert.ok(visible, 'the last row is inside the scroll area');
  assert.match(await page.textContent('#activeNowRangeText'), new RegExp(`of ${total} unlimited`));
  await screenshot(page, 'day-tab-08-active-now-end');

  // A chip narrows the list to its node; the list shrank, so the view is back at the top.
  const node = ids[1];
  await page.click(`#activeNowNodeChips button:text-is("${node}: ${meta.counts[node].toLocaleString()} [sw#${meta.sweeps[node]}]")`);
  await page.waitForFunction((n) => QD.activeNow.signals.length > 0 &&
                                    QD.activeNow.signals.every((s) => s.node_id === n), node);
  assert.equal(await page.inputValue('#activeNowNodeSel'), node);
  assert.equal(await page.evaluate(() => document.getElementById('activeNowViewport').scrollTop), 0);
  assert.equal((await drawnRows(page))[0][0], 1);
  assert.match(await page.getAttribute(`#activeNowNodeChips button:nth-child(3)`, 'class'), /active-btn/);
  // The counts stay the server's per-node totals, whatever the node filter.
  assert.equal(await page.textContent('#activeNowTabBtn'), `8. Active Now (${total})`);

  // A search that matches nothing: after the 180 ms pause, the one-row message.
  await page.fill('#activeNowSearch', 'no-such-signal-anywhere');
  await page.waitForFunction(() => QD.activeNow.signals.length === 0);
  assert.equal(await page.textContent('#activeNowRows'),
               'No signals currently active within the selected Active Window.');
  assert.equal(await page.textContent('#activeNowRangeText'), 'Viewing rows 0–0 of 0');
  assert.equal(await page.textContent('#activeNowTabBtn'), `8. Active Now (${total})`);
  assert.deepEqual(problems, []);
  await context.close();
});

test('a refused answer keeps the rows; the export carries the tab query', async () => {
  const {page, context, problems} = await openPage(browser, server.url + '/');
  await waitForLoaded(page);
  // The band is chosen before the tab first loads, so only that band's rows are fetched.
  await page.evaluate(() => { document.getElementById('activeNowBandSel').value = '1000-2000'; });
  await page.click('#activeNowTabBtn');
  await page.waitForFunction(() => QD.activeNow.signals.length > 0 && !QD.activeNow.inFlight);
  const n = await page.evaluate(() => QD.activeNow.signals.length);
  assert.ok(n > 1000 && n < TOTAL, `${n} rows in 1000-2000 MHz`);
  assert.ok(await page.evaluate(() => QD.activeNow.signals.every((s) => s.band === '1000-2000 MHz')));

  await page.route('**/api/signals/active?*', (route) => route.fulfill({status: 503, body: '{}'}));
  await page.click('button:text-is("Refresh Active")');
  await page.waitForFunction(() => /warning/.test(document.getElementById('activeNowSummaryText')
                                                      .textContent));
  assert.equal(await page.textContent('#activeNowSummaryText'),
               `Active Now warning: HTTP 503 (keeping ${n.toLocaleString()} last rows; retrying...)`);
  assert.equal(await page.evaluate(() => QD.activeNow.signals.length), n);
  assert.ok((await drawnRows(page)).length > 20);
  await page.unroute('**/api/signals/active?*');

  await page.fill('#activeNowSearch', 'wifi');
  const [download] = await Promise.all([page.waitForEvent('download'),
                                        page.click('button:text-is("Export Active CSV")')]);
  const url = new URL(download.url());
  assert.equal(url.pathname, '/api/export/csv');
  assert.equal(url.search, '?state=RECEIVING&limit=0&sweep_mode=latest_sweep&' +
                           'active_window_sec=300&node_id=ALL&band=1000-2000&sort_by=last_seen&' +
                           'sort_dir=desc&search=wifi');
  assert.equal(download.suggestedFilename(), 'quellor_v2_8_active_now.csv');
  await download.cancel();
  // The only problems are the browser's own reports of the refused answers.
  assert.ok(problems.length > 0 && problems.every((p) => p.includes('status of 503')),
            problems.join('\n'));
  await context.close();
});
