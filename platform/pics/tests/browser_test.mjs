// End to end in Debian's headless Chromium (driven by playwright-core), at desktop and phone
// widths: sign in through the provider's forms; the limits stated before an upload; a picture
// that is too large refused in words, by the page and by the service; uploads by the file
// picker, by dropping and by pasting, each listed as a card with its original name, date and
// alt text; a picture's page with its share link and snippets, and the page for a missing
// one; delete after a confirmation (and Cancel keeping the picture); sign-out. Every page is
// checked with axe-core and kept as a screenshot. Starts the pics binary itself; PostgreSQL,
// the provider and the store come from CTest.
// Settings (environment): PICS_BINARY, PICS_PG_PORT, PICS_PG_PASSWORD, PICS_OIDC_PORT,
// PICS_SERVICE_PORT (this test uses the port 2 above it), PICS_STORE_PORT, PICS_STORE_BUCKET,
// PICS_STORE_SECRET, PICS_ARTIFACT_DIR (where the screenshots go).
import assert from 'node:assert/strict';

import {
  checkPage, openPage, runBrowserTest, signIn, startService, viewports,
} from '../../../testing/browser/browser.mjs';

const env = process.env;
const port = Number(env.PICS_SERVICE_PORT || 18810) + 2;
const base = `http://127.0.0.1:${port}`;
const artifacts = env.PICS_ARTIFACT_DIR || '.';

const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAACgAAAAeCAIAAADRv8uKAAAALUlEQVR4nO3NIQEAMAgAsHNJYiISiwo4zFZgkdXvwj9ZxWKxWCwWi8VisVi8MvypAYadcb53AAAAAElFTkSuQmCC', 'base64');
const jpeg = '/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHRofHh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/2wBDAQkJCQwLDBgNDRgyIRwhMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjL/wAARCAAUADwDASIAAhEBAxEB/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAwQFBgcICQoL/8QAtRAAAgEDAwIEAwUFBAQAAAF9AQIDAAQRBRIhMUEGE1FhByJxFDKBkaEII0KxwRVS0fAkM2JyggkKFhcYGRolJicoKSo0NTY3ODk6Q0RFRkdISUpTVFVWV1hZWmNkZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWWl5iZmqKjpKWmp6ipqrKztLW2t7i5usLDxMXGx8jJytLT1NXW19jZ2uHi4+Tl5ufo6erx8vP09fb3+Pn6/8QAHwEAAwEBAQEBAQEBAQAAAAAAAAECAwQFBgcICQoL/8QAtREAAgECBAQDBAcFBAQAAQJ3AAECAxEEBSExBhJBUQdhcRMiMoEIFEKRobHBCSMzUvAVYnLRChYkNOEl8RcYGRomJygpKjU2Nzg5OkNERUZHSElKU1RVVldYWVpjZGVmZ2hpanN0dXZ3eHl6goOEhYaHiImKkpOUlZaXmJmaoqOkpaanqKmqsrO0tba3uLm6wsPExcbHyMnK0tPU1dbX2Nna4uPk5ebn6Onq8vP09fb3+Pn6/9oADAMBAAIRAxEAPwDn6KKK+0PiAooooAKKKKACiiigAooooAKKKKACiiigAooooA//2Q==';

const service = await startService('pics', env.PICS_BINARY || 'pics', base, {
  PICS_PORT: String(port),
  PICS_DB_PORT: env.PICS_PG_PORT || '18800',
  PICS_DB_PASSWORD: env.PICS_PG_PASSWORD || 'pics-test',
  PICS_OIDC_ISSUER_URL: `http://127.0.0.1:${env.PICS_OIDC_PORT || 18801}`,
  PICS_OIDC_CLIENT_ID: 'pics',
  PICS_OIDC_CLIENT_SECRET: 'pics-test-secret',
  PICS_OIDC_REDIRECT_URL: `${base}/auth/callback`,
  PICS_S3_ENDPOINT: `http://127.0.0.1:${env.PICS_STORE_PORT || 18600}`,
  PICS_S3_BUCKET: env.PICS_STORE_BUCKET || 'tarnwick_pics',
  PICS_S3_ACCESS_KEY: 'S3RVER',
  PICS_S3_SECRET_KEY: env.PICS_STORE_SECRET || 'S3RVER',
  PICS_MAX_UPLOAD_BYTES: '65536',
  PICS_PASTEBOX_URL: 'http://127.0.0.1:9/',
  PICS_PORTAL_URL: 'http://127.0.0.1:9/portal',
});

// Hands `files` ([{ name, type, base64 }]) to the page as a drop on the drop zone or as a
// paste from the clipboard.
async function give(page, how, files) {
  await page.evaluate(({ how, files }) => {
    const transfer = new DataTransfer();
    for (const f of files) {
      const bytes = Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0));
      transfer.items.add(new File([bytes], f.name, { type: f.type }));
    }
    if (how === 'drop') {
      document.getElementById('drop').dispatchEvent(
        new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    } else {
      document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: transfer, bubbles: true, cancelable: true }));
    }
  }, { how, files });
}

const cards = (page) => page.locator('#pictures li');

// Answers the pages expect: /api/v1/me for a visitor (401), the too-large upload (413).
const expected = (url) => url === `${base}/api/v1/me` || url.startsWith(`${base}/api/v1/pictures?name=huge`);

await runBrowserTest(service, env.PICS_CHROMIUM || '/usr/bin/chromium', async (page, browser) => {
  page.expectedFailure = expected;
  await page.goto(`${base}/`);
  await page.waitForSelector('#signed-out:not([hidden])');
  await checkPage(page, artifacts, 'pics-front-signed-out');

  await signIn(page, base, 'browser-user');
  await page.waitForSelector('#signed-in:not([hidden])');
  assert.equal(await page.textContent('#user-name'), 'User browser-user');
  // The limits, before anything is sent.
  assert.equal(await page.textContent('#limits'), 'JPEG, PNG, GIF or WebP, up to 64 KB and 40 megapixels each.');
  await page.waitForSelector('#empty:not([hidden])');

  // Too large: the page says so in words; so does the service's answer when the page's own
  // check is out of the way.
  const big = Buffer.alloc(70000, 1).toString('base64');
  await give(page, 'drop', [{ name: 'huge.png', type: 'image/png', base64: big }]);
  await page.waitForSelector('#uploads li.failed');
  assert.equal(await page.textContent('#uploads li.failed'),
    'huge.png was not uploaded: it is 68.4 KB, and a picture may be at most 64 KB.');
  await page.evaluate(() => { document.getElementById('drop').dataset.maxBytes = '1000000'; });
  await give(page, 'drop', [{ name: 'huge-again.png', type: 'image/png', base64: big }]);
  await page.waitForFunction(() => document.querySelectorAll('#uploads li.failed').length === 2);
  assert.equal(await page.locator('#uploads li.failed').nth(1).textContent(),
    'huge-again.png was not uploaded: it is larger than 64 KB, the most a picture may be.');
  await checkPage(page, artifacts, 'pics-too-large');
  await page.reload();
  await page.waitForSelector('#signed-in:not([hidden])');

  // The picker, a drop and a paste: a card each, newest first, with name, date and alt text.
  await page.setInputFiles('#picker', { name: 'blue.png', mimeType: 'image/png', buffer: png });
  await page.waitForFunction(() => document.querySelectorAll('#pictures li').length === 1);
  await give(page, 'drop', [{ name: 'wide.jpg', type: 'image/jpeg', base64: jpeg }]);
  await page.waitForFunction(() => document.querySelectorAll('#pictures li').length === 2);
  await give(page, 'paste', [{ name: 'image.png', type: 'image/png', base64: png.toString('base64') }]);
  await page.waitForFunction(() => document.querySelectorAll('#pictures li').length === 3);
  assert.deepEqual(await page.locator('#pictures .name').allTextContents(), ['image.png', 'wide.jpg', 'blue.png']);
  assert.match(await cards(page).nth(1).locator('.meta').textContent(), /^60×20 · .* · JPEG · \d{4}-\d\d-\d\d \d\d:\d\d UTC$/);
  assert.equal(await cards(page).nth(2).locator('img').getAttribute('alt'), 'blue.png');
  assert.equal(await page.locator('#uploads li').count(), 0);
  await page.waitForFunction(() => [...document.querySelectorAll('#pictures img')]
    .every((img) => img.complete && img.naturalWidth > 0));
  await page.reload();  // the list survives a reload
  await page.waitForFunction(() => document.querySelectorAll('#pictures li').length === 3);
  await page.waitForFunction(() => [...document.querySelectorAll('#pictures img')]
    .every((img) => img.complete && img.naturalWidth > 0));
  await checkPage(page, artifacts, 'pics-front');

  // A picture's page: the picture, its whole link and the snippets; the bare URL unchanged.
  const id = await cards(page).nth(1).getAttribute('data-id');
  await cards(page).nth(1).locator('a.button').click();
  await page.waitForURL(`${base}/p/${id}`);
  assert.equal(await page.textContent('#picture-title'), 'wide.jpg');
  assert.match(await page.textContent('#picture-meta'), /^60 × 20 pixels · .* · JPEG · uploaded /);
  await page.waitForFunction(() => document.querySelector('figure img').naturalWidth === 60);
  const image = `${base}/i/${id}`;
  assert.equal(await page.inputValue('#share-link'), image);
  assert.equal(await page.inputValue('#share-markdown'), `![wide.jpg](${image})`);
  assert.equal(await page.inputValue('#share-html'), `<img src="${image}" alt="wide.jpg" width="60" height="20">`);
  assert.equal(await page.inputValue('#share-bbcode'), `[url=${base}/p/${id}][img]${image}[/img][/url]`);
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  await page.click('button[data-copy="share-markdown"]');
  await page.waitForFunction(() => document.getElementById('copy-status').textContent === 'Copied.');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `![wide.jpg](${image})`);
  await checkPage(page, artifacts, 'pics-picture');
  const bare = await fetch(image);
  assert.equal(bare.status, 200);
  assert.equal(bare.headers.get('content-type'), 'image/jpeg');

  const missing = await page.goto(`${base}/p/${'0'.repeat(32)}`);
  assert.equal(missing.status(), 404);
  assert.equal(await page.textContent('h1'), 'No such picture');
  await checkPage(page, artifacts, 'pics-missing');
  assert.equal((await page.goto(`${base}/p/not-an-id`)).status(), 404);

  // Delete asks first; Cancel keeps the picture.
  await page.goto(`${base}/`);
  await page.waitForFunction(() => document.querySelectorAll('#pictures li').length === 3);
  await page.locator(`#pictures li[data-id="${id}"] button.delete`).click();
  await page.waitForSelector('#delete-dialog[open]');
  assert.match(await page.textContent('#delete-what'), /“wide\.jpg” will be gone for good/);
  await checkPage(page, artifacts, 'pics-delete-dialog');
  await page.click('#delete-cancel');
  assert.equal(await cards(page).count(), 3);
  await page.locator(`#pictures li[data-id="${id}"] button.delete`).click();
  await page.click('#delete-confirm');
  await page.waitForFunction(() => document.querySelectorAll('#pictures li').length === 2);
  assert.equal((await fetch(image)).status, 404);

  await page.click('#logout button[type=submit]');
  await page.waitForURL(`${base}/`);
  await page.waitForSelector('#signed-out:not([hidden])');

  // Phone, in dark mode.
  const phone = await openPage(browser, viewports.phone, { colorScheme: 'dark' });
  phone.expectedFailure = expected;
  await signIn(phone, base, 'phone-user');
  await phone.waitForSelector('#signed-in:not([hidden])');
  await phone.setInputFiles('#picker', { name: 'a picture with a rather long file name.png', mimeType: 'image/png', buffer: png });
  await phone.waitForFunction(() => document.querySelectorAll('#pictures li').length === 1);
  await phone.waitForFunction(() => document.querySelector('#pictures img').naturalWidth > 0);
  await checkPage(phone, artifacts, 'pics-front-phone');
  await phone.locator('#pictures li a.button').click();
  await phone.waitForSelector('#share-link');
  await phone.waitForFunction(() => document.querySelector('figure img').naturalWidth > 0);
  await checkPage(phone, artifacts, 'pics-picture-phone');
  console.log('browser: limits, too large in words, picker, drop and paste uploads, cards, ' +
              'picture page, snippets, copy, missing page, delete with confirmation, sign-out; ' +
              'desktop and phone');
});
