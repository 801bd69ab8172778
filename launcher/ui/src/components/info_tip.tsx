import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { placeTip } from './tip_placement';

// Whether a screen has been painted yet. The tooltips' bodies are hidden until asked for, so the
// first paint does not wait for their text to be styled and laid out: they join the page in the
// frame after it. Tooltips of any later screen get their bodies at once.
let firstPaintDone = false;

function useBodyAfterFirstPaint(): boolean {
  const [shown, setShown] = useState(firstPaintDone);
  useEffect(() => {
    // Effects run once the frame that holds the new screen has been painted.
    firstPaintDone = true;
    if (!shown) setShown(true);
  }, []);
  return shown;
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
  const bodyShown = useBodyAfterFirstPaint();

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
    // While it shows, a scroll or a resize moves the button: the tooltip follows.
    let following = false;
    const follow = () => {
      place();
      if (following) return;
      following = true;
      window.addEventListener('scroll', place, true);
      window.addEventListener('resize', place);
    };
    const stop = () => {
      if (!following || b.matches(':hover') || b.matches(':focus-visible')) return;
      following = false;
      window.removeEventListener('scroll', place, true);
      window.removeEventListener('resize', place);
    };
    b.addEventListener('pointerenter', follow);
    b.addEventListener('focus', follow);
    b.addEventListener('pointerleave', stop);
    b.addEventListener('blur', stop);
    return () => {
      b.removeEventListener('pointerenter', follow);
      b.removeEventListener('focus', follow);
      b.removeEventListener('pointerleave', stop);
      b.removeEventListener('blur', stop);
      window.removeEventListener('scroll', place, true);
      window.removeEventListener('resize', place);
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
