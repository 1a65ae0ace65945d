// Shortcut texts ("Alt+Period", "Ctrl+Shift+K", "Super+K"): turning a key
// press into one the back end takes, showing one, and refusing the
// combinations editing and the system need. The back end knows the
// modifiers Ctrl, Alt, Shift and Super, without sides, and needs a main key.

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
  meta: 'Super',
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
  'NumpadEqual',
  'NumpadEnter',
]);

// Punctuation keys by their physical code, for a press whose character is
// not the key's own (Shift+. types ">", but the key is Period).
const PUNCTUATION_BY_CODE: Record<string, string> = {
  Comma: ',',
  Minus: '-',
  Period: '.',
  Quote: "'",
  Semicolon: ';',
  Slash: '/',
  Equal: '=',
  BracketLeft: '[',
  Backslash: '\\',
  BracketRight: ']',
  Backquote: '`',
};

export const reservedShortcuts: readonly string[] = [
  'Ctrl+C', 'LCtrl+C', 'RCtrl+C',
  'Ctrl+X', 'LCtrl+X', 'RCtrl+X',
  'Ctrl+V', 'LCtrl+V', 'RCtrl+V',
  'Ctrl+Z', 'LCtrl+Z', 'RCtrl+Z',
  'Ctrl+A', 'LCtrl+A', 'RCtrl+A',
  'LCtrl', 'RCtrl', 'LAlt',
  'Alt+F4', 'Alt+Tab', 'Alt+Shift+Tab',
  'Ctrl+Alt+Delete', 'Ctrl+Shift+Esc',
  'Super+C', 'Super+X', 'Super+V', 'Super+Z', 'Super+A', 'Super+Q', 'Super+W', 'Super+Tab', 'Super+Space',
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
  const modifier = GENERIC_BY_KEY[key.toLowerCase()];
  if (modifier) return modifier;
  const lower = key.toLowerCase();
  if (lower === 'unidentified' || lower === 'process' || lower === 'dead') return null;
  if (Object.hasOwn(KEY_NAMES, lower)) return KEY_NAMES[lower];
  if (/^f\d{1,2}$/.test(lower)) return key.toUpperCase();
  const code = ev.code ?? '';
  // A number-pad key types a digit or "=" with Num Lock on, but the back end
  // grabs the keypad key, not the main row's.
  if (/^Numpad\d$/.test(code) || KEPT_NUMPAD_CODES.has(code)) return code;
  // Letters are ASCII only: on other layouts the physical code below names the key.
  if (/^[a-z]$/i.test(key)) return key.toUpperCase();
  if (/^\d$/.test(key)) return key;
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit(\d)$/.exec(code);
  if (m) return m[1];
  // Shift changes the character a punctuation key types ('>' on the period
  // key): the key is named by its place then. Unshifted, the character is the
  // key's own on this layout (';' on the AZERTY comma key), which names it.
  if (ev.shiftKey && Object.hasOwn(PUNCTUATION_BY_CODE, code) && PUNCTUATION_BY_CODE[code] !== key) return code;
  return key;
}

const MODIFIER_ORDER = ['Ctrl', 'Alt', 'Shift', 'Super'];

// The held modifiers in the order Ctrl, Alt, Shift, Super, then the key; a
// modifier pressed as the key joins the held ones in their order.
export function captureShortcut(ev: KeyPress): string | null {
  const held = new Set<string>();
  if (ev.ctrlKey) held.add('Ctrl');
  if (ev.altKey) held.add('Alt');
  if (ev.shiftKey) held.add('Shift');
  if (ev.metaKey) held.add('Super');
  const name = shortcutKeyName(ev);
  const modifier = name === null ? null : genericModifier(name);
  if (modifier !== null) held.add(modifier);
  const parts = MODIFIER_ORDER.filter((m) => held.has(m));
  if (name !== null && modifier === null) parts.push(name);
  return parts.length > 0 ? parts.join('+') : null;
}

const APPLE_SYMBOLS: Record<string, string> = {
  Super: '⌘',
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
const HOLDING = new Set(['Ctrl', 'Alt', 'Super']);

// A key that types, edits or moves the cursor, with none of Ctrl, Alt or
// Super: taken as a global shortcut, it would stop working in every
// application. Modifiers alone are not judged here.
export function isTypingKey(text: string): boolean {
  const parts = text.split('+').map((p) => p.trim());
  const main = parts[parts.length - 1];
  if (genericModifier(main) !== null || typesNothing(main)) return false;
  return !parts.slice(0, -1).some((p) => HOLDING.has(genericModifier(p) ?? ''));
}

// The main keys the back end registers, by the names a capture writes
// (compared upper-cased, as it reads them).
const BACK_END_KEYS = new Set([
  ...'ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789'.split(''),
  ...Array.from({ length: 24 }, (_, i) => `F${i + 1}`),
  ...',-.\';/=[\\]`'.split(''),
  'SPACE', 'TAB', 'ENTER', 'ESCAPE', 'BACKSPACE', 'DELETE', 'INSERT', 'HOME', 'END', 'PAGEUP', 'PAGEDOWN',
  'UP', 'DOWN', 'LEFT', 'RIGHT', 'CAPSLOCK', 'NUMLOCK', 'SCROLLLOCK', 'PRINTSCREEN', 'PAUSE',
  ...Array.from({ length: 10 }, (_, i) => `NUMPAD${i}`),
  'NUMPADADD', 'NUMPADSUBTRACT', 'NUMPADMULTIPLY', 'NUMPADDIVIDE', 'NUMPADDECIMAL', 'NUMPADEQUAL', 'NUMPADENTER',
  'AUDIOVOLUMEUP', 'AUDIOVOLUMEDOWN', 'AUDIOVOLUMEMUTE', 'MEDIAPLAYPAUSE', 'MEDIASTOP', 'MEDIATRACKNEXT',
  'MEDIATRACKPREVIOUS',
  // The same keys by the other names it reads (stored texts use them).
  'COMMA', 'MINUS', 'PERIOD', 'QUOTE', 'SEMICOLON', 'SLASH', 'EQUAL', 'BRACKETLEFT', 'BACKSLASH', 'BRACKETRIGHT',
  'BACKQUOTE', 'ESC', 'ARROWUP', 'ARROWDOWN', 'ARROWLEFT', 'ARROWRIGHT',
]);

export const MODIFIERS_ONLY_TEXT = '快捷键需要一个主键，只按 Ctrl、Alt、Shift 或 Super 不能使用';
export const unknownKeyText = (key: string) => `「${key}」键不能用作快捷键，请换一个键`;

// Why the back end would not take a captured text, in the user's words;
// null when it would (its refusal of typing keys is judged apart).
export function backEndRefusal(text: string): string | null {
  const parts = text.split('+');
  const main = parts[parts.length - 1];
  if (genericModifier(main) !== null) return MODIFIERS_ONLY_TEXT;
  return BACK_END_KEYS.has(main.toUpperCase()) ? null : unknownKeyText(main);
}

// What a capture field refuses to commit.
export function isRefusedShortcut(text: string): boolean {
  return isReservedShortcut(text) || isTypingKey(text) || backEndRefusal(text) !== null;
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
