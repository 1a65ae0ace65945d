// The window's copy of the settings, reloaded whenever the back end says
// they changed. However many page parts show settings, the window listens
// once and reads once per change; of answers that cross, the one to the
// latest request wins.

import { useEffect } from 'react';
import { getConfig, updateConfig as updateConfigCommand, updateHotkeys } from '../api/commands';
import { defaultConfig } from '../api/defaults';
import type { AppConfig, ConfigPatch } from '../api/types';
import { errorText } from '../ipc';
import { subscribe } from '../ipc/subscribe';
import { registerShortcuts } from './hotkeys';
import { createStore, useStore } from './store';
import { unsavedStore } from './unsaved';

export interface SettingsState {
  config: AppConfig;
  isLoaded: boolean;
  // Why the last read failed while nothing was loaded yet, else null.
  loadError?: string | null;
}

export const settingsStore = createStore<SettingsState>({ config: defaultConfig(), isLoaded: false, loadError: null });

export function setConfig(config: AppConfig): void {
  settingsStore.set({ config, isLoaded: true, loadError: null });
}

// Resolves once the window holds the stored settings; rejects with the
// reason when the read failed before any settings were loaded.
export function whenSettingsLoaded(): Promise<void> {
  return new Promise((resolve, reject) => {
    let stop = () => {};
    const check = () => {
      const { isLoaded, loadError } = settingsStore.get();
      if (!isLoaded && !loadError) return;
      stop();
      if (isLoaded) resolve();
      else reject(new Error(loadError ?? ''));
    };
    stop = settingsStore.subscribe(check);
    check();
  });
}

// Every read and write of the whole settings takes a number when it is sent;
// an answer older than one already taken is stale and dropped, so a slow
// read can never put back what a later write changed. The back end serves
// requests side by side, so a request sent while a write is unanswered could
// be served before that write and still carry the higher number: each
// request is sent only once the writes sent before it have answered (but
// for a page's last write, see updateConfig).
let requestsSent = 0;
let newestTaken = 0;
let writesAnswered: Promise<void> = Promise.resolve();

async function afterEarlierWrites(): Promise<void> {
  let seen: Promise<void> | null = null;
  while (seen !== writesAnswered) {
    seen = writesAnswered;
    await seen;
  }
}

async function inOrder(request: () => Promise<AppConfig>, writes: boolean, waits = true): Promise<AppConfig> {
  if (waits) await afterEarlierWrites();
  const number = ++requestsSent;
  const answer = request();
  // A write sent at once may have overtaken one still unanswered: both count.
  if (writes) {
    // Settled to nothing, so the answers do not nest one write deeper each time.
    writesAnswered = Promise.all([writesAnswered, answer.catch(() => undefined)]).then(() => undefined);
  }
  const config = await answer;
  if (number > newestTaken) {
    newestTaken = number;
    setConfig(config);
  }
  return config;
}

// The stored settings, read now; they become the window's copy unless a
// later request has answered already.
export function readFreshSettings(): Promise<AppConfig> {
  return inOrder(getConfig, false);
}

async function readSettings(): Promise<void> {
  try {
    await readFreshSettings();
  } catch (e) {
    console.error('[settings] load failed:', e);
    if (!settingsStore.get().isLoaded) settingsStore.set({ loadError: errorText(e) });
  }
}

// One read at a time: changes announced while one runs are read once after it.
let reading: Promise<void> | null = null;
let readAgain = false;

export function loadSettings(): Promise<void> {
  if (reading) {
    readAgain = true;
    return reading;
  }
  reading = (async () => {
    do {
      readAgain = false;
      await readSettings();
    } while (readAgain);
    reading = null;
  })();
  return reading;
}

// `now`: the page is going away and would not live to send a write that
// waits for the earlier ones; it goes out at once.
// `expected`: refused unless the stored settings still hold these values
// (lib/guardedWrite.ts).
export async function updateConfig(
  partial: ConfigPatch,
  { now = false, expected }: { now?: boolean; expected?: ConfigPatch } = {},
): Promise<AppConfig> {
  let next: AppConfig;
  try {
    next = await inOrder(() => updateConfigCommand(partial, expected), true, !now);
  } catch (e) {
    // Not written but running: the window's copy follows before the caller
    // hears why, so a write built next does not undo it.
    if (inEffectNotSaved(errorText(e))) await runningChange(partial);
    else if (keptInSettingsFile(errorText(e))) saved();
    throw e;
  }
  saved();
  await registerChanged(partial, next);
  return next;
}

// Told after each save that the back end made (with a key kept in the
// settings file, too): the file then holds everything that ran.
const saveListeners = new Set<() => void>();

export function afterEverySave(listener: () => void): () => void {
  saveListeners.add(listener);
  return () => saveListeners.delete(listener);
}

function saved(): void {
  for (const l of [...saveListeners]) l();
}

// So is one by another window or the back end (a dictation's record): the
// back end says nothing runs unsaved any more.
let unsavedBefore = unsavedStore.get().reason;
unsavedStore.subscribe(() => {
  const now = unsavedStore.get().reason;
  if (unsavedBefore !== null && now === null) saved();
  unsavedBefore = now;
});

async function registerChanged(partial: ConfigPatch, next: AppConfig): Promise<void> {
  if (!('hotkey' in partial)) return;
  // A shortcut another application holds is saved as chosen; the hotkey
  // store tells that it does not work.
  const replaced = await registerShortcuts(next.hotkey, updateHotkeys);
  if (replaced.length > 0) console.warn('[hotkey] auto-migrated during update:', replaced);
}

async function runningChange(partial: ConfigPatch): Promise<void> {
  try {
    await registerChanged(partial, await readFreshSettings());
  } catch (e) {
    console.error('[settings] reading the change in effect failed:', e);
  }
}

// update_config's answer when the keyring would not take a key: the change
// was saved all the same, the key in the settings file.
export const keptInSettingsFile = (reason: string) => reason.endsWith('，密钥暂存在 config.json 中，钥匙串可用后会自动移入');

// update_config's answer when the data folder could not be written: the
// change runs until talvo quits, and every window shows it.
export const inEffectNotSaved = (reason: string) =>
  reason.endsWith('；更改已生效，但未能保存，退出 talvo 后将丢失');

// A write answered with a reason whose change runs all the same: its note
// belongs beside the field, which shows the value in effect.
export const tookEffect = (reason: string) => keptInSettingsFile(reason) || inEffectNotSaved(reason);

// The window's one listener, kept while any page part uses the settings.
let users = 0;
let stopListening: (() => void) | null = null;

function startUsing(): void {
  if (users++ === 0) stopListening = subscribe('config:updated', () => void loadSettings());
  if (!settingsStore.get().isLoaded && !reading) void loadSettings();
}

function stopUsing(): void {
  if (--users > 0) return;
  stopListening?.();
  stopListening = null;
}

// For a part that keeps the settings outside React (the main page's start):
// loads them now and follows every change until the returned release.
export function followSettings(): () => void {
  startUsing();
  let released = false;
  return () => {
    if (released) return;
    released = true;
    stopUsing();
  };
}

export function useSettings(): SettingsState & { updateConfig: typeof updateConfig } {
  const config = useStore(settingsStore, (s) => s.config);
  const isLoaded = useStore(settingsStore, (s) => s.isLoaded);
  const loadError = useStore(settingsStore, (s) => s.loadError ?? null);
  useEffect(() => {
    startUsing();
    return stopUsing;
  }, []);
  return { config, isLoaded, loadError, updateConfig };
}
