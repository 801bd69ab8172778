/** Where a tooltip goes so that all of it stays inside the window. */

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** Space between the tooltip and its button, and between the tooltip and the window's edges. */
export const TIP_GAP = 8;
export const TIP_MARGIN = 8;

/**
 * Above the button and aligned to its right edge when it fits; below it when the space above is
 * too small; then pushed sideways and up or down as far as needed to stay inside the viewport.
 * A tooltip larger than the viewport keeps its top-left corner inside, a margin from the edges.
 */
export function placeTip(button: Box, tip: { width: number; height: number }, viewport: { width: number; height: number }) {
  const clamp = (value: number, low: number, high: number) => Math.max(low, Math.min(value, high));
  const left = clamp(button.left + button.width - tip.width, TIP_MARGIN, viewport.width - TIP_MARGIN - tip.width);
  const above = button.top - TIP_GAP - tip.height;
  const below = button.top + button.height + TIP_GAP;
  let top: number;
  if (above >= TIP_MARGIN) {
    top = above;
  } else if (below + tip.height <= viewport.height - TIP_MARGIN) {
    top = below;
  } else {
    // Fits on neither side whole: the side with more room, shifted into the window.
    const roomAbove = button.top, roomBelow = viewport.height - (button.top + button.height);
    top = clamp(roomAbove > roomBelow ? above : below, TIP_MARGIN, viewport.height - TIP_MARGIN - tip.height);
  }
  return { left, top };
}
