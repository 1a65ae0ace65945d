// The settings pages' writes: each builds its partial from the freshest copy
// of the settings when its turn comes, so fast edits (a typed App ID, a card
// then a field) go out in order and none undoes another's field.

import type { AppConfig, ConfigPatch } from '../../api/types';
import { errorText } from '../../ipc';
import { readFreshSettings, settingsStore, updateConfig } from '../../stores/settings';

let queue: Promise<string | null> = Promise.resolve(null);

// A section's service key, written only by a change of its own: the
// window's copy may hold none (read while the keyring was locked) while the
// back end holds the key, and writing that copy back would delete it.
const KEY_FIELDS: Partial<Record<keyof AppConfig, string>> = { ai: 'apiKey', volcAsr: 'accessToken' };

// The patch without each service key it leaves as in the copy it was built from.
function withoutUnchangedKeys(partial: ConfigPatch, base: AppConfig): ConfigPatch {
  const out: Record<string, unknown> = { ...partial };
  for (const [section, field] of Object.entries(KEY_FIELDS) as [keyof AppConfig, string][]) {
    const fields = out[section] as Record<string, unknown> | undefined;
    if (fields === undefined || !(field in fields)) continue;
    if (fields[field] !== (base[section] as unknown as Record<string, unknown>)[field]) continue;
    const rest = { ...fields };
    delete rest[field];
    out[section] = rest;
  }
  return out as ConfigPatch;
}

// Resolves to the back end's error text when the write failed, else null;
// it never rejects. A failed write keeps the previous settings, except for a
// service key the keyring would not take: that change is saved (the key in
// the settings file) and the text says why; and for a change the data folder
// would not take: it runs until talvo quits, and the text says so. Before
// the window has read the settings its copy holds only defaults: the patch
// is built from the stored settings, read first, never from those.
export function writeSettings(build: (config: AppConfig) => ConfigPatch | null): Promise<string | null> {
  const write = queue.then(async () => {
    const { config, isLoaded } = settingsStore.get();
    const base = isLoaded ? config : await readFreshSettings();
    const partial = build(base);
    if (partial) await updateConfig(withoutUnchangedKeys(partial, base));
    return null;
  });
  queue = write.catch((e: unknown) => {
    console.error('[settings] update_config failed:', e);
    return errorText(e);
  });
  return queue;
}

// The whole section with the given fields replaced (its key only when changed).
export function writeSection<K extends keyof AppConfig>(key: K, change: Partial<AppConfig[K]>): Promise<string | null> {
  return writeSettings((config) => ({ [key]: { ...config[key], ...change } }) as ConfigPatch);
}

// A page that is going away cannot wait for the writes queued before this
// one: the fields go out at once, and the back end merges them into their
// section, so an earlier write still on its way loses nothing.
export function writeFieldsNow<K extends keyof AppConfig>(key: K, change: Partial<AppConfig[K]>): void {
  updateConfig({ [key]: change } as ConfigPatch, { now: true }).catch((e: unknown) =>
    console.error('[settings] update_config failed:', e));
}
