// Why the last write of a settings field was refused, by setting name
// ("ai.apiKey"), with the text it refused, kept while it holds: until that
// field's next write answers, the stored value of its setting changes
// (whichever window or road changed it), the stored value is put back into
// the field, or the field stops counting (its service switched to the
// built-in one or another engine). It lives outside the fields: a key field
// is left by a click on another page or on the close button, which takes the
// field away before its write answers, and the reason must still reach the
// user. A field shows its refusal under it with the refused text in it; a
// refusal whose field is not on screen shows on the settings panel, or, with
// no panel open, in the main window's error strip.

import { createContext, useContext, useEffect } from 'react';
import type { AppConfig, KeyringNote } from '../../api/types';
import { afterEverySave, inEffectNotSaved, keptInSettingsFile, settingsStore, tookEffect } from '../../stores/settings';
import { createStore, useStore } from '../../stores/store';
import { selectedEngine } from './engines';

export interface Refusal {
  value: string;
  reason: string;
  // The label of the page that holds the field.
  page: string;
  // The change went through all the same, with a note on how (a key the
  // keyring would not take, kept in the settings file; a change in effect
  // that could not be written): the note belongs beside the field only, not
  // on every page the user goes to.
  saved: boolean;
  // The stored value the answer was given against: the one saved, or for a
  // refusal the one still in use. Once the setting holds another, the
  // answer no longer tells what runs.
  against: string;
}

interface RefusalsState {
  byName: Readonly<Record<string, Refusal>>;
  // Fields and panels on screen: by setting name, and the count of panels.
  onScreen: Readonly<Record<string, number>>;
  panels: number;
}

const refusals = createStore<RefusalsState>({ byName: {}, onScreen: {}, panels: 0 });

// The label of the settings page being shown, for the fields on it.
export const SettingsPageLabel = createContext('');

// A switch's or a choice's value is kept as its text, as a field's is.
export const valueText = (value: unknown): string =>
  typeof value === 'string' ? value : value === undefined ? '' : JSON.stringify(value);

const storedValue = (config: AppConfig, name: string): string => {
  const [section, key] = name.split('.');
  return valueText((config as unknown as Record<string, Record<string, unknown> | undefined>)[section]?.[key]);
};

// Whether the field's setting is used by what runs: a service's own
// credentials count only while that service is chosen.
function counts(config: AppConfig, name: string): boolean {
  if (name.startsWith('ai.')) return !config.ai.useBuiltin;
  if (name.startsWith('volcAsr.')) return selectedEngine(config) === 'volc-custom';
  return true;
}

// A note that the change went through stays while the setting holds what was
// saved, whatever else changes (one on a key kept in config.json only until
// the keyring took it); a refusal only while its field counts.
const holds = (r: Refusal, name: string, config: AppConfig) =>
  r.saved ? !keptInSettingsFile(r.reason) || keptInFile(config, name) : counts(config, name);

const keptInFile = (config: AppConfig, name: string) =>
  ((config as AppConfig & KeyringNote).keysKeptInFile ?? []).includes(name);

// The answer to a write of `value` into the field `name`: the back end's
// error text, or null when it went through.
export function noteAnswer(name: string, value: string, reason: string | null, page: string): void {
  const byName = { ...refusals.get().byName };
  delete byName[name];
  if (reason !== null) {
    const saved = tookEffect(reason);
    const { config } = settingsStore.get();
    const answer = { value, reason, page, saved, against: saved ? value : storedValue(config, name) };
    // The window's copy may not have heard yet that the key is kept in the file.
    if (saved || holds(answer, name, config)) byName[name] = answer;
  }
  refusals.set({ byName });
}

// The stored value was put back into the field `name`: nothing needs writing,
// and what was refused there no longer stands in its way.
export function endRefusal(name: string): void {
  const { [name]: ended, ...rest } = refusals.get().byName;
  if (ended && !ended.saved) refusals.set({ byName: rest });
}

// The window reloads its settings whenever any window or road changed them:
// an answer ends once its setting moves away from the value it was given
// against, or once its field stops counting.
let seen = settingsStore.get().config;
settingsStore.subscribe(() => {
  const { config } = settingsStore.get();
  const before = seen;
  seen = config;
  if (config === before) return;
  const byName = refusals.get().byName;
  const kept = Object.fromEntries(
    Object.entries(byName).filter(([name, r]) => {
      const now = storedValue(config, name);
      const movedAway = now !== storedValue(before, name) && now !== r.against;
      return !movedAway && holds(r, name, config);
    }),
  );
  if (Object.keys(kept).length !== Object.keys(byName).length) refusals.set({ byName: kept });
});

// A save that went through wrote everything that ran: no note that a change
// runs unsaved holds any longer.
afterEverySave(() => {
  const byName = refusals.get().byName;
  const kept = Object.fromEntries(Object.entries(byName).filter(([, r]) => !inEffectNotSaved(r.reason)));
  if (Object.keys(kept).length !== Object.keys(byName).length) refusals.set({ byName: kept });
});

export function useRefusal(name: string): Refusal | undefined {
  return useStore(refusals, (s) => s.byName[name]);
}

function count(name: string, by: number) {
  const onScreen = refusals.get().onScreen;
  refusals.set({ onScreen: { ...onScreen, [name]: (onScreen[name] ?? 0) + by } });
}

// The field `name` is on screen while the calling component is mounted.
export function useOnScreen(name: string): void {
  useEffect(() => {
    count(name, 1);
    return () => count(name, -1);
  }, [name]);
}

export function usePanelOnScreen(): void {
  useEffect(() => {
    refusals.set({ panels: refusals.get().panels + 1 });
    return () => refusals.set({ panels: refusals.get().panels - 1 });
  }, []);
}

// The refusals whose field is not on screen (nothing was saved), one line
// each ("AI 润色：…"), joined by line breaks; the empty text when there are
// none. With `unlessPanel`, the empty text while a settings panel shows them.
export function useRefusalsElsewhere(unlessPanel = false): string {
  return useStore(refusals, (s) =>
    unlessPanel && s.panels > 0
      ? ''
      : Object.entries(s.byName)
          .filter(([name, r]) => !s.onScreen[name] && !r.saved)
          .map(([, r]) => `${r.page}：${r.reason}`)
          .join('\n'));
}

export function usePageLabel(): string {
  return useContext(SettingsPageLabel);
}

// Forgets every refusal (for tests, whose windows start afresh).
export function clearRefusals(): void {
  refusals.set({ byName: {} });
}
