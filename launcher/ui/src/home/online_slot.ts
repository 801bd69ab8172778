// Where the online edition's panels plug into the home screen. The statistics and the online
// bot settings live in ../online/index.tsx, which exports `StatsPanel` and `DolphinSettingsPanel`
// with the properties below; until that module exists the home screen keeps their places empty.
import type { ComponentType } from 'preact';
import type { Failure, PlayerStats } from '../api';
import type { Texts } from '../texts';

export interface StatsPanelProps {
  t: Texts;
  stats: PlayerStats;
}

export interface DolphinSettingsPanelProps {
  t: Texts;
  locked: boolean;
  onError: (failure: Failure) => void;
}

export interface OnlinePanels {
  StatsPanel?: ComponentType<StatsPanelProps>;
  DolphinSettingsPanel?: ComponentType<DolphinSettingsPanelProps>;
}

const found = import.meta.glob<OnlinePanels>('../online/index.tsx', { eager: true });
export const onlinePanels: OnlinePanels = Object.values(found)[0] ?? {};
