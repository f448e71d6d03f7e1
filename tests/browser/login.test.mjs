// The login page in front of a server with the website login on: the redirect to /login, a
// refused password shown on the page, signing in to the dashboard, and signing out again.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {launch, openPage, screenshot, waitForLoaded} from './helpers.mjs';

const LOGIN_BASE = process.env.QUELLOR_LOGIN_URL;
const PASSWORD = process.env.QUELLOR_LOGIN_PASSWORD;

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

test('the dashboard sends a visitor to /login, refuses a wrong password and opens on the right one',
     async () => {
  assert.ok(LOGIN_BASE && PASSWORD, 'run.sh starts the login server');
  const {page, context, problems} = await openPage(browser, LOGIN_BASE + '/');
  assert.equal(new URL(page.url()).pathname, '/login');
  await screenshot(page, 'login');

  await page.fill('#loginPassword', 'not-the-password');
  await page.click('button[type=submit]');
  await page.waitForFunction(() => document.getElementById('loginErr').textContent.length > 0);
  assert.equal(new URL(page.url()).pathname, '/login');
  // The refused login's 401 is the one error the browser reports here.
  const refused = problems.splice(0);
  assert.ok(refused.length <= 1 && refused.every((p) => p.includes('401')), refused.join('\n'));

  await page.fill('#loginPassword', PASSWORD);
  await Promise.all([page.waitForURL(LOGIN_BASE + '/'), page.click('button[type=submit]')]);
  await waitForLoaded(page);
  const cookies = await context.cookies();
  const session = cookies.find((c) => c.name === 'pellmar_session');
  assert.ok(session && session.httpOnly, 'an HttpOnly session cookie');
  assert.equal((await page.textContent('#authBadge')).trim(), 'Auth: Protected');
  await screenshot(page, 'login-dashboard');

  // Without the cookie the next data request answers 401 and the page goes back to /login.
  await context.clearCookies();
  // Every refused request sends the page to /login, so several navigations may race; wait for
  // the page they end on.
  await page.evaluate(() => { QD.refreshAll().catch(() => {}); });
  for (let i = 0; i < 200 && new URL(page.url()).pathname !== '/login'; ++i) {
    await page.waitForTimeout(25);
  }
  assert.equal(new URL(page.url()).pathname, '/login');
  await page.waitForSelector('#loginForm');
  const after401 = problems.splice(0);
  assert.ok(after401.every((p) => p.includes('401')), after401.join('\n'));
  await context.close();
});
