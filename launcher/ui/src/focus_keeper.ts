/**
 * Keeps the keyboard focus on the page when the control that holds it goes away under the
 * player: disabled while its work runs (the disc-image check after the file dialog), or taken
 * off the page because its step moved on (a saved image closes the chooser, a finished setup
 * gives way to the home screen). The engine then drops the focus to the document, and the next
 * Tab would start again at the top of the page.
 *
 * The rule: a control that is disabled keeps its claim and gets the focus back once it is enabled
 * again, unless the player has put the focus elsewhere in between. A control that left the page
 * hands the focus to the nearest next action: the first enabled `[data-next-action]` inside the
 * closest of its former ancestors that is still on the page, else the first one anywhere, else
 * the open setup step's card. The player's own moves are never overruled: a focus that leaves
 * a control still there and enabled (Tab past the page's last control) ends its claim, and so
 * does every press of the pointer.
 */

const NEXT_ACTION = '[data-next-action]';
const LANDING = '[data-focus-landing]';

function isDisabled(e: Element): boolean {
  return (e as HTMLButtonElement).disabled === true;
}

function nextAction(scope: ParentNode): HTMLElement | null {
  for (const e of scope.querySelectorAll<HTMLElement>(NEXT_ACTION)) {
    if (!isDisabled(e) && e.getClientRects().length > 0) return e;
  }
  return null;
}

/** Starts keeping the focus inside `root`; returns the stop. */
export function keepFocus(root: HTMLElement): () => void {
  // The control that last held the focus, and its ancestors up to the root as they were then;
  // whether it showed the focus ring (the keyboard put it there), which the focus keeps when it
  // moves on, so a mouse player sees no ring appear.
  let held: HTMLElement | null = null;
  let ancestors: Element[] = [];
  let ring = false;

  const hold = (e: HTMLElement) => {
    held = e;
    ring = e.matches(':focus-visible');
    ancestors = [];
    for (let a = e.parentElement; a && a !== root; a = a.parentElement) ancestors.push(a);
  };
  const focus = (e: HTMLElement) => e.focus({ focusVisible: ring } as FocusOptions);
  const lost = () => {
    const active = document.activeElement;
    return !active || active === document.body || active === document.documentElement;
  };

  const land = () => {
    if (!held) return;
    if (held.isConnected) {
      // Disabled: it waits. Enabled again with the focus still nowhere: it takes it back.
      if (!isDisabled(held) && lost()) focus(held);
      return;
    }
    if (!lost()) return;
    let target: HTMLElement | null = null;
    for (const a of ancestors) {
      if (a.isConnected && (target = nextAction(a))) break;
    }
    target ??= nextAction(root) ?? root.querySelector<HTMLElement>(LANDING);
    held = null;
    if (target) focus(target);  // focusin holds it
  };

  const onFocusIn = (e: FocusEvent) => {
    if (e.target instanceof HTMLElement && root.contains(e.target)) hold(e.target);
  };
  const onFocusOut = (e: FocusEvent) => {
    const from = e.target;
    // Read once the focus has moved: a window that loses the keyboard keeps its active element.
    queueMicrotask(() => {
      if (held && from === held && held.isConnected && !isDisabled(held) && lost()) held = null;
    });
  };
  const onPointerDown = () => {
    held = null;  // what the press focuses, if anything, is held from its focusin
  };
  const observer = new MutationObserver(land);
  observer.observe(root, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled'] });
  root.addEventListener('focusin', onFocusIn);
  root.addEventListener('focusout', onFocusOut);
  document.addEventListener('pointerdown', onPointerDown, true);
  return () => {
    document.removeEventListener('pointerdown', onPointerDown, true);
    observer.disconnect();
    root.removeEventListener('focusin', onFocusIn);
    root.removeEventListener('focusout', onFocusOut);
  };
}
