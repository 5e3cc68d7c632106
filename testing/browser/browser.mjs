// What the services' browser tests share: a service binary started on loopback, Debian's
// headless Chromium driven by playwright-core (from the shared fixtures' npm packages, never a
// browser that Playwright downloads), and the sign-in through the test provider's pages.
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

// The widths every page is tried at: a desktop window and a phone.
export const viewports = {
  desktop: { width: 1280, height: 800 },
  phone: { width: 390, height: 844 },
};

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// Starts `binary` with `settings`, PATH and this process's sanitizer options, and waits up to
// 30 s until `${base}/healthz` answers. Returns the child and a promise of its exit code.
export async function startService(name, binary, base, settings) {
  const env = { PATH: process.env.PATH, ...settings };
  for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[k]) env[k] = process.env[k];
  }
  const child = spawn(binary, [], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  for (let i = 0; i < 300; i++) {
    try {
      if ((await fetch(`${base}/healthz`)).ok) return { name, child, exited };
    } catch { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  child.kill('SIGKILL');
  throw new Error(`${name} did not answer`);
}

// Stops a service from startService with SIGTERM; true when it exited 0.
async function stopService(service) {
  service.child.kill('SIGTERM');
  const code = await service.exited;
  if (code !== 0) console.error(`${service.name} exited ${code}`);
  return code === 0;
}

// Chromium at `executablePath`, headless, on a fresh profile that Playwright removes after.
function launchChromium(executablePath) {
  return chromium.launch({
    executablePath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
}

// A page in a context of its own (its own cookies) at `viewport`, 15 s for each step. Console
// errors and uncaught exceptions (a refused script or style under the page's policy among
// them) are kept in page.problems; checkPage requires none from the checked page's origin
// (the provider's pages are not ours to check).
export async function openPage(browser, viewport, options = {}) {
  const context = await browser.newContext({ viewport, ...options });
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  page.problems = [];
  const origin = (url) => { try { return new URL(url).origin; } catch { return ''; } };
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const url = m.location().url || page.url();
    // The document's own status (a 404 page, a form answered 413) is the test's to check.
    // So are the answers a test expects to fail (page.expectedFailure(url), when set).
    const failedLoad = m.text().startsWith('Failed to load resource');
    if (failedLoad && (url === page.url() || page.expectedFailure?.(url))) return;
    page.problems.push({ origin: origin(url), text: `console: ${m.text()} (${url})` });
  });
  page.on('pageerror', (e) => page.problems.push({ origin: origin(page.url()), text: `page error: ${e.message}` }));
  return page;
}

// Checks the page as it is now and keeps a screenshot of it as `${artifacts}/${name}.png`:
// axe-core's rules for WCAG 2.1 A and AA (labels, landmarks, contrast, names, ...) must find
// no violation; at phone width nothing may make the page wider than the screen; no console
// error or uncaught exception since the page opened (the list is emptied for the next page).
// axe runs through the driver, so the page's own script policy stays in force.
export async function checkPage(page, artifacts, name) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: true });
  await page.evaluate(`${axeSource}\n;0`);
  const result = await page.evaluate(() => window.axe.run(document, {
    runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] },
  }));
  const problems = result.violations.map((v) =>
    `${v.id} (${v.impact}): ${v.help}\n    ${v.nodes.slice(0, 5).map((n) => n.target.join(' ')).join('\n    ')}`);
  const width = await page.evaluate(() => ({
    page: document.documentElement.scrollWidth, screen: window.innerWidth }));
  if (width.page > width.screen) problems.push(`the page is ${width.page} px wide on a ${width.screen} px screen`);
  const here = new URL(page.url()).origin;
  problems.push(...page.problems.filter((p) => p.origin === here).map((p) => p.text));
  page.problems.length = 0;
  if (problems.length) throw new Error(`${name}: ${page.url()}\n  ${problems.join('\n  ')}`);
  console.log(`checked ${name}: ${result.passes.length} accessibility rules passed`);
}

// The test provider's login form (any password) and its consent page when it shows one, on a
// page that sign-in has just sent there; resolves once the browser is back at a URL that
// `back(url)` accepts.
export async function providerLogin(page, login, back) {
  await page.waitForSelector('input[name=login]');
  await page.fill('input[name=login]', login);
  await page.fill('input[name=password]', 'any password');
  await page.click('button[type=submit]');
  await page.waitForURL((url) => back(url) || url.pathname.startsWith('/interaction/'));
  if (!back(new URL(page.url()))) {
    await page.click('button[type=submit]');  // consent
    await page.waitForURL(back);
  }
}

// Runs `steps(page, browser)` on a new desktop-sized page (openPage) of Chromium at
// `executablePath`, then closes the browser and stops `service`. Prints the closing line the test's log is read by and
// exits, 1 when a step threw or the service did not exit 0.
export async function runBrowserTest(service, executablePath, steps) {
  let browser;
  let failed = false;
  try {
    browser = await launchChromium(executablePath);
    const page = await openPage(browser, viewports.desktop);
    await steps(page, browser);
  } catch (error) {
    failed = true;
    console.error(error);
  } finally {
    if (browser) await browser.close();
    if (!(await stopService(service))) failed = true;
  }
  console.log(failed ? '0 passed, 1 failed' : '1 passed, 0 failed');
  process.exit(failed ? 1 : 0);
}

// From the service's page at `base`: the sign-in button, the provider's login form (any
// password) and its consent page when it shows one, back to `${base}/`.
export async function signIn(page, base, login) {
  await page.goto(`${base}/`);
  await page.click('#sign-in');
  await page.waitForSelector('input[name=login]');
  await page.fill('input[name=login]', login);
  await page.fill('input[name=password]', 'any password');
  await page.click('button[type=submit]');
  await page.waitForURL(
    (url) => url.href === `${base}/` || url.pathname.startsWith('/interaction/'));
  if (page.url() !== `${base}/`) {
    await page.click('button[type=submit]');  // consent
    await page.waitForURL(`${base}/`);
  }
}
