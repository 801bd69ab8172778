import { describe, expect, it } from 'vitest';
import type { InstallProgress } from './api';
import type { Channel } from './bridge';
import { CommandRefusal } from './bridge';
import { InstallJob, type InstallStatus } from './install_job';

/** An install command whose answer and progress the test gives by hand. */
function manualInstall() {
  const runs: Array<{ channel: Channel<InstallProgress>; resolve(): void; reject(e: unknown): void }> = [];
  const command = (channel: Channel<InstallProgress>) =>
    new Promise<null>((resolve, reject) => runs.push({ channel, resolve: () => resolve(null), reject }));
  return { runs, command };
}

describe('InstallJob', () => {
  it('runs one job at a time: a second start resolves false at once and the first goes on', async () => {
    const { runs, command } = manualInstall();
    let completed = 0;
    const job = new InstallJob(command, () => completed++);
    const first = job.start();
    const second = job.start();
    await expect(second).resolves.toBe(false);
    expect(runs).toHaveLength(1);
    expect(job.status).toEqual({ phase: 'running', event: null });
    runs[0].channel.onMessage({ kind: 'unpacking' });
    expect(job.status).toEqual({ phase: 'running', event: { kind: 'unpacking' } });
    runs[0].resolve();
    await expect(first).resolves.toBe(true);
    expect(job.status).toEqual({ phase: 'done' });
    expect(completed).toBe(1);
  });

  it('ignores progress that comes after the job has finished', async () => {
    const { runs, command } = manualInstall();
    const seen: InstallStatus[] = [];
    const job = new InstallJob(command, () => {});
    job.subscribe((s) => seen.push(s));
    const run = job.start();
    runs[0].resolve();
    await run;
    runs[0].channel.onMessage({ kind: 'downloading', done: 1, total: 2 });
    expect(job.status).toEqual({ phase: 'done' });
    expect(seen.map((s) => s.phase)).toEqual(['running', 'done']);
  });

  it.each([
    ['a code', 'busy', 'busy', null],
    ['an error object', new Error('No space left on device (os error 28)'), 'No space left on device (os error 28)', null],
    ['a refusal with its cause', new CommandRefusal('No space left on device (os error 28)', 'noSpace'),
      'No space left on device (os error 28)', 'noSpace'],
  ])('fails with the text and cause of %s and can be started again', async (_name, rejection, text, cause) => {
    const { runs, command } = manualInstall();
    let completed = 0;
    const job = new InstallJob(command, () => completed++);
    const run = job.start();
    runs[0].reject(rejection);
    await expect(run).resolves.toBe(false);
    expect(job.status).toEqual({ phase: 'error', error: text, cause });
    expect(completed).toBe(0);
    const again = job.start();
    expect(job.status).toEqual({ phase: 'running', event: null });
    runs[1].resolve();
    await expect(again).resolves.toBe(true);
  });
});
