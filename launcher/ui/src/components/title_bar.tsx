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

/** How far the pointer moves, pressed, before a press on the bar becomes a move of the window. */
export const DRAG_THRESHOLD_PX = 4;

/**
 * The window's own title bar (the window has no system frame). A left press on the bar's empty
 * area moves the window once the pointer has moved a few pixels, and a double press toggles
 * maximise; presses on the buttons do not. The move is not started at the press itself: the window
 * manager takes the pointer for the move, and the second press of a double press would never reach
 * the page.
 */
export function TitleBar({ t }: { t: Texts }) {
  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0) return;
    if ((e.target as Element).closest('button')) return;
    if (e.detail >= 2) {
      if (e.detail === 2) appWindow.toggleMaximize();
      return;
    }
    const x0 = e.screenX, y0 = e.screenY;
    const stop = () => {
      window.removeEventListener('mousemove', move, true);
      window.removeEventListener('mouseup', stop, true);
      window.removeEventListener('blur', stop);
    };
    const move = (m: MouseEvent) => {
      if ((m.buttons & 1) === 0) return stop();
      if (Math.hypot(m.screenX - x0, m.screenY - y0) < DRAG_THRESHOLD_PX) return;
      stop();
      appWindow.startDragging();
    };
    window.addEventListener('mousemove', move, true);
    window.addEventListener('mouseup', stop, true);
    window.addEventListener('blur', stop);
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
