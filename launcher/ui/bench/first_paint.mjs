// The page's size and start-up speed, measured on the built page:
// - script plus stylesheet after brotli (budget 80 KB);
// - time from navigation to the first paint of the home screen in headless Chromium (budget
//   150 ms), with the launcher answering at once through the real bridge protocol; the median
//   of several loads, each in a fresh browser context, alternating with a one-button reference
//   page (the page's added cost: at most 100 ms cold, 50 ms warm).
// Usage: node bench/first_paint.mjs [built page folder] [loads]
// Without a folder the page is built into a temporary one first. Reports; never fails on time.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants } from 'node:zlib';
import { loadAssets, serveAssets } from '../tests/asset_server.mjs';
import { launchChromium } from '../tests/chromium.mjs';
import { installFakeLauncher } from '../tests/fake_launcher.mjs';

const SIZE_BUDGET = 80 * 1024;
const PAINT_BUDGET_MS = 150;
const root = join(dirname(fileURLToPath(import.meta.url)), '..');

let dist = process.argv[2];
const loads = Number(process.argv[3] ?? 9);
let made = null;
if (!dist) {
  const { build } = await import('vite');
  made = mkdtempSync(join(tmpdir(), 'korvel-bench-'));
  dist = made;
  await build({ root, configFile: join(root, 'vite.config.ts'), logLevel: 'warn', build: { outDir: dist, emptyOutDir: true } });
}

const { files } = loadAssets(dist);
let compressed = 0;
for (const [path, bytes] of files) {
  if (!/^\/assets\/index-.*\.(js|css)$/.test(path)) continue;
  const size = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  console.log(`${path}: ${bytes.length} bytes, ${size} after brotli`);
  compressed += size;
}
console.log(`script + stylesheet after brotli: ${compressed} bytes (budget ${SIZE_BUDGET}) ${compressed < SIZE_BUDGET ? 'ok' : 'OVER'}`);

// The render time of the Play button's first paint, from the browser's element timing.
function markHomePaint() {
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      if (e.identifier === 'play' && window.__homePaintedAt === undefined) window.__homePaintedAt = e.renderTime || e.loadTime;
    }
  }).observe({ type: 'element', buffered: true });
}

async function homePaint(page) {
  await page.waitForFunction(() => window.__homePaintedAt !== undefined);
  return page.evaluate(() => window.__homePaintedAt);
}

const config = { state: { installed: true, isoPath: '/games/melee.iso' } };

// The reference: a page of one script that paints a button as soon as it runs, served and
// loaded the same way. What the launcher's page takes beyond it is its own cost.
function writeReference() {
  const dir = mkdtempSync(join(tmpdir(), 'korvel-bench-ref-'));
  mkdirSync(join(dir, 'assets'));
  writeFileSync(join(dir, 'index.html'),
    '<!doctype html><html><head><meta charset="utf-8"><script type="module" crossorigin src="/assets/index-ref.js"></script></head><body><div id="root"></div></body></html>');
  writeFileSync(join(dir, 'assets', 'index-ref.js'),
    "const b = document.createElement('button'); b.className = 'play-button'; b.setAttribute('elementtiming', 'play'); b.textContent = 'Play'; document.getElementById('root').append(b);");
  return dir;
}

async function openPage(browser, url) {
  const context = await browser.newContext({ viewport: { width: 960, height: 780 } });
  const page = await context.newPage();
  await page.addInitScript(installFakeLauncher, config);
  await page.addInitScript(markHomePaint);
  await page.goto(url);
  return { context, page, at: await homePaint(page) };
}

// The reference and the page load alternately (the order flips every pair), so that a busy
// moment of the machine falls on both sides alike.
async function measure(browser, ownFolder, refFolder) {
  const servers = { own: await serveAssets(ownFolder), ref: await serveAssets(refFolder) };
  const cold = { own: [], ref: [] };
  const warm = { own: [], ref: [] };
  const opened = [];
  try {
    // Cold: each load in a fresh context, so a new renderer process starts as in a new web view.
    // The first pair also warms the browser itself and is not counted.
    for (let i = 0; i < loads + 1; i++) {
      for (const side of i % 2 ? ['own', 'ref'] : ['ref', 'own']) {
        const { context, at } = await openPage(browser, servers[side].url);
        if (i > 0) cold[side].push(at);
        await context.close();
      }
    }
    // Warm: reloads of one page of each side in a running renderer.
    const pages = {};
    for (const side of ['ref', 'own']) {
      const p = await openPage(browser, servers[side].url);
      opened.push(p.context);
      pages[side] = p.page;
    }
    for (let i = 0; i < loads; i++) {
      for (const side of i % 2 ? ['own', 'ref'] : ['ref', 'own']) {
        await pages[side].reload();
        warm[side].push(await homePaint(pages[side]));
      }
    }
  } finally {
    for (const context of opened) await context.close();
    await servers.own.close();
    await servers.ref.close();
  }
  return { cold, warm };
}

const reference = writeReference();
const browser = await launchChromium();
let times;
try {
  times = await measure(browser, dist, reference);
} finally {
  await browser.close();
  rmSync(reference, { recursive: true, force: true });
  if (made) rmSync(made, { recursive: true, force: true });
}

const median = (times) => [...times].sort((a, b) => a - b)[Math.floor(times.length / 2)];
// The page's added cost is the median of the paired differences (page load minus the reference
// load next to it).
const figures = {};
function report(name, key, times, refTimes) {
  const m = median(times);
  const sorted = [...times].sort((a, b) => a - b);
  const added = median(times.map((t, i) => t - refTimes[i]));
  figures[key] = { page_ms: m, reference_ms: median(refTimes), added_ms: added, ratio: m / median(refTimes) };
  console.log(`home first paint after navigation, ${name}: median ${m.toFixed(1)} ms over ${times.length} loads ` +
    `(min ${sorted[0].toFixed(1)}, max ${sorted[sorted.length - 1].toFixed(1)}; budget ${PAINT_BUDGET_MS}) ${m < PAINT_BUDGET_MS ? 'ok' : 'OVER'}; ` +
    `reference page ${median(refTimes).toFixed(1)} ms, the page's added cost (paired median) ${added.toFixed(1)} ms`);
}
report('cold (new renderer)', 'cold', times.cold.own, times.cold.ref);
report('warm (reload)', 'warm', times.warm.own, times.warm.ref);
figures.brotli_bytes = compressed;
// One line for scripts/bench.sh to read.
console.log(`FIGURES ${JSON.stringify(figures)}`);
