import { useEffect, useState } from 'preact/hooks';

// Whether the page's first screen has been painted. What its first frame can do without (the
// language toggle, the settings below the Play button, the tooltips' hidden bodies) joins it a
// frame later, so the first paint waits only for what the player needs first. Any later screen
// renders whole.
let firstPaintDone = false;

/** False while the page's first screen renders, true once its first frame is out of the way. */
export function useAfterFirstPaint(): boolean {
  const [after, setAfter] = useState(firstPaintDone);
  useEffect(() => {
    // Effects run once the first frame has been drawn, but it may not be on the screen yet:
    // work laid out now would hold it back. The frame after it begins once it is out.
    firstPaintDone = true;
    if (after) return;
    let timer = 0;
    const next = () => {
      cancelAnimationFrame(frame);
      clearTimeout(hidden);
      timer = window.setTimeout(() => setAfter(true));
    };
    const frame = requestAnimationFrame(next);
    // A page that is not on screen gets no frames: the rest comes all the same.
    const hidden = window.setTimeout(next, 100);
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(hidden);
      clearTimeout(timer);
    };
  }, []);
  return after;
}
