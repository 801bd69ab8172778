// Builds the page once for the whole run into a folder of its own, so that the tests never
// depend on (or disturb) the build folder the launcher packs.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import type { TestProject } from 'vitest/node';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');

export default async function setup(project: TestProject) {
  let dist = process.env.PAGE_DIST;
  let made: string | null = null;
  if (!dist) {
    made = mkdtempSync(join(tmpdir(), 'korvel-page-'));
    dist = made;
    await build({ root, configFile: join(root, 'vite.config.ts'), logLevel: 'warn', build: { outDir: dist, emptyOutDir: true } });
  }
  project.provide('pageDist', dist);
  return () => {
    if (made) rmSync(made, { recursive: true, force: true });
  };
}
