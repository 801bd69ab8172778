import { describe, expect, it } from 'vitest';
import { textsFor } from '../texts';
import {
  badgeFontSize, badgeText, divisionFloor, divisionOf, nextRankTarget, rankProgress, tierLabel, TierThresholds,
  type RankTier,
} from './rank';
import { asStanding, ladderShortLabel, ladderStandings, readDuo, winRate, xpFraction, xpToNext, asCareer } from './stats';

const t = textsFor('linux').en;
const group = (n: number) => new Intl.NumberFormat(undefined).format(n);

describe('TierThresholds', () => {
  it('starts each tier at its RP', () => {
    expect(TierThresholds).toEqual({ bronze: 0, silver: 1200, gold: 3000, platinum: 4800, diamond: 7200, master: 10000 });
  });
});

describe('divisionOf and divisionFloor', () => {
  it.each([
    [0, 4, 0], [299, 4, 0], [300, 3, 300], [599, 3, 300], [600, 2, 600], [899, 2, 600], [900, 1, 900], [1199, 1, 900],
    [1200, 4, 1200], [1649, 4, 1200], [1650, 3, 1650], [2999, 1, 2550], [3000, 4, 3000], [4800, 4, 4800],
    [7199, 1, 6600], [7200, 4, 7200], [9299, 2, 8600], [9300, 1, 9300], [9999, 1, 9300],
    [10000, null, 10000], [123456, null, 10000],
    [-50, 4, 0], [Number.NaN, 4, 0],
  ])('%d RP is division %s from %d', (rp, division, floor) => {
    expect(divisionOf(rp)).toBe(division);
    expect(divisionFloor(rp)).toBe(floor);
  });
});

describe('nextRankTarget and rankProgress', () => {
  it.each([
    [0, { tier: 'bronze', division: 3, minRp: 300 }, 300, 0],
    [1000, { tier: 'silver', division: 4, minRp: 1200 }, 200, 1 / 3],
    [1199, { tier: 'silver', division: 4, minRp: 1200 }, 1, 299 / 300],
    [1200, { tier: 'silver', division: 3, minRp: 1650 }, 450, 0],
    [299, { tier: 'bronze', division: 3, minRp: 300 }, 1, 299 / 300],
    [300, { tier: 'bronze', division: 2, minRp: 600 }, 300, 0],
    [9299, { tier: 'diamond', division: 1, minRp: 9300 }, 1, 699 / 700],
    [9300, { tier: 'master', division: null, minRp: 10000 }, 700, 0],
    [9500, { tier: 'master', division: null, minRp: 10000 }, 500, 2 / 7],
    [-10, { tier: 'bronze', division: 3, minRp: 300 }, 300, 0],
  ])('%d RP aims at %o', (rp, next, rpToNext, fraction) => {
    expect(nextRankTarget(rp)).toEqual(next);
    const p = rankProgress(rp)!;
    expect(p.next).toEqual(next);
    expect(p.rpToNext).toBe(rpToNext);
    expect(p.fraction).toBeCloseTo(fraction, 12);
  });
  it.each([10000, 10500, 99999])('%d RP has no goal', (rp) => {
    expect(nextRankTarget(rp)).toBeNull();
    expect(rankProgress(rp)).toBeNull();
  });
});

describe('tierLabel and badgeText', () => {
  it.each<[RankTier, number, unknown, string, string]>([
    ['gold', 4000, null, 'Gold II', 'II'],
    ['gold', 500, null, 'Gold III', 'III'], // the service's tier, the RP's numeral
    ['bronze', 0, 5, 'Bronze IV', 'IV'],
    ['master', 10500, 3, 'Master', `${group(10500)} RP`],
    ['20xx', 12000, 3, '20XX', '#3'],
    ['20xx', 12000, null, '20XX', ''],
    ['20xx', 12000, 0, '20XX', ''],
    ['20xx', 800, 1, '20XX', '#1'],
    ['diamond', 12000, null, 'Diamond', ''], // no division above the ladder: the name alone
  ])('%s with %d RP and placement %s', (tier, rp, placement, label, text) => {
    expect(tierLabel(t, tier, rp)).toBe(label);
    expect(badgeText(tier, rp, placement)).toBe(text);
  });
  it('sizes the plaque text by its length', () => {
    expect(badgeFontSize('IV', 56)).toBeCloseTo(6.72);
    expect(badgeFontSize('#1234', 100)).toBeCloseTo(8.5);
    expect(badgeFontSize('#123', 100)).toBeCloseTo(12);
  });
});

describe('reading the statistics', () => {
  it.each([
    [{ tier: 'gold', rp: 3100, placement: 12, gamesPlayed: 7, gamesWon: 4 }, { tier: 'gold', rp: 3100, placement: 12, gamesPlayed: 7, gamesWon: 4 }, '57%'],
    [{ tier: 'mythic', rp: -20 }, { tier: 'bronze', rp: 0, placement: null, gamesPlayed: null, gamesWon: null }, '—'],
    [{ tier: 7, rp: 'x', placement: -1, gamesPlayed: 0 }, { tier: 'bronze', rp: 0, placement: null, gamesPlayed: 0, gamesWon: null }, '—'],
    [{ rp: 10400 }, { tier: 'master', rp: 10400, placement: null, gamesPlayed: null, gamesWon: null }, '—'],
  ])('a standing %o reads as %o', (raw, standing, rate) => {
    const s = asStanding(raw)!;
    expect(s).toEqual(standing);
    expect(winRate(s)).toBe(rate);
  });
  it.each([null, 5, 'x', [1]])('%o is no standing', (raw) => expect(asStanding(raw)).toBeNull());

  it('takes the ladders map, else the older single standing as doubles', () => {
    const a = { tier: 'gold', rp: 3000 };
    const b = { tier: 'silver', rp: 1300 };
    expect(ladderStandings({ ladders: { 'melee-singles': a, 'melee-doubles': null }, standing: b })).toEqual({
      'melee-singles': asStanding(a), 'melee-doubles': null,
    });
    expect(ladderStandings({ standing: b })).toEqual({ 'melee-singles': null, 'melee-doubles': asStanding(b) });
    expect(ladderStandings({ ladders: null as unknown as undefined })).toEqual({ 'melee-singles': null, 'melee-doubles': null });
    expect(ladderStandings({})).toEqual({ 'melee-singles': null, 'melee-doubles': null });
  });

  it.each([
    [{ level: 12, xpIntoLevel: 250, xpForNextLevel: 1500 }, 1250, 1 / 6],
    [{ level: 3, xpIntoLevel: 900, xpForNextLevel: 500 }, 0, 1],
    [{ level: 3, xpIntoLevel: 10, xpForNextLevel: 0 }, 0, 0],
    [{ level: 3, xpIntoLevel: 10, xpForNextLevel: -4 }, 0, 0],
  ])('career %o: %d XP to go, bar %d', (raw, toNext, fraction) => {
    const c = asCareer(raw)!;
    expect(xpToNext(c)).toBe(toNext);
    expect(xpFraction(c)).toBeCloseTo(fraction);
  });

  it.each([['melee-singles', '1v1'], ['melee-doubles', '2v2'], ['ultimate-doubles', '2v2']])('%s is %s', (id, label) => {
    expect(ladderShortLabel(id)).toBe(label);
  });

  it.each([
    [null, { partner: null, inviteUrl: null }],
    [{ duo: null, invite: null }, { partner: null, inviteUrl: null }],
    [{ duo: null, invite: { url: 'https://x/i' } }, { partner: null, inviteUrl: 'https://x/i' }],
    [{ duo: { partner: { displayName: 'A', connectCode: '' } }, invite: null }, { partner: { displayName: 'A', connectCode: '' }, inviteUrl: null }],
    [{ duo: { partner: null } }, { partner: { displayName: '', connectCode: '' }, inviteUrl: null }],
  ])('duo %o reads as %o', (raw, view) => {
    expect(readDuo(raw)).toEqual(view);
  });
});
