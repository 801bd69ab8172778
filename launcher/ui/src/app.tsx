// The root of the page: language, the choice between setup and home, the update-check schedule
// and the one installation job.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { LauncherApi, type Language, type LauncherState, type LauncherUpdateInfo } from './api';
import { TitleBar } from './components/title_bar';
import { HomeScreen } from './home/home_screen';
import { keepFocus } from './focus_keeper';
import { InstallJob, type InstallStatus } from './install_job';
import { SetupScreen } from './setup/setup_screen';
import { UiTexts } from './texts';

/** How often the page asks for updates while it is open (not while the emulator runs). */
export const UPDATE_CHECK_INTERVAL_MS = 600_000;
/** Focus or visibility checks again only when the last check is at least this old. */
export const FOCUS_CHECK_MIN_AGE_MS = 120_000;

const LANG_KEY = 'lang';

function storedLanguage(): Language {
  try {
    return localStorage.getItem(LANG_KEY) === 'ja' ? 'ja' : 'en';
  } catch {
    return 'en';
  }
}

/** Home once the player can play: signed in (or the practice edition), a disc image, installed. */
export function showsHome(s: LauncherState): boolean {
  return (s.user !== null || !s.online) && typeof s.isoPath === 'string' && s.isoPath !== '' && s.installed;
}

function useInstallStatus(job: InstallJob): InstallStatus {
  const [status, setStatus] = useState(job.status);
  useEffect(() => job.subscribe(setStatus), [job]);
  return status;
}

export function LauncherApp() {
  const [state, setState] = useState<LauncherState | null>(null);
  const [lang, setLang] = useState<Language>(storedLanguage);
  const [updateAvailable, setUpdateAvailable] = useState(false);
  const [launcherUpdate, setLauncherUpdate] = useState<LauncherUpdateInfo | null>(null);
  const lastUpdateCheck = useRef(0);
  const firstStateHandled = useRef(false);
  const lastDolphinRunning = useRef(false);
  const frame = useRef<HTMLDivElement>(null);
  useEffect(() => keepFocus(frame.current!), []);

  const refresh = useMemo(
    () => () =>
      LauncherApi.state().then(
        (s) => setState(s),
        (error) => console.error('get_state failed:', error),
      ),
    [],
  );
  const job = useMemo(
    () =>
      new InstallJob(LauncherApi.install, () => {
        setUpdateAvailable(false);
        void refresh();
      }),
    [refresh],
  );
  const install = useInstallStatus(job);

  const checkForUpdates = () => {
    lastUpdateCheck.current = Date.now();
    LauncherApi.checkUpdate().then(setUpdateAvailable, () => {});
    LauncherApi.checkLauncherUpdate().then(setLauncherUpdate, () => {});
  };

  // The first call goes out while the first render is committed, not after its frame is painted
  // (as an effect's would): the home screen then waits for one answer only.
  useLayoutEffect(() => void refresh(), [refresh]);
  useEffect(() => {
    let unsubscribe: (() => void) | null = null;
    let gone = false;
    void LauncherApi.onDolphinRunning(() => void refresh()).then((u) => {
      if (gone) u();
      else unsubscribe = u;
    });
    return () => {
      gone = true;
      unsubscribe?.();
    };
  }, [refresh]);

  // A language saved in the launcher's settings wins over the local choice.
  const savedLanguage = state?.language;
  useEffect(() => {
    if (typeof savedLanguage === 'string' && savedLanguage !== '') setLang(savedLanguage === 'ja' ? 'ja' : 'en');
  }, [savedLanguage]);

  document.documentElement.lang = lang;

  useEffect(() => {
    if (!state || firstStateHandled.current) return;
    firstStateHandled.current = true;
    if (!state.installed) {
      void job.start();
    } else if (state.online) {
      checkForUpdates();
    } else {
      void (async () => {
        try {
          if (await LauncherApi.checkUpdate()) void job.start();
        } catch {
          // a failed check is silent
        }
        lastUpdateCheck.current = Date.now();
        LauncherApi.checkLauncherUpdate().then(setLauncherUpdate, () => {});
      })();
    }
  }, [state]);

  useEffect(() => {
    if (!state) return;
    const was = lastDolphinRunning.current;
    lastDolphinRunning.current = state.dolphinRunning;
    if (was && !state.dolphinRunning && state.installed) checkForUpdates();
  }, [state]);

  const installed = state?.installed === true;
  useEffect(() => {
    if (!installed) return;
    const timer = setInterval(() => {
      if (!lastDolphinRunning.current) checkForUpdates();
    }, UPDATE_CHECK_INTERVAL_MS);
    const onFocus = () => {
      if (lastDolphinRunning.current) return;
      if (Date.now() - lastUpdateCheck.current < FOCUS_CHECK_MIN_AGE_MS) return;
      checkForUpdates();
    };
    const onVisibility = () => {
      if (document.visibilityState === 'visible') onFocus();
    };
    window.addEventListener('focus', onFocus);
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      clearInterval(timer);
      window.removeEventListener('focus', onFocus);
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [installed]);

  const onLocale = (l: Language) => {
    setLang(l);
    try {
      localStorage.setItem(LANG_KEY, l);
    } catch {
      // the choice still holds for this run
    }
    LauncherApi.setLanguage(l).catch((error) => console.error('set_language failed:', error));
  };

  const beforePlay = async (): Promise<boolean> => {
    let update = false;
    try {
      update = await LauncherApi.checkUpdate();
      setUpdateAvailable(update);
    } catch {
      // no answer counts as no update
    }
    return update ? job.start() : true;
  };

  const onStartInstall = () => void job.start();
  const t = UiTexts[lang];
  let screen = null;
  if (state) {
    screen = showsHome(state) ? (
      <HomeScreen
        t={t}
        locale={lang}
        onLocale={onLocale}
        state={state}
        user={state.user}
        install={install}
        updateAvailable={updateAvailable}
        onUpdate={onStartInstall}
        beforePlay={beforePlay}
        launcherUpdate={launcherUpdate}
        refresh={refresh}
      />
    ) : (
      <SetupScreen
        t={t}
        locale={lang}
        onLocale={onLocale}
        state={state}
        install={install}
        onStartInstall={onStartInstall}
        refresh={refresh}
      />
    );
  }
  return (
    <div class="app" ref={frame}>
      <TitleBar t={t} />
      <main class="content">{screen}</main>
    </div>
  );
}
