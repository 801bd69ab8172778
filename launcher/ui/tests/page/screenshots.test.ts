// Pictures of the two screens in both languages, kept as test artefacts for a person to look at.
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { artifactsDir, openPage, startPageServer, type Served } from './harness';

let served: Served;
beforeAll(async () => {
  served = await startPageServer();
});
afterAll(async () => {
  await served.close();
});

const SETUP = { state: { installed: false }, answers: { install: { hold: true } } };
const HOME = {
  state: { installed: true, isoPath: '/home/player/games/Super Smash Bros. Melee (USA) (v1.02).iso' },
  answers: { check_launcher_update: { value: { version: '0.3.0', currentVersion: '0.2.2' } } },
  dolphinSettings: { fullscreen: true, borderless: false, practiceLevel: 9, pelkoCharacter: 'LUIGI' },
};

describe('screenshots', () => {
  it.each([
    ['setup', 'en', SETUP, 'h1'],
    ['setup', 'ja', SETUP, 'h1'],
    ['home', 'en', HOME, '.play-button'],
    ['home', 'ja', HOME, '.play-button'],
  ] as const)('%s in %s', async (screen, lang, config, ready) => {
    const put = await openPage(served, { ...config, state: { ...config.state, language: lang } });
    try {
      await put.page.locator(ready).waitFor();
      if (screen === 'home') {
        await put.page.locator('#practice-level').waitFor();
        await put.page.locator('.iso-verified').waitFor();
        await put.page.locator('.notice-info').first().waitFor();
      }
      await put.page.evaluate(() => document.fonts.ready);
      expect(await put.page.evaluate(() => document.documentElement.lang)).toBe(lang);
      await put.page.screenshot({ path: join(artifactsDir(), `${screen}-${lang}.png`), fullPage: true });
      expect(put.problems).toEqual([]);
    } finally {
      await put.close();
    }
  });
});
