// Draws the launcher's window icon (our own artwork: the logo's two interlocking hexagons on a
// dark rounded square) and renders it to the PNG images the program embeds, with Debian's
// Chromium. Run by hand after changing the drawing:
//   node icon/render.mjs
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '..', '..', 'config', 'icons');

// The mark's coordinates are those of the logo (src/components/logo.tsx); its box is centred on
// (512, 512), so it only needs scaling about the centre.
const svg = (size) => `
<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 1024 1024">
  <rect x="16" y="16" width="992" height="992" rx="208" fill="#161a22" stroke="#2a3140" stroke-width="16"/>
  <g transform="translate(512 512) scale(1.12) translate(-512 -512)" fill="none" stroke-width="76" stroke-linejoin="round" stroke-linecap="round">
    <polygon points="392,277 595.52,394.5 595.52,629.5 392,747 188.48,629.5 188.48,394.5" stroke="#ff4f73"/>
    <polygon points="632,277 835.52,394.5 835.52,629.5 632,747 428.48,629.5 428.48,394.5" stroke="#e8ebf1"/>
    <path d="M392 277L595.52 394.5L595.52 629.5" stroke="#ff4f73"/>
  </g>
</svg>`;

writeFileSync(join(here, 'icon.svg'), svg(1024).trimStart());
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
try {
  const page = await browser.newPage();
  for (const size of [32, 128]) {
    await page.setViewportSize({ width: size, height: size });
    await page.setContent(`<html><body style="margin:0;background:transparent">${svg(size)}</body></html>`);
    await page.screenshot({ path: join(out, `icon-${size}.png`), omitBackground: true, clip: { x: 0, y: 0, width: size, height: size } });
  }
} finally {
  await browser.close();
}
