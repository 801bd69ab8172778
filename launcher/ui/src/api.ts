// The page's only way to the launcher: one operation per launcher command, plus the three events.
import { Channel, CommandRefusal, invoke, listen } from './bridge';
import type { Program, Texts } from './texts';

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
  /** The system's text when a read of the header failed (the verdict is then "notMelee"). */
  readError?: string;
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
 * The cause code a rejection carries beside its text, or null: the launcher names one for a
 * failure of its own files, of a program it starts, of an installation or of a launcher update
 * ("noSpace", "noAccess", "damagedBundle", "damagedDownload", "network", "badSignature",
 * "diskFault", "readFault", "systemLimit", "startFailed"), each a key of the text group `failures`.
 */
export function failureCause(rejection: unknown): string | null {
  return rejection instanceof CommandRefusal && rejection.failureCause !== '' ? rejection.failureCause : null;
}

/**
 * A failed command as the page keeps it: the text, the cause the launcher named beside it, and
 * the program the command starts, when it starts one (a failed start names it).
 */
export interface Failure {
  text: string;
  cause: string | null;
  program?: Program;
  /**
   * The small print under the page's words: what the system said when the text is a failure code
   * the page words by itself, or the file that could not be read with what the system said.
   */
  detail?: string;
}

export function failureOf(rejection: unknown, program?: Program): Failure {
  const detail = rejection instanceof CommandRefusal && rejection.detail !== '' ? rejection.detail : null;
  return {
    text: errorText(rejection),
    cause: failureCause(rejection),
    ...(program ? { program } : {}),
    ...(detail !== null ? { detail } : {}),
  };
}

/** The keys of `failures` that are no cause the launcher names. */
const NO_CAUSES = new Set(['noPractice', 'installFailed', 'didNotWork']);

/**
 * The headline of a failure: the words for its cause when the launcher named one the page knows
 * (a disk fault, a read fault, a resource that ran short and a failed start quote the system's
 * text, which is the failure text; a failed
 * start also names the program, without which the page has no words for it), else what
 * `errorMessage` says of its text (a failure code, or `errors.generic`). The text itself is never
 * read for a cause.
 */
export function failureMessage(t: Texts, text: string, cause: string | null, program?: Program): string {
  if (cause === 'startFailed') return program ? t.failures.startFailed(program, text) : errorMessage(t, text);
  if (cause === 'diskFault' || cause === 'readFault' || cause === 'systemLimit') return t.failures[cause](text);
  const words = cause === null || NO_CAUSES.has(cause) ? undefined : own(t.failures, cause);
  return words ?? errorMessage(t, text);
}

/**
 * The practice edition downloads nothing and reaches no service: a message that would send the
 * player to the internet connection gives way to `instead` there.
 */
function offlineWords(t: Texts, message: string, online: boolean, instead: string): string {
  return !online && message === t.errors.generic ? instead : message;
}

/**
 * The headline of an installation's failure: `failureMessage`, except that in the practice
 * edition a failure without words of its own is the installation's.
 */
export function installFailureMessage(t: Texts, text: string, cause: string | null, online: boolean): string {
  return offlineWords(t, failureMessage(t, text, cause), online, t.failures.installFailed);
}

/**
 * The headline of another command's failure (a practice run, a configuration window, a saved
 * setting, the disc image's path, the log-out): `failureMessage`, except that in the practice
 * edition a failure without words of its own did not work, nothing more is known.
 */
export function commandFailureMessage(t: Texts, failure: Failure, online: boolean): string {
  return offlineWords(t, failureMessage(t, failure.text, failure.cause, failure.program), online, t.failures.didNotWork);
}

/**
 * The headline of a failed sign-in: the sign-in's own codes first, then `failureMessage` (a
 * cause the launcher named, such as a full disk where the user file goes, is worded by the cause;
 * a text without one is a connection problem, as the sign-in goes through the service).
 */
export function loginErrorMessage(t: Texts, code: string, cause: string | null = null): string {
  return own(t.login.errors, code) ?? failureMessage(t, code, cause);
}

export function duoErrorMessage(t: Texts, code: string): string {
  return own(t.duo.errors, code) ?? errorMessage(t, code);
}

/** Whether `code` is a key of one of the keyed message groups given. */
/** What the system itself said of a failure, for the small print, or null: a failure's detail, or
 *  its text where that is no code of ours. */
export function systemText(t: Texts, failure: Failure): string | null {
  return failure.detail ?? (hasMessage(failure.text, t.errors) ? null : failure.text);
}

export function hasMessage(code: string, ...groups: object[]): boolean {
  return groups.some((g) => own(g, code) !== undefined);
}
