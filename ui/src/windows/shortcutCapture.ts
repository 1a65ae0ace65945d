// A read-only input that captures a key combination: focusing it starts
// capturing from the current shortcut, every key press is swallowed (but Tab
// and Shift+Tab, which still move the focus), Escape leaves it, and the
// first release leaves it offering a changed, non-empty combination to
// `commit`. A reserved chord or a lone key that typing needs is refused: the
// field keeps the current shortcut and says so for a while.

import { useEffect, useRef, useState, type KeyboardEvent, type RefObject } from 'react';
import { captureShortcut, isRefusedShortcut } from '../lib/shortcut';

export const REFUSED_SHOWN_MS = 3_000;
export const REFUSED_TEXT = '此快捷键已被系统保留，请使用其他组合键';

export interface ShortcutCapture {
  capturing: boolean;
  // A refused combination was offered within the last REFUSED_SHOWN_MS.
  refused: boolean;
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

export function useShortcutCapture(current: string, commit: (value: string) => void): ShortcutCapture {
  const [shown, setShown] = useState(current);
  const [capturing, setCapturing] = useState(false);
  const [refused, setRefused] = useState(false);
  const refusedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Read by the release, which may come before the press's redraw.
  const shownRef = useRef(current);
  // A key went down in this field since it took the focus: a release whose
  // press came elsewhere (the Tab that moved the focus here) commits nothing.
  const pressed = useRef(false);
  const ref = useRef<HTMLInputElement>(null);

  useEffect(() => () => {
    if (refusedTimer.current) clearTimeout(refusedTimer.current);
  }, []);

  const show = (value: string) => {
    shownRef.current = value;
    setShown(value);
  };
  const leave = () => {
    setCapturing(false);
    ref.current?.blur();
  };
  const refuse = () => {
    setRefused(true);
    if (refusedTimer.current) clearTimeout(refusedTimer.current);
    refusedTimer.current = setTimeout(() => setRefused(false), REFUSED_SHOWN_MS);
  };

  return {
    capturing,
    refused,
    input: {
      ref,
      readOnly: true,
      value: capturing ? shown : current,
      'data-capturing': capturing,
      onFocus() {
        show(current);
        pressed.current = false;
        setCapturing(true);
      },
      onBlur: () => setCapturing(false),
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
        if (value !== '' && value !== current) {
          if (isRefusedShortcut(value)) refuse();
          else commit(value);
        }
        leave();
      },
    },
  };
}
