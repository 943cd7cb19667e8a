import { fireEvent, screen } from '@solidjs/testing-library';
import { createSignal, Show } from 'solid-js';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { KeyPress } from '../../../src/lib/key-event';
import { HotkeyRecorder } from '../../../src/pages/settings/hotkey-recorder';
import { recorderDecision } from '../../../src/pages/settings/recorder-keys';
import { createFakeBridge, QUIET_SHORTCUT, type Deferred, type FakeBridge, type FakeSetup } from '../../fake-bridge';
import { renderInProviders, settle } from '../../support';

beforeEach(() => {
  vi.useFakeTimers();
});

function press(key: string, extra: Partial<KeyPress> = {}): KeyPress {
  return { key, code: '', ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...extra };
}

describe('settings recorder key table', () => {
  it.each([
    ['Shift and Ctrl with K', press('k', { shiftKey: true, ctrlKey: true }), 'take', 'Ctrl+Shift+K'],
    ['Alt with a', press('a', { altKey: true }), 'take', 'Alt+A'],
    ['meta, control and x', press('x', { metaKey: true, ctrlKey: true }), 'take', 'Ctrl+Super+X'],
    ['Shift with Tab', press('Tab', { shiftKey: true }), 'take', 'Shift+Tab'],
    ['F5 alone', press('F5'), 'take', 'F5'],
    ['F13 alone', press('F13'), 'take', 'F13'],
    ['F99 alone', press('F99'), 'take', 'F99'],
    ['F100 alone', press('F100'), 'refuse', undefined],
    ['a keypad key alone', press('1', { code: 'Numpad1' }), 'take', 'Numpad1'],
    ['Ctrl with the space bar', press(' ', { code: 'Space', ctrlKey: true }), 'take', 'Ctrl+Space'],
    ['a letter alone', press('q'), 'refuse', undefined],
    ['a digit alone', press('4', { code: 'Digit4' }), 'refuse', undefined],
    ['Tab alone', press('Tab'), 'refuse', undefined],
    ['Escape alone', press('Escape'), 'refuse', undefined],
    ['Enter alone', press('Enter'), 'refuse', undefined],
    ['Ctrl alone', press('Control', { ctrlKey: true }), 'wait', undefined],
    ['Meta alone', press('Meta', { metaKey: true }), 'wait', undefined],
    ['the Fn key', press('Fn'), 'fn', undefined],
    ['key code 63 without a value', press('', { keyCode: 63 }), 'fn', undefined],
  ])('%s', (_name, p, kind, shortcut) => {
    const decision = recorderDecision(p);
    expect(decision.kind).toBe(kind);
    if (shortcut) expect(decision).toEqual({ kind: 'take', shortcut });
  });
});

const NATIVE = ['disable_shortcut', 'start_fn_detection', 'stop_fn_detection', 'set_shortcut', 'enable_shortcut', 'get_shortcut'];

async function mount(setup: FakeSetup = {}, prepare: (fake: FakeBridge) => void = () => {}) {
  const fake = createFakeBridge({
    ...setup,
    answers: {
      get_setting: null,
      ...QUIET_SHORTCUT,
      ...setup.answers,
    },
  });
  prepare(fake);
  const [shown, setShown] = createSignal(true);
  renderInProviders(() => (
    <Show when={shown()}>
      <HotkeyRecorder />
    </Show>
  ));
  const field = document.querySelector('[data-part="hotkey-field"]') as HTMLInputElement;
  return { fake, field, remove: () => setShown(false), native: () => fake.commandNames().filter((c) => NATIVE.includes(c)) };
}

describe('settings shortcut recorder', () => {
  it('shows its initial text until get_shortcut answers; entering and leaving re-arms the same shortcut', async () => {
    let pending!: Deferred;
    const { field, native } = await mount({}, (fake) => {
      pending = fake.defer('get_shortcut');
    });
    expect(field.value).toBe('Ctrl+Alt+Space');
    pending.resolve('Shift+A');
    await settle();
    expect(field.value).toBe('Shift+A');

    field.focus();
    expect(field.value).toBe('Press key combination...');
    await settle();
    field.blur();
    await settle();
    expect(field.value).toBe('Shift+A');
    expect(native()).toEqual(['get_shortcut', 'disable_shortcut', 'start_fn_detection', 'stop_fn_detection', 'enable_shortcut']);
  });

  it('takes a combination: shown at once, handed over, re-armed, and the field is left', async () => {
    const { fake, field, native } = await mount();
    await settle();
    field.focus();
    await settle();
    const event = new KeyboardEvent('keydown', { key: 'k', code: 'KeyK', ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true });
    field.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    expect(field.value).toBe('Ctrl+Shift+K');
    expect(document.activeElement).not.toBe(field);
    await settle();
    expect(fake.callsOf('set_shortcut')).toEqual([{ shortcut: 'Ctrl+Shift+K' }]);
    expect(native().slice(3)).toEqual(['stop_fn_detection', 'set_shortcut', 'enable_shortcut']);
  });

  it('a refused hand-over keeps the text, logs, and arms the shortcut still in force', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { field, native } = await mount({ failures: { set_shortcut: 'FKeyListener not supported on this platform' } });
    await settle();
    field.focus();
    await settle();
    fireEvent.keyDown(field, { key: 'F5', code: 'F5' });
    await settle();
    expect(field.value).toBe('F5');
    expect(error).toHaveBeenCalledWith('Failed to set shortcut:', 'FKeyListener not supported on this platform');
    expect(native().slice(3)).toEqual(['stop_fn_detection', 'set_shortcut', 'enable_shortcut']);

    // Fn refused: the previous text stays.
    field.focus();
    await settle();
    fireEvent.keyDown(field, { key: 'Fn' });
    expect(document.activeElement).not.toBe(field);
    await settle();
    expect(field.value).toBe('F5');
    expect(error).toHaveBeenCalledWith('Failed to set Fn key:', 'FKeyListener not supported on this platform');
  });

  it('refuses a bare letter: message under the field, no key leaves it, restored after 1.5 s', async () => {
    const { fake, field } = await mount();
    await settle();
    field.focus();
    await settle();
    const tab = new KeyboardEvent('keydown', { key: 'Tab', code: 'Tab', bubbles: true, cancelable: true });
    field.dispatchEvent(tab);
    expect(tab.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(field);
    expect(field.value).toBe('Press key combination...');
    expect(screen.getByText('Letters, digits, and common keys need a modifier')).toBeTruthy();

    field.blur();
    expect(field.value).toBe('Use F-key/Numpad or add modifier');
    fake.answer('get_shortcut', 'Alt+Q');
    await vi.advanceTimersByTimeAsync(1499);
    expect(field.value).toBe('Use F-key/Numpad or add modifier');
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(field.value).toBe('Alt+Q');
    expect(document.querySelector('[data-part="hotkey-message"]')).toBeNull();
    expect(fake.callsOf('set_shortcut')).toEqual([]);
  });

  it('"fn-key-pressed" sets Fn even while the field is not focused; removal ends the subscription', async () => {
    const { fake, field, remove } = await mount();
    await settle();
    expect(fake.listenerCount('fn-key-pressed')).toBe(1);
    fake.emit('fn-key-pressed', null);
    await settle();
    expect(fake.callsOf('set_shortcut')).toEqual([{ shortcut: 'Fn' }]);
    expect(field.value).toBe('Fn');
    remove();
    await settle();
    expect(fake.listenerCount('fn-key-pressed')).toBe(0);
  });

  it('a subscription completed after removal is ended at once', async () => {
    const fake = createFakeBridge({ answers: { get_setting: null, get_shortcut: 'Shift+A' } });
    const listen = fake.defer('listen_event');
    const [shown, setShown] = createSignal(true);
    renderInProviders(() => <Show when={shown()}><HotkeyRecorder /></Show>);
    setShown(false);
    listen.resolve(41);
    await settle();
    expect(fake.callsOf('unlisten_event')).toEqual([{ event: 'fn-key-pressed', eventId: 41 }]);
  });
});
