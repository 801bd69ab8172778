import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import {
  commandFailureMessage, duoErrorMessage, errorMessage, errorText, failureCause, failureMessage, failureOf,
  installFailureMessage, loginErrorMessage,
} from './api';
import { CommandRefusal } from './bridge';
import { textsFor, type Texts } from './texts';

describe('errorText', () => {
  it.each([
    ['a text as it is', 'busy', 'busy'],
    ['an error object by its message', new Error('disk full (os error 28)'), 'disk full (os error 28)'],
    ['an object with a message', { message: 'bad' }, 'bad'],
    ['a number by its text form', 42, '42'],
    ['null by its text form', null, 'null'],
  ])('gives %s', (_name, rejection, want) => {
    expect(errorText(rejection)).toBe(want);
  });
});

describe('failure messages', () => {
  for (const lang of ['en', 'ja'] as const) {
    const t = textsFor('linux')[lang];
    it.each([
      ['busy', t.errors.busy, t.errors.busy, t.errors.busy],
      ['installing', t.errors.installing, t.errors.installing, t.errors.installing],
      ['noBundle', t.errors.noBundle, t.errors.noBundle, t.errors.noBundle],
      ['generic', t.errors.generic, t.errors.generic, t.errors.generic],
      ['noUpdate', t.errors.generic, t.errors.generic, t.errors.generic],
      ['No such file or directory (os error 2)', t.errors.generic, t.errors.generic, t.errors.generic],
      ['loginExpired', t.errors.generic, t.login.errors.loginExpired, t.errors.generic],
      ['loginFailed', t.errors.generic, t.login.errors.loginFailed, t.errors.generic],
      ['already_in_duo', t.errors.generic, t.errors.generic, t.duo.errors.already_in_duo],
      ['bot_account', t.errors.generic, t.errors.generic, t.duo.errors.bot_account],
      // keys inherited by every object are no failure codes
      ['toString', t.errors.generic, t.errors.generic, t.errors.generic],
      ['__proto__', t.errors.generic, t.errors.generic, t.errors.generic],
    ])(`${lang}: %s`, (code, general, login, duo) => {
      expect(errorMessage(t, code)).toBe(general);
      expect(loginErrorMessage(t, code)).toBe(login);
      expect(duoErrorMessage(t, code)).toBe(duo);
    });
  }
});

// The launcher's real install failures with the cause it sends beside each (a C++ test produces
// every row), worded by the page from the cause alone.
interface FailureRow {
  case: string;
  text: string;
  cause: string;
}
const TABLE: FailureRow[] = JSON.parse(
  readFileSync(new URL('../../src/install/failure_causes.json', import.meta.url), 'utf8'),
).failures;

describe('install failures by the cause the launcher names', () => {
  const wording = (t: Texts, row: FailureRow): string =>
    ({
      noSpace: t.failures.noSpace,
      noAccess: t.failures.noAccess,
      damagedBundle: t.failures.damagedBundle,
      damagedDownload: t.failures.damagedDownload,
      network: t.failures.network,
      diskFault: t.failures.diskFault(row.text),
      systemLimit: t.failures.systemLimit(row.text),
      '': row.text === 'busy' ? t.errors.busy : row.text === 'noBundle' ? t.errors.noBundle : t.errors.generic,
    })[row.cause] ?? `<no wording for ${row.cause}>`;

  it('has every cause in the table', () => {
    expect(new Set(TABLE.map((r) => r.cause))).toEqual(
      new Set(['noSpace', 'noAccess', 'damagedBundle', 'damagedDownload', 'network', 'diskFault', 'systemLimit', '']),
    );
  });

  for (const lang of ['en', 'ja'] as const) {
    const t = textsFor('linux')[lang];
    it.each(TABLE.map((r) => [r.case, r] as const))(`${lang}: %s`, (_name, row) => {
      const rejection = row.cause === '' ? row.text : new CommandRefusal(row.text, row.cause);
      const cause = failureCause(rejection);
      expect(cause).toBe(row.cause === '' ? null : row.cause);
      expect(errorText(rejection)).toBe(row.text);
      expect(failureMessage(t, row.text, cause)).toBe(wording(t, row));
      // The text alone names no cause: only a failure code has words of its own.
      expect(failureMessage(t, row.text, null)).toBe(errorMessage(t, row.text));
    });

    it(`${lang}: a launcher update's refused signature and an unknown cause`, () => {
      expect(failureMessage(t, "the update's signature does not match its content", 'badSignature')).toBe(
        t.failures.badSignature,
      );
      expect(failureMessage(t, 'busy', 'somethingNew')).toBe(t.errors.busy);
      expect(failureMessage(t, 'x', 'noPractice')).toBe(t.errors.generic);
      expect(failureMessage(t, 'x', 'installFailed')).toBe(t.errors.generic);
      expect(failureMessage(t, 'x', 'toString')).toBe(t.errors.generic);
    });
  }

  for (const lang of ['en', 'ja'] as const) {
    const t = textsFor('linux')[lang];
    it(`${lang}: an installation of the practice edition, which downloads nothing, never blames the internet`, () => {
      for (const row of TABLE) {
        expect(installFailureMessage(t, row.text, row.cause || null, false), row.case).not.toBe(t.errors.generic);
      }
      // A failure the launcher names no cause for (its worker task failed) is the installation's.
      expect(installFailureMessage(t, 'background task failed', null, false)).toBe(t.failures.installFailed);
      expect(installFailureMessage(t, 'busy', null, false)).toBe(t.errors.busy);
      // The online edition downloads: there the same failure may be the connection's.
      expect(installFailureMessage(t, 'background task failed', null, true)).toBe(t.errors.generic);
      expect(installFailureMessage(t, 'download ended early', 'network', true)).toBe(t.failures.network);
    });
  }

  // The causes worded with the system's own text: a disk fault, a file that could not be read, a
  // resource of the system that ran short. None of them is the bundle's damage or the internet.
  it.each([
    ['diskFault', 'Input/output error (os error 5)',
      'Could not write to the disk: Input/output error (os error 5). Check the disk and try again.',
      'ディスクに書き込めませんでした（Input/output error (os error 5)）。ディスクを確かめて、もう一度お試しください。'],
    ['readFault', 'Input/output error (os error 5)',
      'Could not read from the disk: Input/output error (os error 5). Check the disk and try again.',
      'ディスクから読み込めませんでした（Input/output error (os error 5)）。ディスクを確かめて、もう一度お試しください。'],
    ['systemLimit', 'Too many open files (os error 24)',
      'The computer ran short of resources: Too many open files (os error 24). Close some other programs and try again.',
      'コンピューターのリソースが足りません（Too many open files (os error 24)）。ほかのプログラムを閉じて、もう一度お試しください。'],
  ])('words %s with the system\'s text, never as damage or the internet', (cause, text, english, japanese) => {
    const { en, ja } = textsFor('linux');
    expect(failureMessage(en, text, cause)).toBe(english);
    expect(failureMessage(ja, text, cause)).toBe(japanese);
    for (const t of [en, ja]) {
      expect(failureMessage(t, text, cause)).not.toContain(t.errors.generic);
      expect(failureMessage(t, text, cause)).not.toBe(t.failures.damagedBundle);
    }
  });

  it('words a read as a read and a resource that ran short as neither a disk nor an installation', () => {
    const { en } = textsFor('linux');
    expect(en.failures.readFault('x')).not.toMatch(/write/i);
    expect(en.failures.systemLimit('x')).not.toMatch(/install|damaged|disk/i);
  });

  it('words a damaged download as one to fetch again, not as a launcher to reinstall', () => {
    const { en, ja } = textsFor('linux');
    expect(en.failures.damagedDownload).not.toMatch(/install|launcher/i);
    expect(ja.failures.damagedDownload).not.toMatch(/インストーラー|ランチャー|入れ直/);
    expect(en.failures.damagedDownload).toMatch(/try again/i);
    expect(ja.failures.damagedDownload).toContain('もう一度');
  });
});

// The launcher's real failures of its other commands (a practice run, a configuration window, the
// settings, the disc image's path, the emulator's settings, the log-out) with their causes (a C++
// test produces every row), worded as the home screen and the disc-image chooser word them.
interface CommandRow extends FailureRow {
  command: string;
  mode?: string;
}
const COMMAND_TABLE: CommandRow[] = JSON.parse(
  readFileSync(new URL('../../src/commands/command_failures.json', import.meta.url), 'utf8'),
).failures;

describe('failures of the other commands by the cause the launcher names', () => {
  // The program a failed start names: Play starts Pelko, the configuration windows the emulator.
  const programOf = (row: CommandRow) =>
    row.command !== 'launch' ? undefined : row.mode === 'play' ? ('Pelko' as const) : ('Dolphin' as const);
  const failure = (row: CommandRow) => ({ text: row.text, cause: row.cause || null, program: programOf(row) });

  it('has every local cause in the table, and a failed start', () => {
    expect(new Set(COMMAND_TABLE.map((r) => r.cause))).toEqual(
      new Set(['noSpace', 'noAccess', 'diskFault', 'readFault', 'systemLimit', 'startFailed', '']),
    );
  });

  for (const lang of ['en', 'ja'] as const) {
    const t = textsFor('linux')[lang];
    const wording = (row: CommandRow, online: boolean): string =>
      ({
        noSpace: t.failures.noSpace,
        noAccess: t.failures.noAccess,
        diskFault: t.failures.diskFault(row.text),
        readFault: t.failures.readFault(row.text),
        systemLimit: t.failures.systemLimit(row.text),
        startFailed: t.failures.startFailed(programOf(row) ?? 'installer', row.text),
        '': Object.prototype.hasOwnProperty.call(t.errors, row.text)
          ? errorMessage(t, row.text)
          : online ? t.errors.generic : t.failures.didNotWork,
      })[row.cause] ?? `<no wording for ${row.cause}>`;

    it.each(COMMAND_TABLE.map((r) => [r.case, r] as const))(`${lang}: %s`, (_name, row) => {
      for (const online of [false, true]) {
        expect(commandFailureMessage(t, failure(row), online)).toBe(wording(row, online));
      }
      // The practice edition reaches no service: the internet is never the reason there.
      expect(commandFailureMessage(t, failure(row), false)).not.toBe(t.errors.generic);
    });
  }

  it('names the program that did not start, with the system\'s text', () => {
    const { en, ja } = textsFor('linux');
    const text = 'Permission denied (os error 13)';
    expect(commandFailureMessage(en, { text, cause: 'startFailed', program: 'Pelko' }, false)).toBe(
      'Could not start Pelko: Permission denied (os error 13).',
    );
    expect(failureMessage(en, 'Exec format error (os error 8)', 'startFailed', 'installer')).toBe(
      "Could not start the update's installer: Exec format error (os error 8).",
    );
    expect(commandFailureMessage(ja, { text, cause: 'startFailed', program: 'Dolphin' }, false)).toBe(
      'Dolphin を起動できませんでした（Permission denied (os error 13)）。',
    );
    // Not a want of access to the data folder, and without the program there are no such words.
    expect(failureMessage(en, text, 'startFailed', 'Pelko')).not.toBe(en.failures.noAccess);
    expect(failureMessage(en, text, 'startFailed')).toBe(en.errors.generic);
    expect(commandFailureMessage(en, { text, cause: 'startFailed' }, false)).toBe(en.failures.didNotWork);
  });

  it('keeps the cause and the program of a rejection', () => {
    expect(failureOf(new CommandRefusal('No space left on device (os error 28)', 'noSpace'))).toEqual({
      text: 'No space left on device (os error 28)', cause: 'noSpace',
    });
    expect(failureOf('isoMissing', 'Pelko')).toEqual({ text: 'isoMissing', cause: null, program: 'Pelko' });
  });
});
