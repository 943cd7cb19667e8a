import { describe, expect, it } from 'vitest';
import { isFnKey, isFunctionKeyName, isModifierKey, keyName, shortcutText, type KeyPress } from '../../src/lib/key-event';

function press(key: string, extra: Partial<KeyPress> = {}): KeyPress {
  return { key, code: '', ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...extra };
}

describe('shortcut text of a key press', () => {
  it.each([
    ['modifiers in fixed order', press('k', { shiftKey: true, ctrlKey: true }), 'Ctrl+Shift+K'],
    ['all four modifiers', press('x', { metaKey: true, altKey: true, shiftKey: true, ctrlKey: true }), 'Ctrl+Alt+Shift+Super+X'],
    ['named key keeps its case', press('PageDown', { ctrlKey: true }), 'Ctrl+PageDown'],
    ['arrow with Super', press('ArrowUp', { metaKey: true }), 'Super+ArrowUp'],
    ['function key alone', press('F8'), 'F8'],
    ['space bar is named Space', press(' ', { code: 'Space', ctrlKey: true, altKey: true }), 'Ctrl+Alt+Space'],
    ['keypad digit by its code', press('7', { code: 'Numpad7', ctrlKey: true }), 'Ctrl+Numpad7'],
    ['keypad without NumLock by its code', press('Home', { code: 'Numpad7' }), 'Numpad7'],
    ['keypad plus by its code', press('+', { code: 'NumpadAdd', altKey: true }), 'Alt+NumpadAdd'],
    ['keypad Enter by its code', press('Enter', { code: 'NumpadEnter', shiftKey: true }), 'Shift+NumpadEnter'],
    ['main Enter stays Enter', press('Enter', { code: 'Enter', shiftKey: true }), 'Shift+Enter'],
    ['digit row', press('1', { code: 'Digit1', ctrlKey: true }), 'Ctrl+1'],
  ])('%s', (_name, p, text) => {
    expect(shortcutText(p)).toBe(text);
  });

  it('tells modifiers, Fn and function keys apart', () => {
    expect(['Control', 'Alt', 'Shift', 'Meta'].every((k) => isModifierKey(press(k)))).toBe(true);
    expect(isModifierKey(press('a'))).toBe(false);
    expect(isFnKey(press('Fn'))).toBe(true);
    expect(isFnKey(press('', { keyCode: 63 }))).toBe(true);
    expect(isFnKey(press('a', { keyCode: 63 }))).toBe(false);
    expect(keyName(press('a'))).toBe('A');
    expect([isFunctionKeyName('F13'), isFunctionKeyName('F123'), isFunctionKeyName('F'), isFunctionKeyName('f5')]).toEqual([true, true, false, false]);
    expect([isFunctionKeyName('F99', 2), isFunctionKeyName('F100', 2)]).toEqual([true, false]);
  });
});
