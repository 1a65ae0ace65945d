// Which global shortcuts the last registration this window asked for could
// not have: the back end registers each one whatever became of the others
// and names every failure on a line of its own ("Failed to register
// toggle_chat shortcut: …"). The settings show each under its field, the
// home page at start.

import type { HotkeyConfig, HotkeyMigration } from '../api/types';
import { errorText } from '../ipc';
import { createStore, useStore } from './store';

export type HotkeyField = keyof HotkeyConfig;

export interface HotkeyFailure {
  field: HotkeyField;
  // The text that was to be registered: once the setting holds another, the
  // failure is old news.
  shortcut: string;
  // The back end's line.
  text: string;
}

const FIELDS_BY_LABEL: Record<string, HotkeyField> = {
  toggle: 'toggle',
  toggle_translate: 'toggleTranslate',
  toggle_chat: 'toggleChat',
};
const FAILED_LINE = /^Failed to register (toggle|toggle_translate|toggle_chat) shortcut: /;

// The failures an answer tells of, or null when it is something else (a
// refusal, a failed save): then the registration did not change.
export function registrationFailures(error: string, asked: HotkeyConfig): HotkeyFailure[] | null {
  const failures: HotkeyFailure[] = [];
  for (const line of error.split('\n')) {
    const match = FAILED_LINE.exec(line);
    if (!match) return null;
    const field = FIELDS_BY_LABEL[match[1]];
    failures.push({ field, shortcut: asked[field], text: line });
  }
  return failures;
}

export const hotkeyStatusStore = createStore<{ failures: HotkeyFailure[] }>({ failures: [] });

// Registers `asked` through `register` (register_hotkeys or update_hotkeys)
// and notes how each shortcut fared. Shortcuts another application holds
// are no failure of the call: it answers the repairs (none then), and the
// store tells which failed. Any other failure is the call's.
export async function registerShortcuts(
  asked: HotkeyConfig,
  register: (config: HotkeyConfig) => Promise<HotkeyMigration[]>,
): Promise<HotkeyMigration[]> {
  let replaced: HotkeyMigration[];
  try {
    replaced = await register(asked);
  } catch (e) {
    const failures = registrationFailures(errorText(e), asked);
    if (failures === null) throw e;
    console.warn('[hotkey] not registered:', failures.map((f) => f.text));
    hotkeyStatusStore.set({ failures });
    return [];
  }
  hotkeyStatusStore.set({ failures: [] });
  return replaced;
}

// The failures that still stand for the shortcuts of `hotkey`.
export function standingFailures(failures: readonly HotkeyFailure[], hotkey: HotkeyConfig): HotkeyFailure[] {
  return failures.filter((f) => hotkey[f.field] === f.shortcut);
}

// The failure of one field's current shortcut, or null.
export function useHotkeyFailure(field: HotkeyField, current: string): string | null {
  const failures = useStore(hotkeyStatusStore, (s) => s.failures);
  return failures.find((f) => f.field === field && f.shortcut === current)?.text ?? null;
}
