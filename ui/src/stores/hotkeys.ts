// Which global shortcuts the last registration this window asked for could
// not have: the back end registers each one whatever became of the others
// and names every failure on a line of its own ("Failed to register
// toggle_chat shortcut: …"). The settings show each under its field, the
// home page at start. When the back end repaired a stored text before the
// registration failed, a last line names the repairs ("Repaired shortcuts:"
// and their JSON array): they were saved all the same, and each failure is
// the repaired text's.

import type { HotkeyConfig, HotkeyMigration } from '../api/types';
import { CommandError, errorText, invoke } from '../ipc';
import { subscribe } from '../ipc/subscribe';
import { sameShortcut } from '../lib/shortcut';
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

const REPAIRED_PREFIX = 'Repaired shortcuts: ';

// A failed registration's answer split into the repairs its last line names
// (none without that line) and the rest. The JSON holds no line break.
export function repairsOf(error: string): { repaired: HotkeyMigration[]; rest: string } {
  const at = error.lastIndexOf('\n' + REPAIRED_PREFIX);
  if (at >= 0) {
    try {
      const repaired: unknown = JSON.parse(error.slice(at + 1 + REPAIRED_PREFIX.length));
      if (Array.isArray(repaired)) return { repaired: repaired as HotkeyMigration[], rest: error.slice(0, at) };
    } catch {
      // Not the back end's line: the whole text is the answer.
    }
  }
  return { repaired: [], rest: error };
}

// The shortcuts as registered: `asked` with each repair in place.
function withRepairs(asked: HotkeyConfig, repaired: readonly HotkeyMigration[]): HotkeyConfig {
  const out = { ...asked };
  for (const m of repaired) out[m.field] = m.newValue;
  return out;
}

// A failed call whose repairs were saved nonetheless: they still need
// announcing.
export class RepairedButNotRegisteredError extends CommandError {
  constructor(
    message: string,
    readonly repaired: HotkeyMigration[],
  ) {
    super(message);
    this.name = 'RepairedButNotRegisteredError';
  }
}

// What the back end replaced in the stored shortcuts at this page's start,
// shown until the user dismisses it.
export const hotkeyMigrationsStore = createStore<{ migrations: HotkeyMigration[] }>({ migrations: [] });

export const hotkeyStatusStore = createStore<{ failures: HotkeyFailure[] }>({ failures: [] });

// The last registration's failures and the shortcuts a keyboard change cost
// since (the back end tries those again until it has them); the store shows
// both, a registration's failure first.
let registrationFailed: HotkeyFailure[] = [];
let lostSinceChange: HotkeyFailure[] = [];
// Registrations noted so far: an answer asked for before the last one is old.
let registrations = 0;

function publishFailures() {
  const lost = lostSinceChange.filter((l) => !registrationFailed.some((f) => f.field === l.field));
  hotkeyStatusStore.set({ failures: [...registrationFailed, ...lost] });
}

function noteRegistration(failures: HotkeyFailure[]) {
  registrations += 1;
  registrationFailed = failures;
  // A registration grabs every shortcut anew: what was lost before is
  // told again by the back end if it still is.
  lostSinceChange = [];
  publishFailures();
}

export const LOST_SHORTCUTS_EVENT = 'hotkey:lost_changed';

export interface LostShortcut {
  shortcut: string;
  reason: string;
}

export const lostShortcutText = (reason: string) => `键盘布局变化后未能重新占用这个快捷键，正在自动重试：${reason}`;

const FIELDS: readonly HotkeyField[] = ['toggle', 'toggleTranslate', 'toggleChat'];

// The fields whose shortcut a keyboard change cost, by the back end's list.
export function lostFailures(lost: readonly LostShortcut[], hotkey: HotkeyConfig): HotkeyFailure[] {
  const out: HotkeyFailure[] = [];
  for (const l of lost) {
    for (const field of FIELDS) {
      if (sameShortcut(hotkey[field], l.shortcut)) out.push({ field, shortcut: hotkey[field], text: lostShortcutText(l.reason) });
    }
  }
  return out;
}

// Reads which shortcuts a keyboard change has cost (a window may start long
// after it was told), then follows the back end's word on them; answers the
// way to stop. `loaded` resolves once `hotkey` answers the stored shortcuts,
// which the read's answer is matched against.
export function followLostShortcuts(hotkey: () => HotkeyConfig, loaded: () => Promise<void>): () => void {
  let stopped = false;
  // A word heard, or a registration, is newer than the answer to a question
  // asked before it.
  let heard = false;
  const note = (lost: readonly LostShortcut[]) => {
    lostSinceChange = lostFailures(lost, hotkey());
    publishFailures();
  };
  const stopListening = subscribe<{ lost: LostShortcut[] }>(LOST_SHORTCUTS_EVENT, (p) => {
    heard = true;
    note(p.lost ?? []);
  });
  const asked = registrations;
  invoke<{ lost: LostShortcut[] }>('get_lost_hotkeys')
    .then(async (p) => {
      // Without the stored shortcuts there is nothing to match them to; that
      // failure is told where the settings are.
      const matched = await loaded().then(
        () => true,
        () => false,
      );
      if (matched && !stopped && !heard && registrations === asked) note(p.lost ?? []);
    })
    .catch((e) => console.error('Failed to read the shortcuts a keyboard change cost', e));
  return () => {
    stopped = true;
    stopListening();
  };
}

// Registers `asked` through `register` (register_hotkeys or update_hotkeys)
// and notes how each shortcut fared. Shortcuts another application holds
// are no failure of the call: it answers the repairs, and the store tells
// which failed, each under the text it was registered as. Any other failure
// is the call's (a RepairedButNotRegisteredError when texts were repaired).
export async function registerShortcuts(
  asked: HotkeyConfig,
  register: (config: HotkeyConfig) => Promise<HotkeyMigration[]>,
): Promise<HotkeyMigration[]> {
  let replaced: HotkeyMigration[];
  try {
    replaced = await register(asked);
  } catch (e) {
    const { repaired, rest } = repairsOf(errorText(e));
    const failures = registrationFailures(rest, withRepairs(asked, repaired));
    if (failures === null) {
      if (repaired.length > 0) throw new RepairedButNotRegisteredError(rest, repaired);
      throw e;
    }
    console.warn('[hotkey] not registered:', failures.map((f) => f.text));
    noteRegistration(failures);
    return repaired;
  }
  noteRegistration([]);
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
