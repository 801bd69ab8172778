// Draws the seven rank badges (our own artwork) as SVG and renders them to the 240 px wide PNG
// images the page ships, with Debian's Chromium. Run by hand after changing a drawing:
//   node badges/render.mjs
// The badge is a hexagonal emblem over a blank plaque; the page writes the division or RP
// onto the plaque (from 78 % to 95 % of the height, 18 % in from both sides).
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const W = 240;
const H = 284;

const TIERS = {
  bronze: { base: '#c98a55', dark: '#5a3318', light: '#f0c49a', points: 0 },
  silver: { base: '#b9c2cc', dark: '#4a5360', light: '#eef2f6', points: 1 },
  gold: { base: '#e8b730', dark: '#6b4c07', light: '#ffe59a', points: 2 },
  platinum: { base: '#43c6b4', dark: '#0f4d45', light: '#b5f3ea', points: 3 },
  diamond: { base: '#6f9dff', dark: '#1d3575', light: '#cfe0ff', points: 4 },
  master: { base: '#b77cf5', dark: '#45226e', light: '#e7d1ff', points: 5 },
  '20xx': { base: '#ff4f73', dark: '#6e1024', light: '#ffc2cf', points: 6 },
};

function hexagon(cx, cy, r) {
  return [-90, -30, 30, 90, 150, 210]
    .map((a) => {
      const t = (a * Math.PI) / 180;
      return `${(cx + r * Math.cos(t)).toFixed(2)},${(cy + r * Math.sin(t)).toFixed(2)}`;
    })
    .join(' ');
}

function star(cx, cy, outer, inner) {
  const pts = [];
  for (let i = 0; i < 10; i++) {
    const r = i % 2 ? inner : outer;
    const t = ((-90 + i * 36) * Math.PI) / 180;
    pts.push(`${(cx + r * Math.cos(t)).toFixed(2)},${(cy + r * Math.sin(t)).toFixed(2)}`);
  }
  return pts.join(' ');
}

function badgeSvg(id, c) {
  const cx = W / 2;
  const cy = 112;
  const plaqueTop = H * 0.78;
  const plaqueH = H * 0.17;
  // Wings grow with the tier: one pair of chevrons per step above bronze, at most three.
  const wings = [];
  for (let i = 0; i < Math.min(3, c.points); i++) {
    const y = 70 + i * 34;
    wings.push(`<path d="M${cx - 84} ${y} L${cx - 116 + i * 4} ${y + 26} L${cx - 84} ${y + 18} Z" fill="${c.base}" opacity="0.9"/>`);
    wings.push(`<path d="M${cx + 84} ${y} L${cx + 116 - i * 4} ${y + 26} L${cx + 84} ${y + 18} Z" fill="${c.base}" opacity="0.9"/>`);
  }
  const crown =
    c.points >= 5
      ? `<path d="M${cx - 34} 14 L${cx - 22} 34 L${cx} 8 L${cx + 22} 34 L${cx + 34} 14 L${cx + 30} 42 L${cx - 30} 42 Z" fill="url(#g-${id})" stroke="${c.dark}" stroke-width="3" stroke-linejoin="round"/>`
      : '';
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}">
  <defs>
    <linearGradient id="g-${id}" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="${c.light}"/>
      <stop offset="0.55" stop-color="${c.base}"/>
      <stop offset="1" stop-color="${c.dark}"/>
    </linearGradient>
    <radialGradient id="r-${id}" cx="0.5" cy="0.35" r="0.7">
      <stop offset="0" stop-color="${c.base}" stop-opacity="0.55"/>
      <stop offset="1" stop-color="#0d0f14" stop-opacity="0.95"/>
    </radialGradient>
  </defs>
  ${wings.join('\n  ')}
  <polygon points="${hexagon(cx, cy + 12, 100)}" fill="url(#g-${id})" stroke="${c.dark}" stroke-width="4" stroke-linejoin="round"/>
  <polygon points="${hexagon(cx, cy + 12, 78)}" fill="url(#r-${id})" stroke="${c.light}" stroke-width="3" stroke-linejoin="round"/>
  <polygon points="${star(cx, cy + 12, 46, 19)}" fill="url(#g-${id})" stroke="${c.dark}" stroke-width="3" stroke-linejoin="round"/>
  ${crown}
  <path d="M${cx - 30} ${plaqueTop - 22} L${cx} ${plaqueTop - 6} L${cx + 30} ${plaqueTop - 22}" fill="none" stroke="${c.base}" stroke-width="6" stroke-linecap="round" stroke-linejoin="round"/>
  <rect x="${W * 0.12}" y="${plaqueTop}" width="${W * 0.76}" height="${plaqueH}" rx="10" fill="#161a22" stroke="${c.base}" stroke-width="4"/>
  <rect x="${W * 0.12 + 6}" y="${plaqueTop + 6}" width="${W * 0.76 - 12}" height="${plaqueH - 12}" rx="6" fill="none" stroke="${c.dark}" stroke-width="2"/>
</svg>
`;
}

const out = join(here, '..', 'public', 'rank-badges');
mkdirSync(out, { recursive: true });
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
try {
  const page = await browser.newPage({ viewport: { width: W, height: H }, deviceScaleFactor: 1 });
  for (const [id, colours] of Object.entries(TIERS)) {
    const svg = badgeSvg(id, colours);
    writeFileSync(join(here, `${id}.svg`), svg);
    await page.setContent(`<html><body style="margin:0;background:transparent">${svg}</body></html>`);
    await page.screenshot({ path: join(out, `${id}.png`), omitBackground: true, clip: { x: 0, y: 0, width: W, height: H } });
  }
} finally {
  await browser.close();
}
