// End to end in Debian's headless Chromium (driven by playwright-core): sign in through the
// provider's forms, create a paste, view it and its raw text, find it in the list, delete it
// and sign out. Starts the pastebox binary itself; PostgreSQL and the provider come from CTest.
// Settings (environment): PASTEBOX_BINARY, PASTEBOX_PG_PORT, PASTEBOX_PG_PASSWORD,
// PASTEBOX_OIDC_PORT, PASTEBOX_SERVICE_PORT (this test uses the port 3 above it),
// PASTEBOX_ARTIFACT_DIR (where the screenshot goes), PASTEBOX_CHROMIUM (/usr/bin/chromium).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { runBrowserTest, signIn, startService } from '../../../testing/browser/browser.mjs';

const env = process.env;
const port = Number(env.PASTEBOX_SERVICE_PORT || 18710) + 3;
const base = `http://127.0.0.1:${port}`;
const artifacts = env.PASTEBOX_ARTIFACT_DIR || '.';

const service = await startService('pastebox', env.PASTEBOX_BINARY || 'pastebox', base, {
  PASTEBOX_PORT: String(port),
  PASTEBOX_DB_PORT: env.PASTEBOX_PG_PORT || '18700',
  PASTEBOX_DB_PASSWORD: env.PASTEBOX_PG_PASSWORD || 'pastebox-test',
  PASTEBOX_OIDC_ISSUER_URL: `http://127.0.0.1:${env.PASTEBOX_OIDC_PORT || 18701}`,
  PASTEBOX_OIDC_CLIENT_ID: 'pastebox',
  PASTEBOX_OIDC_CLIENT_SECRET: 'pastebox-test-secret',
  PASTEBOX_OIDC_REDIRECT_URL: `${base}/auth/callback`,
});
await runBrowserTest(service, env.PASTEBOX_CHROMIUM || '/usr/bin/chromium', async (page) => {
  // Sign in through the provider's own login and consent pages.
  await signIn(page, base, 'browser-user');
  assert.equal(await page.textContent('#user-name'), 'User browser-user');

  // Create a paste whose text would be markup if it were not escaped.
  const content = '<h1 id="injected">not a heading</h1>\n  & keeps its spaces\n';
  await page.fill('input[name=title]', 'Browser paste');
  await page.fill('input[name=language]', 'HTML');
  await page.fill('textarea[name=content]', content);
  await page.click('#create');
  await page.waitForURL(/\/p\/[A-Za-z0-9_-]{22}$/);
  const pasteUrl = page.url();
  // Browsers send a text area's line breaks as CRLF; the paste keeps what was sent.
  const sent = content.replaceAll('\n', '\r\n');
  assert.equal(await page.textContent('#paste-title'), 'Browser paste');
  // (and an HTML page reads CRLF as LF)
  assert.equal(await page.textContent('#paste-content'), content);
  assert.equal(await page.locator('#injected').count(), 0);
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, 'pastebox-browser.png'), fullPage: true });

  const raw = await page.goto(`${pasteUrl}/raw`);
  assert.equal(raw.headers()['content-type'], 'text/plain; charset=utf-8');
  assert.equal(await raw.text(), sent);

  await page.goto(`${base}/my`);
  const id = pasteUrl.split('/').pop();
  assert.equal(await page.locator(`a[href="/p/${id}"]`).count(), 1);

  // Delete it from its page, then sign out.
  await page.goto(pasteUrl);
  await page.click('#delete');
  await page.waitForURL(`${base}/my`);
  assert.equal(await page.locator(`a[href="/p/${id}"]`).count(), 0);
  assert.equal((await page.goto(pasteUrl)).status(), 404);
  await page.click('#sign-out');
  await page.waitForURL(`${base}/`);
  assert.equal(await page.locator('#sign-in').count(), 1);
  console.log('browser end-to-end: sign-in, create, view, raw, list, delete, sign-out');
});
