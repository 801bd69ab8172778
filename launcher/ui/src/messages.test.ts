import { describe, expect, it } from 'vitest';
import { duoErrorMessage, errorMessage, errorText, loginErrorMessage } from './api';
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
