// The window's copy of the settings, reloaded whenever the back end says
// they changed.

import { useEffect } from 'react';
import { getConfig, updateConfig as updateConfigCommand, updateHotkeys } from '../api/commands';
import { defaultConfig } from '../api/defaults';
import type { AppConfig, ConfigPatch } from '../api/types';
import { subscribe } from '../ipc/subscribe';
import { createStore, useStore } from './store';

export interface SettingsState {
  config: AppConfig;
  isLoaded: boolean;
}

export const settingsStore = createStore<SettingsState>({ config: defaultConfig(), isLoaded: false });

export function setConfig(config: AppConfig): void {
  settingsStore.set({ config, isLoaded: true });
}

// Each answer replaces the whole settings; with loads overlapping, the last
// answer wins.
export async function loadSettings(): Promise<void> {
  try {
    setConfig(await getConfig());
  } catch (e) {
    console.error('[settings] load failed:', e);
  }
}

export async function updateConfig(partial: ConfigPatch): Promise<AppConfig> {
  const next = await updateConfigCommand(partial);
  setConfig(next);
  if ('hotkey' in partial) {
    const replaced = await updateHotkeys(next.hotkey);
    if (replaced.length > 0) console.warn('[hotkey] auto-migrated during update:', replaced);
  }
  return next;
}

export function useSettings(): SettingsState & { updateConfig: typeof updateConfig } {
  const config = useStore(settingsStore, (s) => s.config);
  const isLoaded = useStore(settingsStore, (s) => s.isLoaded);
  useEffect(() => {
    if (!settingsStore.get().isLoaded) void loadSettings();
    return subscribe('config:updated', () => void loadSettings());
  }, []);
  return { config, isLoaded, updateConfig };
}
