// Drag regions: an element marked with the attribute data-drag-region moves
// its window while the left button is held on it, and a double click on it
// toggles maximise. Only the marked element itself counts, so buttons
// inside a title bar keep their clicks.

export const DRAG_REGION_ATTRIBUTE = 'data-drag-region';

type Call = (cmd: string) => Promise<unknown>;

export function installDragRegions(doc: Document, call: Call): () => void {
  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0) return;
    const target = e.target;
    if (!(target instanceof Element) || !target.hasAttribute(DRAG_REGION_ATTRIBUTE)) return;
    e.preventDefault();
    const cmd = e.detail >= 2 ? 'window:internal-toggle-maximize' : 'window:start-dragging';
    call(cmd).catch((err: unknown) => console.warn(`[window] ${cmd} failed:`, err));
  };
  doc.addEventListener('mousedown', onMouseDown);
  return () => doc.removeEventListener('mousedown', onMouseDown);
}
