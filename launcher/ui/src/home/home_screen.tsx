import { useEffect, useRef, useState } from 'preact/hooks';
import {
  commandFailureMessage, failureOf, installFailureMessage, LauncherApi, type Failure, type Language, type LauncherState,
  type LauncherUpdateInfo, type LaunchMode, type PlayerStats, type Profile,
} from '../api';
import { useAfterFirstPaint } from '../components/after_first_paint';
import { Button } from '../components/button';
import { InfoTip } from '../components/info_tip';
import { InstallProgressBar } from '../components/install_progress_bar';
import { LanguageToggle } from '../components/language_toggle';
import { LauncherUpdateNotice } from '../components/launcher_update_notice';
import { Logo } from '../components/logo';
import { Notice } from '../components/notice';
import { Spinner } from '../components/spinner';
import type { InstallStatus } from '../install_job';
import type { Texts } from '../texts';
import { DiscordButton } from './discord_button';
import { IsoSection } from './iso_section';
import { onlinePanels } from './online_slot';
import { PracticeSettingsCard } from './practice_settings_card';
import { ConfigWindowButtons } from './settings_controls';

interface Props {
  t: Texts;
  locale: Language;
  onLocale: (l: Language) => void;
  state: LauncherState;
  user: Profile | null;
  install: InstallStatus;
  updateAvailable: boolean;
  onUpdate: () => void;
  beforePlay: () => Promise<boolean>;
  launcherUpdate: LauncherUpdateInfo | null;
  refresh: () => void;
}

type Stats = PlayerStats | 'error' | null;

/** The region id the header names: the chosen one, else the detected one, else "asia". */
export function regionOf(stats: PlayerStats): string {
  return stats.region || stats.detectedRegion || 'asia';
}

/** The region's name; an id without a text of its own is shown as it comes. */
export function regionName(t: Texts, id: string): string {
  return Object.prototype.hasOwnProperty.call(t.regions, id) ? t.regions[id as keyof Texts['regions']] : id;
}

/** The web path of a player's page; the id is one path segment, whatever it holds. */
export function playerPagePath(uid: string): string {
  return `/players/${encodeURIComponent(uid)}`;
}

/** The Play button's words. */
export function playLabel(t: Texts, dolphinRunning: boolean, online: boolean, practiceStatus: string | null): string {
  if (!dolphinRunning) return t.home.play;
  return !online && practiceStatus === 'preparing' ? t.home.preparing : t.home.playing;
}

export function HomeScreen(props: Props) {
  const { t, locale, onLocale, state, user, install, updateAvailable, onUpdate, beforePlay, launcherUpdate, refresh } = props;
  const online = state.online;
  const dolphinRunning = state.dolphinRunning;
  const installRunning = install.phase === 'running';
  // A launcher without Pelko (the online edition installed without a practice bundle) cannot
  // start a practice run; older launchers do not say and always have it.
  const practiceAvailable = state.practice !== false;

  const [stats, setStats] = useState<Stats>(null);
  const [launchError, setLaunchError] = useState<Failure | null>(null);
  const [practiceStatus, setPracticeStatus] = useState<string | null>(null);
  const [practiceFailure, setPracticeFailure] = useState<string | null>(null);
  const alive = useRef(true);
  // The language toggle and the settings below the Play button follow it a frame later.
  const restShown = useAfterFirstPaint();
  useEffect(() => () => void (alive.current = false), []);

  useEffect(() => {
    if (online) return;
    const subscriptions = [
      LauncherApi.onPracticeStatus((status) => setPracticeStatus(status)),
      LauncherApi.onPracticeFailed((detail) => setPracticeFailure(detail)),
    ];
    return () => subscriptions.forEach((s) => void s.then((unsubscribe) => unsubscribe()));
  }, [online]);

  useEffect(() => {
    if (!dolphinRunning) setPracticeStatus(null);
  }, [dolphinRunning]);

  const uid = user?.uid;
  useEffect(() => {
    if (!online || !uid || dolphinRunning) return;
    LauncherApi.playerStats().then(
      // A null answer has nothing to show ever after: the card says so rather than pulse for ever.
      (s) => alive.current && setStats(s ?? 'error'),
      () => alive.current && setStats('error'),
    );
  }, [online, uid, dolphinRunning]);

  const launch = async (mode: LaunchMode) => {
    setLaunchError(null);
    if (mode === 'play') {
      setPracticeFailure(null);
      if (!online) setPracticeStatus('preparing');
    }
    try {
      if (mode === 'play' && !(await beforePlay())) return;
      await LauncherApi.launch(mode);
      refresh();
    } catch (rejection) {
      // Play starts Pelko, which starts the emulator; the configuration windows start the emulator.
      if (alive.current) setLaunchError(failureOf(rejection, mode === 'play' ? 'Pelko' : 'Dolphin'));
    }
  };
  const startRun = (mode: LaunchMode) => void launch(mode);
  const onError = (failure: Failure) => setLaunchError(failure);

  const showUpdateNotice = updateAvailable || installRunning || install.phase === 'error';
  let updateNotice = null;
  if (showUpdateNotice) {
    updateNotice = (
      <Notice tone="info" class={installRunning ? undefined : 'notice-row'}>
        {installRunning ? (
          <InstallProgressBar status={install} t={t} />
        ) : install.phase === 'error' ? (
          <>
            <span class="install-failure">
              <span>{installFailureMessage(t, install.error, install.cause, online)}</span>
              <span class="small muted raw-text">{install.error}</span>
            </span>
            <Button onClick={onUpdate}>{t.install.retry}</Button>
          </>
        ) : (
          <>
            <span>{t.home.update}</span>
            <Button variant="primary" disabled={dolphinRunning} onClick={onUpdate}>
              {t.home.updateNow}
            </Button>
          </>
        )}
      </Notice>
    );
  }

  const { StatsPanel, DolphinSettingsPanel } = onlinePanels;
  const statsData = stats !== null && stats !== 'error' ? stats : null;

  return (
    <div class="home">
      <header class="home-header">
        <Logo size={24} />
        <div class="home-header-right small">
          {restShown && <LanguageToggle locale={locale} onChange={onLocale} />}
          {online && statsData && (
            <span class="muted" title={t.home.regionNote}>
              {regionName(t, regionOf(statsData))}
            </span>
          )}
          {online && user && (
            <button
              type="button"
              class="user-name"
              onClick={() => void LauncherApi.openWeb(playerPagePath(user.uid)).catch(() => {})}
            >
              {user.displayName}
            </button>
          )}
        </div>
      </header>

      {(launcherUpdate || showUpdateNotice) && (
        <div class="stack-12 home-notices">
          {launcherUpdate && <LauncherUpdateNotice t={t} update={launcherUpdate} locked={dolphinRunning || installRunning} />}
          {updateNotice}
        </div>
      )}

      <section class="play-section">
        <button type="button" class="play-button" data-next-action elementtiming="play" disabled={dolphinRunning || installRunning || !practiceAvailable} onClick={() => startRun('play')}>
          {playLabel(t, dolphinRunning, online, practiceStatus)}
        </button>
        {!online && dolphinRunning && practiceStatus === 'preparing' && (
          <div class="small muted with-spinner play-preparing">
            <Spinner />
            <span>{t.home.practicePreparing}</span>
          </div>
        )}
        {!practiceAvailable && <p class="small muted practice-unavailable">{t.failures.noPractice}</p>}
        {launchError !== null && <Notice tone="error">{commandFailureMessage(t, launchError, online)}</Notice>}
        {launchError?.detail && <div class="small muted raw-text">{launchError.detail}</div>}
        {practiceFailure !== null && !dolphinRunning && (
          <Notice tone="error" class="practice-failure">
            <div>{t.home.practiceFailed}</div>
            {practiceFailure !== '' && <div class="mono xsmall failure-detail">{practiceFailure}</div>}
            <div class="xsmall muted">{t.home.practiceLog}</div>
          </Notice>
        )}
      </section>

      {!restShown ? null : online ? (
        <div class="online-grid">
          <section class="card stats-card">
            {stats === 'error' ? (
              <p class="muted">{t.home.statsError}</p>
            ) : statsData && StatsPanel ? (
              <StatsPanel t={t} stats={statsData} />
            ) : (
              <div class="placeholder pulse" />
            )}
          </section>
          <section class="card stack-12">
            <h2 class="card-title">{t.settings.title}</h2>
            <div class="row-gap wrap">
              <ConfigWindowButtons t={t} disabled={dolphinRunning || installRunning} launch={startRun} />
              <InfoTip label={t.settings.aboutDolphin}>
                <p>{t.settings.dolphinNote}</p>
                <p>{t.settings.screenshotNote}</p>
              </InfoTip>
            </div>
            {DolphinSettingsPanel && <DolphinSettingsPanel t={t} locked={dolphinRunning} onError={onError} />}
            <hr class="rule" />
            <IsoSection t={t} state={state} refresh={refresh} />
            <hr class="rule" />
            <div>
              <Button
                variant="ghost"
                disabled={dolphinRunning}
                onClick={() =>
                  void LauncherApi.logout()
                    .catch((rejection) => setLaunchError(failureOf(rejection)))
                    .finally(() => refresh())
                }
              >
                {t.settings.logout}
              </Button>
            </div>
          </section>
          <DiscordButton />
        </div>
      ) : (
        <PracticeSettingsCard
          t={t}
          state={state}
          installing={installRunning}
          launch={startRun}
          onError={onError}
          refresh={refresh}
        />
      )}
    </div>
  );
}
