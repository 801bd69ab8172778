import type { PlayerStats } from '../api';
import { formatCount } from '../format';
import type { Texts } from '../texts';
import { DuoPanel } from './duo_panel';
import { NUMERALS, rankProgress, tierLabel, TIER_COLORS } from './rank';
import { RankBadge } from './rank_badge';
import {
  asCareer, ladderShortLabel, ladderStandings, LADDER_IDS, winRate, xpFraction, xpToNext, type Career, type LadderId,
  type Standing,
} from './stats';

function Bar({ fraction, color }: { fraction: number; color: string }) {
  return (
    <div class="stats-bar">
      <div class="stats-bar-fill" style={{ width: `${Math.min(1, Math.max(0, fraction)) * 100}%`, background: color }} />
    </div>
  );
}

export function CareerRow({ t, career }: { t: Texts; career: Career }) {
  return (
    <div class="stats-row career-row">
      <div class="level-circle" role="img" aria-label={`${t.career.level} ${career.level}`}>
        <span class="level-circle-lv">Lv</span>
        <span class="level-circle-value">{career.level}</span>
      </div>
      <div class="stats-row-body">
        <div class="stats-line">
          <span class="xsmall muted">{t.career.level}</span>
          <span class="semibold tabular">{career.level}</span>
          <span class="xsmall muted stats-line-end">{t.career.toNext(xpToNext(career), career.level + 1)}</span>
        </div>
        <Bar fraction={xpFraction(career)} color="var(--color-accent)" />
        <div class="xsmall muted stats-figures tabular">
          <span>{t.career.games} {formatCount(career.games)}</span>
          <span>{t.career.kos} {formatCount(career.kos)}</span>
          <span>{t.career.damage} {formatCount(Math.round(career.damage))}%</span>
        </div>
      </div>
    </div>
  );
}

export function LadderRow({ t, ladder, standing }: { t: Texts; ladder: LadderId; standing: Standing | null }) {
  const heading = (
    <>
      <span class="mono xsmall muted">{ladderShortLabel(ladder)}</span>
      <span class="xsmall muted">{t.ladders[ladder]}</span>
    </>
  );
  if (!standing) {
    return (
      <div class="stats-row ladder-row" data-ladder={ladder}>
        <div class="badge-placeholder" />
        <div class="stats-row-body">
          <div class="stats-line">
            {heading}
            <span class="xsmall muted stats-line-end">{t.standing.notPlayed}</span>
          </div>
        </div>
      </div>
    );
  }
  const label = tierLabel(t, standing.tier, standing.rp);
  const color = TIER_COLORS[standing.tier];
  const progress = rankProgress(standing.rp);
  return (
    <div class="stats-row ladder-row" data-ladder={ladder}>
      <RankBadge tier={standing.tier} rp={standing.rp} placement={standing.placement} width={56} label={label} />
      <div class="stats-row-body">
        <div class="stats-line">
          {heading}
          <span class="tier-label" style={{ color }}>{label}</span>
          <span class="stats-line-end">
            <span class="rp-value">{formatCount(standing.rp)}</span> <span class="xsmall muted">{t.standing.rp}</span>
          </span>
        </div>
        {progress && <Bar fraction={progress.fraction} color={color} />}
        <div class="xsmall muted stats-figures">
          <span>{t.standing.games} {standing.gamesPlayed ?? 0}</span>
          <span>{t.standing.winRate} {winRate(standing)}</span>
          {standing.placement !== null && <span>{t.standing.placement(standing.placement)}</span>}
          {progress && (
            <span class="stats-line-end">
              {t.standing.toNext(
                progress.rpToNext,
                t.tiers[progress.next.tier],
                progress.next.division === null ? null : NUMERALS[progress.next.division],
              )}
            </span>
          )}
        </div>
      </div>
    </div>
  );
}

/** The career row, one row per ladder, and the duo panel right under the doubles row. */
export function StatsPanel({ t, stats }: { t: Texts; stats: PlayerStats }) {
  const career = 'career' in stats ? asCareer(stats.career) : null;
  const standings = ladderStandings(stats);
  return (
    <div class="stats-rows">
      {career && <CareerRow t={t} career={career} />}
      {LADDER_IDS.map((id) =>
        id === 'melee-doubles' ? (
          <div key={id}>
            <LadderRow t={t} ladder={id} standing={standings[id]} />
            <DuoPanel t={t} />
          </div>
        ) : (
          <LadderRow key={id} t={t} ladder={id} standing={standings[id]} />
        ),
      )}
    </div>
  );
}
