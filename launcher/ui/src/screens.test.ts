import { describe, expect, it } from 'vitest';
import type { LauncherState } from './api';
import { showsHome } from './app';
import { playerPagePath, playLabel, regionName, regionOf } from './home/home_screen';
import { openStep, setupSteps } from './setup/setup_screen';
import { textsFor } from './texts';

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

describe('the home screen header and Play', () => {
  const t = textsFor('linux').en;
  it.each<[Record<string, unknown>, string, string]>([
    [{ region: 'europe', detectedRegion: 'asia' }, 'europe', t.regions.europe],
    [{ region: null, detectedRegion: 'americas' }, 'americas', t.regions.americas],
    [{}, 'asia', t.regions.asia],
    [{ region: 'mars' }, 'mars', 'mars'],
    [{ region: 'toString' }, 'toString', 'toString'],
  ])('stats %j name the region %s', (stats, id, name) => {
    expect(regionOf(stats)).toBe(id);
    expect(regionName(t, id)).toBe(name);
  });

  it.each([
    ['abc123', '/players/abc123'],
    ['a/../b?x=1#y', '/players/a%2F..%2Fb%3Fx%3D1%23y'],
  ])('the page of player %s is %s', (uid, path) => {
    expect(playerPagePath(uid)).toBe(path);
  });

  it.each<[boolean, boolean, string | null, string]>([
    [false, false, 'preparing', t.home.play],
    [true, false, 'preparing', t.home.preparing],
    [true, false, 'dolphin', t.home.playing],
    [true, false, null, t.home.playing],
    [true, true, 'preparing', t.home.playing],
  ])('running %s, online %s, status %s reads %s', (running, online, status, label) => {
    expect(playLabel(t, running, online, status)).toBe(label);
  });
});
