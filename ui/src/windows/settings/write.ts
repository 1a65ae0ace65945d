// The settings pages' writes: each builds its partial from the freshest copy
// of the settings when its turn comes, so fast edits (a typed App ID, a card
// then a field) go out in order and none undoes another's field.

import type { AppConfig, ConfigPatch } from '../../api/types';
import { settingsStore, updateConfig } from '../../stores/settings';

let queue: Promise<unknown> = Promise.resolve();

// A failed write keeps the previous settings; the page shows nothing of it.
export function writeSettings(build: (config: AppConfig) => ConfigPatch | null): Promise<void> {
  const write = queue.then(async () => {
    const partial = build(settingsStore.get().config);
    if (partial) await updateConfig(partial);
  });
  queue = write.catch((e) => console.error('[settings] update_config failed:', e));
  return queue as Promise<void>;
}

// The whole section with the given fields replaced.
export function writeSection<K extends keyof AppConfig>(key: K, change: Partial<AppConfig[K]>): Promise<void> {
  return writeSettings((config) => ({ [key]: { ...config[key], ...change } }) as ConfigPatch);
}
