// Shortcut texts ("Alt+Period", "Ctrl+Shift+K", "LCtrl"): turning a key press
// into one, showing one, and refusing the combinations editing and the
// system need.

// The parts of a key press these functions read (a KeyboardEvent has them).
export interface KeyPress {
  key?: string;
  code?: string;
  location?: number;
  ctrlKey?: boolean;
  altKey?: boolean;
  shiftKey?: boolean;
  metaKey?: boolean;
}

const GENERIC_BY_KEY: Record<string, string> = {
  control: 'Ctrl',
  alt: 'Alt',
  shift: 'Shift',
  meta: 'Meta',
};

const KEY_NAMES: Record<string, string> = {
  esc: 'Escape',
  escape: 'Escape',
  spacebar: 'Space',
  ' ': 'Space',
  enter: 'Enter',
  tab: 'Tab',
  backspace: 'Backspace',
  delete: 'Delete',
  insert: 'Insert',
  home: 'Home',
  end: 'End',
  pageup: 'PageUp',
  pagedown: 'PageDown',
  arrowup: 'Up',
  up: 'Up',
  arrowdown: 'Down',
  down: 'Down',
  arrowleft: 'Left',
  left: 'Left',
  arrowright: 'Right',
  right: 'Right',
};

const KEPT_NUMPAD_CODES = new Set([
  'NumpadAdd',
  'NumpadSubtract',
  'NumpadMultiply',
  'NumpadDivide',
  'NumpadDecimal',
  'NumpadEnter',
]);

export const reservedShortcuts: readonly string[] = [
  'Ctrl+C', 'LCtrl+C', 'RCtrl+C',
  'Ctrl+X', 'LCtrl+X', 'RCtrl+X',
  'Ctrl+V', 'LCtrl+V', 'RCtrl+V',
  'Ctrl+Z', 'LCtrl+Z', 'RCtrl+Z',
  'Ctrl+A', 'LCtrl+A', 'RCtrl+A',
  'LCtrl', 'RCtrl', 'LAlt',
  'Alt+F4', 'Alt+Tab', 'Alt+Shift+Tab',
  'Ctrl+Alt+Delete', 'Ctrl+Shift+Esc',
  'Meta+C', 'Meta+X', 'Meta+V', 'Meta+Z', 'Meta+A', 'Meta+Q', 'Meta+W', 'Meta+Tab', 'Meta+Space',
];
const RESERVED = new Set(reservedShortcuts);

const LOCATION_LEFT = 1;
const LOCATION_RIGHT = 2;

export function modifierSideName(key: string, location: number | undefined): string | null {
  const generic = GENERIC_BY_KEY[key.toLowerCase()];
  if (!generic) return null;
  if (location === LOCATION_LEFT) return `L${generic}`;
  if (location === LOCATION_RIGHT) return `R${generic}`;
  return generic;
}

export function genericModifier(name: string): string | null {
  for (const generic of Object.values(GENERIC_BY_KEY)) {
    if (name === generic || name === `L${generic}` || name === `R${generic}`) return generic;
  }
  return null;
}

export function shortcutKeyName(ev: KeyPress): string | null {
  const key = ev.key;
  if (!key) return null;
  const side = modifierSideName(key, ev.location);
  if (side) return side;
  const lower = key.toLowerCase();
  if (lower === 'unidentified' || lower === 'process' || lower === 'dead') return null;
  if (Object.hasOwn(KEY_NAMES, lower)) return KEY_NAMES[lower];
  if (/^f\d{1,2}$/.test(lower)) return key.toUpperCase();
  // Letters are ASCII only: on other layouts the physical code below names the key.
  if (/^[a-z]$/i.test(key)) return key.toUpperCase();
  if (/^\d$/.test(key)) return key;
  const code = ev.code ?? '';
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit(\d)$/.exec(code);
  if (m) return m[1];
  if (/^Numpad\d$/.test(code) || KEPT_NUMPAD_CODES.has(code)) return code;
  return key;
}

export function captureShortcut(ev: KeyPress): string | null {
  const held: string[] = [];
  if (ev.ctrlKey) held.push('Ctrl');
  if (ev.altKey) held.push('Alt');
  if (ev.shiftKey) held.push('Shift');
  if (ev.metaKey) held.push('Meta');
  const name = shortcutKeyName(ev);
  if (name === null) return held.length > 0 ? held.join('+') : null;
  const generic = genericModifier(name);
  const parts = generic === null ? held : held.filter((m) => m !== generic);
  return [...parts, name].join('+');
}

const APPLE_SYMBOLS: Record<string, string> = {
  Meta: '⌘',
  LMeta: '⌘',
  RMeta: '⌘',
  Shift: '⇧',
  Alt: '⌥',
  LAlt: '⌥',
  RAlt: '⌥',
  Ctrl: '⌃',
};

function currentPlatform(): string {
  return typeof navigator === 'undefined' ? '' : navigator.platform ?? '';
}

export function formatShortcut(text: string, platform: string = currentPlatform()): string {
  const parts = text.split('+').map((p) => p.trim());
  if (platform.toUpperCase().includes('MAC')) {
    return parts.map((p) => (Object.hasOwn(APPLE_SYMBOLS, p) ? APPLE_SYMBOLS[p] : p)).join('');
  }
  return parts.join(' + ');
}

export function isReservedShortcut(text: string): boolean {
  return RESERVED.has(text);
}

// Keys that type nothing: taken from every application, nothing stops working.
function typesNothing(key: string): boolean {
  return /^F([1-9]|1\d|2[0-4])$/.test(key) || /^(Pause|ScrollLock|AudioVolume\w+|Media\w+)$/.test(key);
}

// Modifiers that stop a key from typing (Shift alone still types).
const HOLDING = new Set(['Ctrl', 'Alt', 'Meta']);

// A key that types, edits or moves the cursor, with none of Ctrl, Alt or
// Meta: taken as a global shortcut, it would stop working in every
// application. Modifiers alone are not judged here.
export function isTypingKey(text: string): boolean {
  const parts = text.split('+').map((p) => p.trim());
  const main = parts[parts.length - 1];
  if (genericModifier(main) !== null || typesNothing(main)) return false;
  return !parts.slice(0, -1).some((p) => HOLDING.has(genericModifier(p) ?? ''));
}

// What a capture field refuses to commit.
export function isRefusedShortcut(text: string): boolean {
  return isReservedShortcut(text) || isTypingKey(text);
}

// The names the back end reads as one key, so "Alt+." and "Alt+Period" are
// the same shortcut.
const SAME_MODIFIER: Record<string, string> = {
  CONTROL: 'CTRL', OPTION: 'ALT', SUPER: 'META', CMD: 'META', COMMAND: 'META',
  CMDORCTRL: 'CTRL', CMDORCONTROL: 'CTRL', COMMANDORCTRL: 'CTRL', COMMANDORCONTROL: 'CTRL',
};
const SAME_KEY: Record<string, string> = {
  ',': 'COMMA', '-': 'MINUS', '.': 'PERIOD', "'": 'QUOTE', ';': 'SEMICOLON', '/': 'SLASH', '=': 'EQUAL',
  '[': 'BRACKETLEFT', '\\': 'BACKSLASH', ']': 'BRACKETRIGHT', '`': 'BACKQUOTE', ESC: 'ESCAPE',
  ARROWUP: 'UP', ARROWDOWN: 'DOWN', ARROWLEFT: 'LEFT', ARROWRIGHT: 'RIGHT',
  VOLUMEUP: 'AUDIOVOLUMEUP', VOLUMEDOWN: 'AUDIOVOLUMEDOWN', VOLUMEMUTE: 'AUDIOVOLUMEMUTE',
};
const MODIFIER_NAMES = new Set(['CTRL', 'ALT', 'SHIFT', 'META']);

function keyIdentity(part: string): string {
  const upper = part.toUpperCase();
  if (Object.hasOwn(SAME_KEY, upper)) return SAME_KEY[upper];
  const m = /^(?:KEY([A-Z])|DIGIT(\d)|NUM(?:PAD)?(\w+))$/.exec(upper);
  if (m) return m[1] ?? m[2] ?? `NUMPAD${m[3]}`;
  return upper;
}

// One form for every text that names the same shortcut.
function identity(text: string): string {
  const parts = text.split('+').map((p) => p.trim().toUpperCase());
  const modifiers = new Set<string>();
  const keys: string[] = [];
  for (const p of parts) {
    const modifier = SAME_MODIFIER[p] ?? p;
    if (MODIFIER_NAMES.has(modifier)) modifiers.add(modifier);
    else keys.push(keyIdentity(p));
  }
  return [...[...modifiers].sort(), ...keys].join('+');
}

// Whether two texts name the same shortcut; an empty text names none.
export function sameShortcut(a: string, b: string): boolean {
  return a.trim() !== '' && b.trim() !== '' && identity(a) === identity(b);
}
