// The keyboard focus when the control that holds it goes away under the player: disabled while
// the disc image is checked, or taken off the page because its step moved on.
import type { Locator, Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { textsFor } from '../../src/texts';
import { pageSuite, type Answer, type FakeConfig } from './harness';

const { en } = textsFor('linux');
const suite = pageSuite();

const VALID = { value: { validity: 'valid', name: null } };
const UNKNOWN = { value: { validity: 'unknown', name: null } };

/** What has the focus (its accessible name or text, or "(body)"), and whether it shows the ring. */
const focused = (page: Page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return { on: '(body)', ring: false };
    const name = e.getAttribute('aria-label') || e.getAttribute('data-step') || e.textContent!.trim();
    return { on: name, ring: e.matches(':focus-visible') };
  });

/** Puts the keyboard focus on `button` with real key presses. */
async function tabTo(page: Page, button: Locator): Promise<void> {
  await button.focus();
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Tab');
  expect(await button.evaluate((b) => b === document.activeElement && b.matches(':focus-visible'))).toBe(true);
}

/** Puts the keyboard focus on `button` with real key presses, then presses Enter on it. */
async function press(page: Page, button: Locator): Promise<void> {
  await tabTo(page, button);
  await page.keyboard.press('Enter');
}

describe('the keyboard focus after the file dialog', () => {
  it.each<[string, FakeConfig, string, string]>([
    // The step stays: the button that opened the dialog, once its check has ended.
    ['stays on the choose button through the check', { state: { installed: true }, answers: { pick_iso: { value: '/g/m.iso' }, check_iso: UNKNOWN } }, en.iso.choose, en.iso.choose],
    // The step moved on: the next action of what is shown now.
    ['goes to Play when the image completes the setup', { state: { installed: true }, answers: { pick_iso: { value: '/g/m.iso' }, check_iso: VALID } }, en.iso.choose, en.home.play],
    ['goes to the open step while the installation runs', { state: {}, answers: { pick_iso: { value: '/g/m.iso' }, check_iso: VALID, install: { hold: true } } }, en.iso.choose, 'install'],
    ['stays on the choose button when the dialog is cancelled', { state: { installed: true }, answers: { pick_iso: { value: null } } }, en.iso.choose, en.iso.choose],
  ])('%s', async (_name, config, opener, expected) => {
    const p = await suite.open({ ...config, answers: { ...config.answers, check_iso: { hold: true } } });
    const { page } = p;
    const button = page.getByRole('button', { name: opener });
    await press(page, button);
    await p.waitForCalls('pick_iso');
    const check = config.answers?.check_iso as Answer | undefined;
    if (check) {
      // While the image is checked the button is disabled and the engine drops its focus.
      await p.waitForCalls('check_iso');
      await expect.poll(() => button.isDisabled()).toBe(true);
      await p.release('check_iso', check);
    }
    await expect.poll(() => focused(page)).toEqual({ on: expected, ring: true });
  });

  it('on the home screen goes to the chooser, then back to the section once the image is saved', async () => {
    const p = await suite.open({ state: { installed: true, isoPath: '/games/melee.iso' }, answers: { pick_iso: { value: '/g/o.iso' }, check_iso: VALID } });
    const { page } = p;
    await press(page, page.locator('.iso-section').getByRole('button', { name: en.iso.change }));
    // The section's button gave way to the chooser's own.
    await expect.poll(() => page.locator('.iso-chooser').count()).toBe(1);
    await expect.poll(() => focused(page)).toEqual({ on: en.iso.change, ring: true });
    expect(await page.evaluate(() => !!document.activeElement?.closest('.iso-chooser'))).toBe(true);
    await page.keyboard.press('Enter');
    await p.waitForCalls('save_iso');
    await expect.poll(() => page.locator('.iso-chooser').count()).toBe(0);
    await expect.poll(() => focused(page)).toEqual({ on: en.iso.change, ring: true });
    expect(await page.evaluate(() => !!document.activeElement?.closest('.iso-section'))).toBe(true);
  });

  it.each([
    ['clicks empty space', false],
    ['clicks empty space while the image is checked', true],
  ])('is left where the player put it when the player %s', async (_name, checking) => {
    const p = await suite.open({ state: { installed: true }, answers: { pick_iso: { value: '/g/m.iso' }, check_iso: { hold: true } } });
    const { page } = p;
    const button = page.getByRole('button', { name: en.iso.choose });
    await tabTo(page, button);
    if (checking) {
      await page.keyboard.press('Enter');
      await expect.poll(() => button.isDisabled()).toBe(true);
    }
    // A click on empty space takes the focus to the document; the end of the check, or any
    // other change of the page afterwards, does not bring it back.
    await page.mouse.click(5, 200);
    expect((await focused(page)).on).toBe('(body)');
    if (checking) await p.release('check_iso', UNKNOWN);
    await page.evaluate(() => document.querySelector('.setup-lead')!.append(' '));
    await p.settle();
    expect((await focused(page)).on).toBe('(body)');
  });

  it('is left outside the page once Tab has taken it past the last control', async () => {
    const p = await suite.open({ state: {}, answers: { install: { hold: true } } });
    const { page } = p;
    await p.waitForCalls('install');
    await tabTo(page, page.getByRole('button', { name: en.iso.choose }));  // the last control
    await page.keyboard.press('Tab');
    expect((await focused(page)).on).toBe('(body)');
    // The installation ends and changes the page: the focus is not pulled back.
    await p.release('install');
    await expect.poll(() => page.locator('[data-step="install"] .setup-step-summary').count()).toBe(1);
    await p.settle();
    expect((await focused(page)).on).toBe('(body)');
  });
});
