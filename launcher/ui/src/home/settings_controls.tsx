import type { DolphinSettings, LaunchMode } from '../api';
import { Button } from '../components/button';
import { InfoTip } from '../components/info_tip';
import { DISPLAY_MODES, displayModeOf, withDisplayMode, type DisplayMode } from '../practice';
import type { Texts } from '../texts';

interface ControlProps {
  t: Texts;
  settings: DolphinSettings;
  locked: boolean;
  change: (next: DolphinSettings) => void;
}

export function DisplayModeSelect({ t, settings, locked, change }: ControlProps) {
  return (
    <div class="field-row">
      <label class="field-label" for="display-mode">
        {t.settings.display}
      </label>
      <select
        id="display-mode"
        class="select"
        value={displayModeOf(settings)}
        disabled={locked}
        onChange={(e) => change(withDisplayMode(settings, (e.currentTarget as HTMLSelectElement).value as DisplayMode))}
      >
        {DISPLAY_MODES.map((mode) => (
          <option key={mode} value={mode}>
            {t.settings.displayModes[mode]}
          </option>
        ))}
      </select>
      <InfoTip label={t.settings.displayModes.borderless}>{t.settings.borderlessNote}</InfoTip>
    </div>
  );
}

export function RumbleToggle({ t, settings, locked, change }: ControlProps) {
  return (
    <div class="field-row">
      <label class="check">
        <input
          type="checkbox"
          checked={settings.rumble}
          disabled={locked}
          onChange={(e) => change({ ...settings, rumble: (e.currentTarget as HTMLInputElement).checked })}
        />
        <span>{t.settings.rumble}</span>
      </label>
      <InfoTip label={t.settings.rumble}>{t.settings.rumbleNote}</InfoTip>
    </div>
  );
}

/** The two buttons that open the emulator's configuration windows. */
export function ConfigWindowButtons({ t, disabled, launch }: { t: Texts; disabled: boolean; launch: (mode: LaunchMode) => void }) {
  return (
    <>
      <Button disabled={disabled} onClick={() => launch('controllers')}>
        {t.settings.controller}
      </Button>
      <Button disabled={disabled} onClick={() => launch('graphics')}>
        {t.settings.graphics}
      </Button>
    </>
  );
}
