// What the services' browser tests share: a service binary started on loopback, Debian's
// headless Chromium driven by playwright-core (from the shared fixtures' npm packages, never a
// browser that Playwright downloads), and the sign-in through the test provider's pages.
import { spawn } from 'node:child_process';
import { chromium } from 'playwright-core';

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

// Runs `steps(page)` on a new page of Chromium at `executablePath` (15 s for each step), then
// closes the browser and stops `service`. Prints the closing line the test's log is read by and
// exits, 1 when a step threw or the service did not exit 0.
export async function runBrowserTest(service, executablePath, steps) {
  let browser;
  let failed = false;
  try {
    browser = await launchChromium(executablePath);
    const page = await browser.newPage();
    page.setDefaultTimeout(15000);
    await steps(page);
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
