// A read-only input that captures a key combination: focusing it starts
// capturing from the current shortcut, every key press is swallowed (but Tab
// and Shift+Tab, which still move the focus), Escape leaves it, and the
// first release leaves it offering a changed, non-empty combination to
// `commit`. A reserved chord, a key that types without Ctrl, Alt or Super, a
// chord the back end cannot register (modifiers alone, a key it does not
// know) and the shortcut of another action are refused: the field keeps the current
// shortcut and says why for a while. A commit the back end refuses says why
// until the field is taken again (a shortcut it saved but could not
// register is told by the hotkey store, under its own field).

import { useEffect, useRef, useState, type KeyboardEvent, type RefObject } from 'react';
import type { HotkeyMigration } from '../api/types';
import { invoke } from '../ipc';
import { backEndRefusal, captureShortcut, isReservedShortcut, isTypingKey, sameShortcut } from '../lib/shortcut';
import { registerShortcuts } from '../stores/hotkeys';
import { settingsStore } from '../stores/settings';

// While a field captures, the back end lets the global shortcuts go: their
// grab would take a chord before the field, and another action's chord
// pressed there would start that action. When it lets go, the stored ones
// are registered again (unless the field's commit registered them already:
// null) and how they fared is noted as for any registration. The calls go
// one after another, so focus moving from field to field ends held.
let captureCalls: Promise<void> = Promise.resolve();
async function letGo(): Promise<void> {
  const asked = settingsStore.get().config.hotkey;
  let answer: HotkeyMigration[] | null;
  try {
    answer = await invoke<HotkeyMigration[] | null>('set_shortcut_capture', { capturing: false });
  } catch (e) {
    await registerShortcuts(asked, () => Promise.reject(e));
    return;
  }
  if (answer !== null) await registerShortcuts(asked, () => Promise.resolve(answer));
}
function holdShortcuts(capturing: boolean): void {
  captureCalls = captureCalls.then(async () => {
    try {
      if (capturing) await invoke('set_shortcut_capture', { capturing });
      else await letGo();
    } catch (e) {
      console.warn('[hotkey] set_shortcut_capture failed:', e);
    }
  });
}

export const REFUSED_SHOWN_MS = 3_000;
export const REFUSED_TEXT = '此快捷键已被系统保留，请使用其他组合键';
export const TYPING_KEY_TEXT = '此键用于打字，请搭配 Ctrl 或 Alt 使用';
export const usedByText = (title: string) => `此快捷键已用于「${title}」，请使用其他组合键`;

// The shortcut of another action, by the title the user knows it by.
export interface OtherShortcut {
  title: string;
  value: string;
}

// Resolves to the back end's text when it refused the shortcut, else null.
export type Commit = (value: string) => Promise<string | null>;

function refusal(value: string, others: readonly OtherShortcut[]): string | null {
  if (isReservedShortcut(value)) return REFUSED_TEXT;
  if (isTypingKey(value)) return TYPING_KEY_TEXT;
  const unusable = backEndRefusal(value);
  if (unusable !== null) return unusable;
  const other = others.find((o) => sameShortcut(o.value, value));
  return other ? usedByText(other.title) : null;
}

export interface ShortcutCapture {
  capturing: boolean;
  // Why the last combination was refused, shown for REFUSED_SHOWN_MS (or,
  // from the back end, until the field is taken again); else null.
  refusal: string | null;
  input: {
    ref: RefObject<HTMLInputElement | null>;
    readOnly: true;
    value: string;
    'data-capturing': boolean;
    onFocus(): void;
    onBlur(): void;
    onKeyDown(e: KeyboardEvent<HTMLInputElement>): void;
    onKeyUp(e: KeyboardEvent<HTMLInputElement>): void;
  };
}

// Tab, with or without Shift, moves between fields as everywhere else.
function movesFocus(e: KeyboardEvent): boolean {
  return e.key === 'Tab' && !e.ctrlKey && !e.altKey && !e.metaKey;
}

export function useShortcutCapture(
  current: string,
  commit: Commit,
  others: readonly OtherShortcut[] = [],
): ShortcutCapture {
  const [shown, setShown] = useState(current);
  const [capturing, setCapturing] = useState(false);
  const [refused, setRefused] = useState<string | null>(null);
  const gone = useRef(false);
  const refusedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Read by the release, which may come before the press's redraw.
  const shownRef = useRef(current);
  // A key went down in this field since it took the focus: a release whose
  // press came elsewhere (the Tab that moved the focus here) commits nothing.
  const pressed = useRef(false);
  const ref = useRef<HTMLInputElement>(null);

  // The shortcuts are held off for this field now.
  const holding = useRef(false);
  const hold = (on: boolean) => {
    if (holding.current === on) return;
    holding.current = on;
    holdShortcuts(on);
  };

  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
      if (refusedTimer.current) clearTimeout(refusedTimer.current);
      if (holding.current) {
        holding.current = false;
        holdShortcuts(false);
      }
    };
  }, []);

  const show = (value: string) => {
    shownRef.current = value;
    setShown(value);
  };
  const leave = () => {
    setCapturing(false);
    ref.current?.blur();
  };
  const refuse = (text: string, forAWhile: boolean) => {
    setRefused(text);
    if (refusedTimer.current) clearTimeout(refusedTimer.current);
    refusedTimer.current = forAWhile ? setTimeout(() => setRefused(null), REFUSED_SHOWN_MS) : null;
  };
  const offer = (value: string) => {
    const why = refusal(value, others);
    if (why !== null) {
      refuse(why, true);
      return;
    }
    void commit(value).then((error) => {
      if (error !== null && !gone.current) refuse(error, false);
    });
  };

  return {
    capturing,
    refusal: refused,
    input: {
      ref,
      readOnly: true,
      value: capturing ? shown : current,
      'data-capturing': capturing,
      onFocus() {
        // A lasting refusal ends here; a timed one runs its time.
        if (refusedTimer.current === null) setRefused(null);
        show(current);
        pressed.current = false;
        setCapturing(true);
        hold(true);
      },
      onBlur() {
        setCapturing(false);
        hold(false);
      },
      onKeyDown(e) {
        if (movesFocus(e)) return;
        e.preventDefault();
        if (!capturing) return;
        if (e.key === 'Escape') {
          leave();
          return;
        }
        pressed.current = true;
        const captured = captureShortcut(e.nativeEvent);
        if (captured) show(captured);
      },
      onKeyUp(e) {
        if (!capturing || !pressed.current || e.key === 'Escape') return;
        const value = shownRef.current;
        if (value !== '' && value !== current) offer(value);
        leave();
      },
    },
  };
}
