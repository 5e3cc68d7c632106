// End to end in Debian's headless Chromium (driven by playwright-core), at desktop and phone
// widths: the landing page; sign in through the provider's forms; create bouncers from the page
// with the host name previewed; the state in words ("Starting…", a fault, "Ready") picked up by
// the list's own refreshing; the cloak shown back; a name refused with the reason; the form
// closed at the plan's limit; delete (its button named for its bouncer) and sign out. Every
// page is checked with axe-core and kept as a screenshot. Starts the portal-api binary itself;
// the API server and the provider come from CTest.
// Settings (environment): PORTAL_BINARY, PORTAL_APISERVER_PORT, PORTAL_APISERVER_STATE,
// PORTAL_OIDC_PORT, PORTAL_SERVICE_PORT (this test uses the port 3 above it),
// PORTAL_ARTIFACT_DIR (the screenshots), PORTAL_CHROMIUM (/usr/bin/chromium).
import assert from 'node:assert/strict';
import { join } from 'node:path';

import {
  checkPage, openPage, runBrowserTest, signIn, startService, viewports,
} from '../../../testing/browser/browser.mjs';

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
// What an earlier run that stopped half-way may have left.
for (const name of ['b-bold-b-bouncer', 'second-one', 'phone']) await kube('DELETE', `${bouncers}/${name}`);
const service = await startService('portal-api', env.PORTAL_BINARY || 'portal-api', base, {
  PORTAL_PORT: String(port),
  PORTAL_KUBECONFIG: join(env.PORTAL_APISERVER_STATE || '.', 'kubeconfig'),
  PORTAL_NAMESPACE: namespace,
  PORTAL_BOUNCER_DOMAIN: 'bnc.example.test',
  PORTAL_OIDC_ISSUER_URL: `http://127.0.0.1:${env.PORTAL_OIDC_PORT || 18901}`,
  PORTAL_OIDC_CLIENT_ID: 'portal',
  PORTAL_OIDC_CLIENT_SECRET: 'portal-test-secret',
  PORTAL_OIDC_REDIRECT_URL: `${base}/auth/callback`,
  PORTAL_PASTEBOX_URL: 'http://127.0.0.1:9/',
  PORTAL_PICS_URL: 'http://127.0.0.1:9/pics',
});

async function setCondition(name, condition) {
  const patched = await kube('PATCH', `${bouncers}/${name}/status`, {
    status: {
      observed_generation: 1,
      conditions: [{ ...condition, last_transition_time: '2024-05-01T10:00:00Z' }],
    },
  }, 'application/merge-patch+json');
  assert.equal(patched.status, 200, JSON.stringify(patched.body));
}
await runBrowserTest(service, env.PORTAL_CHROMIUM || '/usr/bin/chromium', async (page, browser) => {
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error));
  // The refused name's answer (400) is one the page expects.
  page.expectedFailure = (url) => url === `${base}/api/v1/bouncers`;
  const dialogs = [];
  page.on('dialog', (dialog) => { dialogs.push(dialog.message()); dialog.accept(); });

  // The landing page says what a bouncer is and what the plans give.
  await page.goto(`${base}/`);
  assert.match(await page.textContent('main'), /up to 1 bouncer,.*up to 5 bouncers/s);
  await checkPage(page, artifacts, 'portal-landing');

  // Sign in through the provider's own login and consent pages.
  await signIn(page, base, login);
  assert.equal(await page.textContent('#user-name'), `User ${login}`);
  await page.waitForSelector('#empty:not([hidden])');
  assert.match(await page.textContent('#plan'), /Plan pro: up to 5 bouncers/);
  await checkPage(page, artifacts, 'portal-empty');

  // Create a bouncer whose name would be markup if it were not escaped; its host name shows
  // as the name is typed.
  await page.fill('input[name=name]', '<b>Bold</b> Bouncer');
  assert.equal(await page.textContent('#host-preview'), 'Its host name will be b-bold-b-bouncer.bnc.example.test');
  await page.fill('input[name=hostname_cloak]', 'cloak.example.test');
  await page.click('#create');
  const row = page.locator('tr[data-name="b-bold-b-bouncer"]');
  await row.waitFor();
  assert.equal(await row.locator('.hostname').textContent(),
    'b-bold-b-bouncer.bnc.example.testOthers see you as cloak.example.test');
  assert.equal(await row.locator('.condition').textContent(), 'Starting…');
  assert.match(await page.textContent('#message'), /Created b-bold-b-bouncer/);
  const stored = await kube('GET', `${bouncers}/b-bold-b-bouncer`);
  assert.equal(stored.body.spec.owner, login);
  assert.equal(stored.body.spec.hostname_cloak, 'cloak.example.test');

  // The operator reports a fault, then Ready: the list, not Ready yet, refreshes by itself
  // and shows each in words, the operator's message as text.
  const message = 'no room <img src=x id="injected">';
  await setCondition('b-bold-b-bouncer', { type: 'Ready', status: 'False', reason: 'InvalidSpec', message });
  await page.waitForFunction(() => document.querySelector('tr[data-name="b-bold-b-bouncer"] .condition')
    .textContent.startsWith('Something'), null, { timeout: 20000 });
  assert.equal(await row.locator('.condition').textContent(), `Something went wrong: ${message}. We are on it.`);
  assert.equal(await page.locator('#injected').count(), 0);
  await setCondition('b-bold-b-bouncer', { type: 'Ready', status: 'True', reason: 'Available', message: 'serving' });
  await page.waitForFunction(() => document.querySelector('tr[data-name="b-bold-b-bouncer"] .condition')
    .textContent === 'Ready', null, { timeout: 40000 });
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
  await checkPage(page, artifacts, 'portal-bouncers');

  // Delete the first from its row: the button names its bouncer, and it warns first.
  assert.equal(await row.locator('.delete').getAttribute('aria-label'), 'Delete bouncer b-bold-b-bouncer');
  await row.locator('.delete').click();
  await row.waitFor({ state: 'detached' });
  assert.equal((await kube('GET', `${bouncers}/b-bold-b-bouncer`)).status, 404);
  assert.equal(await page.locator('#bouncers tbody tr').count(), 1);
  assert.match(dialogs[0], /Delete the bouncer b-bold-b-bouncer\? Its chat history and settings go with it/);
  await page.locator('tr[data-name="second-one"] .delete').click();
  await page.waitForSelector('#empty:not([hidden])');

  await page.click('#sign-out');
  await page.waitForURL(`${base}/`);
  assert.equal(await page.locator('#sign-in').count(), 1);
  assert.deepEqual(pageErrors, []);

  // Phone, in dark mode, a basic user: one bouncer, then the form closes with the limit.
  const phone = await openPage(browser, viewports.phone, { colorScheme: 'dark' });
  phone.on('dialog', (dialog) => dialog.accept());
  await signIn(phone, base, `phone-${login.slice(4)}`);
  await phone.waitForSelector('#empty:not([hidden])');
  await phone.fill('input[name=name]', 'phone');
  await phone.fill('input[name=hostname_cloak]', 'me.example.test');
  await phone.click('#create');
  await phone.locator('tr[data-name="phone"]').waitFor();
  await phone.waitForSelector('#limit-reached:not([hidden])');
  assert.equal(await phone.textContent('#limit-reached'),
    'You have 1 of 1 bouncer, the most your plan allows. Delete one to create another.');
  assert.ok(await phone.locator('#create').isDisabled());
  await checkPage(phone, artifacts, 'portal-bouncers-phone');
  await phone.locator('tr[data-name="phone"] .delete').click();
  await phone.waitForSelector('#empty:not([hidden])');
  assert.ok(!(await phone.locator('#create').isDisabled()));
  console.log('browser: landing, sign-in, host name preview, state in words with refreshing, ' +
              'cloak, refusal, limit, delete, sign-out; desktop and phone');
});
