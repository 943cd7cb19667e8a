// Which key presses the Settings recorder takes. It differs from the wizard's recorder:
// a bare key is taken only for function keys of one or two digits and keypad keys.
import { heldModifiers, isFnKey, isFunctionKeyName, isModifierKey, keyName, type KeyPress } from '../../lib/key-event';

export type RecorderDecision =
  | { kind: 'fn' }
  /** A modifier alone: recording goes on. */
  | { kind: 'wait' }
  | { kind: 'take'; shortcut: string }
  | { kind: 'refuse' };

export function isBareKey(name: string): boolean {
  return isFunctionKeyName(name, 2) || name.startsWith('Numpad');
}

export function recorderDecision(press: KeyPress): RecorderDecision {
  if (isFnKey(press)) return { kind: 'fn' };
  if (isModifierKey(press)) return { kind: 'wait' };
  const modifiers = heldModifiers(press);
  const name = keyName(press);
  if (modifiers.length > 0 || isBareKey(name)) return { kind: 'take', shortcut: [...modifiers, name].join('+') };
  return { kind: 'refuse' };
}
