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
 * too small; then pushed sideways as far as needed to stay inside the viewport. When it fits
 * whole neither above nor below, it stands beside the button (right, else left), level with it
 * as far as the window allows, so that it does not hide the button it explains; failing that, on
 * the side with more room, moved into the window. A tooltip larger than the viewport keeps its
 * top-left corner inside, a margin from the edges.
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
    const level = clamp(button.top + button.height / 2 - tip.height / 2, TIP_MARGIN, viewport.height - TIP_MARGIN - tip.height);
    const right = button.left + button.width + TIP_GAP;
    const leftOf = button.left - TIP_GAP - tip.width;
    if (tip.height <= viewport.height - 2 * TIP_MARGIN) {
      if (right + tip.width <= viewport.width - TIP_MARGIN) return { left: right, top: level };
      if (leftOf >= TIP_MARGIN) return { left: leftOf, top: level };
    }
    // Fits nowhere whole: the side with more room, shifted into the window.
    const roomAbove = button.top, roomBelow = viewport.height - (button.top + button.height);
    top = clamp(roomAbove > roomBelow ? above : below, TIP_MARGIN, viewport.height - TIP_MARGIN - tip.height);
  }
  return { left, top };
}
