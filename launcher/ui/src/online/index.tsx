// The home screen's online panels (picked up by ../home/online_slot.ts).
import './online.css';

export { DolphinSettingsPanel } from './dolphin_settings_panel';
export { StatsPanel } from './stats_panel';
