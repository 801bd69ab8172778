import type { ComponentChildren } from 'preact';

/**
 * A small "i" button whose content shows as a tooltip above it while the pointer is over it or
 * the keyboard focus is inside it (both are pure CSS, so nothing can leave it stuck open).
 */
export function InfoTip({ label, children }: { label: string; children?: ComponentChildren }) {
  return (
    <span class="infotip">
      <button type="button" class="infotip-button" aria-label={label}>
        i
      </button>
      <span class="infotip-content" role="tooltip">
        {children}
      </span>
    </span>
  );
}
