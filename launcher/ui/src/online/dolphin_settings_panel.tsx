import type { DolphinSettingsPanelProps } from '../home/online_slot';
import { CoveredSelect } from '../components/covered_select';
import { InfoTip } from '../components/info_tip';
import { useDolphinSettingsEditor } from '../home/dolphin_settings_editor';
import { DisplayModeSelect, RumbleToggle } from '../home/settings_controls';
import { BOT_LEVELS, botCharacterLabel, CHARACTER_IDS } from '../practice';

/** The emulator and bot settings of online play, shown once the settings are loaded. */
export function DolphinSettingsPanel({ t, locked, onError }: DolphinSettingsPanelProps) {
  const { settings, change } = useDolphinSettingsEditor(locked, onError);
  if (!settings) return null;
  return (
    <div class="stack-12 online-settings">
      <hr class="rule" />
      <DisplayModeSelect t={t} settings={settings} locked={locked} change={change} />
      <RumbleToggle t={t} settings={settings} locked={locked} change={change} />
      <div class="field-row">
        <label class="check">
          <input
            type="checkbox"
            checked={settings.sidePanel}
            disabled={locked}
            onChange={(e) => change({ ...settings, sidePanel: (e.currentTarget as HTMLInputElement).checked })}
          />
          <span>{t.settings.sidePanel}</span>
        </label>
        <InfoTip label={t.settings.sidePanel}>{t.settings.sidePanelNote}</InfoTip>
      </div>
      <div class="field-row">
        <label class="field-label" for="pelko-level">{t.settings.pelkoLevel}</label>
        <select
          id="pelko-level"
          class="select"
          value={String(settings.pelkoLevel)}
          disabled={locked}
          onChange={(e) => change({ ...settings, pelkoLevel: Number((e.currentTarget as HTMLSelectElement).value) })}
        >
          {BOT_LEVELS.map((level) => (
            <option key={level} value={String(level)}>{t.settings.pelkoLevelName(level)}</option>
          ))}
        </select>
        <InfoTip label={t.settings.pelkoLevel}>{t.settings.pelkoLevelNote}</InfoTip>
      </div>
      <div class="field-row">
        <label class="field-label" for="pelko-character">{t.settings.pelkoCharacter}</label>
        <CoveredSelect
          id="pelko-character"
          boxClass="online-character"
          value={settings.pelkoCharacter}
          label={botCharacterLabel(t, settings.pelkoCharacter, settings.pelkoLevel)}
          disabled={locked}
          options={['', ...CHARACTER_IDS].map((id) => ({ value: id, label: botCharacterLabel(t, id, settings.pelkoLevel) }))}
          onChange={(v) => change({ ...settings, pelkoCharacter: v })}
        />
        <InfoTip label={t.settings.pelkoCharacter}>{t.settings.pelkoCharacterNote}</InfoTip>
      </div>
    </div>
  );
}
