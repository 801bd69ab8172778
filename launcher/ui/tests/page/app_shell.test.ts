import { describe, expect, it } from 'vitest';
import { textsFor } from '../../src/texts';
import { pageSuite, type PageUnderTest } from './harness';

const { en, ja } = textsFor('linux');

const suite = pageSuite();
const open = suite.open;

const READY = { installed: true, isoPath: '/games/melee.iso' };
const focus = (p: PageUnderTest) => p.page.evaluate(() => window.dispatchEvent(new Event('focus')));

describe('the page shell', () => {
  it('on a first run starts in English on the setup screen and installs at once, without an update check', async () => {
    const p = await open({ state: {}, answers: { install: { hold: true } } });
    const { page } = p;
    await expect.poll(() => page.locator('h1').textContent()).toBe(en.setup.title);
    await p.waitForCalls('install');
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('en');
    expect(await p.callCount('pick_iso')).toBe(0);
    expect(await p.callCount('check_update')).toBe(0);
    expect(await p.callCount('check_launcher_update')).toBe(0);
    // two steps, the disc image open with its number, the install running with its compact bar
    expect(await page.locator('.setup-step .step-badge').allTextContents()).toEqual(['1', '2']);
    expect(await page.locator('[data-step="install"] .setup-step-bar [role=progressbar]').count()).toBe(1);

    await p.release('install');
    await expect.poll(() => page.locator('[data-step="install"] .setup-step-summary').textContent()).toBe(en.install.done);
    expect(await page.locator('.setup-step .step-badge').allTextContents()).toEqual(['1', '✓']);
    // now installed: focus checks at once, since no check has been made yet
    expect(await p.callCount('check_update')).toBe(0);
    await focus(p);
    await p.waitForCalls('check_update');
    await p.waitForCalls('check_launcher_update');
  });

  it('serves the page under the policy with the script hash, and runs with no refusal', async () => {
    const p = await open({ state: READY });
    const response = await p.page.request.get(suite.served().url + '/');
    expect(response.headers()['content-security-policy']).toMatch(
      /^default-src 'self'; connect-src 'self' ipc: \S+; style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='$/,
    );
    await expect.poll(() => p.page.locator('.play-button').textContent()).toBe(en.home.play);
    for (const badge of ['bronze', 'silver', 'gold', 'platinum', 'diamond', 'master', '20xx']) {
      const r = await p.page.request.get(`${suite.served().url}/rank-badges/${badge}.png`);
      expect(r.headers()['content-type']).toBe('image/png');
    }
  });

  it('checks for updates every 600 s, on focus only after 120 s, never while Dolphin runs, and at once when it stops', async () => {
    const p = await open({ state: READY }, { clock: true });
    const { page } = p;
    const checks = () => p.callCount('check_update');
    await p.waitForCalls('check_launcher_update'); // the first state's check
    expect(await checks()).toBe(1);
    // The fake clock runs on with real time until it is paused, and a busy machine's seconds
    // would count toward the 120 s: paused after the first check, then moved on to just past
    // the 600 s its timer started with, and the 119 s counted from the second check's own time.
    const [first] = await p.calls('check_update');
    const paused = await p.pauseClockAfter(first.at);
    expect(await checks()).toBe(1);
    await page.clock.runFor(first.at + 601_000 - paused);
    await expect.poll(checks).toBe(2);
    const [, second] = await p.calls('check_update');
    const now = await page.evaluate(() => Date.now());
    await page.clock.runFor(second.at + 119_000 - now);
    await focus(p);
    await p.settle();
    expect(await checks()).toBe(2);
    await page.clock.runFor(1_000);
    await focus(p);
    await expect.poll(checks).toBe(3);
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await p.settle();
    expect(await checks()).toBe(3); // visible again, but the last check is fresh

    await p.emit('dolphin-running', true);
    await expect.poll(() => page.locator('.play-button').textContent()).toBe(en.home.playing);
    await page.clock.runFor(1_800_000);
    await focus(p);
    await p.settle();
    expect(await checks()).toBe(3);
    await p.emit('dolphin-running', false);
    await page.locator('.play-button').getByText(en.home.play).waitFor();
    await page.clock.runFor(100); // the effect that sees the run end waits for a frame
    await expect.poll(checks).toBe(4);
    expect(await p.callCount('check_launcher_update')).toBe(4);
  });

  it('installs at once when the bundle is newer at the first state, without offering an update', async () => {
    const p = await open({ state: READY, answers: { check_update: { value: true }, install: { hold: true } } });
    await p.waitForCalls('install');
    await expect.poll(() => p.page.locator('.notice-info [role=progressbar]').count()).toBe(1);
    expect(await p.page.locator('.play-button').isDisabled()).toBe(true);
    await p.release('install');
    await expect.poll(() => p.page.locator('.notice-info').count()).toBe(0);
    expect(await p.page.getByText(en.home.update).count()).toBe(0);
    expect(await p.page.locator('.play-button').isDisabled()).toBe(false);
  });

  it.each([
    ['"ja" kept locally but "en" in the settings: Japanese until the state, then English', 'en', 'en'],
    ['no language in the settings: the local "ja" stays', null, 'ja'],
  ])('%s', async (_name, saved, final) => {
    const p = await open({ state: { ...READY, language: saved }, localStorage: { lang: 'ja' }, answers: { get_state: { hold: true } } });
    const minimize = p.page.locator('.titlebar-button').first();
    await expect.poll(() => minimize.getAttribute('aria-label')).toBe(ja.window.minimize);
    expect(await p.page.evaluate(() => document.documentElement.lang)).toBe('ja');
    await p.release('get_state');
    await expect.poll(() => p.page.locator('.play-button').count()).toBe(1);
    const t = final === 'ja' ? ja : en;
    // The state's language is applied by an effect after the home screen's first render.
    await expect.poll(() => minimize.getAttribute('aria-label')).toBe(t.window.minimize);
    await expect.poll(() => p.page.locator('.play-button').textContent()).toBe(t.home.play);
    await expect.poll(() => p.page.evaluate(() => document.documentElement.lang)).toBe(final);
    expect(await p.page.evaluate(() => localStorage.getItem('lang'))).toBe('ja');
  });

  it('switches language at once, keeps it locally and saves it in the launcher', async () => {
    const p = await open({ state: READY });
    const toggle = p.page.locator('.lang-toggle');
    await expect.poll(() => toggle.textContent()).toBe('日本語');
    expect(await toggle.getAttribute('lang')).toBe('ja');
    await toggle.click();
    await expect.poll(() => p.page.locator('.play-button').textContent()).toBe(ja.home.play);
    expect(await toggle.textContent()).toBe('English');
    expect(await p.page.evaluate(() => localStorage.getItem('lang'))).toBe('ja');
    expect((await p.calls('set_language')).map((c) => c.args)).toEqual([{ language: 'ja' }]);
  });

  it('moves, maximises, minimises and closes its own window from the title bar', async () => {
    const p = await open({ state: READY });
    const { page } = p;
    await page.locator('.play-button').waitFor();
    const names = async () => (await p.calls()).map((c) => c.cmd).filter((c) => c.startsWith('window:'));
    await page.getByRole('button', { name: en.window.minimize }).click();
    await page.getByRole('button', { name: en.window.maximize }).click();
    await page.getByRole('button', { name: en.window.close }).click();
    await p.settle();
    expect(await names()).toEqual(['window:minimize', 'window:toggle_maximize', 'window:close']);
    // A press that does not move is no move: the window manager would take the pointer, and
    // the second press of a double press would never reach the page.
    await page.mouse.move(200, 18);
    await page.mouse.down();
    await page.mouse.move(202, 19);
    await page.mouse.up();
    await p.settle();
    expect((await names()).slice(3)).toEqual([]);
    await page.mouse.dblclick(200, 18);
    await p.settle();
    expect((await names()).slice(3)).toEqual(['window:toggle_maximize']);
    // A press that moves a few pixels moves the window, once.
    await page.mouse.move(300, 18);
    await page.mouse.down();
    await page.mouse.move(310, 20, { steps: 4 });
    await page.mouse.move(340, 30, { steps: 4 });
    await page.mouse.up();
    await p.settle();
    expect((await names()).slice(4)).toEqual(['window:start_dragging']);
    const args = (await p.calls()).filter((c) => c.cmd.startsWith('window:')).map((c) => c.args);
    expect(args.every((a) => Object.keys(a).length === 0)).toBe(true);
  });

  it('offers a launcher update and shows its progress, capped at 100 %', async () => {
    const p = await open({
      state: READY,
      answers: { check_launcher_update: { value: { version: '0.3.0', currentVersion: '0.2.2' } }, install_launcher_update: { hold: true } },
    });
    const { page } = p;
    await expect.poll(() => page.getByText(en.home.launcherUpdate('0.3.0')).count()).toBe(1);
    await page.getByRole('button', { name: en.home.launcherUpdateNow }).click();
    await expect.poll(() => page.locator('.notice-info').first().textContent()).toBe(en.home.launcherUpdating);
    for (const [message, text] of [
      [{ kind: 'downloading', done: 50, total: 200 }, `${en.home.launcherUpdating} 25%`],
      [{ kind: 'downloading', done: 500, total: 200 }, `${en.home.launcherUpdating} 100%`],
      [{ kind: 'installing' }, en.home.launcherInstalling],
    ] as const) {
      await p.progress('install_launcher_update', message);
      await expect.poll(() => page.locator('.notice-info').first().textContent()).toBe(text);
    }
  });

  it('shows a refused launcher update as the generic message, without a button', async () => {
    const p = await open({
      state: READY,
      answers: {
        check_launcher_update: { value: { version: '0.3.0', currentVersion: '0.2.2' } },
        install_launcher_update: { error: 'noUpdate' },
      },
    });
    await p.page.getByRole('button', { name: en.home.launcherUpdateNow }).click();
    await expect.poll(() => p.page.locator('.notice-error').textContent()).toBe(en.errors.generic);
    expect(await p.page.getByRole('button', { name: en.home.launcherUpdateNow }).count()).toBe(0);
  });
});
