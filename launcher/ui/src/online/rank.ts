// Ranks from RP: tiers, divisions, the next goal and the progress towards it. Every value here
// comes from `rp` alone; only the badge image, the tier's name in the label and the colour
// follow the service's `tier`. Values the service should never send (a negative or missing RP,
// an unknown tier) are clamped or replaced by the tier that the RP gives, so a panel never fails.
import { formatCount } from '../format';
import type { Texts } from '../texts';

export const RANK_TIERS = ['bronze', 'silver', 'gold', 'platinum', 'diamond', 'master', '20xx'] as const;
export type RankTier = (typeof RANK_TIERS)[number];

/** The RP at which each tier begins; "20xx" is assigned by the service only. */
export const TierThresholds = {
  bronze: 0,
  silver: 1200,
  gold: 3000,
  platinum: 4800,
  diamond: 7200,
  master: 10000,
} as const;
type LadderTier = keyof typeof TierThresholds;
const LADDER: readonly LadderTier[] = ['bronze', 'silver', 'gold', 'platinum', 'diamond', 'master'];

export const TIER_COLORS: Record<RankTier, string> = {
  bronze: '#c98a55',
  silver: '#b9c2cc',
  gold: '#e8b730',
  platinum: '#43c6b4',
  diamond: '#6f9dff',
  master: '#b77cf5',
  '20xx': '#ff4f73',
};

export type Division = 1 | 2 | 3 | 4;
export const NUMERALS: Record<Division, string> = { 1: 'I', 2: 'II', 3: 'III', 4: 'IV' };

export interface RankTarget {
  tier: RankTier;
  division: Division | null;
  minRp: number;
}

export interface RankProgress {
  next: RankTarget;
  rpToNext: number;
  fraction: number;
}

/** A usable RP: a finite number, at least 0 (anything else counts as 0). */
export function cleanRp(rp: unknown): number {
  return typeof rp === 'number' && Number.isFinite(rp) ? Math.max(0, rp) : 0;
}

function ladderIndex(rp: number): number {
  let i = 0;
  while (i + 1 < LADDER.length && TierThresholds[LADDER[i + 1]] <= rp) i++;
  return i;
}

interface Place {
  index: number;
  k: number;
  step: number | null;
}

function placeOf(rawRp: number): Place {
  const rp = cleanRp(rawRp);
  const index = ladderIndex(rp);
  if (index + 1 >= LADDER.length) return { index, k: 0, step: null };
  const min = TierThresholds[LADDER[index]];
  const step = (TierThresholds[LADDER[index + 1]] - min) / 4;
  return { index, k: Math.min(3, Math.floor((rp - min) / step)), step };
}

/** The tier that an RP value reaches (never "20xx"). */
export function tierOfRp(rp: number): RankTier {
  return LADDER[ladderIndex(cleanRp(rp))];
}

/** The service's tier when it is one we know, else the tier of the RP. */
export function knownTier(tier: unknown, rp: number): RankTier {
  return typeof tier === 'string' && (RANK_TIERS as readonly string[]).includes(tier) ? (tier as RankTier) : tierOfRp(rp);
}

/** 4 (lowest) to 1 (highest); none in master. */
export function divisionOf(rp: number): Division | null {
  const p = placeOf(rp);
  return p.step === null ? null : ((4 - p.k) as Division);
}

/** The RP at which the current division began (for master, its minimum). */
export function divisionFloor(rp: number): number {
  const p = placeOf(rp);
  const min = TierThresholds[LADDER[p.index]];
  return p.step === null ? min : min + p.k * p.step;
}

export function nextRankTarget(rp: number): RankTarget | null {
  const p = placeOf(rp);
  if (p.step === null) return null;
  const tier = LADDER[p.index];
  const division = (4 - p.k) as Division;
  if (division > 1) {
    const up = (division - 1) as Division;
    return { tier, division: up, minRp: TierThresholds[tier] + (4 - up) * p.step };
  }
  const next = LADDER[p.index + 1];
  return { tier: next, division: next === 'master' ? null : 4, minRp: TierThresholds[next] };
}

export function rankProgress(rawRp: number): RankProgress | null {
  const next = nextRankTarget(rawRp);
  if (!next) return null;
  const rp = cleanRp(rawRp);
  const floor = divisionFloor(rp);
  return { next, rpToNext: next.minRp - rp, fraction: (rp - floor) / (next.minRp - floor) };
}

/** "Gold II", "Master", "20XX": the tier's name and, below master, the numeral of the RP. */
export function tierLabel(t: Texts, tier: RankTier, rp: number): string {
  const name = t.tiers[tier];
  if (tier === 'master' || tier === '20xx') return name;
  const d = divisionOf(rp);
  return d === null ? name : `${name} ${NUMERALS[d]}`;
}

/** A placement worth showing: a positive number. */
export function placementOf(placement: unknown): number | null {
  return typeof placement === 'number' && Number.isFinite(placement) && placement > 0 ? placement : null;
}

/** The text on the badge's plaque. */
export function badgeText(tier: RankTier, rp: number, placement: unknown): string {
  if (tier === '20xx') {
    const place = placementOf(placement);
    return place === null ? '' : `#${place}`;
  }
  if (tier === 'master') return `${formatCount(cleanRp(rp))} RP`;
  const d = divisionOf(rp);
  return d === null ? '' : NUMERALS[d];
}

/** The badge font size for a text on a badge of `width` px. */
export function badgeFontSize(text: string, width: number): number {
  return width * (text.length > 4 ? 0.085 : 0.12);
}
