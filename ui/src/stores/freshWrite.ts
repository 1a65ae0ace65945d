// Whole-list writes that lose nothing another window or the back end added:
// each write reads the settings right before composing its patch, so it
// builds on the stored list rather than on this page's copy, goes in only
// over what it read, and the writes of one writer run one after another.

import { useSyncExternalStore } from 'react';
import type { AppConfig, ConfigPatch } from '../api/types';
import { writeOverFreshRead } from '../lib/guardedWrite';
import { errorText } from '../ipc';
import { afterEverySave, inEffectNotSaved, readFreshSettings, updateConfig } from './settings';

// Composes the patch from the settings just read; null writes nothing (the
// item to change is gone, or the change is already there).
export type Compose = (fresh: AppConfig) => ConfigPatch | null;

export type FreshWriter = ((compose: Compose) => Promise<AppConfig | null>) & {
  // Why the writer's last write in the background did not go through (or
  // runs unsaved), until a later one does; null when nothing is to be told.
  trouble(): string | null;
  subscribe(listener: () => void): () => void;
  setTrouble(reason: string | null): void;
};

export function createFreshWriter(): FreshWriter {
  let previous: Promise<unknown> = Promise.resolve();
  let trouble: string | null = null;
  const listeners = new Set<() => void>();
  const setTrouble = (reason: string | null) => {
    if (reason === trouble) return;
    trouble = reason;
    for (const l of [...listeners]) l();
  };
  // Any save that goes through writes what ran unsaved too.
  afterEverySave(() => {
    if (trouble !== null && inEffectNotSaved(trouble)) setTrouble(null);
  });
  const write = (compose: Compose) => {
    const run = previous
      .catch(() => undefined)
      .then(() =>
        // Composed again when the list changed between the read and the write.
        writeOverFreshRead(readFreshSettings, compose, (patch, expected) => updateConfig(patch, { expected })),
      );
    previous = run;
    return run;
  };
  return Object.assign(write, {
    trouble: () => trouble,
    subscribe: (listener: () => void) => {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    setTrouble,
  });
}

// Pages do not wait for their writes; a failure leaves the list on screen
// as it was (or, run unsaved, as it runs), and the page shows why
// (`useWriteTrouble`) until a later write goes through.
export function writeInBackground(writer: FreshWriter, compose: Compose, what: string): void {
  writer(compose).then(
    (written) => {
      if (written !== null) writer.setTrouble(null);
    },
    (e: unknown) => {
      console.error(`[settings] ${what} failed:`, e);
      writer.setTrouble(errorText(e));
    },
  );
}

export function useWriteTrouble(writer: FreshWriter): string | null {
  return useSyncExternalStore(writer.subscribe, writer.trouble);
}
