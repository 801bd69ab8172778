import type { Failure, LauncherState, LaunchMode } from '../api';
import { CoveredSelect } from '../components/covered_select';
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
  onError: (failure: Failure) => void;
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
                <CoveredSelect
                  id="practice-level"
                  boxClass="practice-select"
                  value={String(settings.practiceLevel)}
                  label={t.settings.practiceLevelName(settings.practiceLevel, levelName(settings.practiceLevel))}
                  disabled={locked}
                  options={PRACTICE_LEVELS.map((n) => ({ value: String(n), label: t.settings.practiceLevelName(n, levelName(n)) }))}
                  onChange={(v) => change({ ...settings, practiceLevel: Number(v) })}
                />
                <InfoTip label={t.settings.practiceLevel}>{t.settings.practiceLevelNote}</InfoTip>
              </div>
              <div class="field-row">
                <label class="field-label practice-label" for="practice-character">
                  {t.settings.practiceCharacter}
                </label>
                <CoveredSelect
                  id="practice-character"
                  boxClass="practice-select"
                  value={settings.pelkoCharacter}
                  label={practiceCharacterLabel(t, settings.pelkoCharacter, settings.practiceLevel)}
                  disabled={locked}
                  options={['', ...CHARACTER_IDS].map((id) => ({
                    value: id,
                    label: practiceCharacterLabel(t, id, settings.practiceLevel),
                  }))}
                  onChange={(v) => change({ ...settings, pelkoCharacter: v })}
                />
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
