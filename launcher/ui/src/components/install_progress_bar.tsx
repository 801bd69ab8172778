import { formatMegabytes } from '../format';
import { installFraction, type InstallStatus } from '../install_job';
import type { Texts } from '../texts';

/** The words under the bar while the job runs; none in the other phases. */
export function installProgressLine(t: Texts, status: InstallStatus): string | null {
  if (status.phase !== 'running') return null;
  const e = status.event;
  if (!e) return t.install.downloading;
  if (e.kind === 'unpacking') return t.install.unpacking;
  let line = `${t.install.downloading} ${formatMegabytes(e.done)}`;
  if (typeof e.total === 'number' && e.total !== 0) line += ` / ${formatMegabytes(e.total)}`;
  return line;
}

export function InstallProgressBar({ status, t, compact = false }: { status: InstallStatus; t: Texts; compact?: boolean }) {
  const fraction = installFraction(status);
  const line = compact ? null : installProgressLine(t, status);
  return (
    <div class="install-progress">
      <div
        class="bar-track bar-install"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={fraction === null ? undefined : Math.round(fraction * 100)}
      >
        {fraction === null ? (
          <div class="bar-fill bar-indeterminate" />
        ) : (
          <div class="bar-fill" style={{ width: `${fraction * 100}%` }} />
        )}
      </div>
      {line !== null && <div class="install-line">{line}</div>}
    </div>
  );
}
