// What the player meets when something goes wrong or is missing: an install failure where the
// player is, worded as local when its cause is on this computer; a failed Play, configuration
// window, setting or disc image worded by its cause, never as the internet in the practice
// edition; a failed update never shown as
// installed; the online edition without Pelko; statistics that never come; tips that close and
// never pile up; a bar that keeps up with its figures; a long label cut with an ellipsis.
// Each state is kept as a screenshot in the page artefacts.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { textsFor } from '../../src/texts';
import { artifactsDir, pageSuite } from './harness';

const { en, ja } = textsFor('linux');
// The launcher's real install failures with their causes (a C++ test produces each row).
const FAILURES: Array<{ case: string; text: string; cause: string }> = JSON.parse(
  readFileSync(new URL('../../../src/install/failure_causes.json', import.meta.url), 'utf8'),
).failures;
const failure = (name: string) => {
  const row = FAILURES.find((r) => r.case === name);
  if (!row) throw new Error(`no row ${name} in the table of failures`);
  return { error: row.text, ...(row.cause ? { cause: row.cause } : {}) };
};
const FULL_DISK = failure("the bundle's build is larger than the free space");
// The launcher's real failures of its other commands with their causes (a C++ test produces each).
const COMMAND_FAILURES: Array<{ command: string; mode?: string; case: string; text: string; cause: string; detail?: string }> = JSON.parse(
  readFileSync(new URL('../../../src/commands/command_failures.json', import.meta.url), 'utf8'),
).failures;
const suite = pageSuite();
const ISO = '/games/melee.iso';
const HOME = {
  installed: true,
  isoPath: ISO,
};
const ONLINE_USER = { uid: 'u1', displayName: 'Player', connectCode: 'PLAY#1' };

async function shot(page: Page, name: string): Promise<void> {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(artifactsDir(), `${name}.png`), fullPage: true });
}

describe('an install failure on the setup screen', () => {
  it.each([
    ['a full disk', FULL_DISK, en.failures.noSpace, 'setup-install-failed-no-space'],
    ['a disk that fills while unpacking', failure('the disk has no room for the new folder'), en.failures.noSpace,
      'setup-install-failed-disk-filled'],
    ['a damaged bundle', failure("the bundle's build archive is damaged"), en.failures.damagedBundle,
      'setup-install-failed-corrupt'],
    ['a damaged download', failure('the downloaded archive is damaged'), en.failures.damagedDownload,
      'setup-install-failed-damaged-download'],
    ['no bundle', failure('nothing to install from'), en.errors.noBundle, 'setup-install-failed-no-bundle'],
    ['the network', failure('the download stops short'), en.failures.network, 'setup-install-failed-network'],
    ['an I/O error while unpacking', failure('an I/O error while the new build is written'),
      en.failures.diskFault('Input/output error (os error 5)'), 'setup-install-failed-disk-fault'],
    ['a full disk while saving the settings', failure('a full disk while the settings are saved after the install'),
      en.failures.noSpace, 'setup-install-failed-settings-no-space'],
    ['an I/O error while saving the settings', failure('an I/O error while the settings are saved after the install'),
      en.failures.diskFault('Input/output error (os error 5)'), 'setup-install-failed-settings-disk-fault'],
    ['a mount point in the way', failure('a mount point where the new build goes'),
      en.failures.diskFault('Device or resource busy (os error 16)'), 'setup-install-failed-busy'],
  ])('shows %s in the install card with its text and a retry, while the disc image is still open', async (_name, answer, headline, picture) => {
    const { error } = answer;
    // The practice edition, which downloads nothing, never points at the internet connection.
    if (answer.cause !== 'network' && answer.cause !== 'damagedDownload') expect(headline).not.toBe(en.errors.generic);
    const p = await suite.open({ state: { installed: false }, answers: { install: [answer, { hold: true }] } });
    const { page } = p;
    const card = page.locator('[data-step="install"]');
    await expect.poll(() => card.locator('.notice-error').count()).toBe(1);
    expect(await card.locator('.notice-error').textContent()).toBe(headline);
    expect(await card.locator('.raw-text').textContent()).toBe(error);
    expect(await card.locator('.step-badge').textContent()).toBe('!');
    expect(await page.locator('.setup-step-open').getAttribute('data-step')).toBe('iso');
    await shot(page, picture);
    await card.getByRole('button', { name: en.install.retry }).click();
    await p.waitForCalls('install', 2);
    await expect.poll(() => card.locator('.notice-error').count()).toBe(0);
    expect(await card.locator('[role="progressbar"]').count()).toBe(1);
  });

  it('never shows a failed update as installed', async () => {
    // Installed, but the bundle is newer: the automatic update fails on a full disk.
    const p = await suite.open({
      state: { installed: true },
      answers: { check_update: { value: true }, install: FULL_DISK },
    });
    const { page } = p;
    const card = page.locator('[data-step="install"]');
    await expect.poll(() => card.locator('.notice-error').textContent()).toBe(en.failures.noSpace);
    expect(await card.locator('.step-badge').textContent()).toBe('!');
    expect(await card.textContent()).not.toContain(en.install.done);
    expect(await card.getByRole('button', { name: en.install.retry }).count()).toBe(1);
    await shot(page, 'setup-update-failed');
  });

  it('words an install failure without a cause as the installation\'s in the practice edition only', async () => {
    const answer = { error: 'background task failed' };
    const practice = await suite.open({ state: { installed: false }, answers: { install: answer } });
    const card = practice.page.locator('[data-step="install"]');
    await expect.poll(() => card.locator('.notice-error').textContent()).toBe(en.failures.installFailed);
    const online = await suite.open({ state: { installed: false, online: true, user: ONLINE_USER }, answers: { install: answer } });
    await expect.poll(() => online.page.locator('[data-step="install"] .notice-error').textContent()).toBe(en.errors.generic);
  });

  it('says a disk fault in Japanese with the system\'s text', async () => {
    const answer = failure('an I/O error while the new build is written');
    const p = await suite.open({ state: { installed: false, language: 'ja' }, answers: { install: answer } });
    const card = p.page.locator('[data-step="install"]');
    await expect.poll(() => card.locator('.notice-error').textContent()).toBe(ja.failures.diskFault(answer.error));
    await shot(p.page, 'setup-install-failed-disk-fault-ja');
  });

  it('says it in Japanese too', async () => {
    const p = await suite.open({ state: { installed: false, language: 'ja' }, answers: { install: FULL_DISK } });
    const card = p.page.locator('[data-step="install"]');
    await expect.poll(() => card.locator('.notice-error').textContent()).toBe(ja.failures.noSpace);
    await shot(p.page, 'setup-install-failed-no-space-ja');
  });
});

describe('a failed command on the home screen of the practice edition', () => {
  type Row = (typeof COMMAND_FAILURES)[number];
  // What the player does to call the command, and where its failure shows.
  const act = async (page: Page, row: Row): Promise<string> => {
    if (row.command === 'launch' && row.mode === 'play') {
      await page.locator('.play-button').click();
      return '.play-section .notice-error';
    }
    if (row.command === 'launch') {
      await page.getByRole('button', { name: en.settings.controller }).click();
      return '.play-section .notice-error';
    }
    if (row.command === 'set_dolphin_settings') {
      await page.getByRole('checkbox', { name: en.settings.rumble }).click();
      return '.play-section .notice-error';
    }
    await page.getByRole('button', { name: en.iso.change }).click();
    await page.locator('.iso-chooser').getByRole('button', { name: en.iso.change }).click();
    return '.iso-chooser .notice-error';
  };
  const program = (row: Row) => (row.mode === 'play' ? 'Pelko' : 'Dolphin');
  const wording = (row: Row): string =>
    ({
      noSpace: en.failures.noSpace,
      noAccess: en.failures.noAccess,
      diskFault: en.failures.diskFault(row.text),
      readFault: en.failures.readFault(row.text),
      systemLimit: en.failures.systemLimit(row.text),
      startFailed: en.failures.startFailed(program(row), row.text),
      '': row.text in en.errors ? en.errors[row.text as keyof typeof en.errors] : en.failures.didNotWork,
    })[row.cause] ?? `<no wording for ${row.cause}>`;

  // Signing in and out are the online edition's (its own tests word them); the practice edition's
  // home has neither.
  const onHome = (r: Row) => r.command !== 'logout' && r.command !== 'login' && r.command !== 'set_language';
  it.each(COMMAND_FAILURES.filter(onHome).map((r) => [r.case, r] as const))(
    'words %s by its cause, never as the internet',
    async (_name, row) => {
      const answer = { error: row.text, ...(row.cause ? { cause: row.cause } : {}), ...(row.detail ? { detail: row.detail } : {}) };
      const p = await suite.open({
        state: HOME,
        answers: { [row.command]: answer, pick_iso: { value: '/games/other.iso' } },
      });
      const { page } = p;
      await page.locator('#practice-level').waitFor();
      const where = await act(page, row);
      await expect.poll(() => page.locator(where).textContent()).toBe(wording(row));
      // The system's reason for a failure code stays out of the words and shows in the small print
      // under them; a plain code has none.
      const smallPrint = page.locator(where.replace('.notice-error', '.raw-text'));
      if (row.detail) await expect.poll(() => smallPrint.textContent()).toBe(row.detail);
      else if (row.text in en.errors) expect(await smallPrint.count()).toBe(0);
      expect(await page.locator(where).textContent()).not.toBe(en.errors.generic);
      expect(await page.locator('body').textContent()).not.toContain(en.errors.generic);
    },
  );

  it('says a failed start of Pelko in Japanese with the system\'s text', async () => {
    const row = COMMAND_FAILURES.find((r) => r.case === "Pelko's interpreter may not be run")!;
    const p = await suite.open({
      state: { ...HOME, language: 'ja' },
      answers: { launch: { error: row.text, cause: row.cause } },
    });
    await p.page.locator('.play-button').click();
    await expect.poll(() => p.page.locator('.play-section .notice-error').textContent()).toBe(
      ja.failures.startFailed('Pelko', row.text),
    );
    await shot(p.page, 'home-play-failed-start-ja');
  });

  it('keeps the internet text for a failure without a cause in the online edition only', async () => {
    const answer = { error: 'Too many open files (os error 24)' };
    const practice = await suite.open({ state: HOME, answers: { launch: answer } });
    await practice.page.locator('.play-button').click();
    await expect.poll(() => practice.page.locator('.play-section .notice-error').textContent()).toBe(en.failures.didNotWork);
    await shot(practice.page, 'home-play-failed-no-cause');
    const online = await suite.open({
      state: { ...HOME, online: true, user: ONLINE_USER },
      answers: { launch: answer, player_stats: { hold: true }, duo_state: { value: null } },
    });
    await online.page.locator('.play-button').click();
    await expect.poll(() => online.page.locator('.play-section .notice-error').textContent()).toBe(en.errors.generic);
  });

  it('never blames the internet for a disc image that could not be checked or saved in the practice edition', async () => {
    for (const [command, error] of [['check_iso', 'Input/output error (os error 5)'], ['save_iso', 'Too many open files (os error 24)']]) {
      const p = await suite.open({ state: HOME, answers: { [command]: { error }, pick_iso: { value: '/games/other.iso' } } });
      await p.page.locator('#practice-level').waitFor();
      const where = await act(p.page, { command: 'save_iso', case: '', text: '', cause: '' });
      await expect.poll(() => p.page.locator(where).textContent()).toBe(en.failures.didNotWork);
    }
  });

  it('shows the system\'s text under a disc image that could not be read, and under a header that could not', async () => {
    const row = COMMAND_FAILURES.find((r) => r.command === 'check_iso' && r.cause === 'readFault')!;
    for (const lang of ['en', 'ja'] as const) {
      const t = lang === 'en' ? en : ja;
      const p = await suite.open({
        state: { ...HOME, language: lang },
        answers: { check_iso: { error: row.text, cause: row.cause }, pick_iso: { value: '/games/other.iso' } },
      });
      await p.page.locator('#practice-level').waitFor();
      await p.page.getByRole('button', { name: t.iso.change }).click();
      await p.page.locator('.iso-chooser').getByRole('button', { name: t.iso.change }).click();
      await expect.poll(() => p.page.locator('.iso-chooser .notice-error').textContent()).toBe(t.failures.readFault(row.text));
      expect(await p.page.locator('.iso-chooser .raw-text').textContent()).toBe(row.text);
      await shot(p.page, `home-iso-unreadable-${lang}`);
    }
    const header = 'Input/output error (os error 5)';
    const p = await suite.open({
      state: HOME,
      answers: { check_iso: { value: { validity: 'notMelee', name: null, readError: header } }, pick_iso: { value: '/games/other.iso' } },
    });
    await p.page.locator('#practice-level').waitFor();
    await p.page.getByRole('button', { name: en.iso.change }).click();
    await p.page.locator('.iso-chooser').getByRole('button', { name: en.iso.change }).click();
    await expect.poll(() => p.page.locator('.iso-chooser .notice-error').textContent()).toBe(en.iso.notMelee);
    expect(await p.page.locator('.iso-chooser .raw-text').textContent()).toBe(header);
    await shot(p.page, 'home-iso-header-unreadable');
  });

  it('words a failed log-out of the online edition by its cause', async () => {
    const row = COMMAND_FAILURES.find((r) => r.case === 'the user file on a read-only disk')!;
    const p = await suite.open({
      state: { ...HOME, online: true, user: ONLINE_USER },
      answers: { logout: { error: row.text, cause: row.cause }, player_stats: { hold: true }, duo_state: { value: null } },
    });
    await p.page.getByRole('button', { name: en.settings.logout }).click();
    await expect.poll(() => p.page.locator('.play-section .notice-error').textContent()).toBe(en.failures.noAccess);
  });

  it('names the update\'s installer when it does not start', async () => {
    const p = await suite.open({
      state: HOME,
      answers: {
        check_launcher_update: { value: { version: '0.3.0', currentVersion: '0.2.2' } },
        install_launcher_update: { error: 'Exec format error (os error 8)', cause: 'startFailed' },
      },
    });
    await p.page.getByRole('button', { name: en.home.launcherUpdateNow }).click();
    await expect.poll(() => p.page.locator('.notice-error').textContent()).toBe(
      en.failures.startFailed('installer', 'Exec format error (os error 8)'),
    );
  });
});

describe('a failed update on the home screen', () => {
  it('names a full disk by its cause and shows the text itself under it', async () => {
    const p = await suite.open({
      state: HOME,
      answers: { check_update: { value: true }, install: FULL_DISK },
    });
    const { page } = p;
    const notice = page.locator('.home-notices .notice-info');
    await expect.poll(() => notice.locator('.raw-text').count()).toBe(1);
    expect(await notice.textContent()).toContain(en.failures.noSpace);
    expect(await notice.textContent()).not.toContain(en.errors.generic);
    expect(await notice.locator('.raw-text').textContent()).toBe(FULL_DISK.error);
    await shot(page, 'home-update-failed-no-space');
  });

  it('never blames the internet for a failure without a cause in the practice edition', async () => {
    const p = await suite.open({
      state: HOME,
      answers: { check_update: { value: true }, install: { error: 'background task failed' } },
    });
    const notice = p.page.locator('.home-notices .notice-info');
    await expect.poll(() => notice.locator('.raw-text').count()).toBe(1);
    expect(await notice.textContent()).toContain(en.failures.installFailed);
    expect(await notice.textContent()).not.toContain(en.errors.generic);
  });

  it('names a bad signature of a launcher update as such', async () => {
    const p = await suite.open({
      state: HOME,
      answers: {
        check_launcher_update: { value: { version: '0.3.0', currentVersion: '0.2.2' } },
        install_launcher_update: { error: "the update's signature does not match its content", cause: 'badSignature' },
      },
    });
    await p.page.getByRole('button', { name: en.home.launcherUpdateNow }).click();
    await expect.poll(() => p.page.locator('.notice-error').textContent()).toBe(en.failures.badSignature);
  });
});

describe('the online edition', () => {
  it('without Pelko reaches home, says why practice is not there, and does not offer Play', async () => {
    const p = await suite.open({
      state: { ...HOME, online: true, user: ONLINE_USER, practice: false },
      answers: { player_stats: { value: null }, duo_state: { value: null } },
    });
    const { page } = p;
    await page.locator('.play-button').waitFor();
    expect(await page.locator('.play-button').isDisabled()).toBe(true);
    expect(await page.locator('.practice-unavailable').textContent()).toBe(en.failures.noPractice);
    // Statistics that answer null are not loading for ever.
    await expect.poll(() => page.locator('.stats-card').textContent()).toBe(en.home.statsError);
    expect(await page.locator('.stats-card .placeholder').count()).toBe(0);
    await shot(page, 'home-online-no-practice');
  });

  it('with Pelko offers Play as before', async () => {
    const p = await suite.open({
      state: { ...HOME, online: true, user: ONLINE_USER, practice: true },
      answers: { player_stats: { hold: true }, duo_state: { value: null } },
    });
    await p.page.locator('.play-button').waitFor();
    expect(await p.page.locator('.play-button').isDisabled()).toBe(false);
    expect(await p.page.locator('.practice-unavailable').count()).toBe(0);
    expect(await p.page.locator('.stats-card .placeholder').count()).toBe(1);
  });
});

describe('the info tips', () => {
  const opacity = (page: Page, i: number) =>
    page.locator('.infotip-content').nth(i).evaluate((e) => getComputedStyle(e).opacity);

  it('close on Escape when opened from the keyboard, and never show two at once', async () => {
    const p = await suite.open({ state: HOME, dolphinSettings: { practiceLevel: 9, pelkoCharacter: '' } });
    const { page } = p;
    await page.locator('#practice-level').waitFor();
    const buttons = page.locator('.infotip-button');
    // Keyboard focus on the first tip: it shows.
    await buttons.nth(0).focus();
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Tab');
    await expect.poll(() => opacity(page, 0)).toBe('1');
    // Escape closes it; focus stays.
    await page.keyboard.press('Escape');
    await expect.poll(() => opacity(page, 0)).toBe('0');
    expect(await buttons.nth(0).evaluate((b) => b === document.activeElement)).toBe(true);
    // Tab away and back: it opens again.
    await page.keyboard.press('Tab');
    await page.keyboard.press('Shift+Tab');
    await expect.poll(() => opacity(page, 0)).toBe('1');
    // Pointing at another tip shows that one only.
    await buttons.nth(2).hover();
    await expect.poll(() => opacity(page, 2)).toBe('1');
    expect(await opacity(page, 0)).toBe('0');
    await shot(page, 'home-tip-hover-over-keyboard');
  });

  // Escape closes whichever tip shows, also one the pointer opened and still stands on; the
  // pointer brings it back by coming to the button anew.
  it.each([
    ['opened by the pointer', false],
    ['opened by the pointer over one the keyboard opened', true],
  ])('close on Escape when %s', async (_name, keyboardToo) => {
    const p = await suite.open({ state: HOME, dolphinSettings: { practiceLevel: 9, pelkoCharacter: '' } });
    const { page } = p;
    await page.locator('#practice-level').waitFor();
    const buttons = page.locator('.infotip-button');
    if (keyboardToo) {
      await buttons.nth(0).focus();
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Tab');
      await expect.poll(() => opacity(page, 0)).toBe('1');
    }
    await buttons.nth(2).hover();
    await expect.poll(() => opacity(page, 2)).toBe('1');
    await page.keyboard.press('Escape');
    await expect.poll(() => opacity(page, 2)).toBe('0');
    await page.waitForTimeout(300);  // longer than the fade
    expect(await opacity(page, 2)).toBe('0');
    // Once the pointer has left, the keyboard's tip does not come back either.
    await page.mouse.move(5, 5);
    await page.waitForTimeout(300);
    expect(await opacity(page, 0)).toBe('0');
    await buttons.nth(2).hover();
    await expect.poll(() => opacity(page, 2)).toBe('1');
  });

  it('follow their button after a resize', async () => {
    const p = await suite.open({ state: HOME }, { viewport: { width: 960, height: 780 } });
    const { page } = p;
    await page.locator('#practice-level').waitFor();
    const last = page.locator('.infotip-button').last();
    await last.focus();
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Tab');
    const tip = page.locator('.infotip-content').last();
    await expect.poll(() => tip.evaluate((e) => getComputedStyle(e).opacity)).toBe('1');
    await page.setViewportSize({ width: 760, height: 560 });
    const inside = async () => {
      const b = await last.boundingBox();
      const t = await tip.boundingBox();
      if (!b || !t) return false;
      const near = Math.abs(t.x + t.width - (b.x + b.width)) < 400 && Math.abs(t.y - b.y) < 400;
      return near && t.x >= 0 && t.y >= 0 && t.x + t.width <= 760 && t.y + t.height <= 560;
    };
    await expect.poll(inside).toBe(true);
  });
});

describe('the install progress bar', () => {
  it('stands where its figures say at every message', async () => {
    const p = await suite.open({ state: { installed: false, isoPath: ISO }, answers: { install: { hold: true } } });
    const { page } = p;
    await p.waitForCalls('install');
    const total = 1000 * 1048576;
    for (const done of [110, 400, 730]) {
      await p.progress('install', { kind: 'downloading', done: done * 1048576, total });
      await expect.poll(() => page.locator('.install-line').first().textContent()).toContain(`${done}.0 MB`);
      // Read at once, with no frame in between: the width is already the fraction.
      const fraction = await page.locator('.bar-fill').first().evaluate((fill) => {
        const track = fill.parentElement!.getBoundingClientRect().width;
        return fill.getBoundingClientRect().width / track;
      });
      expect(fraction).toBeCloseTo(done / 1000, 2);
    }
  });
});

describe('the character selects', () => {
  it.each([
    [
      'the practice one',
      { state: { ...HOME, language: 'ja' }, dolphinSettings: { practiceLevel: 9, pelkoCharacter: 'CPTFALCON' } },
      'practice-character',
      ja.settings.practiceCharacterAtLv9(ja.settings.characters.CPTFALCON),
      'home-ja-long-label',
    ],
    [
      'the online one',
      {
        state: { ...HOME, language: 'ja', online: true, user: ONLINE_USER },
        dolphinSettings: { pelkoLevel: 7, pelkoCharacter: 'CPTFALCON' },
        answers: { player_stats: { value: { ladders: {} } }, duo_state: { value: null } },
      },
      'pelko-character',
      ja.settings.pelkoCharacterRandomAtLv7(ja.settings.characters.CPTFALCON),
      'home-online-ja-long-label',
    ],
  ])('%s cuts a long Japanese label with an ellipsis inside the box', async (_name, config, id, label, picture) => {
    const p = await suite.open(config);
    const { page } = p;
    const value = page.locator(`#${id} + .select-value`);
    await expect.poll(() => value.textContent()).toBe(label);
    const fits = await value.evaluate((e) => {
      const s = getComputedStyle(e);
      const box = e.parentElement!.getBoundingClientRect();
      const r = e.getBoundingClientRect();
      return { ellipsis: s.textOverflow, overflows: e.scrollWidth > e.clientWidth, inside: r.right <= box.right };
    });
    expect(fits).toEqual({ ellipsis: 'ellipsis', overflows: true, inside: true });
    // The select's own text is hidden under it, so nothing is drawn twice.
    expect(await page.locator(`#${id}`).evaluate((e) => getComputedStyle(e).color)).toBe('rgba(0, 0, 0, 0)');
    await page.locator(`#${id}`).scrollIntoViewIfNeeded();
    await page.locator(`#${id}`).locator('xpath=ancestor::section[1]').screenshot({ path: join(artifactsDir(), `${picture}.png`) });
  });
});
