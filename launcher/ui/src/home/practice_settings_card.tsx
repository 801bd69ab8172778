import type { LauncherState, LaunchMode } from '../api';
import { InfoTip } from '../components/info_tip';
import { CHARACTER_IDS, levelName, practiceCharacterLabel, PRACTICE_LEVELS } from '../practice';
import type { Texts } from '../texts';
import { useDolphinSettingsEditor } from './dolphin_settings_editor';
import { IsoSection } from './iso_section';
import { ConfigWindowButtons, DisplayModeSelect, RumbleToggle } from './settings_controls';

interface Props {
  t: Texts;
  state: LauncherState;
  installing: boolean;
  launch: (mode: LaunchMode) => void;
  onError: (error: string) => void;
  refresh: () => void;
}

/** The practice edition's settings: the emulator's display and rumble, Pelko's strength and character. */
export function PracticeSettingsCard({ t, state, installing, launch, onError, refresh }: Props) {
  const locked = state.dolphinRunning;
  const { settings, change } = useDolphinSettingsEditor(locked, onError);

  return (
    <section class="card practice-card">
      <h2 class="card-title">{t.settings.title}</h2>
      <div class="two-columns">
        <div class="column stack-12">
          <div class="column-heading">
            <span>Dolphin</span>
            <InfoTip label={t.settings.aboutDolphin}>
              <p>{t.settings.dolphinNote}</p>
              <p>{t.settings.screenshotNote}</p>
            </InfoTip>
          </div>
          <div class="row-gap wrap">
            <ConfigWindowButtons t={t} disabled={locked || installing} launch={launch} />
          </div>
          {settings && (
            <>
              <DisplayModeSelect t={t} settings={settings} locked={locked} change={change} />
              <RumbleToggle t={t} settings={settings} locked={locked} change={change} />
            </>
          )}
        </div>
        <div class="column-rule" />
        <div class="column stack-12">
          <div class="column-heading">
            <span>Pelko</span>
            <InfoTip label={t.home.practiceHowTo}>
              <p>{t.home.practiceIntro}</p>
              <p>{t.home.practiceSteps}</p>
              <p>{t.home.practiceFirstRun}</p>
            </InfoTip>
          </div>
          {settings && (
            <>
              <div class="field-row">
                <label class="field-label practice-label" for="practice-level">
                  {t.settings.practiceLevel}
                </label>
                <span class="select-box practice-select">
                <select
                  id="practice-level"
                  class="select select-covered"
                  value={String(settings.practiceLevel)}
                  disabled={locked}
                  onChange={(e) =>
                    change({ ...settings, practiceLevel: Number((e.currentTarget as HTMLSelectElement).value) })
                  }
                >
                  {PRACTICE_LEVELS.map((n) => (
                    <option key={n} value={String(n)}>
                      {t.settings.practiceLevelName(n, levelName(n))}
                    </option>
                  ))}
                </select>
                <span class="select-value" aria-hidden="true">
                  {t.settings.practiceLevelName(settings.practiceLevel, levelName(settings.practiceLevel))}
                </span>
                </span>
                <InfoTip label={t.settings.practiceLevel}>{t.settings.practiceLevelNote}</InfoTip>
              </div>
              <div class="field-row">
                <label class="field-label practice-label" for="practice-character">
                  {t.settings.practiceCharacter}
                </label>
                <span class="select-box practice-select">
                <select
                  id="practice-character"
                  class="select select-covered"
                  value={settings.pelkoCharacter}
                  disabled={locked}
                  onChange={(e) => change({ ...settings, pelkoCharacter: (e.currentTarget as HTMLSelectElement).value })}
                >
                  {['', ...CHARACTER_IDS].map((id) => (
                    <option key={id} value={id}>
                      {practiceCharacterLabel(t, id, settings.practiceLevel)}
                    </option>
                  ))}
                </select>
                <span class="select-value" aria-hidden="true">
                  {practiceCharacterLabel(t, settings.pelkoCharacter, settings.practiceLevel)}
                </span>
                </span>
                <InfoTip label={t.settings.practiceCharacter}>{t.settings.practiceCharacterNote}</InfoTip>
              </div>
            </>
          )}
        </div>
      </div>
      <hr class="rule" />
      <IsoSection t={t} state={state} refresh={refresh} />
    </section>
  );
}
