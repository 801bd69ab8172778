import { badgeFontSize, badgeText, type RankTier } from './rank';

/** The tier's badge image with the rank text on its plaque. */
export function RankBadge({ tier, rp, placement, width, label }: {
  tier: RankTier;
  rp: number;
  placement: unknown;
  width: number;
  label: string;
}) {
  const text = badgeText(tier, rp, placement);
  return (
    <div class="rank-badge" style={{ width: `${width}px` }}>
      <img src={`/rank-badges/${tier}.png`} width={width} alt={label} draggable={false} />
      {text !== '' && (
        <span class="rank-badge-text" aria-hidden="true" style={{ fontSize: `${badgeFontSize(text, width)}px` }}>
          {text}
        </span>
      )}
    </div>
  );
}
