// Whole-list writes that lose nothing another window or the back end added:
// each write reads the settings right before composing its patch, so it
// builds on the stored list rather than on this page's copy, goes in only
// over what it read, and the writes of one writer run one after another.

import type { AppConfig, ConfigPatch } from '../api/types';
import { writeOverFreshRead } from '../lib/guardedWrite';
import { readFreshSettings, updateConfig } from './settings';

// Composes the patch from the settings just read; null writes nothing (the
// item to change is gone, or the change is already there).
export type Compose = (fresh: AppConfig) => ConfigPatch | null;

export type FreshWriter = (compose: Compose) => Promise<AppConfig | null>;

export function createFreshWriter(): FreshWriter {
  let previous: Promise<unknown> = Promise.resolve();
  return (compose) => {
    const run = previous
      .catch(() => undefined)
      .then(() =>
        // Composed again when the list changed between the read and the write.
        writeOverFreshRead(readFreshSettings, compose, (patch, expected) => updateConfig(patch, { expected })),
      );
    previous = run;
    return run;
  };
}

// Pages do not wait for their writes; a failure leaves the list on screen
// as it was and goes to the console.
export function writeInBackground(writer: FreshWriter, compose: Compose, what: string): void {
  writer(compose).catch((e: unknown) => console.error(`[settings] ${what} failed:`, e));
}
