import { describe, expect, it } from 'vitest';
import { textsFor } from '../../src/texts';
import { pageSuite, type Answer, type FakeConfig, type OpenOptions, type PageUnderTest } from './harness';

const { en } = textsFor('linux');

const suite = pageSuite();
async function open(config: FakeConfig, options?: OpenOptions) {
  const p = await suite.open(config, options);
  await p.page.locator('.play-button').waitFor();
  return p;
}

const READY = { installed: true, isoPath: '/games/melee.iso' };
const RUN_STARTS: Answer = { value: null, events: [{ event: 'dolphin-running', payload: true }] };
const playText = (p: PageUnderTest) => p.page.locator('.play-button').textContent();

describe('Play', () => {
  it('with a failing update install stops before launch and offers "Try again"', async () => {
    const p = await open({
      state: READY,
      answers: { check_update: [{ value: false }, { value: true }], install: { error: 'Permission denied (os error 13)', cause: 'noAccess' } },
    });
    const { page } = p;
    await p.waitForCalls('check_launcher_update');
    await page.locator('.play-button').click();
    await p.waitForCalls('install');
    const notice = page.locator('.home-notices .notice-info');
    // The cause is on this computer: said so, with the text itself under it.
    await expect.poll(() => notice.locator('.install-failure > span').first().textContent()).toBe(en.failures.noAccess);
    expect(await notice.locator('.raw-text').textContent()).toBe('Permission denied (os error 13)');
    expect(await notice.getByRole('button').textContent()).toBe(en.install.retry);
    expect(await p.callCount('launch')).toBe(0);
    expect(await playText(p)).toBe(en.home.play);
    expect(await page.locator('.play-button').isDisabled()).toBe(false);

    await p.setAnswer('install', { hold: true });
    await notice.getByRole('button').click();
    await expect.poll(() => notice.locator('[role=progressbar]').count()).toBe(1);
    expect(await page.locator('.play-button').isDisabled()).toBe(true);
    await p.release('install');
    await expect.poll(() => page.locator('.home-notices').count()).toBe(0);
    expect(await p.callCount('launch')).toBe(0);
  });

  it('while an update install already runs does not start a second one, nor the run', async () => {
    const p = await open(
      { state: READY, answers: { check_update: [{ value: false }, { value: true }, { hold: true }], install: { hold: true } } },
      { clock: true },
    );
    const { page } = p;
    await p.waitForCalls('check_launcher_update');
    await page.clock.runFor(120_000);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    const update = page.getByRole('button', { name: en.home.updateNow });
    await update.waitFor();
    await page.locator('.play-button').click(); // its update check waits
    await p.waitForCalls('check_update', 3);
    await update.click(); // an install starts from the notice
    await p.waitForCalls('install');
    await p.release('check_update', { value: true });
    await p.settle();
    expect(await p.callCount('install')).toBe(1);
    expect(await p.callCount('launch')).toBe(0);
    expect(await page.locator('.notice-error').count()).toBe(0);
    await p.release('install');
    await expect.poll(() => page.locator('.home-notices').count()).toBe(0);
    expect(await p.callCount('launch')).toBe(0);
  });

  it('runs a practice: getting ready, playing, then the failure with its detail as text', async () => {
    const p = await open({ state: READY, answers: { launch: RUN_STARTS } });
    const { page } = p;
    const detail = '<img src=x id=injected>Traceback: model.bin: No such file';
    await page.locator('.play-button').click();
    await expect.poll(() => playText(p)).toBe(en.home.preparing);
    expect((await p.calls('launch')).map((c) => c.args)).toEqual([{ mode: 'play' }]);
    expect(await page.locator('.play-button').isDisabled()).toBe(true);
    expect(await page.locator('.play-preparing').textContent()).toBe(en.home.practicePreparing);

    await p.emit('practice-status', 'dolphin');
    await expect.poll(() => playText(p)).toBe(en.home.playing);
    expect(await page.locator('.play-preparing').count()).toBe(0);

    await p.emit('practice-failed', detail);
    await p.settle();
    expect(await page.locator('.practice-failure').count()).toBe(0); // not while Dolphin runs
    const checksBefore = await p.callCount('check_update');
    await p.emit('dolphin-running', false);
    const failure = page.locator('.practice-failure');
    await expect.poll(() => failure.count()).toBe(1);
    expect(await playText(p)).toBe(en.home.play);
    expect(await failure.locator('div').allTextContents()).toEqual([en.home.practiceFailed, detail, en.home.practiceLog]);
    expect(await page.locator('#injected').count()).toBe(0);
    expect(en.home.practiceLog).toContain('~/.local/share/tandro-hq/logs/pelko.log');
    await p.waitForCalls('check_update', checksBefore + 1);

    // the next Play clears the notice; a refused launch shows its own message
    await p.setAnswer('launch', { error: 'dolphinRunning' });
    await page.locator('.play-button').click();
    await expect.poll(() => page.locator('.play-section .notice-error').textContent()).toBe(en.errors.dolphinRunning);
    expect(await failure.count()).toBe(0);
  });

  it.each([
    ['an empty detail', '', [en.home.practiceFailed, en.home.practiceLog]],
    ['a detail', 'exit status 1', [en.home.practiceFailed, 'exit status 1', en.home.practiceLog]],
  ])('shows a failed run with %s', async (_name, detail, lines) => {
    const p = await open({ state: READY, answers: { launch: RUN_STARTS } });
    await p.page.locator('.play-button').click();
    await expect.poll(() => playText(p)).toBe(en.home.preparing);
    await p.emit('practice-failed', detail);
    await p.emit('dolphin-running', false);
    await expect.poll(() => p.page.locator('.practice-failure div').allTextContents()).toEqual(lines);
  });

  // An error text without a cause: the online edition's generic message; the practice edition,
  // which reaches no service, never names the internet connection.
  it.each([
    ['practice', false, en.failures.didNotWork],
    ['online', true, en.errors.generic],
  ])('shows a launch refused with an error text without a cause in the %s edition as its generic message', async (_edition, online, message) => {
    const p = await open({
      state: { ...READY, online, user: online ? { uid: 'u1', displayName: 'Player', connectCode: 'PLAY#1' } : null },
      answers: { launch: { error: 'No such file or directory (os error 2)' }, player_stats: { hold: true }, duo_state: { value: null } },
    });
    await p.page.locator('.play-button').click();
    await expect.poll(() => p.page.locator('.play-section .notice-error').textContent()).toBe(message);
    expect(await playText(p)).toBe(en.home.play);
  });
});

describe('the practice settings', () => {
  it('saves the whole record at once and puts the earlier one back when the launcher refuses', async () => {
    const p = await open({
      state: READY,
      dolphinSettings: { fullscreen: false, borderless: true, rumble: true, sidePanel: false, pelkoLevel: 3, pelkoCharacter: 'LUIGI', practiceLevel: 4 },
      answers: { set_dolphin_settings: [{ value: null }, { hold: true }] },
    });
    const { page } = p;
    const display = page.locator('#display-mode');
    const level = page.locator('#practice-level');
    await display.waitFor();
    expect(await display.inputValue()).toBe('windowed');
    await display.selectOption('fullscreen');
    await p.waitForCalls('set_dolphin_settings');
    expect((await p.calls('set_dolphin_settings'))[0].args).toEqual({
      settings: { fullscreen: true, borderless: false, rumble: true, sidePanel: false, pelkoLevel: 3, pelkoCharacter: 'LUIGI', practiceLevel: 4 },
    });

    const characterLabels = () => page.locator('#practice-character option').allTextContents();
    expect((await characterLabels()).filter((l) => l.endsWith('(Lv8 at Lv9)'))).toHaveLength(0);
    await level.selectOption('9');
    expect(await level.inputValue()).toBe('9'); // shown at once
    expect((await characterLabels()).filter((l) => l.endsWith('(Lv8 at Lv9)'))).toHaveLength(14);
    expect(await page.locator('#practice-character').inputValue()).toBe('LUIGI');
    await p.waitForCalls('set_dolphin_settings', 2);
    await p.release('set_dolphin_settings', { error: 'dolphinRunning' });
    await expect.poll(() => level.inputValue()).toBe('4');
    expect(await display.inputValue()).toBe('fullscreen');
    expect(await page.locator('.play-section .notice-error').textContent()).toBe(en.errors.dolphinRunning);
    expect(await level.locator('option').allTextContents()).toEqual([
      'Lv1 (bronze)', 'Lv2 (silver)', 'Lv3 (gold)', 'Lv4 (platinum)', 'Lv5 (diamond)', 'Lv6 (master)',
      'Lv7 (grandmaster)', 'Lv8 (super grandmaster)', 'Lv9 (20XX)',
    ]);
  });

  it('locks the settings while Dolphin runs and loads them again when it stops', async () => {
    const p = await open({ state: READY });
    const { page } = p;
    await page.locator('#practice-level').waitFor();
    expect(await p.callCount('dolphin_settings')).toBe(1);
    await p.emit('dolphin-running', true);
    await expect.poll(() => page.locator('#practice-level').isDisabled()).toBe(true);
    expect(await page.getByRole('button', { name: en.settings.controller }).isDisabled()).toBe(true);
    expect(await page.getByRole('button', { name: en.iso.change }).isDisabled()).toBe(true);
    await p.emit('dolphin-running', false);
    await expect.poll(() => page.locator('#practice-level').isDisabled()).toBe(false);
    // The settings are read again by a call that the end of the run starts, not before it.
    await expect.poll(() => p.callCount('dolphin_settings')).toBe(2);
  });

  it('starts the configuration windows through launch', async () => {
    const p = await open({ state: READY });
    await p.page.getByRole('button', { name: en.settings.controller }).click();
    await p.page.getByRole('button', { name: en.settings.graphics }).click();
    await p.waitForCalls('launch', 2);
    expect((await p.calls('launch')).map((c) => c.args)).toEqual([{ mode: 'controllers' }, { mode: 'graphics' }]);
    expect(await p.callCount('check_update')).toBe(1); // only the first state's
  });
});

describe('the saved disc image', () => {
  // The verdict keeps its words; what the system said of a file it could not reach or read is the
  // small print under it.
  it.each<[string, Answer, string, string, string | null]>([
    ['verified with its label', { value: { validity: 'valid', name: 'NTSC-J 1.02' } }, 'iso-verified', en.iso.verified('NTSC-J 1.02'), null],
    ['verified without a label', { value: { validity: 'valid', name: null } }, 'iso-verified', en.iso.verified('NTSC 1.02'), null],
    ['unknown', { value: { validity: 'unknown', name: null } }, 'warn', en.iso.unverified, null],
    ['invalid', { value: { validity: 'invalid', name: 'PAL 1.00' } }, 'accent', en.iso.invalid('PAL 1.00'), null],
    ['another game', { value: { validity: 'notMelee', name: null } }, 'accent', en.iso.notMelee, null],
    [
      'another game, its header unreadable',
      { value: { validity: 'notMelee', name: null, readError: 'Input/output error (os error 5)' } },
      'accent',
      en.iso.notMelee,
      'Input/output error (os error 5)',
    ],
    ['gone', { error: 'No such file or directory (os error 2)' }, 'accent', en.errors.isoMissing, 'No such file or directory (os error 2)'],
    [
      'unreadable',
      { error: 'Permission denied (os error 13)', cause: 'readFault' },
      'accent',
      en.errors.isoMissing,
      'Permission denied (os error 13)',
    ],
    ['refused by a code', { error: 'isoMissing' }, 'accent', en.errors.isoMissing, null],
  ])('is shown %s', async (_name, answer, cls, text, smallPrint) => {
    const p = await open({ state: READY, answers: { check_iso: answer } });
    const line = p.page.locator(`.iso-status.${cls}`);
    await expect.poll(() => line.textContent()).toBe(text);
    const small = p.page.locator('.iso-section .raw-text');
    if (smallPrint === null) expect(await small.count()).toBe(0);
    else expect(await small.textContent()).toBe(smallPrint);
  });

  it('can be changed from the home screen', async () => {
    const p = await open({ state: READY, answers: { pick_iso: { value: '/games/other.iso' } } });
    const { page } = p;
    await page.getByRole('button', { name: en.iso.change }).click();
    await page.getByRole('button', { name: en.iso.change }).click(); // the chooser's own button
    await expect.poll(() => page.locator('.iso-section .path-line').textContent()).toBe('/games/other.iso');
    expect((await p.calls('save_iso')).map((c) => c.args)).toEqual([{ path: '/games/other.iso' }]);
    // the status line checks the new path once the state has it
    await expect.poll(() => p.calls('check_iso').then((c) => c.at(-1)?.args.path)).toBe('/games/other.iso');
    await expect.poll(() => page.locator('.iso-section .iso-verified').count()).toBe(1);
  });
});

describe('the online edition', () => {
  const user = { uid: 'u/1', displayName: 'Ay <b>名前</b>', connectCode: 'AY#1' };
  const ONLINE = { ...READY, online: true, user };

  it('names the region, opens the player page and the community, and logs out', async () => {
    const p = await open({
      state: ONLINE,
      answers: { player_stats: { value: { region: null, detectedRegion: 'europe' } }, logout: { error: 'Permission denied (os error 13)' } },
    });
    const { page } = p;
    const region = page.locator('.home-header-right .muted');
    await expect.poll(() => region.textContent()).toBe(en.regions.europe);
    expect(await region.getAttribute('title')).toBe(en.home.regionNote);
    expect(await page.locator('.practice-card').count()).toBe(0);
    await page.getByRole('button', { name: user.displayName }).click();
    await page.getByRole('button', { name: 'Discord' }).click();
    await p.waitForCalls('open_web', 2);
    expect((await p.calls('open_web')).map((c) => c.args)).toEqual([{ path: '/players/u%2F1' }, { path: '/discord' }]);

    const states = await p.callCount('get_state');
    await page.getByRole('button', { name: en.settings.logout }).click();
    await expect.poll(() => page.locator('.play-section .notice-error').textContent()).toBe(en.errors.generic);
    await p.waitForCalls('get_state', states + 1);
  });

  it('loads the statistics again after each run, and says so when they fail', async () => {
    // While the first answer is on its way the card pulses (a null answer says it could not load:
    // the failures tests).
    const p = await open({ state: ONLINE, answers: { player_stats: [{ hold: true }, { error: 'generic' }] } });
    const { page } = p;
    await p.waitForCalls('player_stats');
    expect(await page.locator('.stats-card .placeholder').count()).toBe(1);
    await p.emit('dolphin-running', true);
    await expect.poll(() => playText(p)).toBe(en.home.playing);
    await p.emit('dolphin-running', false);
    await expect.poll(() => page.locator('.stats-card p').textContent()).toBe(en.home.statsError);
    expect(await p.callCount('player_stats')).toBe(2);
  });
});
