import type { JSX } from 'preact';
import { appWindow } from '../bridge';
import type { Texts } from '../texts';

function TitleBarButton({ label, onClick, close = false, children }: {
  label: string;
  onClick: () => void;
  close?: boolean;
  children: JSX.Element;
}) {
  return (
    <button
      type="button"
      class={`titlebar-button${close ? ' titlebar-close' : ''}`}
      aria-label={label}
      title={label}
      onClick={onClick}
    >
      <svg width="11" height="11" viewBox="0 0 11 11" fill="none" stroke="currentColor" stroke-width="1" aria-hidden="true">
        {children}
      </svg>
    </button>
  );
}

/**
 * The window's own title bar (the window has no system frame). A left press on the bar's empty
 * area moves the window and a double press toggles maximise; presses on the buttons do not.
 */
export function TitleBar({ t }: { t: Texts }) {
  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0) return;
    if ((e.target as Element).closest('button')) return;
    if (e.detail === 2) appWindow.toggleMaximize();
    else appWindow.startDragging();
  };
  return (
    <header class="titlebar" data-drag-region onMouseDown={onMouseDown}>
      <div class="titlebar-buttons">
        <TitleBarButton label={t.window.minimize} onClick={appWindow.minimize}>
          <path d="M0 5.5H11" />
        </TitleBarButton>
        <TitleBarButton label={t.window.maximize} onClick={appWindow.toggleMaximize}>
          <rect x="1.5" y="1.5" width="9" height="9" />
        </TitleBarButton>
        <TitleBarButton label={t.window.close} onClick={appWindow.close} close>
          <path d="M0.5 0.5L10.5 10.5M10.5 0.5L0.5 10.5" />
        </TitleBarButton>
      </div>
    </header>
  );
}
