import { describe, expect, it } from 'vitest';
import { placeTip } from './components/tip_placement';

const VIEW = { width: 760, height: 560 };
const TIP = { width: 256, height: 100 };
const button = (left: number, top: number) => ({ left, top, width: 20, height: 20 });

describe('placeTip', () => {
  it.each([
    ['room above: above, right edges aligned', button(400, 300), TIP, { left: 164, top: 192 }],
    ['near the left edge: pushed right to the margin', button(40, 300), TIP, { left: 8, top: 192 }],
    ['near the right edge: kept inside', button(745, 300), TIP, { left: 496, top: 192 }],
    ['under the title bar with no room above: below', button(400, 50), TIP, { left: 164, top: 78 }],
    ['exactly the margin above: still above', button(400, 116), TIP, { left: 164, top: 8 }],
    ['room neither above nor below: beside it on the right, level with it', button(400, 300), { width: 256, height: 400 }, { left: 428, top: 110 }],
    ['room neither above nor below, near the bottom: beside it, moved up into the window', button(400, 500), { width: 256, height: 500 }, { left: 428, top: 52 }],
    ['room neither above nor below nor on the right: beside it on the left', button(600, 150), { width: 256, height: 400 }, { left: 336, top: 8 }],
    ['room nowhere whole, more above: moved down into the window, over the button', button(300, 300), { width: 500, height: 400 }, { left: 8, top: 8 }],
    ['room nowhere whole, more below: moved up into the window, over the button', button(300, 150), { width: 500, height: 400 }, { left: 8, top: 152 }],
    ['larger than the window: the top-left corner stays in', button(400, 300), { width: 900, height: 700 }, { left: 8, top: 8 }],
  ])('%s', (_, b, tip, want) => {
    expect(placeTip(b, tip, VIEW)).toEqual(want);
  });
});
