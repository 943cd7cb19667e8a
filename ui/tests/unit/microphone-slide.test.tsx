import { fireEvent, screen } from '@solidjs/testing-library';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { MicrophoneSlide } from '../../src/screens/onboarding/microphone-slide';
import { createFakeBridge, type FakeBridge } from '../fake-bridge';
import { option, optionTexts, renderInProviders, settle } from '../support';

const base = {
  get_setting: null,
  check_mic_permission: 'authorized',
  request_mic_permission: null,
  open_mic_settings: null,
  list_mic_devices: ['Built-in Audio', 'USB Headset'],
  get_mic_device: 'USB Headset',
  set_mic_device: null,
  test_mic: 'no_speech',
  refresh_tray_mic_devices: null,
};

async function mount(answers: Record<string, unknown> = {}, prepare?: (fake: FakeBridge) => void) {
  const fake = createFakeBridge({ answers: { ...base, ...answers } });
  prepare?.(fake);
  const view = renderInProviders(() => (
    <MicrophoneSlide onNext={() => {}} onBack={() => {}} slideIndex={2} totalSlides={5} />
  ));
  await settle();
  return { fake, view, count: (cmd: string) => fake.callsOf(cmd).length };
}

const status = () => document.querySelector('[data-status]')?.getAttribute('data-status');
const result = () => document.querySelector('[data-result]')?.getAttribute('data-result') ?? null;
const chooser = () => screen.getByRole('button', { name: /System Default|Built-in|USB|Studio/ });

beforeEach(() => {
  vi.useFakeTimers();
});

describe('microphone slide: permission', () => {
  it.each([
    ['a silent first test', 'no_speech', 2],
    ['a first test that hears speech skips the second', 'ok', 1],
  ])('granted from the start: devices and test at once, again at the poll, which then stops (%s)', async (_name, heard, tests) => {
    const m = await mount({ test_mic: heard });
    expect(status()).toBe('granted');
    expect(chooser().textContent).toContain('USB Headset');
    expect([m.count('list_mic_devices'), m.count('get_mic_device'), m.count('test_mic')]).toEqual([1, 1, 1]);
    await vi.advanceTimersByTimeAsync(2000);
    expect([m.count('check_mic_permission'), m.count('list_mic_devices'), m.count('test_mic')]).toEqual([2, 2, tests]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(m.count('check_mic_permission')).toBe(2);
    expect(screen.getByRole('button', { name: 'Next' })).toBeTruthy();
  });

  it('not determined: asks once, waits, then switches when a poll answers authorized', async () => {
    const m = await mount({ check_mic_permission: 'not_determined' });
    expect(m.count('request_mic_permission')).toBe(1);
    expect(status()).toBe('waiting');
    expect(screen.getByText('macOS requires you to grant microphone permission in the dialog.')).toBeTruthy();
    await vi.advanceTimersByTimeAsync(4000);
    expect([m.count('check_mic_permission'), m.count('test_mic')]).toEqual([3, 0]);
    m.fake.answer('check_mic_permission', 'authorized');
    await vi.advanceTimersByTimeAsync(2000);
    expect(status()).toBe('granted');
    expect(m.count('test_mic')).toBe(1);
    expect(m.count('request_mic_permission')).toBe(1);
    await vi.advanceTimersByTimeAsync(2000);
    expect(m.count('check_mic_permission')).toBe(4);
  });

  it('denied: the destructive open-settings button; a failed check keeps the view', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const m = await mount({ check_mic_permission: 'restricted' });
    expect(status()).toBe('denied');
    const open = screen.getByRole('button', { name: 'Open System Settings' });
    expect(open.className).toContain('text-destructive');
    fireEvent.click(open);
    await settle();
    expect(m.count('open_mic_settings')).toBe(1);
    m.fake.fail('check_mic_permission', 'bus gone');
    await vi.advanceTimersByTimeAsync(2000);
    expect(status()).toBe('denied');
    expect(errors).toHaveBeenCalledWith('Failed to check mic permission:', 'bus gone');
    m.fake.answer('check_mic_permission', 'authorized');
    await vi.advanceTimersByTimeAsync(2000);
    expect(status()).toBe('granted');
  });
});

describe('microphone slide: tests', () => {
  it('a silent microphone is tried every 5 s until one test hears speech', async () => {
    const m = await mount();
    expect(m.count('test_mic')).toBe(1);
    await vi.advanceTimersByTimeAsync(2000); // the poll's first run tries once more
    expect(m.count('test_mic')).toBe(2);
    expect(result()).toBeNull();
    await vi.advanceTimersByTimeAsync(3000);
    expect(m.count('test_mic')).toBe(3);
    await vi.advanceTimersByTimeAsync(5000);
    expect(m.count('test_mic')).toBe(4);
    m.fake.answer('test_mic', 'ok');
    await vi.advanceTimersByTimeAsync(5000);
    expect(result()).toBe('success');
    expect(m.count('refresh_tray_mic_devices')).toBe(1);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(m.count('test_mic')).toBe(5);
    // The success stopped the retry: a later silent button test starts no automatic one.
    m.fake.answer('test_mic', 'no_speech');
    fireEvent.click(screen.getByRole('button', { name: 'Test Microphone' }));
    await settle();
    expect(result()).toBe('failure');
    await vi.advanceTimersByTimeAsync(20_000);
    expect(m.count('test_mic'), 'tests after the button test').toBe(6);
  });

  it('the test button: listening, no speech, then an automatic success replaces the line', async () => {
    const m = await mount();
    const run = m.fake.defer('test_mic');
    fireEvent.click(screen.getByRole('button', { name: 'Test Microphone' }));
    await settle();
    const busy = screen.getByRole('button', { name: 'Listening (3s)...' }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    run.resolve('no_speech');
    await settle();
    expect(result()).toBe('failure');
    m.fake.answer('test_mic', 'ok');
    await vi.advanceTimersByTimeAsync(5000);
    expect(result()).toBe('success');
    m.fake.fail('test_mic', 'No input device available.');
    fireEvent.click(screen.getByRole('button', { name: 'Test Microphone' }));
    await settle();
    expect(result()).toBe('failure');
  });

  it.each([
    ['test_mic', 0, 'no_speech'],
    ['test_mic', 6000, 'no_speech'],
    ['check_mic_permission', 0, 'authorized'],
    ['check_mic_permission', 0, 'not_determined'],
  ])('leaving the slide stops both timers, also one whose start was still pending (left during %s after %i ms, then "%s")', async (pending, leaveAt, late) => {
    let answer!: { resolve(v?: unknown): void };
    const m = await mount({}, (fake) => (answer = fake.defer(pending)));
    await vi.advanceTimersByTimeAsync(leaveAt);
    m.view.unmount();
    const asked = m.fake.commandNames().length;
    answer.resolve(late);
    await settle();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(m.fake.commandNames().slice(asked), 'calls after the slide was left').toEqual([]);
  });
});

describe('microphone slide: device chooser', () => {
  it('reloads the list on opening, filters, and sends the choice', async () => {
    const m = await mount();
    m.fake.answer('list_mic_devices', ['Built-in Audio', 'USB Headset', 'Studio Mic']);
    fireEvent.click(chooser());
    await settle();
    const options = () => optionTexts();
    expect(options()).toEqual(['System Default', 'Built-in Audio', 'USB Headset', 'Studio Mic']);
    const search = screen.getByPlaceholderText('Search...');
    fireEvent.input(search, { target: { value: '  MIC ' } });
    expect(options()).toEqual(['System Default', 'Studio Mic']);
    fireEvent.input(search, { target: { value: 'zzz' } });
    expect(options()).toEqual(['System Default']);
    expect(screen.getByText('No devices found')).toBeTruthy();
    fireEvent.click(option('System Default'));
    await settle();
    expect(chooser().textContent).toContain('System Default');
    fireEvent.click(chooser());
    await settle();
    fireEvent.click(option('Studio Mic'));
    await settle();
    expect(m.fake.callsOf('set_mic_device')).toEqual([{ name: null }, { name: 'Studio Mic' }]);
  });

  it('no devices at all; a failing list keeps the old one; a failing choice stays shown', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const m = await mount({ list_mic_devices: [], get_mic_device: null });
    fireEvent.click(chooser());
    await settle();
    expect(screen.getByText('No microphones detected')).toBeTruthy();
    fireEvent.click(chooser());
    m.fake.answer('list_mic_devices', ['USB Headset']);
    fireEvent.click(chooser());
    await settle();
    fireEvent.click(chooser());
    m.fake.fail('list_mic_devices', 'alsa gone');
    m.fake.fail('set_mic_device', 'busy');
    fireEvent.click(chooser());
    await settle();
    fireEvent.click(option('USB Headset'));
    await settle();
    expect(chooser().textContent).toContain('USB Headset');
    expect(errors).toHaveBeenCalledWith('Failed to set mic device:', 'busy');
  });
});
