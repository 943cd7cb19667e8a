import { fireEvent, screen } from '@solidjs/testing-library';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { HotkeySlide } from '../../src/screens/onboarding/hotkey-slide';
import { createFakeBridge, QUIET_SHORTCUT, type FakeBridge } from '../fake-bridge';
import { renderInProviders, settle } from '../support';

const base = {
  get_setting: null,
  ...QUIET_SHORTCUT,
};

const SHORTCUT_COMMANDS = ['disable_shortcut', 'enable_shortcut', 'start_fn_detection', 'stop_fn_detection', 'set_shortcut'];

async function mount(answers: Record<string, unknown> = {}, prepare?: (fake: FakeBridge) => void) {
  const fake = createFakeBridge({ answers: { ...base, ...answers } });
  prepare?.(fake);
  const view = renderInProviders(() => <HotkeySlide onNext={() => {}} onBack={() => {}} slideIndex={3} totalSlides={5} />);
  await settle();
  const field = screen.getByTestId('hotkey-field') as HTMLInputElement;
  const sent = () => fake.commandNames().filter((c) => SHORTCUT_COMMANDS.includes(c));
  const message = () => document.querySelector('[data-status="error"], [data-status="saved"]')?.textContent ?? null;
  const error = () => document.querySelector('[data-status="error"]')?.textContent ?? null;
  return { fake, view, field, sent, message, error };
}

async function record(field: HTMLInputElement, ...presses: [string, Partial<KeyboardEventInit>?][]) {
  field.focus();
  await settle();
  for (const [key, init] of presses) {
    fireEvent.keyDown(field, { key, ...init });
    await settle();
  }
}

beforeEach(() => {
  vi.useFakeTimers();
});

describe('hotkey slide', () => {
  it.each([
    ['the stored shortcut', 'Ctrl+Alt+K', 'Ctrl+Alt+K'],
    ['an empty answer keeps Fn', '', 'Fn'],
  ])('shows Fn until the stored shortcut arrives: %s', async (_name, stored, shown) => {
    let answer!: (v: unknown) => void;
    const h = await mount({}, (fake) => (answer = fake.defer('get_shortcut').resolve));
    expect(h.field.value).toBe('Fn');
    expect(screen.getByText('Click above to record a new shortcut')).toBeTruthy();
    answer(stored);
    await settle();
    expect(h.field.value).toBe(shown);
  });

  it.each([
    ['Control, Shift and a', [['Control', { ctrlKey: true }], ['Shift', { ctrlKey: true, shiftKey: true }], ['a', { ctrlKey: true, shiftKey: true }]], 'Ctrl+Shift+A'],
    ['Alt and F4', [['F4', { altKey: true }]], 'Alt+F4'],
    ['F8 alone', [['F8']], 'F8'],
    ['F13 alone', [['F13']], 'F13'],
    ['Super and the up arrow', [['ArrowUp', { metaKey: true }]], 'Super+ArrowUp'],
    ['Control and Page Down', [['PageDown', { ctrlKey: true }]], 'Ctrl+PageDown'],
    ['Control, Alt and Space', [[' ', { code: 'Space', ctrlKey: true, altKey: true }]], 'Ctrl+Alt+Space'],
    ['Control and keypad 1', [['1', { code: 'Numpad1', ctrlKey: true }]], 'Ctrl+Numpad1'],
    ['a rejected key, then a valid one', [['a'], ['k', { ctrlKey: true }]], 'Ctrl+K'],
  ] as [string, [string, Partial<KeyboardEventInit>?][], string][])('%s', async (_name, presses, text) => {
    const h = await mount();
    await record(h.field, ...presses);
    expect(h.fake.callsOf('set_shortcut')).toEqual([{ shortcut: text }]);
    expect(h.field.value).toBe(text);
    expect(h.message()).toBe(`Shortcut set to ${text}`);
    expect(document.activeElement).not.toBe(h.field);
    // recording had ended before the field let go: no second stop, no enable
    expect(h.sent()).toEqual(['disable_shortcut', 'start_fn_detection', 'stop_fn_detection', 'set_shortcut']);
  });

  it.each([['a'], ['Escape'], ['Enter'], ['Tab'], ['1', { code: 'Numpad1' }]] as [string, Partial<KeyboardEventInit>?][])(
    '%s alone is refused and the recording goes on',
    async (key, init) => {
      const h = await mount();
      await record(h.field, [key, init]);
      expect(h.message()).toBe('Press Fn, an F-key, or a modifier + key');
      expect(h.field.value).toBe('Press key combination...');
      expect(document.activeElement).toBe(h.field);
      expect(h.fake.callsOf('set_shortcut')).toHaveLength(0);
      h.field.blur();
      await settle();
    },
  );

  it('every key press is kept from the page; a modifier alone waits', async () => {
    const h = await mount();
    await record(h.field);
    const tab = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true });
    const outside = vi.fn();
    document.addEventListener('keydown', outside);
    h.field.dispatchEvent(tab);
    fireEvent.keyDown(h.field, { key: 'Shift', shiftKey: true });
    await settle();
    document.removeEventListener('keydown', outside);
    expect(tab.defaultPrevented).toBe(true);
    expect(outside).not.toHaveBeenCalled();
    expect(h.field.value).toBe('Press key combination...');
    h.field.blur();
    await settle();
  });

  it.each([
    ['both answer', {}, ['disable_shortcut', 'start_fn_detection'], null],
    ['disable_shortcut fails: no detection is started', { disable_shortcut: 'grab lost' }, ['disable_shortcut'], 'grab lost'],
    ['start_fn_detection fails', { start_fn_detection: 'no device' }, ['disable_shortcut', 'start_fn_detection'], 'no device'],
  ])('focus and blur without a key switch the shortcut off and on again: %s', async (_name, failures, started, logged) => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const h = await mount({}, (fake) => Object.entries(failures).forEach(([cmd, error]) => fake.fail(cmd, error)));
    await record(h.field);
    expect(h.field.value).toBe('Press key combination...');
    expect(errors.mock.calls).toEqual(logged === null ? [] : [['Failed to start recording:', logged]]);
    h.field.blur();
    await settle();
    expect(h.sent()).toEqual([...started, 'stop_fn_detection', 'enable_shortcut']);
    expect(h.field.value).toBe('Shift+A');
  });

  it.each([
    ['a parser refusal', 'Unsupported key character: \'+\'', 'Could not save shortcut: Unsupported key character: \'+\''],
    ['a native rejection', 'RegisterEventHotKey failed: -9878', 'macOS rejected this key — try a different F-key or add a modifier'],
    ['a bare function key', 'FKeyListener not supported on this platform', 'Could not save shortcut: FKeyListener not supported on this platform'],
  ])('%s is shown, the old shortcut is armed again and shown', async (_name, refusal, shown) => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const h = await mount({}, (fake) => fake.fail('set_shortcut', new Error(refusal)));
    await record(h.field, ['F9', { ctrlKey: true }]);
    expect(h.message()).toBe(shown);
    expect(h.field.value).toBe('Shift+A');
    expect(h.sent()).toEqual(['disable_shortcut', 'start_fn_detection', 'stop_fn_detection', 'set_shortcut', 'enable_shortcut']);
    expect(errors).toHaveBeenCalledWith('set_shortcut error:', refusal);
    // a new recording clears the message
    await record(h.field);
    expect(h.message()).toBeNull();
    h.field.blur();
    await settle();
  });

  it('the Fn key and the fn-key-pressed event set "Fn"; a refusal shows its own message', async () => {
    const h = await mount();
    await record(h.field, ['', { keyCode: 63 }]);
    expect(h.fake.callsOf('set_shortcut')).toEqual([{ shortcut: 'Fn' }]);
    expect(h.field.value).toBe('Fn');
    h.fake.fail('set_shortcut', 'FKeyListener not supported on this platform');
    h.fake.emit('fn-key-pressed', null);
    await settle();
    expect(h.error()).toBe('Could not save Fn key: FKeyListener not supported on this platform');
    expect(h.fake.callsOf('set_shortcut')).toHaveLength(2);
  });

  it('leaving the slide ends the subscription, also one that completes afterwards, and a recording', async () => {
    const h = await mount();
    await record(h.field);
    h.view.unmount();
    await settle();
    expect(h.fake.listenerCount('fn-key-pressed')).toBe(0);
    expect(h.sent().slice(-2)).toEqual(['stop_fn_detection', 'enable_shortcut']);

    let subscribed!: (v: unknown) => void;
    const late = await mount({}, (fake) => (subscribed = fake.defer('listen_event').resolve));
    late.view.unmount();
    subscribed(99);
    await settle();
    expect(late.fake.callsOf('unlisten_event')).toEqual([{ event: 'fn-key-pressed', eventId: 99 }]);
  });
});
