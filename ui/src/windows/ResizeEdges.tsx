// The eight resize handles of a window without a frame: a press with the
// left button on an edge or a corner starts the shell's resize drag, which
// keeps to the window's minimum size.

import type { CSSProperties } from 'react';
import { currentWindow, type ResizeDirection } from '../ipc/window';

const EDGE = 6;
const CORNER = 12;

// The edges keep clear of the corners.
const HANDLES: { direction: ResizeDirection; style: CSSProperties; cursor: string }[] = [
  { direction: 'North', style: { top: 0, left: CORNER, right: CORNER, height: EDGE }, cursor: 'ns-resize' },
  { direction: 'South', style: { bottom: 0, left: CORNER, right: CORNER, height: EDGE }, cursor: 'ns-resize' },
  { direction: 'West', style: { left: 0, top: CORNER, bottom: CORNER, width: EDGE }, cursor: 'ew-resize' },
  { direction: 'East', style: { right: 0, top: CORNER, bottom: CORNER, width: EDGE }, cursor: 'ew-resize' },
  { direction: 'NorthWest', style: { top: 0, left: 0, width: CORNER, height: CORNER }, cursor: 'nwse-resize' },
  { direction: 'NorthEast', style: { top: 0, right: 0, width: CORNER, height: CORNER }, cursor: 'nesw-resize' },
  { direction: 'SouthWest', style: { bottom: 0, left: 0, width: CORNER, height: CORNER }, cursor: 'nesw-resize' },
  { direction: 'SouthEast', style: { bottom: 0, right: 0, width: CORNER, height: CORNER }, cursor: 'nwse-resize' },
];

// `onStart` hears each drag asked for, `onRefused` each the shell refused.
export function ResizeEdges({ onStart, onRefused }: { onStart?: () => void; onRefused?: () => void }) {
  return (
    <>
      {HANDLES.map((h) => (
        <div
          key={h.direction}
          data-resize={h.direction}
          className="absolute z-50"
          style={{ ...h.style, cursor: h.cursor }}
          onMouseDown={(e) => {
            if (e.button !== 0) return;
            e.stopPropagation();
            onStart?.();
            currentWindow.startResizeDragging(h.direction).catch(() => onRefused?.());
          }}
        />
      ))}
    </>
  );
}
