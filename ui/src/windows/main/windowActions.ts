// What the main window's own buttons do: minimize to the tray or the
// taskbar, toggle maximize, and close by the close action.

import { invoke } from '../../ipc';
import { currentWindow } from '../../ipc/window';
import type { AppConfig, GeneralConfig } from '../../api/types';
import { trayStore } from '../../stores/tray';

export type CloseChoice = 'minimize' | 'quit';

// Hidden, the window stays reachable from the tray and the hotkeys keep
// working: the page goes on running. Where no tray shows the icon, hidden
// would be out of reach: minimized instead.
function hideOrMinimize(): void {
  if (trayStore.get().shown) {
    currentWindow.hide().catch((e) => console.error('Failed to hide window', e));
  } else {
    currentWindow.minimize().catch((e) => console.error('Failed to minimize window', e));
  }
}

export function minimizeMainWindow(general: GeneralConfig): void {
  if ((general.minimizeToTray ?? true) && trayStore.get().shown) {
    currentWindow.hide().catch((e) => console.error('Failed to hide window to tray', e));
  } else {
    currentWindow.minimize().catch((e) => console.error('Failed to minimize window', e));
  }
}

export function toggleMaximizeMainWindow(): void {
  currentWindow.toggleMaximize().catch((e) => console.error('Failed to toggle maximize', e));
}

export function carryOutClose(choice: CloseChoice): void {
  if (choice === 'quit') invoke('app_exit').catch((e) => console.error('Failed to exit app', e));
  else hideOrMinimize();
}

// Closes by the stored close action; answers false when none is stored and
// the user must be asked.
export function closeMainWindow(general: GeneralConfig): boolean {
  if (general.closeAction === 'quit' || general.closeAction === 'minimize') {
    carryOutClose(general.closeAction);
    return true;
  }
  return false;
}

// The close dialog's answer: with "不再提示" ticked the choice becomes the
// close action (the whole `general` section, not awaited), then it is
// carried out.
export function confirmClose(
  choice: CloseChoice,
  remember: boolean,
  config: AppConfig,
  update: (partial: { general: GeneralConfig }) => Promise<unknown>,
): void {
  if (remember) {
    update({ general: { ...config.general, closeAction: choice } }).catch((e) =>
      console.error('Failed to save close action', e),
    );
  }
  carryOutClose(choice);
}
