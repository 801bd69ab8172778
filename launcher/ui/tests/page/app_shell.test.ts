import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { openPage, startPageServer, type PageUnderTest, type Served } from './harness';

let served: Served;
let put: PageUnderTest | null = null;
beforeAll(async () => {
  served = await startPageServer();
});
afterAll(async () => {
  await served.close();
});
afterEach(async () => {
  if (put) {
    expect(put.problems).toEqual([]);
    await put.close();
    put = null;
  }
});

const READY = { installed: true, isoPath: '/games/melee.iso' };

describe('the page shell', () => {
  it('on a first run starts in English on the setup screen and installs at once, without an update check', async () => {
    put = await openPage(served, { state: {}, answers: { install: { hold: true } } });
    const { page } = put;
    await expect.poll(() => page.locator('h1').textContent()).toBe('Initial setup');
    await put.waitForCalls('install');
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('en');
    expect(await put.callCount('pick_iso')).toBe(0);
    expect(await put.callCount('check_update')).toBe(0);
    expect(await put.callCount('check_launcher_update')).toBe(0);
    // two steps, the disc image open with its number, the install running with its compact bar
    expect(await page.locator('.setup-step .step-badge').allTextContents()).toEqual(['1', '2']);
    expect(await page.locator('[data-step="install"] .setup-step-bar [role=progressbar]').count()).toBe(1);

    await put.release('install');
    await expect.poll(() => page.locator('[data-step="install"] .setup-step-summary').textContent()).toBe('Installed');
    expect(await page.locator('.setup-step .step-badge').allTextContents()).toEqual(['1', '✓']);
    // now installed: focus checks at once, since no check has been made yet
    expect(await put.callCount('check_update')).toBe(0);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await put.waitForCalls('check_update');
    await put.waitForCalls('check_launcher_update');
  });

  it('serves the page under the policy with the script hash, and runs with no refusal', async () => {
    put = await openPage(served, { state: READY });
    const response = await put.page.request.get(served.url + '/');
    const policy = response.headers()['content-security-policy'];
    expect(policy).toMatch(/^default-src 'self'; connect-src 'self' ipc: \S+; style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='$/);
    await expect.poll(() => put!.page.locator('.play-button').textContent()).toBe('Play');
    for (const badge of ['bronze', 'silver', 'gold', 'platinum', 'diamond', 'master', '20xx']) {
      const r = await put.page.request.get(`${served.url}/rank-badges/${badge}.png`);
      expect(r.headers()['content-type']).toBe('image/png');
    }
  });
});
