import type { Language, LauncherState } from '../api';
import { installFailureMessage } from '../api';
import { Button } from '../components/button';
import { InstallProgressBar } from '../components/install_progress_bar';
import { LanguageToggle } from '../components/language_toggle';
import { Notice } from '../components/notice';
import type { InstallStatus } from '../install_job';
import type { Texts } from '../texts';
import { IsoChooser } from './iso_chooser';
import { LoginPanel } from './login_panel';

export type SetupStep = 'login' | 'iso' | 'install';

export function setupSteps(online: boolean): SetupStep[] {
  return online ? ['login', 'iso', 'install'] : ['iso', 'install'];
}

export function stepDone(step: SetupStep, s: LauncherState): boolean {
  switch (step) {
    case 'login':
      return s.user !== null;
    case 'iso':
      return typeof s.isoPath === 'string' && s.isoPath !== '';
    case 'install':
      return s.installed;
  }
}

/** The first step not yet done, or none. */
export function openStep(s: LauncherState): SetupStep | null {
  return setupSteps(s.online).find((step) => !stepDone(step, s)) ?? null;
}

interface Props {
  t: Texts;
  locale: Language;
  onLocale: (l: Language) => void;
  state: LauncherState;
  install: InstallStatus;
  onStartInstall: () => void;
  refresh: () => void;
}

export function SetupScreen({ t, locale, onLocale, state, install, onStartInstall, refresh }: Props) {
  const steps = setupSteps(state.online);
  const open = openStep(state);

  const summary = (step: SetupStep): string => {
    if (step === 'login') return state.user ? t.login.welcome(state.user.displayName) : '';
    if (step === 'iso') return state.isoPath ?? '';
    return t.install.done;
  };

  const panel = (step: SetupStep) => {
    if (step === 'login') return <LoginPanel t={t} onLoggedIn={() => void refresh()} />;
    if (step === 'iso') {
      return (
        <div class="stack-12">
          <p class="muted small">{t.iso.body}</p>
          <IsoChooser t={t} current={state.isoPath} online={state.online} onSaved={() => void refresh()} />
        </div>
      );
    }
    return (
      <div class="stack-12">
        <p class="muted small">{state.online ? t.install.body : t.install.bodyPractice}</p>
        {install.phase === 'running' && <InstallProgressBar status={install} t={t} />}
        {install.phase === 'error' && (
          <div>
            <Notice tone="error">{installFailureMessage(t, install.error, install.cause, state.online)}</Notice>
            <div class="small muted raw-text below-notice">{install.error}</div>
          </div>
        )}
        {(install.phase === 'idle' || install.phase === 'error') && (
          <div>
            <Button data-next-action variant="primary" onClick={onStartInstall}>
              {install.phase === 'error' ? t.install.retry : t.install.start}
            </Button>
          </div>
        )}
      </div>
    );
  };

  return (
    <div class="setup">
      <div class="setup-header">
        <h1 class="setup-title">{t.setup.title}</h1>
        <LanguageToggle locale={locale} onChange={onLocale} />
      </div>
      <p class="muted setup-lead">{state.online ? t.setup.lead : t.setup.leadPractice}</p>
      <ol class="setup-steps">
        {steps.map((step, index) => {
          // A failed installation is shown where it happened, whichever step is open, and never
          // as done: a failed update leaves the old build in place, but the card tells of the
          // failure and offers the retry.
          const failed = step === 'install' && install.phase === 'error';
          const done = stepDone(step, state) && !failed;
          const isOpen = step === open;
          const panelShown = isOpen || failed;
          const badge = failed ? ' step-badge-error' : done ? ' step-badge-done' : isOpen ? ' step-badge-open' : '';
          return (
            <li
              key={step}
              class={`setup-step${isOpen ? ' setup-step-open' : ''}${failed ? ' setup-step-failed' : ''}`}
              data-step={step}
              tabIndex={isOpen ? -1 : undefined}
              data-focus-landing={isOpen ? '' : undefined}
            >
              <div class="setup-step-header">
                <span class={`step-badge${badge}`}>
                  {failed ? '!' : done ? '✓' : index + 1}
                </span>
                <span class="semibold">{t.setup.steps[step]}</span>
                {step === 'install' && !isOpen && install.phase === 'running' && (
                  <div class="setup-step-bar">
                    <InstallProgressBar status={install} t={t} compact />
                  </div>
                )}
              </div>
              {done && !panelShown && <div class="setup-step-summary">{summary(step)}</div>}
              {panelShown && <div class="setup-step-panel">{panel(step)}</div>}
            </li>
          );
        })}
      </ol>
    </div>
  );
}
