// The page's one installation job, shared by the setup and home screens.
import { errorText, failureCause, progressChannel, type InstallProgress } from './api';
import type { Channel } from './bridge';

export type InstallStatus =
  | { phase: 'idle' }
  | { phase: 'running'; event: InstallProgress | null }
  | { phase: 'done' }
  | { phase: 'error'; error: string; cause: string | null };

export type InstallCommand = (onEvent: Channel<InstallProgress>) => Promise<unknown>;

/** The completed fraction of the job, 0 to 1, or none while it is not known. */
export function installFraction(status: InstallStatus): number | null {
  if (status.phase === 'done') return 1;
  if (status.phase !== 'running' || !status.event) return null;
  const e = status.event;
  if (e.kind === 'unpacking') return 1;
  if (e.kind === 'downloading' && typeof e.total === 'number' && e.total !== 0) {
    return Math.min(1, Math.max(0, e.done / e.total));
  }
  return null;
}

export class InstallJob {
  private current: InstallStatus = { phase: 'idle' };
  private busy = false;
  private run = 0;
  private readonly listeners = new Set<(s: InstallStatus) => void>();

  constructor(
    private readonly install: InstallCommand,
    private readonly onComplete: () => void,
  ) {}

  get status(): InstallStatus {
    return this.current;
  }

  subscribe(listener: (s: InstallStatus) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** True when the install command succeeded; false when it failed or a start was running. */
  async start(): Promise<boolean> {
    if (this.busy) return false;
    this.busy = true;
    const run = ++this.run;
    let settled = false;
    this.set({ phase: 'running', event: null });
    // Progress of a finished run must never move the job back to "running".
    const channel = progressChannel<InstallProgress>((event) => {
      if (!settled && run === this.run) this.set({ phase: 'running', event });
    });
    try {
      await this.install(channel);
      settled = true;
      this.set({ phase: 'done' });
      this.onComplete();
      return true;
    } catch (rejection) {
      settled = true;
      this.set({ phase: 'error', error: errorText(rejection), cause: failureCause(rejection) });
      return false;
    } finally {
      this.busy = false;
    }
  }

  private set(s: InstallStatus): void {
    this.current = s;
    for (const l of [...this.listeners]) l(s);
  }
}
