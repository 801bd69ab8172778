import { describe, expect, it } from 'vitest';
import { duoErrorMessage, errorMessage, errorText, failureMessage, localCause, loginErrorMessage } from './api';
import { textsFor } from './texts';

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

describe('failures caused on this computer', () => {
  const { en } = textsFor('linux');
  it.each([
    ['a full disk', 'No space left on device (os error 28)', en.failures.noSpace],
    ['a quota', 'Disk quota exceeded (os error 122)', en.failures.noSpace],
    ['a folder it may not write', 'Permission denied (os error 13)', en.failures.noAccess],
    ['a read-only disk', 'Read-only file system (os error 30)', en.failures.noAccess],
    ['a damaged archive', 'Not a zip archive', en.failures.badArchive],
    ['a damaged archive, said by the reader', 'Not a zip archive: central directory out of range', en.failures.badArchive],
    ['a bad bundle description', 'bundle.json: missing field `pelko` at line 1 column 17', en.failures.badArchive],
    ['a damaged entry', 'CRC error', en.failures.badArchive],
    ['a bad signature', "the update's signature does not match its content", en.failures.badSignature],
  ])('names %s as local, above the text itself', (_name, text, want) => {
    expect(localCause(en, text)).toBe(want);
    expect(failureMessage(en, text)).toBe(want);
  });

  it.each([
    ['a code with its own text', 'busy', en.errors.busy],
    ['a code without a bundle', 'noBundle', en.errors.noBundle],
    ['a network failure', "Couldn't connect to server", en.errors.generic],
    ['a short download', 'download ended early', en.errors.generic],
  ])('keeps the usual message for %s', (_name, text, want) => {
    expect(localCause(en, text)).toBeNull();
    expect(failureMessage(en, text)).toBe(want);
  });
});
