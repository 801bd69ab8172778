import { useEffect, useRef, useState } from 'preact/hooks';
import { duoErrorMessage, errorText, LauncherApi, type DuoState } from '../api';
import { Button } from '../components/button';
import { InfoTip } from '../components/info_tip';
import type { Texts } from '../texts';
import { invitePending, readDuo } from './stats';

/** How often the duo state is asked for: often while an invite waits for the partner. */
export const DUO_POLL_PENDING_MS = 5000;
export const DUO_POLL_IDLE_MS = 60000;

/** The 2v2 partner: the pair, a pending invitation with its link, or the invite button. */
export function DuoPanel({ t }: { t: Texts }) {
  // undefined: nothing known yet; null: the service answered that there is nothing to show.
  const [state, setState] = useState<DuoState | null | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const alive = useRef(true);
  const linkField = useRef<HTMLInputElement>(null);
  useEffect(() => () => void (alive.current = false), []);

  const pending = invitePending(state);

  const poll = () => {
    LauncherApi.duoState().then(
      (s) => alive.current && setState(s),
      () => {}, // a failed poll keeps what is shown
    );
  };

  useEffect(() => {
    poll();
    const timer = setInterval(poll, pending ? DUO_POLL_PENDING_MS : DUO_POLL_IDLE_MS);
    return () => clearInterval(timer);
  }, [pending]);

  useEffect(() => {
    window.addEventListener('focus', poll);
    return () => window.removeEventListener('focus', poll);
  }, []);

  const act = (call: () => Promise<DuoState | null>) => {
    setBusy(true);
    setError(null);
    setCopied(false);
    call()
      .then(
        (s) => alive.current && setState(s),
        (rejection) => alive.current && setError(errorText(rejection)),
      )
      .finally(() => alive.current && setBusy(false));
  };

  const copy = (url: string) => {
    const selectField = () => {
      linkField.current?.focus();
      linkField.current?.select();
    };
    try {
      navigator.clipboard.writeText(url).then(() => alive.current && setCopied(true), selectField);
    } catch {
      selectField();
    }
  };

  if (state === null) return null;
  const view = readDuo(state);

  let content;
  if (view.partner) {
    content = (
      <div class="duo-line">
        <span class="xsmall muted" style={{ marginLeft: 'auto' }}>{t.duo.partner}</span>
        <span class="duo-name">{view.partner.displayName}</span>
        {view.partner.connectCode !== '' && <span class="xsmall muted mono">{view.partner.connectCode}</span>}
        <InfoTip label={t.duo.title}>{t.duo.paired}</InfoTip>
        <Button variant="ghost" class="btn-xs" disabled={busy} onClick={() => act(LauncherApi.duoLeave)}>
          {t.duo.leave}
        </Button>
      </div>
    );
  } else if (view.inviteUrl !== null) {
    content = (
      <div class="duo-line">
        <span class="xsmall muted">{t.duo.inviteNote}</span>
        <Button variant="ghost" class="btn-xs" disabled={busy} onClick={() => act(LauncherApi.duoLeave)}>
          {t.duo.cancel}
        </Button>
      </div>
    );
  } else {
    content = (
      <div class="duo-line">
        <Button class="btn-xs" style={{ marginLeft: 'auto' }} disabled={busy} onClick={() => act(LauncherApi.duoInvite)}>
          {'＋'} {t.duo.invite}
        </Button>
      </div>
    );
  }

  return (
    <div class="duo-panel">
      {content}
      {!view.partner && view.inviteUrl !== null && (
        <div class="duo-line">
          <input
            id="duo-link"
            class="duo-link"
            type="text"
            readOnly
            value={view.inviteUrl}
            ref={linkField}
            onFocus={(e) => e.currentTarget.select()}
          />
          <Button variant="primary" class="btn-xs" onClick={() => copy(view.inviteUrl!)}>
            {copied ? t.duo.copied : t.duo.copy}
          </Button>
        </div>
      )}
      {error !== null && <div class="xsmall duo-error">{duoErrorMessage(t, error)}</div>}
    </div>
  );
}
