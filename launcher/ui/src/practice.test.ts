import { describe, expect, it } from 'vitest';
import type { DolphinSettings, IsoCheck } from './api';
import {
  botCharacterLabel, CHARACTER_IDS, displayModeOf, isoVerdictMessage, levelName, practiceCharacterLabel,
  withDisplayMode, type DisplayMode,
} from './practice';
import { textsFor } from './texts';

const { en, ja } = textsFor('linux');

describe('level names', () => {
  it.each([
    [-3, 'bronze'], [0, 'bronze'], [1, 'bronze'], [2, 'silver'], [3, 'gold'], [4, 'platinum'], [5, 'diamond'],
    [6, 'master'], [7, 'grandmaster'], [8, 'super grandmaster'], [9, '20XX'], [10, '20XX'], [255, '20XX'],
  ])('level %d is %s', (level, name) => {
    expect(levelName(level)).toBe(name);
  });
});

describe('display modes', () => {
  const base: DolphinSettings = {
    fullscreen: false, borderless: false, rumble: true, sidePanel: false, pelkoLevel: 3, pelkoCharacter: 'FOX', practiceLevel: 6,
  };
  it.each<[boolean, boolean, DisplayMode]>([
    [false, false, 'windowed'],
    [false, true, 'windowed'],
    [true, false, 'fullscreen'],
    [true, true, 'borderless'],
  ])('fullscreen %s, borderless %s reads %s', (fullscreen, borderless, mode) => {
    expect(displayModeOf({ fullscreen, borderless })).toBe(mode);
  });
  it.each<[DisplayMode, boolean, boolean]>([
    ['windowed', false, false],
    ['fullscreen', true, false],
    ['borderless', true, true],
  ])('choosing %s writes fullscreen %s, borderless %s and keeps the rest', (mode, fullscreen, borderless) => {
    const from = { ...base, fullscreen: false, borderless: true };
    expect(withDisplayMode(from, mode)).toEqual({ ...from, fullscreen, borderless });
  });
});

describe('character labels', () => {
  const ids = ['', ...CHARACTER_IDS];
  const marked = (labels: string[], suffix: string) => labels.filter((l) => l.endsWith(suffix)).length;
  it.each([1, 4, 8, 9])('practice strength %d', (level) => {
    const labels = ids.map((id) => practiceCharacterLabel(en, id, level));
    expect(labels[0]).toBe('Random');
    expect(marked(labels, '(Lv8 at Lv9)')).toBe(level === 9 ? 14 : 0);
    expect(labels.slice(1, 5)).toEqual(['Fox', 'Falco', 'Marth', 'Sheik']);
  });
  it.each([1, 6, 7])('bot level %d', (level) => {
    const labels = ids.map((id) => botCharacterLabel(en, id, level));
    expect(labels[0]).toBe('Random');
    expect(marked(labels, '(random at Lv7)')).toBe(level === 7 ? 14 : 0);
  });
  it('names the 18 characters in the table order in Japanese too', () => {
    expect(CHARACTER_IDS).toHaveLength(18);
    expect(practiceCharacterLabel(ja, 'LUIGI', 9)).toBe('ルイージ（Lv9 では Lv8）');
  });
});

describe('isoVerdictMessage', () => {
  it.each<[IsoCheck, string | null]>([
    [{ validity: 'valid', name: 'NTSC-U 1.02' }, null],
    [{ validity: 'valid', name: null }, null],
    [{ validity: 'invalid', name: '20XX 3.02' }, en.iso.invalid('20XX 3.02')],
    [{ validity: 'invalid', name: null }, en.iso.invalidNoName],
    [{ validity: 'notMelee', name: null }, en.iso.notMelee],
    [{ validity: 'unknown', name: null }, en.iso.unknown],
  ])('%j', (check, want) => {
    expect(isoVerdictMessage(en, check)).toBe(want);
  });
});
