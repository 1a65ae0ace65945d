// Whether a tray shows talvo's icon. Without one a hidden main window has no
// way back, so hiding becomes minimizing to the taskbar. Until the back end
// has answered, the tray counts as shown, as it does on most desktops.

import { invoke, listen } from '../ipc';
import { createStore } from './store';

export const TRAY_SHOWN_EVENT = 'tray:shown_changed';

export interface TrayState {
  shown: boolean;
}

export const trayStore = createStore<TrayState>({ shown: true });

// Follows the back end's answer and its changes; answers the way to stop.
export function followTray(): () => void {
  let stopped = false;
  // A change heard is newer than the answer to a question asked before it.
  let heard = false;
  let unlisten: (() => void) | undefined;
  listen<{ shown: boolean }>(TRAY_SHOWN_EVENT, (p) => {
    heard = true;
    trayStore.set({ shown: p.shown });
  }).then(
    (u) => {
      if (stopped) u();
      else unlisten = u;
    },
    (e) => console.error('Failed to follow the tray', e),
  );
  invoke<boolean>('get_tray_shown').then(
    (shown) => {
      if (!stopped && !heard) trayStore.set({ shown });
    },
    (e) => console.error('Failed to ask whether a tray shows the icon', e),
  );
  return () => {
    stopped = true;
    unlisten?.();
  };
}
