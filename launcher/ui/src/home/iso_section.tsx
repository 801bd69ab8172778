import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { failureOf, LauncherApi, systemText, type Failure, type IsoCheck, type LauncherState } from '../api';
import { Button } from '../components/button';
import { Spinner } from '../components/spinner';
import { DEFAULT_ISO_LABEL, isoVerdictMessage } from '../practice';
import { IsoChooser } from '../setup/iso_chooser';
import type { Texts } from '../texts';

type LineState = { kind: 'checking' } | { kind: 'checked'; check: IsoCheck } | { kind: 'failed'; failure: Failure };

/** The verdict of the saved disc image, checked again whenever the path changes. */
export function IsoStatusLine({ t, path }: { t: Texts; path: string }) {
  const [line, setLine] = useState<LineState>({ kind: 'checking' });
  useEffect(() => {
    let current = true;
    setLine({ kind: 'checking' });
    LauncherApi.checkIso(path).then(
      (check) => current && setLine({ kind: 'checked', check }),
      (rejection: unknown) => current && setLine({ kind: 'failed', failure: failureOf(rejection) }),
    );
    return () => void (current = false);
  }, [path]);

  if (line.kind === 'checking') {
    return (
      <div class="iso-status xsmall muted with-spinner">
        <Spinner />
        <span>{t.iso.verifying}</span>
      </div>
    );
  }
  // The verdict keeps its words (out of reach is missing, an unreadable header is no game); what the
  // system said goes in the small print below.
  if (line.kind === 'failed') return withSystemText(<div class="iso-status xsmall accent">{t.errors.isoMissing}</div>, systemText(t, line.failure));
  const { check } = line;
  if (check.validity === 'valid') {
    return (
      <div class="iso-status xsmall iso-verified">
        <svg class="verified-mark" width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
          <circle cx="8" cy="8" r="8" class="verified-circle" />
          <path d="M4.5 8.2L7 10.7L11.5 5.8" class="verified-check" />
        </svg>
        <span>{t.iso.verified(check.name ?? DEFAULT_ISO_LABEL)}</span>
      </div>
    );
  }
  if (check.validity === 'unknown') return <div class="iso-status xsmall warn">{t.iso.unverified}</div>;
  return withSystemText(<div class="iso-status xsmall accent">{isoVerdictMessage(t, check)}</div>, check.readError ?? null);
}

function withSystemText(line: JSX.Element, text: string | null) {
  if (!text) return line;
  return (
    <>
      {line}
      <div class="xsmall muted raw-text">{text}</div>
    </>
  );
}

/** The saved disc image with its verdict, and the way to choose another one. */
export function IsoSection({ t, state, refresh }: { t: Texts; state: LauncherState; refresh: () => void }) {
  const [choosing, setChoosing] = useState(false);
  return (
    <section class="stack-8 iso-section">
      <h3 class="section-heading">{t.settings.iso}</h3>
      {choosing ? (
        <IsoChooser
          t={t}
          current={state.isoPath}
          online={state.online}
          onSaved={() => {
            setChoosing(false);
            refresh();
          }}
        />
      ) : (
        <>
          <div class="path-line">{state.isoPath}</div>
          {state.isoPath && <IsoStatusLine t={t} path={state.isoPath} />}
          <div>
            <Button data-next-action disabled={state.dolphinRunning} onClick={() => setChoosing(true)}>
              {t.iso.change}
            </Button>
          </div>
        </>
      )}
    </section>
  );
}
