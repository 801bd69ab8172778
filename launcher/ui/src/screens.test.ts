import { describe, expect, it } from 'vitest';
import type { LauncherState } from './api';
import { showsHome } from './app';
import { openStep, setupSteps } from './setup/setup_screen';

const base: LauncherState = {
  osLocale: 'en-US', language: null, installed: false, isoPath: null, user: null,
  dolphinRunning: false, webUrl: 'https://example.invalid', online: false,
};
const user = { uid: 'u1', displayName: 'Ay', connectCode: 'AY#1' };

describe('which screen and which setup step', () => {
  it.each<[string, Partial<LauncherState>, boolean, string | null]>([
    ['practice, nothing set up', {}, false, 'iso'],
    ['practice, installed, no image', { installed: true }, false, 'iso'],
    ['practice, image, not installed', { isoPath: '/g/melee.iso' }, false, 'install'],
    ['practice, empty image path', { isoPath: '', installed: true }, false, 'iso'],
    ['practice, ready', { isoPath: '/g/melee.iso', installed: true }, true, null],
    ['online, ready but signed out', { online: true, isoPath: '/g/melee.iso', installed: true }, false, 'login'],
    ['online, signed in, no image', { online: true, user, installed: true }, false, 'iso'],
    ['online, ready', { online: true, user, isoPath: '/g/melee.iso', installed: true }, true, null],
  ])('%s', (_name, patch, home, step) => {
    const s = { ...base, ...patch };
    expect(showsHome(s)).toBe(home);
    expect(openStep(s)).toBe(step);
  });

  it('has two steps in the practice edition and three online', () => {
    expect(setupSteps(false)).toEqual(['iso', 'install']);
    expect(setupSteps(true)).toEqual(['login', 'iso', 'install']);
  });
});
