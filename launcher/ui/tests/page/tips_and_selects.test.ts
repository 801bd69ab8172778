// The info tips and the selects of the home screen at the window's default and minimum sizes:
// every tip shows whole inside the window, a clicked tip closes once the pointer has left, a
// closed tip lets clicks through, and the selects wear the page's own colours.
import { describe, expect, it } from 'vitest';
import { textsFor } from '../../src/texts';
import { pageSuite } from './harness';

const { en } = textsFor('linux');

const suite = pageSuite();
const HOME = {
  state: { installed: true, isoPath: '/games/melee.iso' },
  dolphinSettings: { fullscreen: false, borderless: false, practiceLevel: 9, pelkoCharacter: 'LUIGI' },
};

describe.each([
  { width: 960, height: 780 },
  { width: 760, height: 560 },
])('home at $width x $height', (viewport) => {
  it('shows every tip whole inside the window, scrolled to each in turn', async () => {
    const p = await suite.open(HOME, { viewport });
    const { page } = p;
    await page.locator('#practice-level').waitFor();
    const buttons = page.locator('.infotip-button');
    const count = await buttons.count();
    expect(count).toBeGreaterThanOrEqual(5);
    for (let i = 0; i < count; i++) {
      await buttons.nth(i).hover();
      const tip = page.locator('.infotip-content').nth(i);
      await expect.poll(() => tip.evaluate((e) => getComputedStyle(e).opacity)).toBe('1');
      const box = await tip.boundingBox();
      expect(box, `tip ${i}`).not.toBeNull();
      expect(box!.x).toBeGreaterThanOrEqual(0);
      expect(box!.y).toBeGreaterThanOrEqual(0);
      expect(box!.x + box!.width).toBeLessThanOrEqual(viewport.width);
      expect(box!.y + box!.height).toBeLessThanOrEqual(viewport.height);
    }
  });

  it('closes a clicked tip when the pointer leaves, and a closed tip never takes a click', async () => {
    const p = await suite.open(HOME, { viewport });
    const { page } = p;
    await page.locator('#practice-level').waitFor();
    const howTo = page.getByRole('button', { name: en.home.practiceHowTo });
    await howTo.click();
    const tip = howTo.locator('+ .infotip-content');
    await expect.poll(() => tip.evaluate((e) => getComputedStyle(e).opacity)).toBe('1');
    await page.mouse.move(5, viewport.height - 5);
    await expect.poll(() => tip.evaluate((e) => getComputedStyle(e).visibility)).toBe('hidden');
    expect(await howTo.evaluate((b) => b === document.activeElement)).toBe(true);

    // Where each tooltip would stand, the control beneath gets the click.
    const hits = await page.evaluate(() =>
      [...document.querySelectorAll('.infotip-content')].map((t) => {
        const r = t.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return hit === null || !t.contains(hit);
      }),
    );
    expect(hits.every(Boolean)).toBe(true);
    const play = page.locator('.play-button');
    const box = (await play.boundingBox())!;
    const atPlay = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('.play-button') !== null,
      [box.x + box.width * 0.85, box.y + box.height / 2]);
    expect(atPlay).toBe(true);
  });

  it('opens a tip from the keyboard and closes it when the focus moves on', async () => {
    const p = await suite.open(HOME, { viewport });
    const { page } = p;
    await page.locator('#practice-level').waitFor();
    await page.locator('#practice-level').focus();
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.className)).toBe('infotip-button');
    const tip = page.locator('.field-row:has(#practice-level) .infotip-content');
    await expect.poll(() => tip.evaluate((e) => getComputedStyle(e).visibility)).toBe('visible');
    const box = (await tip.boundingBox())!;
    expect(box.x + box.width).toBeLessThanOrEqual(viewport.width);
    expect(box.y).toBeGreaterThanOrEqual(0);
    await page.keyboard.press('Tab');
    await expect.poll(() => tip.evaluate((e) => getComputedStyle(e).visibility)).toBe('hidden');
  });
});

describe('selects', () => {
  it('are drawn by the page: surface-2 with the line border, no toolkit look', async () => {
    const p = await suite.open(HOME);
    const select = p.page.locator('#practice-level');
    await select.waitFor();
    const look = await select.evaluate((e) => {
      const s = getComputedStyle(e);
      return { appearance: s.appearance, background: s.backgroundColor, border: s.borderTopColor, width: s.borderTopWidth, radius: s.borderTopLeftRadius, arrow: s.backgroundImage.startsWith('url(') };
    });
    expect(look).toEqual({ appearance: 'none', background: 'rgb(30, 36, 48)', border: 'rgb(42, 49, 64)', width: '1px', radius: '6px', arrow: true });
  });

  it('and checkboxes are drawn by the page too: surface-2 when clear, accent with a tick when checked', async () => {
    const p = await suite.open({ ...HOME, dolphinSettings: { ...HOME.dolphinSettings, rumble: false } });
    const box = p.page.getByRole('checkbox', { name: en.settings.rumble });
    await box.waitFor();
    const look = () => box.evaluate((e) => {
      const s = getComputedStyle(e);
      return { appearance: s.appearance, background: s.backgroundColor, border: s.borderTopColor, tick: s.backgroundImage.startsWith('url(') };
    });
    expect(await box.isChecked()).toBe(false);
    expect(await look()).toEqual({ appearance: 'none', background: 'rgb(30, 36, 48)', border: 'rgb(142, 151, 168)', tick: false });
    await box.click();
    await expect.poll(() => box.isChecked()).toBe(true);
    expect(await look()).toEqual({ appearance: 'none', background: 'rgb(255, 79, 115)', border: 'rgb(255, 79, 115)', tick: true });
  });
});
