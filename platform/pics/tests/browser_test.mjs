// End to end in Debian's headless Chromium (driven by playwright-core): sign in through the
// provider's forms, upload a PNG with the file picker and a JPEG by dropping it, see both
// listed with their thumbnails, delete one and sign out. Starts the pics binary itself;
// PostgreSQL, the provider and the store come from CTest.
// Settings (environment): PICS_BINARY, PICS_PG_PORT, PICS_PG_PASSWORD, PICS_OIDC_PORT,
// PICS_SERVICE_PORT (this test uses the port 2 above it), PICS_STORE_PORT, PICS_STORE_BUCKET,
// PICS_STORE_SECRET, PICS_ARTIFACT_DIR (where the screenshot goes).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { runBrowserTest, signIn, startService } from '../../../testing/browser/browser.mjs';

const env = process.env;
const port = Number(env.PICS_SERVICE_PORT || 18810) + 2;
const base = `http://127.0.0.1:${port}`;
const artifacts = env.PICS_ARTIFACT_DIR || '.';

// Made with Pillow: a 40×30 PNG and a 60×20 JPEG of one colour.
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
});
await runBrowserTest(service, env.PICS_CHROMIUM || '/usr/bin/chromium', async (page) => {
  const problems = [];
  // Failed answers of ours, apart from the signed-out visitor's 401 and a missing favicon.
  page.on('response', (r) => {
    const url = new URL(r.url());
    if (url.origin === base && r.status() >= 400 && url.pathname !== '/favicon.ico' &&
        !(url.pathname === '/api/v1/me' && r.status() === 401)) {
      problems.push(`${r.status()} ${url.pathname}`);
    }
  });
  page.on('pageerror', (e) => problems.push(e.message));

  await signIn(page, base, 'browser-user');
  await page.waitForSelector('#signed-in:not([hidden])');
  assert.equal(await page.textContent('#user-name'), 'User browser-user');

  // The picker.
  await page.setInputFiles('#picker', { name: 'blue.png', mimeType: 'image/png', buffer: png });
  await page.waitForSelector('#pictures li');
  assert.match(await page.textContent('#pictures li'), /image\/png, 40×30/);

  // A drop.
  await page.evaluate((data) => {
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    const transfer = new DataTransfer();
    transfer.items.add(new File([bytes], 'wide.jpg', { type: 'image/jpeg' }));
    document.getElementById('drop').dispatchEvent(
      new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, jpeg);
  await page.waitForFunction(() => document.querySelectorAll('#pictures li').length === 2);
  const first = page.locator('#pictures li').first();
  assert.match(await first.textContent(), /image\/jpeg, 60×20/);  // newest first
  // Its thumbnail loaded.
  await page.waitForFunction(() => [...document.querySelectorAll('#pictures img')]
    .every((img) => img.complete && img.naturalWidth > 0));

  // The list survives a reload.
  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll('#pictures li').length === 2);
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, 'pics-browser.png'), fullPage: true });

  // Delete the JPEG; it is gone from the list and from the store.
  const id = await page.locator('#pictures li').first().getAttribute('data-id');
  await page.locator('#pictures li').first().locator('button.delete').click();
  await page.waitForFunction(() => document.querySelectorAll('#pictures li').length === 1);
  assert.equal((await fetch(`${base}/i/${id}`)).status, 404);

  await page.click('#logout button[type=submit]');
  await page.waitForURL(`${base}/`);
  await page.waitForSelector('#signed-out:not([hidden])');
  assert.deepEqual(problems, []);
  console.log('browser end-to-end: sign-in, picker upload, drop upload, list, delete, sign-out');
});
