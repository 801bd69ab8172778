import { describe, expect, it } from 'vitest';
import { installProgressLine } from './components/install_progress_bar';
import { launcherUpdateLine } from './components/launcher_update_notice';
import { formatMegabytes, percentOf } from './format';
import { installFraction, type InstallStatus } from './install_job';
import { textsFor } from './texts';

const t = textsFor('linux').en;

describe('formatMegabytes', () => {
  it.each([
    [0, '0.0 MB'],
    [1048576, '1.0 MB'],
    [1572864, '1.5 MB'],
    [1000, '0.0 MB'],
    [104857600, '100.0 MB'],
    [1153434, '1.1 MB'],
  ])('%d bytes read %s', (bytes, want) => {
    expect(formatMegabytes(bytes)).toBe(want);
  });
});

describe('percentOf', () => {
  it.each([
    [0, 100, 0],
    [1, 3, 33],
    [2, 3, 67],
    [100, 100, 100],
    [150, 100, 100], // more received than announced: capped, never above 100
    [5, 0, null],
    [5, null, null],
  ])('%d of %s is %s', (done, total, want) => {
    expect(percentOf(done, total)).toBe(want);
  });
});

describe('installFraction and the words under the bar', () => {
  const running = (event: InstallStatus extends infer S ? (S extends { phase: 'running'; event: infer E } ? E : never) : never) =>
    ({ phase: 'running', event }) as InstallStatus;
  it.each<[string, InstallStatus, number | null, string | null]>([
    ['idle', { phase: 'idle' }, null, null],
    ['done', { phase: 'done' }, 1, null],
    ['failed', { phase: 'error', error: 'busy', cause: null }, null, null],
    ['running before any message', running(null), null, 'Downloading'],
    ['unpacking', running({ kind: 'unpacking' }), 1, 'Unpacking'],
    ['downloading half', running({ kind: 'downloading', done: 1048576, total: 2097152 }), 0.5, 'Downloading 1.0 MB / 2.0 MB'],
    ['downloading beyond the total', running({ kind: 'downloading', done: 3145728, total: 2097152 }), 1, 'Downloading 3.0 MB / 2.0 MB'],
    ['downloading with a null total', running({ kind: 'downloading', done: 1572864, total: null }), null, 'Downloading 1.5 MB'],
    ['downloading with a zero total', running({ kind: 'downloading', done: 1572864, total: 0 }), null, 'Downloading 1.5 MB'],
  ])('%s', (_name, status, fraction, line) => {
    expect(installFraction(status)).toBe(fraction);
    expect(installProgressLine(t, status)).toBe(line);
  });
});

describe('launcher update progress', () => {
  it.each([
    [{ kind: 'downloading', done: 0, total: null }, 'Updating the launcher'],
    [{ kind: 'downloading', done: 512, total: 1024 }, 'Updating the launcher 50%'],
    [{ kind: 'downloading', done: 4096, total: 1024 }, 'Updating the launcher 100%'],
    [{ kind: 'installing' }, 'Installing; restarting shortly'],
  ] as const)('%j reads %s', (progress, want) => {
    expect(launcherUpdateLine(t, progress)).toBe(want);
  });
});
