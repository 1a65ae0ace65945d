// What the back end says of this start's settings file: reset to the
// defaults with the old file kept (and where), or unreadable and therefore
// never saved over. Shown in the main window's strip for the whole run.

import { invoke } from '../ipc';
import { createStore } from './store';

export const configNoticeStore = createStore<{ notice: string | null }>({ notice: null });

export function loadConfigNotice(): Promise<void> {
  return invoke<string | null>('get_config_notice').then(
    (notice) => configNoticeStore.set({ notice }),
    (e) => console.error('Failed to ask how the settings file loaded', e),
  );
}
