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
