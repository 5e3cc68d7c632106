// End to end in Debian's headless Chromium (driven by playwright-core), at desktop and phone
// widths: sign-in that comes back to the page it started from, the form (languages, expiry
// within the plan, the size limit before and after sending), a highlighted paste with line
// numbers and links to lines and ranges, copy, download, raw, the list, delete with its
// confirmation, the missing-paste page and sign-out. Every page is checked with axe-core and
// kept as a screenshot. Starts the pastebox binary itself; PostgreSQL and the provider come
// from CTest.
// Settings (environment): PASTEBOX_BINARY, PASTEBOX_PG_PORT, PASTEBOX_PG_PASSWORD,
// PASTEBOX_OIDC_PORT, PASTEBOX_SERVICE_PORT (this test uses the port 3 above it),
// PASTEBOX_ARTIFACT_DIR (where the screenshots go), PASTEBOX_CHROMIUM (/usr/bin/chromium).
import assert from 'node:assert/strict';

import {
  checkPage, openPage, providerLogin, runBrowserTest, startService, viewports,
} from '../../../testing/browser/browser.mjs';

const env = process.env;
const port = Number(env.PASTEBOX_SERVICE_PORT || 18710) + 3;
const base = `http://127.0.0.1:${port}`;
const artifacts = env.PASTEBOX_ARTIFACT_DIR || '.';
const maxBytes = 2048;

const service = await startService('pastebox', env.PASTEBOX_BINARY || 'pastebox', base, {
  PASTEBOX_PORT: String(port),
  PASTEBOX_DB_PORT: env.PASTEBOX_PG_PORT || '18700',
  PASTEBOX_DB_PASSWORD: env.PASTEBOX_PG_PASSWORD || 'pastebox-test',
  PASTEBOX_OIDC_ISSUER_URL: `http://127.0.0.1:${env.PASTEBOX_OIDC_PORT || 18701}`,
  PASTEBOX_OIDC_CLIENT_ID: 'pastebox',
  PASTEBOX_OIDC_CLIENT_SECRET: 'pastebox-test-secret',
  PASTEBOX_OIDC_REDIRECT_URL: `${base}/auth/callback`,
  PASTEBOX_MAX_PASTE_BYTES: String(maxBytes),
  PASTEBOX_CONTENT_LIFETIME_SECONDS: '86400',
  PASTEBOX_PICS_URL: 'http://127.0.0.1:9/',
  PASTEBOX_PORTAL_URL: 'http://127.0.0.1:9/portal',
});

const at = (path) => (url) => url.href === `${base}${path}`;
const code = [
  'def greet(name):',
  '    """Says hello."""',
  `    return f"hello, {name}" + ${'"!" * 3 + '.repeat(20)}"."`,
  '',
  'for who in ("world", "<b>you</b>"):',
  '    print(greet(who))',
  '',
].join('\n');

async function createPaste(page, title, language, text, expires) {
  await page.goto(`${base}/`);
  await page.getByLabel('Title').fill(title);
  await page.getByLabel('Language').selectOption(language);
  if (expires) await page.getByLabel('Delete after').selectOption({ label: expires });
  await page.getByLabel('Text', { exact: true }).fill(text);
  await page.click('#create');
  await page.waitForURL(/\/p\/[A-Za-z0-9_-]{22}$/);
  return page.url();
}

await runBrowserTest(service, env.PASTEBOX_CHROMIUM || '/usr/bin/chromium', async (page, browser) => {
  // Signed out, the front page explains and offers sign-in.
  await page.goto(`${base}/`);
  await checkPage(page, artifacts, 'pastebox-front-signed-out');

  // "My pastes" signed out goes through the provider and comes back to "My pastes".
  await page.goto(`${base}/my`);
  await providerLogin(page, 'browser-user', at('/my'));
  assert.equal(await page.textContent('#user-name'), 'User browser-user');
  await checkPage(page, artifacts, 'pastebox-my-empty');

  // The form: labelled fields, the plan's size, languages and expiry choices.
  await page.goto(`${base}/`);
  assert.match(await page.textContent('#size-hint'), /Up to 2 KB on your plan/);
  const expiries = await page.locator('#expires option').allTextContents();
  assert.deepEqual(expiries, ['10 minutes', '1 hour', '1 day', '1 week', '30 days', '1 year', 'Never']);
  assert.equal(await page.locator('#expires').inputValue(), 'never');
  assert.equal(await page.textContent('#expires-when'), 'This paste will be kept until you delete it.');
  await page.getByLabel('Delete after').selectOption({ label: '1 day' });
  const tomorrow = new Date(Date.now() + 86400 * 1000).toISOString().slice(0, 10);
  assert.match(await page.textContent('#expires-when'), new RegExp(`deleted around ${tomorrow} `));
  await page.getByLabel('Delete after').selectOption({ label: 'Never' });
  assert.ok((await page.locator('#language option').count()) > 20);
  await checkPage(page, artifacts, 'pastebox-new');

  // Too large: stopped before sending, with the limit in words and the text kept.
  const big = 'x'.repeat(maxBytes + 100);
  await page.getByLabel('Text', { exact: true }).fill(big);
  await page.click('#create');
  await page.waitForSelector('#form-error:not([hidden])');
  assert.match(await page.textContent('#form-error'), /allows up to 2 KB/);
  assert.equal(page.url(), `${base}/`);
  // Sent anyway (without the page's check): the service answers on the form, text kept.
  await page.getByLabel('Title').fill('kept title');
  const answer = page.waitForResponse(`${base}/paste`);
  await page.evaluate(() => document.getElementById('create-form').submit());
  assert.equal((await answer).status(), 413);
  await page.waitForSelector('#form-error');
  assert.match(await page.textContent('#form-error'), /this paste has 2\.1 KB; your plan allows up to 2 KB/i);
  assert.equal(await page.getByLabel('Text', { exact: true }).inputValue(), big);
  assert.equal(await page.getByLabel('Title').inputValue(), 'kept title');
  await checkPage(page, artifacts, 'pastebox-too-large');

  // A Python paste that expires in a day: highlighted, numbered, long lines scroll.
  const pasteUrl = await createPaste(page, 'Greeting', 'Python', code, '1 day');
  const id = pasteUrl.split('/').pop();
  assert.equal(await page.textContent('#paste-title'), 'Greeting');
  assert.equal(await page.textContent('#paste-language'), 'Python');
  assert.ok(await page.locator('#paste-expires').count());
  await page.waitForSelector('#paste-content .hljs-keyword');
  assert.equal(await page.textContent('#paste-content'), code);
  assert.equal(await page.locator('#gutter a').count(), 6);
  const pre = await page.evaluate(() => {
    const p = document.getElementById('paste-content');
    return { scroll: p.scrollWidth, client: p.clientWidth, lines: p.getClientRects()[0].height };
  });
  assert.ok(pre.scroll > pre.client, 'the long line scrolls instead of wrapping');
  await checkPage(page, artifacts, 'pastebox-view');

  // A line and a range: the address names them and the lines are marked.
  await page.click('#L2');
  assert.equal(new URL(page.url()).hash, '#L2');
  await page.click('#L5', { modifiers: ['Shift'] });
  assert.equal(new URL(page.url()).hash, '#L2-L5');
  assert.equal(await page.locator('#gutter a.marked').count(), 4);
  await page.goto(`${pasteUrl}#L5-L6`);
  await page.waitForSelector('#line-mark:not([hidden])');
  assert.deepEqual(await page.locator('#gutter a.marked').allTextContents(), ['5', '6']);
  await checkPage(page, artifacts, 'pastebox-view-lines');

  // Copy and download beside raw.
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  await page.click('#copy');
  await page.waitForFunction(() => document.getElementById('copy-status').textContent !== '');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), code);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  assert.equal(download.suggestedFilename(), `${id}.py`);
  const raw = await page.goto(`${pasteUrl}/raw`);
  assert.equal(raw.headers()['content-type'], 'text/plain; charset=utf-8');
  assert.equal(await raw.text(), code.replaceAll('\n', '\r\n'));  // as the browser sent it

  // The list links the paste; delete asks first, and Cancel keeps it.
  await page.goto(`${base}/my`);
  assert.equal(await page.locator(`a[href="/p/${id}"]`).count(), 1);
  await checkPage(page, artifacts, 'pastebox-my');
  await page.goto(pasteUrl);
  await page.click('#delete');
  await page.waitForSelector('#delete-dialog[open]');
  await checkPage(page, artifacts, 'pastebox-delete-dialog');
  await page.click('#delete-cancel');
  assert.equal(await page.locator('#delete-dialog[open]').count(), 0);
  assert.equal(page.url(), pasteUrl);
  await page.click('#delete');
  await page.click('#delete-confirm');
  await page.waitForURL(`${base}/my`);
  assert.equal(await page.locator(`a[href="/p/${id}"]`).count(), 0);
  assert.equal((await page.goto(pasteUrl)).status(), 404);
  await checkPage(page, artifacts, 'pastebox-not-found');

  // A paste kept for the phone, then sign out.
  const kept = await createPaste(page, 'A title long enough to need a second line on a phone screen',
    'JavaScript', 'const answer = 42;\nconsole.log(answer);\n');
  await page.click('#sign-out');
  await page.waitForURL(`${base}/`);
  assert.equal(await page.locator('#sign-in').count(), 1);

  // Phone, in dark mode: a visitor on a paste signs in from the header and comes back to it.
  const phone = await openPage(browser, viewports.phone, { colorScheme: 'dark' });
  await phone.goto(kept);
  await checkPage(phone, artifacts, 'pastebox-view-phone-visitor');
  await phone.click('#sign-in');
  await providerLogin(phone, 'phone-user', (url) => url.href === kept);
  assert.equal(await phone.textContent('#user-name'), 'User phone-user');
  await phone.goto(`${base}/`);
  await checkPage(phone, artifacts, 'pastebox-new-phone');
  await createPaste(phone, 'Phone paste with a rather long title that wraps', 'Bash', code);
  await checkPage(phone, artifacts, 'pastebox-view-phone');
  await createPaste(phone, 'Second', '', 'plain words');
  await phone.goto(`${base}/my`);
  assert.equal(await phone.locator('#paste-list tbody tr').count(), 2);
  await checkPage(phone, artifacts, 'pastebox-my-phone');
  await phone.click('#paste-list tbody tr:first-child .delete-link');  // the page that asks
  await checkPage(phone, artifacts, 'pastebox-delete-page-phone');
  await phone.click('#delete-confirm');
  await phone.waitForURL(`${base}/my`);
  assert.equal(await phone.locator('#paste-list tbody tr').count(), 1);
  console.log('browser: sign-in and back, form, limits, highlighting, lines, copy, download, ' +
              'raw, list, delete, not found, sign-out; desktop and phone');
});
