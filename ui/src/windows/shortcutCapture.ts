// A read-only input that captures a key combination: focusing it starts
// capturing from the current shortcut, every key press is swallowed, Escape
// leaves it, and the first release offers a changed, non-empty combination
// to `commit` and leaves it.

import { useRef, useState, type KeyboardEvent, type RefObject } from 'react';
import { captureShortcut } from '../lib/shortcut';

export interface ShortcutCapture {
  capturing: boolean;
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

export function useShortcutCapture(current: string, commit: (value: string) => void): ShortcutCapture {
  const [shown, setShown] = useState(current);
  const [capturing, setCapturing] = useState(false);
  // Read by the release, which may come before the press's redraw.
  const shownRef = useRef(current);
  const ref = useRef<HTMLInputElement>(null);

  const show = (value: string) => {
    shownRef.current = value;
    setShown(value);
  };
  const leave = () => {
    setCapturing(false);
    ref.current?.blur();
  };

  return {
    capturing,
    input: {
      ref,
      readOnly: true,
      value: capturing ? shown : current,
      'data-capturing': capturing,
      onFocus() {
        show(current);
        setCapturing(true);
      },
      onBlur: () => setCapturing(false),
      onKeyDown(e) {
        e.preventDefault();
        if (!capturing) return;
        if (e.key === 'Escape') {
          leave();
          return;
        }
        const captured = captureShortcut(e.nativeEvent);
        if (captured) show(captured);
      },
      onKeyUp(e) {
        if (!capturing || e.key === 'Escape') return;
        const value = shownRef.current;
        if (value !== '' && value !== current) commit(value);
        leave();
      },
    },
  };
}
