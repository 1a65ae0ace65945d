// Whether what runs is all saved: the back end keeps the reason of the last
// save that failed until one goes through, whichever window or road saved.
// Read at start and after every announced change; of reads that cross, the
// latest request's answer wins.

import { useEffect } from 'react';
import { getSettingsUnsaved } from '../api/commands';
import { subscribe } from '../ipc/subscribe';
import { createStore, useStore } from './store';

export const unsavedStore = createStore<{ reason: string | null }>({ reason: null });

// What the main window's strip says while changes run unsaved.
export const UNSAVED_STRIP_TEXT = '设置未能保存，退出 talvo 后尚未保存的更改将丢失：';

let asked = 0;

async function readUnsaved(): Promise<void> {
  const number = ++asked;
  try {
    const reason = await getSettingsUnsaved();
    if (number === asked) unsavedStore.set({ reason });
  } catch (e) {
    console.warn('[settings] get_settings_unsaved failed:', e);
  }
}

export function useUnsavedSettings(): string | null {
  useEffect(() => {
    void readUnsaved();
    return subscribe('config:updated', () => void readUnsaved());
  }, []);
  return useStore(unsavedStore, (s) => s.reason);
}
