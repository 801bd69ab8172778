import { useEffect, useRef, useState } from 'preact/hooks';
import { commandFailureMessage, failureCause, failureOf, LauncherApi, systemText, type Failure, type IsoCheck } from '../api';
import { Button } from '../components/button';
import { Notice } from '../components/notice';
import { Spinner } from '../components/spinner';
import { DEFAULT_ISO_LABEL, isoVerdictMessage } from '../practice';
import type { Texts } from '../texts';

type ChooserStep =
  | { step: 'idle' }
  | { step: 'checking' }
  | { step: 'checked'; path: string; check: IsoCheck }
  | { step: 'error'; failure: Failure };

interface Props {
  t: Texts;
  current: string | null;
  online: boolean;
  onSaved: () => void;
}

/** Lets the player pick a disc image, shows the verdict, and saves an acceptable one. */
export function IsoChooser({ t, current, online, onSaved }: Props) {
  const [s, setS] = useState<ChooserStep>({ step: 'idle' });
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  const update = (next: ChooserStep) => alive.current && setS(next);

  const save = (path: string) => {
    LauncherApi.saveIso(path).then(
      () => alive.current && onSaved(),
      (rejection) => update({ step: 'error', failure: failureOf(rejection) }),
    );
  };

  const choose = async () => {
    let path: string | null = null;
    try {
      path = await LauncherApi.pickIso();
    } catch (rejection) {
      // A failing dialog counts as no choice; one the launcher refused for a cause it names (too
      // little room left to open it) says so.
      if (failureCause(rejection) !== null) update({ step: 'error', failure: failureOf(rejection) });
      return;
    }
    if (!path) return;
    update({ step: 'checking' });
    let check: IsoCheck;
    try {
      check = await LauncherApi.checkIso(path);
    } catch (rejection) {
      update({ step: 'error', failure: failureOf(rejection) });
      return;
    }
    update({ step: 'checked', path, check });
    if (check.validity === 'valid') save(path);
  };

  let verdict = null;
  if (s.step === 'checked') {
    const message = isoVerdictMessage(t, s.check);
    if (message === null) {
      verdict = <Notice tone="ok">{t.iso.ok(s.check.name ?? DEFAULT_ISO_LABEL)}</Notice>;
    } else if (s.check.validity === 'unknown') {
      const path = s.path;
      verdict = (
        <Notice tone="warn">
          <div>{message}</div>
          <div class="notice-action">
            <Button onClick={() => save(path)}>{t.iso.useAnyway}</Button>
          </div>
        </Notice>
      );
    } else {
      verdict = <Notice tone="error">{message}</Notice>;
    }
  }
  // What the system said when the check could not read the file or the file could not be reached:
  // the verdict keeps its words (a header that cannot be read is no game, a file out of reach is
  // missing), the system's own text goes in the small print.
  const smallPrint =
    s.step === 'checked'
      ? (s.check.readError ?? null)
      : s.step === 'error'
        ? systemText(t, s.failure)
        : null;

  return (
    <div class="stack-12 iso-chooser">
      {current && <div class="path-line">{current}</div>}
      {s.step === 'checking' && (
        <div class="small with-spinner">
          <Spinner />
          <span>{t.iso.checking}</span>
        </div>
      )}
      {verdict}
      {s.step === 'error' && <Notice tone="error">{commandFailureMessage(t, s.failure, online)}</Notice>}
      {smallPrint && <div class="small muted raw-text">{smallPrint}</div>}
      <div>
        <Button data-next-action variant={current ? 'secondary' : 'primary'} disabled={s.step === 'checking'} onClick={() => void choose()}>
          {current ? t.iso.change : t.iso.choose}
        </Button>
      </div>
    </div>
  );
}
