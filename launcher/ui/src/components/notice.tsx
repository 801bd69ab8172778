import type { ComponentChildren } from 'preact';

export type NoticeTone = 'ok' | 'warn' | 'error' | 'info';

/** A tinted box of small text. */
export function Notice({ tone, children, class: cls }: { tone: NoticeTone; children?: ComponentChildren; class?: string }) {
  return (
    <div class={`notice notice-${tone}${cls ? ` ${cls}` : ''}`} role={tone === 'error' ? 'alert' : undefined}>
      {children}
    </div>
  );
}
