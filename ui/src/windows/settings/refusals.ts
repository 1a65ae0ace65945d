// Why the last write of a settings field was refused, by setting name
// ("ai.apiKey"), with the text it refused, kept until that field's next write
// answers. It lives outside the fields: a key field is left by a click on
// another page or on the close button, which takes the field away before its
// write answers, and the reason must still reach the user. A field shows its
// refusal under it with the refused text in it; a refusal whose field is not
// on screen shows on the settings panel, or, with no panel open, in the main
// window's error strip.

import { createContext, useContext, useEffect } from 'react';
import { tookEffect } from '../../stores/settings';
import { createStore, useStore } from '../../stores/store';

export interface Refusal {
  value: string;
  reason: string;
  // The label of the page that holds the field.
  page: string;
  // A key the keyring would not take was saved all the same: its note
  // belongs beside the field only, not on every page the user goes to.
  saved: boolean;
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

// The answer to a write of `value` into the field `name`: the back end's
// error text, or null when it went through.
export function noteAnswer(name: string, value: string, reason: string | null, page: string): void {
  const byName = { ...refusals.get().byName };
  if (reason === null) delete byName[name];
  else byName[name] = { value, reason, page, saved: tookEffect(reason) };
  refusals.set({ byName });
}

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
