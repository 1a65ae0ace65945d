// A whole-list write goes in only over the values it was composed from: the
// write carries them as `expected`, the back end refuses it when the stored
// settings changed since the read, and the write is composed again from a
// new read. So a record or a word stored meanwhile, by another window or by
// the back end, is never undone by a list written back.

import type { AppConfig, ConfigPatch } from '../api/types';
import { errorText } from '../ipc';

// update_config's refusal when `expected` no longer holds.
export const CHANGED_SINCE_READ = 'the settings changed since they were read';

// Every attempt refused means another writer changed the list each time;
// past this many the write gives up and says why.
export const MAX_ATTEMPTS = 100;
export const KEPT_CHANGING_TEXT = '设置一直在被其他窗口修改，这次更改未能保存，请重试';

// The values `patch` replaces, as `fresh` holds them: the sections' fields
// the patch names.
export function readValuesOf(fresh: AppConfig, patch: ConfigPatch): ConfigPatch {
  const expected: Record<string, unknown> = {};
  for (const [section, fields] of Object.entries(patch)) {
    const stored = (fresh as unknown as Record<string, unknown>)[section];
    if (fields === null || typeof fields !== 'object' || Array.isArray(fields) || stored === null || typeof stored !== 'object') {
      expected[section] = stored;
      continue;
    }
    const read: Record<string, unknown> = {};
    for (const key of Object.keys(fields)) read[key] = (stored as Record<string, unknown>)[key];
    expected[section] = read;
  }
  return expected as ConfigPatch;
}

// Reads, composes and writes until the write goes in over what it read;
// null from `compose` writes nothing.
export async function writeOverFreshRead<T>(
  read: () => Promise<AppConfig>,
  compose: (fresh: AppConfig) => ConfigPatch | null,
  write: (patch: ConfigPatch, expected: ConfigPatch) => Promise<T>,
): Promise<T | null> {
  for (let attempt = 1; ; attempt++) {
    const fresh = await read();
    const patch = compose(fresh);
    if (patch === null) return null;
    try {
      return await write(patch, readValuesOf(fresh, patch));
    } catch (e) {
      if (errorText(e) !== CHANGED_SINCE_READ) throw e;
      if (attempt >= MAX_ATTEMPTS) throw new Error(KEPT_CHANGING_TEXT);
    }
  }
}
