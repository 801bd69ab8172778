// The product logo: the interlocking hexagon mark and the wordmark, drawn in a 1039 x 204 box.

const WIDTH = 1039;
const HEIGHT = 204;

export function Logo({ size = 24 }: { size?: number }) {
  return (
    <svg
      class="logo"
      width={Math.round((size * WIDTH) / HEIGHT)}
      height={size}
      viewBox={`0 0 ${WIDTH} ${HEIGHT}`}
      role="img"
      aria-label="Korvel"
    >
      <g transform="translate(-58.6 -92.1) scale(0.3792)" fill="none" stroke-width="68" stroke-linejoin="round" stroke-linecap="round">
        <polygon points="392,277 595.52,394.5 595.52,629.5 392,747 188.48,629.5 188.48,394.5" class="logo-accent" />
        <polygon points="632,277 835.52,394.5 835.52,629.5 632,747 428.48,629.5 428.48,394.5" stroke="currentColor" />
        <path d="M392 277L595.52 394.5L595.52 629.5" class="logo-accent" />
      </g>
      <g fill="none" stroke-width="41" stroke-linecap="square" stroke-linejoin="miter" stroke-miterlimit="2">
        <path d="M347.5 25.5V178.5M406.5 25.5L347.5 102L406.5 178.5" class="logo-accent" />
        <path d="M469.9 25.5H528.9V178.5H469.9ZM592.3 178.5V25.5H651.3V102H592.3M622.3 102L651.3 178.5M714.7 25.5L744.2 178.5L773.7 25.5M896.1 25.5H837.1V178.5H896.1M837.1 102H886.1M959.5 25.5V178.5H1018.5" stroke="currentColor" />
      </g>
    </svg>
  );
}
