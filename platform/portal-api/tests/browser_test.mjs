// End to end in Debian's headless Chromium (driven by playwright-core): sign in through the
// provider's forms, create bouncers from the page, see the operator's condition, be told why a
// name is refused, delete one and sign out. Starts the portal-api binary itself; the API server
// and the provider come from CTest.
// Settings (environment): PORTAL_BINARY, PORTAL_APISERVER_PORT, PORTAL_APISERVER_STATE,
// PORTAL_OIDC_PORT, PORTAL_SERVICE_PORT (this test uses the port 3 above it),
// PORTAL_ARTIFACT_DIR (the screenshot), PORTAL_CHROMIUM (/usr/bin/chromium).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { runBrowserTest, signIn, startService } from '../../../testing/browser/browser.mjs';

const env = process.env;
const port = Number(env.PORTAL_SERVICE_PORT || 18910) + 3;
const base = `http://127.0.0.1:${port}`;
const api = `http://127.0.0.1:${env.PORTAL_APISERVER_PORT || 18900}`;
const namespace = 'portal-browser';
const bouncers = `${api}/apis/tarnwick.io/v1alpha1/namespaces/${namespace}/sojubouncers`;
const artifacts = env.PORTAL_ARTIFACT_DIR || '.';
const login = `pro-browser-${Math.random().toString(16).slice(2, 10)}`;

async function kube(method, url, body, type = 'application/json') {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['content-type'] = type;
    init.body = JSON.stringify(body);
  }
  const response = await fetch(url, init);
  return { status: response.status, body: await response.json() };
}

const created = await kube('POST', `${api}/api/v1/namespaces`,
                           { apiVersion: 'v1', kind: 'Namespace', metadata: { name: namespace } });
assert.ok([201, 409].includes(created.status), JSON.stringify(created.body));
const service = await startService('portal-api', env.PORTAL_BINARY || 'portal-api', base, {
  PORTAL_PORT: String(port),
  PORTAL_KUBECONFIG: join(env.PORTAL_APISERVER_STATE || '.', 'kubeconfig'),
  PORTAL_NAMESPACE: namespace,
  PORTAL_BOUNCER_DOMAIN: 'bnc.example.test',
  PORTAL_OIDC_ISSUER_URL: `http://127.0.0.1:${env.PORTAL_OIDC_PORT || 18901}`,
  PORTAL_OIDC_CLIENT_ID: 'portal',
  PORTAL_OIDC_CLIENT_SECRET: 'portal-test-secret',
  PORTAL_OIDC_REDIRECT_URL: `${base}/auth/callback`,
});
await runBrowserTest(service, env.PORTAL_CHROMIUM || '/usr/bin/chromium', async (page) => {
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error));
  page.on('dialog', (dialog) => dialog.accept());

  // Sign in through the provider's own login and consent pages.
  await signIn(page, base, login);
  assert.equal(await page.textContent('#user-name'), `User ${login}`);
  await page.waitForSelector('#empty:not([hidden])');
  assert.match(await page.textContent('#plan'), /Plan pro: up to 5 bouncers/);

  // Create a bouncer whose name would be markup if it were not escaped.
  await page.fill('input[name=name]', '<b>Bold</b> Bouncer');
  await page.fill('input[name=hostname_cloak]', 'cloak.example.test');
  await page.click('#create');
  const row = page.locator('tr[data-name="b-bold-b-bouncer"]');
  await row.waitFor();
  assert.equal(await row.locator('td').nth(1).textContent(), 'b-bold-b-bouncer.bnc.example.test');
  assert.equal(await row.locator('.condition').textContent(), 'Pending');
  assert.match(await page.textContent('#message'), /Created b-bold-b-bouncer/);
  const stored = await kube('GET', `${bouncers}/b-bold-b-bouncer`);
  assert.equal(stored.body.spec.owner, login);
  assert.equal(stored.body.spec.hostname_cloak, 'cloak.example.test');

  // The operator reports a condition; the page shows it as text.
  const message = 'serving <img src=x id="injected">';
  const patched = await kube('PATCH', `${bouncers}/b-bold-b-bouncer/status`, {
    status: {
      observed_generation: 1,
      conditions: [{ type: 'Ready', status: 'True', reason: 'Running', message,
                     last_transition_time: '2024-05-01T10:00:00Z' }],
    },
  }, 'application/merge-patch+json');
  assert.equal(patched.status, 200, JSON.stringify(patched.body));
  await page.reload();
  await row.waitFor();
  assert.equal(await row.locator('.condition').textContent(), `Ready: True (Running) — ${message}`);
  assert.equal(await page.locator('#injected').count(), 0);
  // A Ready bouncer says where and how to connect.
  const connect = await row.locator('.connect').textContent();
  assert.match(connect, /ircs:\/\/b-bold-b-bouncer\.bnc\.example\.test:6697 \(IRC over TLS\)/);
  assert.match(connect, /wss:\/\/b-bold-b-bouncer\.bnc\.example\.test:8443 \(WebSocket over TLS\)/);

  // A name with nothing to keep is refused with the reason.
  await page.fill('input[name=name]', '日本語');
  await page.click('#create');
  await page.waitForFunction(() => document.querySelector('#message').textContent.includes('letter or digit'));
  assert.equal(await page.locator('#bouncers tbody tr').count(), 1);

  await page.fill('input[name=name]', 'second one');
  await page.click('#create');
  await page.locator('tr[data-name="second-one"]').waitFor();
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, 'portal-browser.png'), fullPage: true });

  // Delete the first from its row.
  await row.locator('.delete').click();
  await row.waitFor({ state: 'detached' });
  assert.equal((await kube('GET', `${bouncers}/b-bold-b-bouncer`)).status, 404);
  assert.equal(await page.locator('#bouncers tbody tr').count(), 1);
  await page.locator('tr[data-name="second-one"] .delete').click();
  await page.waitForSelector('#empty:not([hidden])');

  await page.click('#sign-out');
  await page.waitForURL(`${base}/`);
  assert.equal(await page.locator('#sign-in').count(), 1);
  assert.deepEqual(pageErrors, []);
  console.log('browser end-to-end: sign-in, create, condition, refusal, delete, sign-out');
});
