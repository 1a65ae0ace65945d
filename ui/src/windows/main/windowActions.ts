// What the main window's own buttons do: minimize to the tray or the
// taskbar, toggle maximize, and close by the close action.

import { errorText, invoke } from '../../ipc';
import { currentWindow } from '../../ipc/window';
import type { ConfigPatch, GeneralConfig } from '../../api/types';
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

// How long the close dialog waits for its choice to be written.
export const CLOSE_SAVE_LIMIT_MS = 3000;

// The close dialog's answer: with "不再提示" ticked the choice becomes the
// close action, written (that one field, not the window's copy of the whole
// section) before it is carried out, since a quit would end the write.
// Answers why it could not be written within the limit, and then nothing is
// carried out; null once it has been, or once the close was called off
// (取消) while the choice was being written.
export async function confirmClose(
  choice: CloseChoice,
  remember: boolean,
  update: (partial: ConfigPatch) => Promise<unknown>,
  stillWanted: () => boolean = () => true,
  limitMs = CLOSE_SAVE_LIMIT_MS,
): Promise<string | null> {
  if (remember) {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const late = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${limitMs / 1000} 秒内没有保存完成`)), limitMs);
    });
    try {
      await Promise.race([update({ general: { closeAction: choice } }), late]);
    } catch (e) {
      console.error('Failed to save close action', e);
      return `关闭方式未能保存：${errorText(e)}`;
    } finally {
      clearTimeout(timer);
    }
  }
  if (stillWanted()) carryOutClose(choice);
  return null;
}
