// Reading the service's statistics and duo documents. The launcher passes them through
// unchanged, so every field is checked here: a missing or malformed piece gives "none", never a
// failure of the panel.
import type { DuoState, PlayerStats } from '../api';
import { cleanRp, knownTier, placementOf, type RankTier } from './rank';

export const LADDER_IDS = ['melee-singles', 'melee-doubles'] as const;
export type LadderId = (typeof LADDER_IDS)[number];

export interface Standing {
  tier: RankTier;
  rp: number;
  placement: number | null;
  gamesPlayed: number | null;
  gamesWon: number | null;
}

export interface Career {
  level: number;
  xpIntoLevel: number;
  xpForNextLevel: number;
  games: number;
  kos: number;
  damage: number;
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function num(v: unknown): number | null {
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

export function asStanding(v: unknown): Standing | null {
  if (!isRecord(v)) return null;
  const rp = cleanRp(v.rp);
  return {
    tier: knownTier(v.tier, rp),
    rp,
    placement: placementOf(v.placement),
    gamesPlayed: num(v.gamesPlayed),
    gamesWon: num(v.gamesWon),
  };
}

/** The standing of each shown ladder; the older single `standing` is the doubles one. */
export function ladderStandings(stats: PlayerStats): Record<LadderId, Standing | null> {
  if ('ladders' in stats && stats.ladders !== undefined) {
    const ladders = isRecord(stats.ladders) ? stats.ladders : {};
    return { 'melee-singles': asStanding(ladders['melee-singles']), 'melee-doubles': asStanding(ladders['melee-doubles']) };
  }
  return { 'melee-singles': null, 'melee-doubles': asStanding(stats.standing) };
}

export function asCareer(v: unknown): Career | null {
  if (!isRecord(v)) return null;
  return {
    level: num(v.level) ?? 0,
    xpIntoLevel: num(v.xpIntoLevel) ?? 0,
    xpForNextLevel: num(v.xpForNextLevel) ?? 0,
    games: num(v.games) ?? 0,
    kos: num(v.kos) ?? 0,
    damage: num(v.damage) ?? 0,
  };
}

/** The XP still missing for the next level (at least 0). */
export function xpToNext(c: Career): number {
  return Math.max(0, c.xpForNextLevel - c.xpIntoLevel);
}

/** How full the level bar is: 0 to 1; 0 when the level needs no XP. */
export function xpFraction(c: Career): number {
  if (c.xpForNextLevel <= 0) return 0;
  return Math.min(1, Math.max(0, c.xpIntoLevel / c.xpForNextLevel));
}

/** "57%", or "—" without games. */
export function winRate(s: Standing): string {
  if (!s.gamesPlayed) return '—';
  return `${Math.round(((s.gamesWon ?? 0) / s.gamesPlayed) * 100)}%`;
}

/** "1v1" or "2v2", from the format after the id's last hyphen. */
export function ladderShortLabel(id: string): string {
  const format = id.slice(id.lastIndexOf('-') + 1);
  return format === 'singles' ? '1v1' : format === 'doubles' ? '2v2' : format;
}

export interface DuoView {
  partner: { displayName: string; connectCode: string } | null;
  inviteUrl: string | null;
}

export function readDuo(state: DuoState | null | undefined): DuoView {
  const duo = state && isRecord(state.duo) ? state.duo : null;
  const partner = duo && isRecord(duo.partner) ? duo.partner : null;
  const invite = state && isRecord(state.invite) ? state.invite : null;
  return {
    partner: duo
      ? {
          displayName: typeof partner?.displayName === 'string' ? partner.displayName : '',
          connectCode: typeof partner?.connectCode === 'string' ? partner.connectCode : '',
        }
      : null,
    inviteUrl: invite ? (typeof invite.url === 'string' ? invite.url : '') : null,
  };
}

/** Whether an invitation is pending in a duo answer. */
export function invitePending(state: DuoState | null | undefined): boolean {
  return readDuo(state).inviteUrl !== null;
}
