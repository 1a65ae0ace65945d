// A real shell of the back end in a terminal widget, from the widget's
// creation to its removal: output arrives as "terminal:data" byte lists,
// input goes out as UTF-8 bytes, the shell follows the widget's size.

import { useEffect, useRef, type CSSProperties } from 'react';
import type { Unlisten } from '../../ipc';
import { terminal } from './api';
import { createXtermWidget, type TerminalWidget } from './terminalWidget';

// Ctrl+C, Ctrl+\ and Ctrl+Z: the terminal signals its program and drops the
// input it holds unread.
const SIGNAL_KEYS = new Set([0x03, 0x1c, 0x1a]);

// Sends input in the order it was typed. The back end may run two calls that
// are under way at once in either order, so one write at a time is in
// flight; what is typed meanwhile goes out with the next. Nothing goes out
// before `ready` (the shell's spawn): the back end drops input without a
// shell, so keys typed early wait for it. A signal key is the exception: a
// write in flight answers only once the program has read it all, which a
// busy program never does, so the key goes out at once on its own and drops
// what still waits here, as the terminal drops what it holds. Ctrl+D is
// ordinary input: it ends the line typed before it, so it keeps its place.
export function orderedWriter(
  write: (data: number[]) => Promise<unknown>,
  ready: Promise<unknown>,
): (bytes: Uint8Array) => void {
  let started = false;
  let inFlight = 0;
  let pending: number[] = [];
  const send = (data: number[]) => {
    inFlight += 1;
    write(data)
      .catch((e) => console.error('[terminal] write failed:', e))
      .finally(() => {
        inFlight -= 1;
        flush();
      });
  };
  const flush = () => {
    if (!started || inFlight > 0 || pending.length === 0) return;
    const data = pending;
    pending = [];
    send(data);
  };
  void ready.then(() => {
    started = true;
    flush();
  });
  return (bytes) => {
    const key = bytes.length === 1 ? bytes[0] : -1;
    if (started && inFlight > 0 && SIGNAL_KEYS.has(key)) {
      pending = [];
      send([key]);
      return;
    }
    pending = pending.concat(Array.from(bytes));
    flush();
  };
}

// Ctrl+C copies a selection (else the shell gets the interrupt); Ctrl+V
// pastes the clipboard's text as a paste, which the shell can tell from
// typing (so a copied line break runs nothing). Answers whether the widget
// should still handle the key.
export function terminalKeyHandler(widget: TerminalWidget, clipboard: Pick<Clipboard, 'readText' | 'writeText'>) {
  return (e: KeyboardEvent): boolean => {
    if (e.type !== 'keydown' || !e.ctrlKey || e.shiftKey || e.altKey || e.metaKey) return true;
    const key = e.key.toLowerCase();
    if (key === 'c' && widget.hasSelection()) {
      e.preventDefault();
      clipboard.writeText(widget.getSelection()).catch(() => {});
      return false;
    }
    if (key === 'v') {
      // The browser's own paste would reach the widget a second time.
      e.preventDefault();
      clipboard
        .readText()
        .then((text) => {
          if (text) widget.paste(text);
        })
        .catch(() => {});
      return false;
    }
    return true;
  };
}

export function EmbeddedTerminal({
  className,
  style,
  onStarted,
  createWidget = createXtermWidget,
}: {
  className?: string;
  style?: CSSProperties;
  onStarted?: () => void;
  createWidget?: () => TerminalWidget;
}) {
  const box = useRef<HTMLDivElement>(null);
  const started = useRef(onStarted);
  started.current = onStarted;

  useEffect(() => {
    const container = box.current!;
    const widget = createWidget();
    widget.open(container);
    let shellStarted: () => void = () => {};
    const sendBytes = orderedWriter(terminal.write, new Promise<void>((r) => (shellStarted = r)));
    widget.setKeyHandler(terminalKeyHandler(widget, navigator.clipboard));
    widget.onInput(sendBytes);

    let gone = false;
    let spawned = false;
    let sent = '';
    const sendSize = () => {
      const size = `${widget.cols}x${widget.rows}`;
      if (size === sent) return;
      sent = size;
      terminal.resize(widget.cols, widget.rows).catch((e) => console.error('[terminal] resize failed:', e));
    };

    let unlisten: Unlisten | null = null;
    const listening = terminal
      .onData((bytes) => {
        if (!gone) widget.write(Uint8Array.from(bytes));
      })
      .then((u) => {
        if (gone) u();
        else unlisten = u;
      })
      .catch((e) => console.error('[terminal] cannot listen:', e));

    let frame = requestAnimationFrame(() => {
      frame = 0;
      widget.fit();
      // Listening first, so the shell's first prompt is not missed.
      void listening
        .then(() => (gone ? null : terminal.spawn()))
        .then(() => {
          if (gone) return;
          spawned = true;
          shellStarted();
          sendSize();
          started.current?.();
        })
        .catch((e) => console.error('[terminal] spawn failed:', e));
    });

    const observer = new ResizeObserver(() => {
      if (gone) return;
      widget.fit();
      if (spawned) sendSize();
    });
    observer.observe(container);

    return () => {
      gone = true;
      if (frame) cancelAnimationFrame(frame);
      unlisten?.();
      terminal.kill().catch((e) => console.error('[terminal] kill failed:', e));
      observer.disconnect();
      widget.dispose();
    };
  }, [createWidget]);

  return <div ref={box} data-testid="embedded-terminal" className={className} style={style} />;
}
