// The page's only way to the launcher: one operation per launcher command, plus the three events.
import { Channel, CommandRefusal, invoke, listen } from './bridge';
import type { Texts } from './texts';

export type Language = 'en' | 'ja';

export interface Profile {
  uid: string;
  displayName: string;
  connectCode: string;
}

export interface LauncherState {
  osLocale: string | null;
  language: string | null;
  installed: boolean;
  isoPath: string | null;
  user: Profile | null;
  dolphinRunning: boolean;
  webUrl: string;
  online: boolean;
  /** Whether Pelko is there to practise against; absent from launchers that always have it. */
  practice?: boolean;
}

export type InstallProgress =
  | { kind: 'unpacking' }
  | { kind: 'downloading'; done: number; total: number | null };

export type LauncherUpdateProgress =
  | { kind: 'downloading'; done: number; total: number | null }
  | { kind: 'installing' };

export interface LauncherUpdateInfo {
  version: string;
  currentVersion: string;
}

export type IsoValidity = 'valid' | 'invalid' | 'notMelee' | 'unknown';

export interface IsoCheck {
  validity: IsoValidity;
  name: string | null;
}

export interface DolphinSettings {
  fullscreen: boolean;
  borderless: boolean;
  rumble: boolean;
  sidePanel: boolean;
  pelkoLevel: number;
  pelkoCharacter: string;
  practiceLevel: number;
}

export type LaunchMode = 'play' | 'controllers' | 'graphics';

/** The service's answers are passed through unchanged; their panels read them. */
export type PlayerStats = Record<string, unknown> & {
  region?: string | null;
  detectedRegion?: string;
};
export type DuoState = Record<string, unknown>;

type Unsubscribe = () => void;

/** A fresh progress channel for one call; each message reaches `onMessage` once, in order. */
export function progressChannel<T>(onMessage: (message: T) => void): Channel<T> {
  return new Channel<T>(onMessage);
}

export const LauncherApi = {
  state: () => invoke<LauncherState>('get_state'),
  setLanguage: (language: Language) => invoke<null>('set_language', { language }),
  login: (onEvent: Channel<unknown>) => invoke<Profile>('login', { onEvent }),
  reopenLogin: () => invoke<null>('reopen_login'),
  cancelLogin: () => invoke<null>('cancel_login'),
  logout: () => invoke<null>('logout'),
  pickIso: () => invoke<string | null>('pick_iso'),
  checkIso: (path: string) => invoke<IsoCheck>('check_iso', { path }),
  saveIso: (path: string) => invoke<null>('save_iso', { path }),
  install: (onEvent: Channel<InstallProgress>) => invoke<null>('install', { onEvent }),
  checkUpdate: () => invoke<boolean>('check_update'),
  checkLauncherUpdate: () => invoke<LauncherUpdateInfo | null>('check_launcher_update'),
  installLauncherUpdate: (onEvent: Channel<LauncherUpdateProgress>) =>
    invoke<null>('install_launcher_update', { onEvent }),
  dolphinSettings: () => invoke<DolphinSettings>('dolphin_settings'),
  setDolphinSettings: (settings: DolphinSettings) => invoke<null>('set_dolphin_settings', { settings }),
  launch: (mode: LaunchMode) => invoke<null>('launch', { mode }),
  playerStats: () => invoke<PlayerStats | null>('player_stats'),
  duoState: () => invoke<DuoState | null>('duo_state'),
  duoInvite: () => invoke<DuoState | null>('duo_invite'),
  duoLeave: () => invoke<DuoState | null>('duo_leave'),
  openWeb: (path: string) => invoke<null>('open_web', { path }),
  onDolphinRunning: (cb: (running: boolean) => void): Promise<Unsubscribe> =>
    listen<boolean>('dolphin-running', cb),
  onPracticeStatus: (cb: (status: string) => void): Promise<Unsubscribe> =>
    listen<string>('practice-status', cb),
  onPracticeFailed: (cb: (detail: string) => void): Promise<Unsubscribe> =>
    listen<string>('practice-failed', cb),
};

/** The failure text of a rejection: a text as it is, an error's message, else its text form. */
export function errorText(rejection: unknown): string {
  if (typeof rejection === 'string') return rejection;
  if (rejection instanceof Error) return rejection.message;
  if (rejection !== null && typeof rejection === 'object' && 'message' in rejection) {
    return String((rejection as { message: unknown }).message);
  }
  return String(rejection);
}

function own<T extends object>(table: T, key: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(table, key)
    ? ((table as Record<string, unknown>)[key] as string)
    : undefined;
}

/** The message for a failure code: its entry in `errors`, else `errors.generic`. */
export function errorMessage(t: Texts, code: string): string {
  return own(t.errors, code) ?? t.errors.generic;
}

/**
 * The cause code a rejection carries beside its text, or null: the launcher names one for the
 * failures of an installation or a launcher update ("noSpace", "noAccess", "damagedBundle",
 * "damagedDownload", "network", "badSignature", "diskFault"), each a key of the text group
 * `failures`.
 */
export function failureCause(rejection: unknown): string | null {
  return rejection instanceof CommandRefusal ? rejection.failureCause : null;
}

/** The keys of `failures` that are no cause the launcher names. */
const NO_CAUSES = new Set(['noPractice', 'installFailed']);

/**
 * The headline of a failure: the words for its cause when the launcher named one the page knows
 * (a disk fault quotes the system's text, which is the failure text), else what `errorMessage`
 * says of its text (a failure code, or `errors.generic`). The text itself is never read for a
 * cause.
 */
export function failureMessage(t: Texts, text: string, cause: string | null): string {
  if (cause === null || NO_CAUSES.has(cause) || !Object.prototype.hasOwnProperty.call(t.failures, cause)) {
    return errorMessage(t, text);
  }
  const words = (t.failures as Record<string, string | ((systemText: string) => string)>)[cause];
  return typeof words === 'function' ? words(text) : words;
}

/**
 * The headline of an installation's failure: `failureMessage`, except that the practice edition,
 * which downloads nothing, never sends the player to the internet connection: a failure without
 * words of its own is the installation's.
 */
export function installFailureMessage(t: Texts, text: string, cause: string | null, online: boolean): string {
  const message = failureMessage(t, text, cause);
  return !online && message === t.errors.generic ? t.failures.installFailed : message;
}

export function loginErrorMessage(t: Texts, code: string): string {
  return own(t.login.errors, code) ?? errorMessage(t, code);
}

export function duoErrorMessage(t: Texts, code: string): string {
  return own(t.duo.errors, code) ?? errorMessage(t, code);
}

/** Whether `code` is a key of one of the keyed message groups given. */
export function hasMessage(code: string, ...groups: object[]): boolean {
  return groups.some((g) => own(g, code) !== undefined);
}
