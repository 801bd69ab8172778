// Rules of the emulator and bot settings that the page offers.
import type { DolphinSettings, IsoCheck } from './api';
import type { Texts } from './texts';

/** The opponent's characters in the order the selects offer them; "" is a random character. */
export const CHARACTER_IDS = [
  'FOX', 'FALCO', 'MARTH', 'SHEIK', 'CPTFALCON', 'PEACH', 'JIGGLYPUFF', 'POPO', 'LUIGI',
  'YOSHI', 'SAMUS', 'DOC', 'GANONDORF', 'MARIO', 'DK', 'LINK', 'YLINK', 'NESS',
] as const;
export type CharacterId = (typeof CHARACTER_IDS)[number];

/** The characters that the strongest level of each bot plays. */
const TOP_LEVEL_CHARACTERS: readonly string[] = ['FOX', 'FALCO', 'MARTH', 'SHEIK'];

export function playsAtTopLevel(id: string): boolean {
  return TOP_LEVEL_CHARACTERS.includes(id);
}

export const PRACTICE_LEVELS = [1, 2, 3, 4, 5, 6, 7, 8, 9] as const;
export const BOT_LEVELS = [1, 2, 3, 4, 5, 6, 7] as const;

const LEVEL_NAMES = [
  'bronze', 'silver', 'gold', 'platinum', 'diamond', 'master', 'grandmaster',
  'super grandmaster', '20XX',
];

/** The model name of a practice level, the same in every language; out-of-range levels clamp. */
export function levelName(level: number): string {
  const n = Math.min(9, Math.max(1, Math.trunc(level) || 1));
  return LEVEL_NAMES[n - 1];
}

/** The label of a character in the practice select at a strength (Lv9 plays only the top four). */
export function practiceCharacterLabel(t: Texts, id: string, practiceLevel: number): string {
  if (id === '') return t.settings.pelkoCharacterRandom;
  const name = characterName(t, id);
  return practiceLevel === 9 && !playsAtTopLevel(id) ? t.settings.practiceCharacterAtLv9(name) : name;
}

/** The label of a character in the online bot select at a bot level (Lv7 plays only the top four). */
export function botCharacterLabel(t: Texts, id: string, pelkoLevel: number): string {
  if (id === '') return t.settings.pelkoCharacterRandom;
  const name = characterName(t, id);
  return pelkoLevel === 7 && !playsAtTopLevel(id) ? t.settings.pelkoCharacterRandomAtLv7(name) : name;
}

function characterName(t: Texts, id: string): string {
  return Object.prototype.hasOwnProperty.call(t.settings.characters, id)
    ? t.settings.characters[id as CharacterId]
    : id;
}

export type DisplayMode = 'windowed' | 'fullscreen' | 'borderless';
export const DISPLAY_MODES: readonly DisplayMode[] = ['windowed', 'fullscreen', 'borderless'];

export function displayModeOf(s: Pick<DolphinSettings, 'fullscreen' | 'borderless'>): DisplayMode {
  if (!s.fullscreen) return 'windowed';
  return s.borderless ? 'borderless' : 'fullscreen';
}

/** The settings with a display mode chosen: only the two display flags change. */
export function withDisplayMode(s: DolphinSettings, mode: DisplayMode): DolphinSettings {
  return { ...s, fullscreen: mode !== 'windowed', borderless: mode === 'borderless' };
}

/** The message for a disc-image verdict; none for a valid image. */
export function isoVerdictMessage(t: Texts, check: IsoCheck): string | null {
  switch (check.validity) {
    case 'valid':
      return null;
    case 'invalid':
      return check.name ? t.iso.invalid(check.name) : t.iso.invalidNoName;
    case 'notMelee':
      return t.iso.notMelee;
    default:
      return t.iso.unknown;
  }
}

/** The version label shown for a valid image that the check gave no name. */
export const DEFAULT_ISO_LABEL = 'NTSC 1.02';
