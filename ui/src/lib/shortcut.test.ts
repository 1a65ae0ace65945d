import { describe, expect, it } from 'vitest';
import {
  MODIFIERS_ONLY_TEXT,
  backEndRefusal,
  captureShortcut,
  formatShortcut,
  genericModifier,
  isReservedShortcut,
  isTypingKey,
  modifierSideName,
  reservedShortcuts,
  sameShortcut,
  shortcutKeyName,
  unknownKeyText,
  type KeyPress,
} from './shortcut';

const press = (key: string, extra: Partial<KeyPress> = {}): KeyPress => ({ key, code: '', location: 0, ...extra });

describe('shortcutKeyName', () => {
  it.each<[string, KeyPress, string | null]>([
    ['no key value gives nothing', { code: 'KeyA' }, null],
    // The back end knows no sides, and calls Meta Super.
    ['a left Control is Ctrl', press('Control', { location: 1 }), 'Ctrl'],
    ['a right Meta is Super', press('Meta', { location: 2 }), 'Super'],
    ['a modifier of no side keeps its generic name', press('Shift', { location: 3 }), 'Shift'],
    ['dead keys give nothing', press('Dead', { code: 'BracketLeft' }), null],
    ['"Unidentified" gives nothing', press('Unidentified', { code: 'KeyQ' }), null],
    ['an input method key gives nothing', press('Process', { code: 'KeyA' }), null],
    ['"Esc" is Escape', press('Esc'), 'Escape'],
    ['the space bar is Space', press(' ', { code: 'Space' }), 'Space'],
    ['"Spacebar" is Space', press('Spacebar'), 'Space'],
    ['ArrowLeft is Left', press('ArrowLeft'), 'Left'],
    ['"down" is Down', press('down'), 'Down'],
    ['PageDown keeps its name', press('PageDown'), 'PageDown'],
    ['function keys are upper-cased', press('f5'), 'F5'],
    ['two-digit function keys too', press('F12'), 'F12'],
    ['three digits are not a function key', press('F123'), 'F123'],
    ['a letter is upper-cased', press('k', { code: 'KeyK' }), 'K'],
    ['a digit stays', press('7', { code: 'Digit7' }), '7'],
    ['a shifted digit is named by its physical key', press('!', { code: 'Digit1' }), '1'],
    ['a letter of another layout is named by its physical key', press('ф', { code: 'KeyA' }), 'A'],
    ['a number-pad key with Num Lock off is named by its value', press('End', { code: 'Numpad1' }), 'End'],
    ['a number-pad digit key of no digit value keeps its code', press('Clear', { code: 'Numpad5' }), 'Numpad5'],
    ['number-pad plus keeps its code', press('+', { code: 'NumpadAdd' }), 'NumpadAdd'],
    ['number-pad Enter is the table Enter first', press('Enter', { code: 'NumpadEnter' }), 'Enter'],
    ['punctuation is its character', press('.', { code: 'Period' }), '.'],
    ['a number-pad digit with Num Lock on keeps its code', press('1', { code: 'Numpad1' }), 'Numpad1'],
    ['number-pad "=" keeps its code', press('=', { code: 'NumpadEqual' }), 'NumpadEqual'],
    ['number-pad "." with Num Lock on keeps its code', press('.', { code: 'NumpadDecimal' }), 'NumpadDecimal'],
    ['a shifted punctuation key is named by its key', press('>', { code: 'Period', shiftKey: true }), 'Period'],
    ['a shifted slash is Slash', press('?', { code: 'Slash', shiftKey: true }), 'Slash'],
    ['a shifted backslash is Backslash', press('|', { code: 'Backslash', shiftKey: true }), 'Backslash'],
    // Another layout's punctuation, unshifted, is the character it types, not the US key at its place.
    ['AZERTY\'s ";" on the comma key is ";"', press(';', { code: 'Comma' }), ';'],
    ['German "#" on the backslash key is "#"', press('#', { code: 'Backslash' }), '#'],
    ['German "+" on the right bracket key is "+"', press('+', { code: 'BracketRight' }), '+'],
  ])('%s', (_, ev, expected) => {
    expect(shortcutKeyName(ev)).toBe(expected);
  });
});

describe('captureShortcut', () => {
  it.each<[string, KeyPress, string | null]>([
    ['Alt and the space bar', press(' ', { code: 'Space', altKey: true }), 'Alt+Space'],
    ['Shift and the 1 key', press('!', { code: 'Digit1', shiftKey: true }), 'Shift+1'],
    ['modifiers are ordered Ctrl, Alt, Shift, Super', press('k', { code: 'KeyK', metaKey: true, shiftKey: true, altKey: true, ctrlKey: true }), 'Ctrl+Alt+Shift+Super+K'],
    ['Meta and K is Super+K', press('k', { code: 'KeyK', metaKey: true }), 'Super+K'],
    ['a right Alt alone', press('Alt', { location: 2, altKey: true }), 'Alt'],
    ['a left Control alone', press('Control', { location: 1, ctrlKey: true }), 'Ctrl'],
    ['Ctrl held and the left Alt pressed', press('Alt', { location: 1, altKey: true, ctrlKey: true }), 'Ctrl+Alt'],
    ['Alt held and the left Control pressed', press('Control', { location: 1, ctrlKey: true, altKey: true }), 'Ctrl+Alt'],
    ['Shift held and Meta pressed', press('Meta', { location: 1, metaKey: true, shiftKey: true }), 'Shift+Super'],
    ['a dead key with nothing held', press('Dead', { code: 'Quote' }), null],
    ['a dead key with modifiers held gives the modifiers', press('Dead', { code: 'Quote', ctrlKey: true, altKey: true }), 'Ctrl+Alt'],
    ['a plain key', press('F9'), 'F9'],
  ])('%s', (_, ev, expected) => {
    expect(captureShortcut(ev)).toBe(expected);
  });

  // What was pressed is what is saved, and the back end takes it.
  it.each<[string, KeyPress, string]>([
    ['Ctrl and number-pad 1 with Num Lock on', press('1', { code: 'Numpad1', ctrlKey: true }), 'Ctrl+Numpad1'],
    ['Alt and number-pad "="', press('=', { code: 'NumpadEqual', altKey: true }), 'Alt+NumpadEqual'],
    ['Ctrl, Shift and the period key', press('>', { code: 'Period', ctrlKey: true, shiftKey: true }), 'Ctrl+Shift+Period'],
    ['Alt, Shift and the comma key', press('<', { code: 'Comma', altKey: true, shiftKey: true }), 'Alt+Shift+Comma'],
    ['Ctrl and AZERTY\'s ";" key', press(';', { code: 'Comma', ctrlKey: true }), 'Ctrl+;'],
  ])('%s is saved as pressed', (_, ev, expected) => {
    const text = captureShortcut(ev);
    expect(text).toBe(expected);
    expect(backEndRefusal(text!)).toBeNull();
  });
});

describe('modifier names', () => {
  it.each<[string, number, string | null]>([
    ['CONTROL', 1, 'LCtrl'],
    ['control', 2, 'RCtrl'],
    ['Alt', 0, 'Alt'],
    ['Meta', 2, 'RSuper'],
    ['AltGraph', 1, null],
    ['a', 1, null],
  ])('modifierSideName(%s, %i) = %s', (key, location, expected) => {
    expect(modifierSideName(key, location)).toBe(expected);
  });

  it.each<[string, string | null]>([
    ['LCtrl', 'Ctrl'],
    ['RAlt', 'Alt'],
    ['Shift', 'Shift'],
    ['Super', 'Super'],
    ['LSuper', 'Super'],
    ['Period', null],
    ['ctrl', null],
  ])('genericModifier(%s) = %s', (name, expected) => {
    expect(genericModifier(name)).toBe(expected);
  });
});

describe('formatShortcut', () => {
  it.each<[string, string, string]>([
    ['Alt+Period', 'Win32', 'Alt + Period'],
    ['Ctrl+Alt+Delete', 'Linux x86_64', 'Ctrl + Alt + Delete'],
    [' Ctrl + K ', 'Win32', 'Ctrl + K'],
    ['Meta+Shift+K', 'MacIntel', '⌘⇧K'],
    ['Super+Shift+K', 'MacIntel', '⌘⇧K'],
    ['Ctrl+LAlt+Space', 'macintosh', '⌃⌥Space'],
    ['LCtrl+LShift+RMeta', 'MacIntel', 'LCtrlLShift⌘'],
  ])('%s on %s', (text, platform, expected) => {
    expect(formatShortcut(text, platform)).toBe(expected);
  });
});

describe('isReservedShortcut', () => {
  it('holds the 32 reserved combinations', () => {
    expect(new Set(reservedShortcuts).size).toBe(32);
  });

  it.each<[string, boolean]>([
    ['Ctrl+C', true],
    ['LCtrl+C', true],
    ['RCtrl+V', true],
    ['LAlt', true],
    ['RAlt', false],
    ['Ctrl+Shift+C', false],
    ['Alt+Shift+Tab', true],
    ['Super+Space', true],
    ['Alt+Space', false],
    ['ctrl+c', false],
    ['Alt+Period', false],
  ])('%s → %s', (text, expected) => {
    expect(isReservedShortcut(text)).toBe(expected);
  });

  it('a captured Ctrl+C is refused, with Shift also held it is not', () => {
    expect(isReservedShortcut(captureShortcut(press('c', { code: 'KeyC', ctrlKey: true }))!)).toBe(true);
    expect(isReservedShortcut(captureShortcut(press('C', { code: 'KeyC', ctrlKey: true, shiftKey: true }))!)).toBe(false);
  });
});

describe('isTypingKey', () => {
  it.each<[string, boolean]>([
    ['K', true],
    ['7', true],
    ['.', true],
    ['Delete', true],
    ['Left', true],
    ['Tab', true],
    ['Numpad5', true],
    ['Shift+K', true],
    ['Shift+Enter', true],
    ['Alt+K', false],
    ['Ctrl+Shift+Left', false],
    ['Super+7', false],
    ['LCtrl+K', false],
    ['F1', false],
    ['F24', false],
    ['F25', true],
    ['Shift+F5', false],
    ['Pause', false],
    ['ScrollLock', false],
    ['AudioVolumeUp', false],
    ['MediaTrackNext', false],
    ['LAlt', false],
    ['Ctrl+Alt', false],
  ])('%s → %s', (text, expected) => {
    expect(isTypingKey(text)).toBe(expected);
  });
});

describe('backEndRefusal', () => {
  it.each<[string, string | null]>([
    ['Super+K', null],
    ['Ctrl+Alt+Period', null],
    ['Alt+.', null],
    ['Ctrl+\\', null],
    ['Alt+Up', null],
    ['Ctrl+NumpadAdd', null],
    ['F13', null],
    ['MediaPlayPause', null],
    ['Alt', MODIFIERS_ONLY_TEXT],
    ['Ctrl+Shift', MODIFIERS_ONLY_TEXT],
    ['Ctrl+ContextMenu', unknownKeyText('ContextMenu')],
    ['Alt+§', unknownKeyText('§')],
  ])('%s → %s', (text, expected) => {
    expect(backEndRefusal(text)).toBe(expected);
  });
});

describe('sameShortcut', () => {
  it.each<[string, string, boolean]>([
    ['Alt+Period', 'Alt+.', true],
    ['alt + period', 'ALT+PERIOD', true],
    ['Option+Space', 'Alt+Space', true],
    ['Shift+Ctrl+K', 'Ctrl+Shift+KeyK', true],
    ['Ctrl+1', 'Control+Digit1', true],
    ['Super+Up', 'Meta+ArrowUp', true],
    ['Alt+NumAdd', 'Alt+NumpadAdd', true],
    ['Alt+Period', 'Alt+Slash', false],
    ['Alt+K', 'Ctrl+K', false],
    ['Alt+K', 'Alt+Shift+K', false],
    ['', '', false],
  ])('%s and %s → %s', (a, b, expected) => {
    expect(sameShortcut(a, b)).toBe(expected);
  });
});
