import { useEffect, useRef, useState } from 'preact/hooks';
import { failureOf, hasMessage, LauncherApi, loginErrorMessage, progressChannel, type Failure, type Profile } from '../api';
import { Button } from '../components/button';
import { Notice } from '../components/notice';
import { Spinner } from '../components/spinner';
import type { Texts } from '../texts';

type LoginStep = { step: 'idle' } | { step: 'starting' } | { step: 'waiting' } | { step: 'error'; error: Failure };

/** What the system said, under the headline: the file it struck with its words, or a text that is
 *  no code of the page's. */
function smallPrint(t: Texts, failure: Failure): string | null {
  return failure.detail ?? (hasMessage(failure.text, t.login.errors, t.errors) ? null : failure.text);
}

/** The browser sign-in of the online edition. */
export function LoginPanel({ t, onLoggedIn }: { t: Texts; onLoggedIn: (p: Profile) => void }) {
  const [s, setS] = useState<LoginStep>({ step: 'idle' });
  const shown = useRef(true);
  useEffect(
    () => () => {
      // Leaving the panel ends a pending sign-in; its late answer is ignored.
      shown.current = false;
      LauncherApi.cancelLogin().catch(() => {});
    },
    [],
  );

  const start = () => {
    setS({ step: 'starting' });
    const channel = progressChannel<unknown>(() => shown.current && setS({ step: 'waiting' }));
    LauncherApi.login(channel).then(
      (profile) => shown.current && onLoggedIn(profile),
      (rejection) => {
        if (!shown.current) return;
        const error = failureOf(rejection);
        setS(error.text === 'loginCancelled' ? { step: 'idle' } : { step: 'error', error });
      },
    );
  };

  if (s.step === 'waiting') {
    return (
      <div class="stack-12">
        <div class="semibold with-spinner">
          <Spinner />
          <span>{t.login.waiting}</span>
        </div>
        <p class="small muted">{t.login.waitingBody}</p>
        <div class="row-gap">
          <Button variant="ghost" onClick={() => void LauncherApi.reopenLogin().catch(() => {})}>
            {t.login.openAgain}
          </Button>
          <Button variant="ghost" onClick={() => void LauncherApi.cancelLogin().catch(() => {})}>
            {t.login.cancel}
          </Button>
        </div>
      </div>
    );
  }
  return (
    <div class="stack-12">
      <p class="muted">{t.login.body}</p>
      {s.step === 'error' && (
        <Notice tone="error">{loginErrorMessage(t, s.error.text, s.error.cause)}</Notice>
      )}
      {s.step === 'error' && smallPrint(t, s.error) !== null && (
        <div class="small muted raw-text">{smallPrint(t, s.error)}</div>
      )}
      <div>
        <Button data-next-action variant="primary" disabled={s.step === 'starting'} onClick={start}>
          {s.step === 'starting' ? <Spinner /> : t.login.button}
        </Button>
      </div>
    </div>
  );
}
