// Alt+Space is the default chat shortcut; the system must not take it as
// "open the window menu". Only the default action is cancelled: the press
// still reaches the page's own handlers.

export function isAltSpace(ev: Pick<KeyboardEvent, 'altKey' | 'code'>): boolean {
  return ev.altKey && ev.code === 'Space';
}

export function installAltSpaceGuard(target: Window): () => void {
  const onKeyDown = (ev: KeyboardEvent) => {
    if (isAltSpace(ev)) ev.preventDefault();
  };
  // Capture phase on the window runs before every handler of the page.
  target.addEventListener('keydown', onKeyDown, { capture: true });
  return () => target.removeEventListener('keydown', onKeyDown, { capture: true });
}

// An Enter that submits: not the one that commits an input method's
// composition (half-typed pinyin). WebKit reports that Enter with the
// composition key code 229, sometimes with isComposing already cleared.
export const COMPOSITION_KEY_CODE = 229;

interface EnterLike {
  key: string;
  keyCode: number;
  isComposing?: boolean;
  nativeEvent?: { isComposing?: boolean };
}

export function isSubmitEnter(ev: EnterLike): boolean {
  if (ev.key !== 'Enter' || ev.keyCode === COMPOSITION_KEY_CODE) return false;
  return !(ev.nativeEvent?.isComposing ?? ev.isComposing ?? false);
}
