// The online edition's statistics, rank and duo panels in Chromium: the rows the service's
// answers give, the duo polling rates and the invitation link's copy button.
import { describe, expect, it } from 'vitest';
import { textsFor } from '../../src/texts';
import { pageSuite, type FakeConfig, type OpenOptions, type PageUnderTest } from './harness';

const { en } = textsFor('linux');
const suite = pageSuite();

const ONLINE = {
  online: true,
  installed: true,
  isoPath: '/games/melee.iso',
  user: { uid: 'u1', displayName: 'Player', connectCode: 'PLYR#123' },
};
const NOTHING = { duo: null, invite: null };
const INVITE = { duo: null, invite: { url: 'https://tandro-hq.example/duo/join/abc123' } };
const PAIRED = { duo: { partner: { displayName: 'Mate', connectCode: 'MATE#9' } }, invite: null };

async function open(config: FakeConfig, options?: OpenOptions): Promise<PageUnderTest> {
  const p = await suite.open(config, options);
  await p.page.locator('.stats-rows').waitFor();
  return p;
}

const group = (n: number) => new Intl.NumberFormat('en-US').format(n);

describe('StatsPanel', () => {
  it('shows each ladder by its RP, and odd values do not blank the page', async () => {
    const p = await open({
      state: ONLINE,
      answers: {
        player_stats: {
          value: {
            region: null,
            detectedRegion: 'europe',
            career: { level: 12, xpIntoLevel: 250, xpForNextLevel: 1500, games: 1234, kos: 5678, damage: 98765.4 },
            ladders: {
              'melee-singles': { tier: 'master', rp: 10500, placement: 3, gamesPlayed: 40, gamesWon: 30 },
              'melee-doubles': { tier: 'gold', rp: 500, gamesPlayed: 0 },
            },
          },
        },
        duo_state: { value: NOTHING },
      },
    });
    const { page } = p;
    const singles = page.locator('[data-ladder="melee-singles"]');
    const doubles = page.locator('[data-ladder="melee-doubles"]');
    await expect.poll(() => singles.locator('.rank-badge-text').textContent()).toBe(`${group(10500)} RP`);
    expect(await singles.locator('.tier-label').textContent()).toBe('Master');
    expect(await singles.locator('.stats-bar').count()).toBe(0);
    expect(await singles.textContent()).toContain('#3 in region');
    expect(await singles.textContent()).toContain('Win rate 75%');
    expect(await singles.locator('img').getAttribute('src')).toBe('/rank-badges/master.png');
    // gold as the service says, with bronze's numeral, bar and goal from 500 RP
    expect(await doubles.locator('img').getAttribute('src')).toBe('/rank-badges/gold.png');
    expect(await doubles.locator('.tier-label').textContent()).toBe('Gold III');
    expect(await doubles.textContent()).toContain('100 RP to Bronze II');
    expect(await doubles.textContent()).toContain('Win rate —');
    const width = await doubles.locator('.stats-bar-fill').evaluate((e) => (e as HTMLElement).style.width);
    expect(parseFloat(width)).toBeCloseTo(200 / 3, 3);
    expect(await page.locator('.career-row').textContent()).toContain('1,250 XP to Lv13');
    expect(await page.locator('.career-row [role=img]').getAttribute('aria-label')).toBe('Level 12');
  });

  it.each([
    ['an older single standing', { standing: { tier: 'silver', rp: 1200 } }, 'Not played yet', 'Silver IV'],
    ['a negative RP and an unknown tier', { ladders: { 'melee-doubles': { tier: 'mythic', rp: -40 } } }, 'Not played yet', 'Bronze IV'],
  ])('%s', async (_name, stats, singlesText, doublesLabel) => {
    const p = await open({ state: ONLINE, answers: { player_stats: { value: stats }, duo_state: { value: NOTHING } } });
    const { page } = p;
    await expect.poll(() => page.locator('[data-ladder="melee-doubles"] .tier-label').textContent()).toBe(doublesLabel);
    expect(await page.locator('[data-ladder="melee-singles"]').textContent()).toContain(singlesText);
    expect(await page.locator('.career-row').count()).toBe(0);
  });
});

describe('DuoPanel', () => {
  it('polls every 60 s, every 5 s while an invite waits, and on focus', async () => {
    const p = await open(
      { state: ONLINE, answers: { player_stats: { value: { ladders: {} } }, duo_state: { value: NOTHING }, duo_invite: { value: INVITE } } },
      { clock: true },
    );
    const { page } = p;
    await p.waitForCalls('duo_state', 1);
    // The page's fake clock runs on with real time until it is paused: on a busy machine whole
    // seconds go by before the test looks. So it is paused after the first poll, and from then on
    // only the test moves it, to times taken from that poll (the 60 s timer started with it).
    // Effects wait for a frame, so a render that starts a new timer is given a tenth of a second
    // before the counting.
    const [first] = await p.calls('duo_state');
    const paused = await p.pauseClockAfter(first.at);
    expect(await p.callCount('duo_state')).toBe(1);
    await page.clock.runFor(first.at + 59_999 - paused);
    expect(await p.callCount('duo_state')).toBe(1);
    await page.clock.runFor(1);
    await p.waitForCalls('duo_state', 2);
    const flush = () => page.clock.runFor(100);

    // An invitation switches to 5 s at once (and asks at once).
    await p.setAnswer('duo_state', { value: INVITE });
    await page.getByRole('button', { name: `＋ ${en.duo.invite}` }).click();
    await p.waitForCalls('duo_invite');
    await page.locator('#duo-link').waitFor();
    expect(await page.locator('#duo-link').inputValue()).toBe(INVITE.invite.url);
    await flush();
    await p.waitForCalls('duo_state', 3);
    await page.clock.runFor(4_800);
    expect(await p.callCount('duo_state')).toBe(3);
    await page.clock.runFor(200);
    await p.waitForCalls('duo_state', 4);
    await page.clock.runFor(5_000);
    await p.waitForCalls('duo_state', 5);
    expect(await p.callCount('duo_state')).toBe(5);

    // The partner accepts: the next poll shows the pair and the rate goes back to 60 s.
    await p.setAnswer('duo_state', { value: PAIRED });
    await page.clock.runFor(5_000);
    await expect.poll(() => page.locator('.duo-name').textContent()).toBe('Mate');
    await flush();
    await p.waitForCalls('duo_state', 7); // the poll, then the immediate one of the new rate
    expect(await page.locator('.duo-panel').textContent()).toContain('MATE#9');
    await page.clock.runFor(59_000);
    expect(await p.callCount('duo_state')).toBe(7);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await p.waitForCalls('duo_state', 8);

    // A refused action shows its message and keeps the pair.
    await p.setAnswer('duo_leave', { error: 'already_in_duo' });
    await page.getByRole('button', { name: en.duo.leave }).click();
    await expect.poll(() => page.locator('.duo-error').textContent()).toBe(en.duo.errors.already_in_duo);
    expect(await page.locator('.duo-name').textContent()).toBe('Mate');

    // A failed poll keeps what is shown; a null answer hides the panel.
    await p.setAnswer('duo_state', { error: 'HTTP status 500' });
    await page.clock.runFor(60_000);
    await p.waitForCalls('duo_state', 9);
    expect(await page.locator('.duo-name').textContent()).toBe('Mate');
    await p.setAnswer('duo_state', { value: null });
    await page.clock.runFor(60_000);
    await expect.poll(() => page.locator('.duo-panel').count()).toBe(0);
  });

  it('copies the invitation link, or selects it when the clipboard refuses', async () => {
    const p = await open(
      {
        state: ONLINE,
        answers: { player_stats: { value: { ladders: {} } }, duo_state: { value: INVITE }, duo_leave: { value: INVITE } },
      },
      { clock: true },
    );
    const { page, context } = p;
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await page.locator('#duo-link').waitFor();
    await page.getByRole('button', { name: en.duo.copy }).click();
    await expect.poll(() => page.evaluate(() => navigator.clipboard.readText())).toBe(INVITE.invite.url);
    await page.getByRole('button', { name: en.duo.copied }).waitFor();

    await page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
      window.getSelection()?.removeAllRanges();
      (document.activeElement as HTMLElement | null)?.blur();
    });
    await page.getByRole('button', { name: en.duo.cancel }).click(); // an action clears "Copied"
    await p.waitForCalls('duo_leave');
    await p.settle();
    await page.getByRole('button', { name: en.duo.copy }).click();
    await expect
      .poll(() =>
        page.evaluate(() => {
          const f = document.getElementById('duo-link') as HTMLInputElement;
          return document.activeElement === f ? f.value.slice(f.selectionStart ?? 0, f.selectionEnd ?? 0) : '';
        }),
      )
      .toBe(INVITE.invite.url);
    expect(await page.getByRole('button', { name: en.duo.copied }).count()).toBe(0);
  });
});
