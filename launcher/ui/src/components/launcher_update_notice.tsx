import { useEffect, useRef, useState } from 'preact/hooks';
import { failureMessage, failureOf, LauncherApi, progressChannel, type Failure, type LauncherUpdateInfo, type LauncherUpdateProgress } from '../api';
import { percentOf } from '../format';
import type { Texts } from '../texts';
import { Button } from './button';
import { Notice } from './notice';
import { Spinner } from './spinner';

/** The words of a launcher update in progress. */
export function launcherUpdateLine(t: Texts, p: LauncherUpdateProgress): string {
  if (p.kind === 'installing') return t.home.launcherInstalling;
  const pct = percentOf(p.done, p.total);
  return pct === null ? t.home.launcherUpdating : `${t.home.launcherUpdating} ${pct}%`;
}

/** The offer to update the launcher itself; once refused it stays failed while it is shown. */
export function LauncherUpdateNotice({ t, update, locked }: { t: Texts; update: LauncherUpdateInfo; locked: boolean }) {
  const [progress, setProgress] = useState<LauncherUpdateProgress | null>(null);
  const [failure, setFailure] = useState<Failure | null>(null);
  const mounted = useRef(true);
  useEffect(() => () => void (mounted.current = false), []);

  const start = () => {
    setFailure(null);
    setProgress({ kind: 'downloading', done: 0, total: null });
    const channel = progressChannel<LauncherUpdateProgress>((m) => mounted.current && setProgress(m));
    LauncherApi.installLauncherUpdate(channel).catch((rejection) => {
      if (!mounted.current) return;
      setProgress(null);
      setFailure(failureOf(rejection, 'installer'));
    });
  };

  // The update downloads in every edition: a failure without a cause may be the connection's.
  if (failure !== null) {
    return <Notice tone="error">{failureMessage(t, failure.text, failure.cause, failure.program)}</Notice>;
  }
  if (progress !== null) {
    return (
      <Notice tone="info">
        <span class="with-spinner">
          <Spinner />
          <span class="tabular">{launcherUpdateLine(t, progress)}</span>
        </span>
      </Notice>
    );
  }
  return (
    <Notice tone="info" class="notice-row">
      <span>{t.home.launcherUpdate(update.version)}</span>
      <Button variant="primary" disabled={locked} onClick={start}>
        {t.home.launcherUpdateNow}
      </Button>
    </Notice>
  );
}
