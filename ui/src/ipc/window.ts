// The page's own window: the shell operations a page may call, named as in
// the permission set (ui/permissions.json). Each rejects with the shell's
// text when the operation is refused or fails.

import { invoke, listen, type Unlisten } from './index';

export type ResizeDirection =
  | 'East'
  | 'North'
  | 'NorthEast'
  | 'NorthWest'
  | 'South'
  | 'SouthEast'
  | 'SouthWest'
  | 'West';

// Physical pixels.
export interface Monitor {
  position: { x: number; y: number };
  size: { width: number; height: number };
  scaleFactor: number;
}

export const FOCUS_CHANGED_EVENT = 'window:focus-changed';

export const currentWindow = {
  show: () => invoke<null>('window:show'),
  hide: () => invoke<null>('window:hide'),
  minimize: () => invoke<null>('window:minimize'),
  toggleMaximize: () => invoke<null>('window:toggle-maximize'),
  // Logical pixels.
  setSize: (width: number, height: number) => invoke<null>('window:set-size', { width, height }),
  setPosition: (x: number, y: number) => invoke<null>('window:set-position', { x, y }),
  setAlwaysOnTop: (value: boolean) => invoke<null>('window:set-always-on-top', { value }),
  // While the mouse button that started it is held.
  startDragging: () => invoke<null>('window:start-dragging'),
  startResizeDragging: (direction: ResizeDirection) =>
    invoke<null>('window:start-resize-dragging', { direction }),
  currentMonitor: () => invoke<Monitor | null>('window:current-monitor'),
  scaleFactor: () => invoke<number>('window:scale-factor'),
  // This window's focus, true when it gains it.
  onFocusChanged: (handler: (focused: boolean) => void): Promise<Unlisten> =>
    listen<boolean>(FOCUS_CHANGED_EVENT, handler),
};
