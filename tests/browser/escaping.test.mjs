// Every value that comes from a node reaches the page as text: markup in a node id, match tag,
// type, reference or diagnostic runs nowhere, in any tab, in the map's popups and layer names.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {launch, openPage, openTab, postJson, waitForLoaded} from './helpers.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const NODE = '<img src=x onerror=window.__xss=1>';
const TAG = '<img src=x onerror=window.__xss=2>';

test('markup from a node is shown as text and runs in no tab', async () => {
  await postJson('/api/ingest', {
    node_id: NODE, node_gps: {lat: 52.15, lon: 5.25},
    signals: [{freq_mhz: 1234.5678, power_db: -51.5, hits: 4, match_tag: TAG,
               signal_type: '<svg onload=window.__xss=3>', match_ref: "');window.__xss=4;//",
               rf_diag: '<script>window.__xss=5</script>', lat: 52.15, lon: 5.25}],
  });
  const {page, context, problems} = await openPage(browser);
  await waitForLoaded(page);
  const tabs = await page.$$eval('.tabs .tab-btn', (bs) => bs.map((b) => b.dataset.tab));
  for (const id of tabs) await openTab(page, id);

  // The node shows in the layout selector and as a listing block; the tag as a cell's text.
  const options = await page.$$eval('#globalNodeMode option', (os) => os.map((o) => o.textContent));
  assert.ok(options.includes(`Only Node: ${NODE}`));
  await openTab(page, 'tab-list');
  const titles = await page.$$eval('.node-block-title', (es) => es.map((e) => e.textContent));
  assert.ok(titles.some((t) => t.startsWith(`Node: ${NODE} — Row-Ordered Listing (`)),
            titles.join('\n'));
  const cellTexts = await page.$$eval('#listPerNodeWrap td', (tds) => tds.map((t) => t.textContent));
  for (const t of [TAG, '<svg onload=window.__xss=3>', "');window.__xss=4;//",
                   '<script>window.__xss=5</script>']) {
    assert.ok(cellTexts.includes(t), t);
  }
  // Tabs 1 to 4: the node's blocks and the tag's chip and cells show them as text; the chip
  // passes the tag to its handler intact.
  await openTab(page, 'tab-match-past');
  const chip = page.locator('#matchChipsWrap .match-chip', {hasText: TAG});
  assert.equal(await chip.textContent(), ` ${TAG}`);
  await chip.locator('input').click();
  await page.waitForFunction((t) => {
    const chosen = QD.state.lastMatchHistory.selected_matches;
    return chosen.length > 0 && !chosen.includes(t);
  }, TAG);
  for (const [wrap, title] of [
    ['#matchPerNodeSeparatedWrap', 'Isolated Specific Matches & Hits vs. Past'],
    ['#perNodeFlowchartsWrap',
     'Isolated Frequency Progression Flowchart (1–1000 → 1000–2000 → 2000–6000 MHz)'],
    ['#recPassPerNodeMatrices', 'Receiving Now vs. Passed Already Matrix'],
    ['#comparePerNodeWrap', 'Isolated Band Matrix, Charts & Match Tags']]) {
    const blockTitles = await page.$$eval(`${wrap} .node-block-title`, (es) =>
        es.map((e) => e.textContent));
    assert.ok(blockTitles.includes(`Node: ${NODE} — ${title}`), blockTitles.join('\n'));
  }
  for (const table of ['#tagCompareTable', '#recPassDetailWrap', '#nodeCompareTable']) {
    const texts = await page.$$eval(`${table} td`, (tds) => tds.map((t) => t.textContent));
    assert.ok(texts.includes(table === '#nodeCompareTable' ? NODE : TAG), table);
  }

  // The map: its layer name and the row's popup.
  await openTab(page, 'tab-map');
  const overlays = await page.$$eval('.leaflet-control-layers-overlays label', (ls) =>
      ls.map((l) => l.textContent.trim()));
  assert.ok(overlays.includes(`Node: ${NODE}`));
  // Opens the row's popup (again, if a listing answer redrew the markers meanwhile).
  const popup = await (await page.waitForFunction(() => {
    QD.map.eachLayer((l) => {
      const p = l.getPopup && l.getPopup();
      if (p && String(p.getContent()).includes('1234.5678') && !l.isPopupOpen()) l.openPopup();
    });
    const el = document.querySelector('.leaflet-popup-content');
    return el ? el.textContent : null;
  })).jsonValue();
  assert.ok(popup.includes(`Node: ${NODE} | Match: ${TAG}`), popup);
  await page.evaluate(() => new Promise((res) => setTimeout(res, 300)));

  // Tabs 8 to 10: the node's chip passes the id to its handler intact, and its rows show the
  // tag as text; tabs 9 and 10 list the node in their selectors.
  await openTab(page, 'tab-active-now');
  await page.waitForFunction(() => QD.activeNow.meta !== null && !QD.activeNow.inFlight);
  await page.locator('#activeNowNodeChips button', {hasText: `${NODE}: `}).click();
  await page.waitForFunction((n) => QD.activeNow.signals.length > 0 &&
                                    QD.activeNow.signals.every((s) => s.node_id === n), NODE);
  assert.equal(await page.inputValue('#activeNowNodeSel'), NODE);
  const activeCells = await page.$$eval('#activeNowRows .vc', (tds) => tds.map((t) => t.textContent));
  assert.ok(activeCells.includes(TAG) && activeCells.includes(NODE));
  await openTab(page, 'tab-changing-24h');
  await page.waitForFunction(() => QD.changing24.last !== null);
  assert.ok((await page.$$eval('#chg24NodeSel option', (os) => os.map((o) => o.textContent)))
                .includes(`Only Node: ${NODE}`));
  await openTab(page, 'tab-gone-24h');
  await page.waitForFunction(() => QD.gone24.lastMs > 0 && !QD.gone24.inFlight);
  await page.locator('#gone24NodeChips .match-chip', {hasText: NODE}).click();
  await page.waitForFunction(() => !QD.gone24.inFlight);
  assert.equal(await page.inputValue('#gone24NodeSel'), NODE);

  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await page.$$eval('img[src="x"], svg[onload], script:not([src])', (es) =>
                   es.filter((e) => !e.textContent.includes('QD')).length), 0);
  assert.deepEqual(problems, []);
  await context.close();
});
