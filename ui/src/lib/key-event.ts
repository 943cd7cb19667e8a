// Turns a key press into the shortcut text the native parser reads: modifier names in a
// fixed order, then one key name, joined by "+". Both shortcut recorders build on it and
// keep their own rules for which presses they accept.

/** The parts of a keyboard event the recorders read. */
export interface KeyPress {
  key: string;
  code?: string;
  keyCode?: number;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

/** Modifier names in the order the shortcut text lists them, whatever the pressing order. */
export function heldModifiers(press: KeyPress): string[] {
  const held: string[] = [];
  if (press.ctrlKey) held.push('Ctrl');
  if (press.altKey) held.push('Alt');
  if (press.shiftKey) held.push('Shift');
  if (press.metaKey) held.push('Super');
  return held;
}

const MODIFIER_KEYS = new Set(['Control', 'Alt', 'Shift', 'Meta']);

/** A modifier pressed on its own; it only waits for the key that follows. */
export function isModifierKey(press: KeyPress): boolean {
  return MODIFIER_KEYS.has(press.key);
}

/** The Fn key: named so, or (where the web view has no name for it) key code 63. */
export function isFnKey(press: KeyPress): boolean {
  return press.key === 'Fn' || (press.key === '' && press.keyCode === 63);
}

/**
 * The key's name as the native parser spells it. The space bar's value is a blank, which
 * the parser would trim away, so it is named "Space"; keypad keys produce digits or
 * navigation names, so they are named by their physical code ("Numpad7", "NumpadAdd").
 * Any other one-character value is upper-cased; longer values ("F5", "ArrowUp") stay.
 */
export function keyName(press: KeyPress): string {
  if (press.code?.startsWith('Numpad')) return press.code;
  if (press.key === ' ' || press.key === 'Spacebar') return 'Space';
  if (press.key.length === 1) return press.key.toUpperCase();
  return press.key;
}

/** "F" followed by decimal digits; `maxDigits` bounds how many. */
export function isFunctionKeyName(name: string, maxDigits = Infinity): boolean {
  const match = /^F(\d+)$/.exec(name);
  return match !== null && match[1].length <= maxDigits;
}

/** The held modifiers and the key's name, joined by "+". */
export function shortcutText(press: KeyPress): string {
  return [...heldModifiers(press), keyName(press)].join('+');
}
