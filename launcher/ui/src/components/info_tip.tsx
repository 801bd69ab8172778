import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import { useAfterFirstPaint } from './after_first_paint';
import { placeTip } from './tip_placement';

/**
 * The tip button under the pointer, if any. While there is one, every other tip is hidden (one
 * tip at a time: the pointer's wins over one that the keyboard focus opened elsewhere). Kept as
 * state from the pointer's own events and marked with classes, because the shipped engine
 * (WebKitGTK) does not re-match a `:has()` rule when the pointer moves.
 */
let pointed: HTMLButtonElement | null = null;

function point(button: HTMLButtonElement | null): void {
  pointed?.classList.remove('infotip-pointed');
  pointed = button;
  button?.classList.add('infotip-pointed');
  document.documentElement.classList.toggle('infotip-pointing', button !== null);
}

/**
 * A small "i" button whose content shows as a tooltip above it while the pointer is over it or
 * it has the keyboard focus. Showing is pure CSS (`:hover`, `:focus-visible`), so a mouse click,
 * which also focuses the button, never leaves it open once the pointer has gone. The tooltip is
 * fixed to the viewport, out of the scrolling content's clip, and placed from the button's box
 * each time it opens; it never takes the pointer, so it cannot swallow a click meant for a
 * control beneath it.
 */
export function InfoTip({ label, children }: { label: string; children?: ComponentChildren }) {
  const button = useRef<HTMLButtonElement>(null);
  const tip = useRef<HTMLSpanElement>(null);
  // The hidden body is not needed for the first paint.
  const bodyShown = useAfterFirstPaint();

  useEffect(() => {
    const b = button.current, t = tip.current;
    if (!b || !t) return;
    const place = () => {
      const r = b.getBoundingClientRect();
      const { left, top } = placeTip(
        { left: r.left, top: r.top, width: r.width, height: r.height },
        { width: t.offsetWidth, height: t.offsetHeight },
        { width: document.documentElement.clientWidth, height: document.documentElement.clientHeight },
      );
      t.style.left = `${left}px`;
      t.style.top = `${top}px`;
    };
    // While it shows, a scroll or a resize moves the button: the tooltip follows. The engine may
    // lay the page out anew a frame after the resize event, so it is placed again then.
    let frame = 0;
    const replace = () => {
      place();
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(place);
    };
    let following = false;
    const follow = () => {
      place();
      if (following) return;
      following = true;
      window.addEventListener('scroll', place, true);
      window.addEventListener('resize', replace);
    };
    const stop = () => {
      if (!following || b.matches(':hover') || b.matches(':focus-visible')) return;
      following = false;
      window.removeEventListener('scroll', place, true);
      window.removeEventListener('resize', replace);
    };
    // Escape closes whichever tip shows, opened by the pointer or by the keyboard, wherever the
    // focus is; it stays closed until the focus leaves the button or the pointer comes to it anew.
    const dismiss = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      if (pointed === b || b.matches(':hover') || b.matches(':focus-visible')) b.classList.add('infotip-dismissed');
    };
    const undismiss = () => b.classList.remove('infotip-dismissed');
    const enter = () => point(b);
    const leave = () => {
      if (pointed === b) point(null);
    };
    b.addEventListener('pointerenter', enter);
    b.addEventListener('pointerleave', leave);
    document.addEventListener('keydown', dismiss);
    b.addEventListener('blur', undismiss);
    b.addEventListener('pointerenter', undismiss);
    b.addEventListener('pointerenter', follow);
    b.addEventListener('focus', follow);
    b.addEventListener('pointerleave', stop);
    b.addEventListener('blur', stop);
    return () => {
      leave();
      b.removeEventListener('pointerenter', enter);
      b.removeEventListener('pointerleave', leave);
      b.removeEventListener('pointerenter', follow);
      b.removeEventListener('focus', follow);
      b.removeEventListener('pointerleave', stop);
      b.removeEventListener('blur', stop);
      document.removeEventListener('keydown', dismiss);
      b.removeEventListener('blur', undismiss);
      b.removeEventListener('pointerenter', undismiss);
      cancelAnimationFrame(frame);
      window.removeEventListener('scroll', place, true);
      window.removeEventListener('resize', replace);
    };
  }, []);

  return (
    <span class="infotip">
      <button ref={button} type="button" class="infotip-button" aria-label={label}>
        i
      </button>
      <span ref={tip} class="infotip-content" role="tooltip">
        {bodyShown && children}
      </span>
    </span>
  );
}
