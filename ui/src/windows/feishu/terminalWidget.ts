// The terminal widget behind EmbeddedTerminal: xterm with its fitting
// add-on, in the look the Feishu window uses. Tests of the component give it
// a fake with the same shape.

import { FitAddon } from '@xterm/addon-fit';
import { Terminal, type ITerminalOptions } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';

export const TERMINAL_OPTIONS: ITerminalOptions = {
  fontFamily: '"JetBrains Mono", "Fira Code", "Cascadia Code", monospace',
  fontSize: 13,
  lineHeight: 1.4,
  cursorBlink: true,
  scrollback: 1000,
  // The shell's bare line feeds start a new line at the left margin.
  convertEol: true,
  theme: {
    background: '#0d0d11',
    foreground: '#d4d4d8',
    cursor: '#6366f1',
    cursorAccent: '#0d0d11',
    black: '#1e1e2e',
    brightBlack: '#585b70',
    red: '#f38ba8',
    brightRed: '#f38ba8',
    green: '#a6e3a1',
    brightGreen: '#a6e3a1',
    yellow: '#f9e2af',
    brightYellow: '#f9e2af',
    blue: '#89b4fa',
    brightBlue: '#89b4fa',
    magenta: '#cba6f7',
    brightMagenta: '#cba6f7',
    cyan: '#89dceb',
    brightCyan: '#89dceb',
    white: '#cdd6f4',
    brightWhite: '#cdd6f4',
  },
};

export interface TerminalWidget {
  readonly cols: number;
  readonly rows: number;
  open(container: HTMLElement): void;
  // Columns and rows fitted to the container.
  fit(): void;
  // Output bytes; a character split across two writes shows whole.
  write(bytes: Uint8Array): void;
  // What the user typed or the widget pasted, as bytes to send.
  onInput(handler: (bytes: Uint8Array) => void): void;
  // Hands text to the program as pasted: bracketed when the program asked
  // for that, line breaks as the Enter key sends them. It arrives through
  // onInput.
  paste(text: string): void;
  // Runs before the widget handles a key event; false keeps it from the widget.
  setKeyHandler(handler: (e: KeyboardEvent) => boolean): void;
  hasSelection(): boolean;
  getSelection(): string;
  dispose(): void;
}

const encoder = new TextEncoder();

export function createXtermWidget(): TerminalWidget {
  const term = new Terminal(TERMINAL_OPTIONS);
  const fitAddon = new FitAddon();
  term.loadAddon(fitAddon);
  return {
    get cols() {
      return term.cols;
    },
    get rows() {
      return term.rows;
    },
    open: (container) => term.open(container),
    fit: () => fitAddon.fit(),
    write: (bytes) => term.write(bytes),
    onInput: (handler) => {
      term.onData((data) => handler(encoder.encode(data)));
      // Mouse reports of old terminals: one byte per character, not UTF-8.
      term.onBinary((data) => handler(Uint8Array.from(data, (c) => c.charCodeAt(0) & 0xff)));
    },
    paste: (text) => term.paste(text),
    setKeyHandler: (handler) => term.attachCustomKeyEventHandler(handler),
    hasSelection: () => term.hasSelection(),
    getSelection: () => term.getSelection(),
    dispose: () => term.dispose(),
  };
}
