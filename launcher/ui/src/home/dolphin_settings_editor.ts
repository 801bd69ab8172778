import { useEffect, useRef, useState } from 'preact/hooks';
import { failureOf, LauncherApi, type DolphinSettings, type Failure } from '../api';

export interface DolphinSettingsEditor {
  /** The settings in force, or none before the first load (or after a failed one). */
  settings: DolphinSettings | null;
  /** Saves a whole new record optimistically; a refusal puts the earlier record back. */
  change: (next: DolphinSettings) => void;
}

/**
 * Loads the emulator settings whenever `locked` is false (at first, and again after each run of
 * the emulator, which may have changed them) and saves changes.
 */
export function useDolphinSettingsEditor(locked: boolean, onError: (failure: Failure) => void): DolphinSettingsEditor {
  const [settings, setSettingsState] = useState<DolphinSettings | null>(null);
  const current = useRef<DolphinSettings | null>(null);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);

  const set = (s: DolphinSettings | null) => {
    current.current = s;
    if (alive.current) setSettingsState(s);
  };

  useEffect(() => {
    if (locked) return;
    LauncherApi.dolphinSettings().then(set, () => set(null));
  }, [locked]);

  const change = (next: DolphinSettings) => {
    const before = current.current;
    set(next);
    LauncherApi.setDolphinSettings(next).catch((rejection) => {
      if (!alive.current) return;
      set(before);
      onError(failureOf(rejection));
    });
  };

  return { settings, change };
}
