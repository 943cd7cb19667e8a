import { fireEvent, screen } from '@solidjs/testing-library';
import { createSignal, Show } from 'solid-js';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { BackendInfo } from '../../../src/app/records';
import { chosenBackend, storedPolish } from '../../../src/lib/dictation-settings';
import { AccessibilityBanner } from '../../../src/pages/settings/accessibility-banner';
import { BackendSettings } from '../../../src/pages/settings/backend-settings';
import { MicPermissionBanner } from '../../../src/pages/settings/mic-permission-banner';
import { MicSelector } from '../../../src/pages/settings/mic-selector';
import { createFakeBridge, type FakeBridge } from '../../fake-bridge';
import { renderInProviders, settle } from '../../support';

beforeEach(() => {
  vi.useFakeTimers();
});

const saved = (fake: FakeBridge, key: string) => fake.callsOf('save_setting').filter((c) => c.key === key).map((c) => c.value);

describe('back-end choice', () => {
  it.each([
    ['stored and offered stays', 'groq', ['cloudflare', 'groq'], 'cloudflare', 'groq'],
    ['stored but no longer offered', 'groq', ['cloudflare'], 'cloudflare', 'cloudflare'],
    ['nothing stored', null, ['cloudflare', 'groq'], 'groq', 'groq'],
    ['empty text stored', '', ['cloudflare', 'groq'], 'groq', 'groq'],
  ])('%s', (_name, stored, available, fallback, chosen) => {
    expect(chosenBackend(stored, available, fallback)).toBe(chosen);
  });

  it('waits for the account figures before writing, then writes the choice once', async () => {
    localStorage.setItem('mirovane_stt_backend', 'groq');
    const fake = createFakeBridge({ answers: { get_setting: null, save_setting: null } });
    const [backends, setBackends] = createSignal<BackendInfo>({ available: [], default: 'cloudflare', supports_polish: [] });
    renderInProviders(() => <BackendSettings available={backends().available} defaultBackend={backends().default} devMode={true} />);
    await settle();
    expect(document.querySelector('[data-part="backend-settings"]')).toBeNull();
    expect(saved(fake, 'stt_backend')).toEqual([]);
    expect(localStorage.getItem('mirovane_stt_backend')).toBe('groq');

    setBackends({ available: ['cloudflare', 'groq', 'deepgram'], default: 'groq', supports_polish: [] });
    await settle();
    expect(saved(fake, 'stt_backend')).toEqual(['groq']);
    setBackends({ available: ['cloudflare'], default: 'cloudflare', supports_polish: [] });
    await settle();
    expect(saved(fake, 'stt_backend')).toEqual(['groq']);
  });

  it('offers the choice in development mode: names, default suffix, unknown ids as they are', async () => {
    localStorage.setItem('mirovane_stt_backend', 'cloudflare');
    const fake = createFakeBridge({ answers: { get_setting: null, save_setting: null } });
    renderInProviders(() => <BackendSettings available={['cloudflare', 'groq', 'deepgram']} defaultBackend="groq" devMode={true} />);
    expect(saved(fake, 'stt_backend')).toEqual(['cloudflare']);
    fireEvent.click(screen.getByText('Cloudflare Whisper'));
    await settle();
    const options = [...document.querySelectorAll('[role="option"]')].map((o) => o.textContent);
    expect(options).toEqual(['Cloudflare Whisper', 'Groq Whisper (default)', 'deepgram']);
    fireEvent.click(screen.getByText('deepgram'));
    expect(localStorage.getItem('mirovane_stt_backend')).toBe('deepgram');
    expect(saved(fake, 'stt_backend')).toEqual(['cloudflare', 'deepgram']);
  });

  it.each([
    ['development mode off', false, ['cloudflare', 'groq']],
    ['one back end only', true, ['cloudflare']],
  ])('%s: only the Polish row', (_name, devMode, available) => {
    createFakeBridge({ answers: { get_setting: null, save_setting: null } });
    renderInProviders(() => <BackendSettings available={available} defaultBackend="cloudflare" devMode={devMode} />);
    expect(document.querySelector('[data-part="backend-chooser"]')).toBeNull();
    expect(document.querySelector('[data-part="polish"]')).not.toBeNull();
  });
});

describe('polish switch', () => {
  it.each([
    ['absent', null, true],
    ['"true"', 'true', true],
    ['"false"', 'false', false],
    ['"TRUE"', 'TRUE', false],
    ['empty', '', false],
    ['"1"', '1', false],
  ])('stored %s reads as %s', (_name, stored, on) => {
    if (stored !== null) localStorage.setItem('mirovane_polish_enabled', stored);
    expect(storedPolish(localStorage)).toBe(on);
  });

  it('sends nothing at creation; each click flips, stores and sends the flag', () => {
    localStorage.setItem('mirovane_polish_enabled', 'yes');
    const fake = createFakeBridge({ answers: { get_setting: null, save_setting: null } });
    renderInProviders(() => <BackendSettings available={['cloudflare']} defaultBackend="cloudflare" />);
    const toggle = document.querySelector('[data-part="polish"] [data-slot="toggle"]') as HTMLButtonElement;
    expect(toggle.getAttribute('aria-pressed')).toBe('false');
    expect(saved(fake, 'polish_enabled')).toEqual([]);
    fireEvent.click(toggle);
    fireEvent.click(toggle);
    expect(saved(fake, 'polish_enabled')).toEqual([true, false]);
    expect(localStorage.getItem('mirovane_polish_enabled')).toBe('false');
    expect(toggle.textContent).toBe('Off');
  });
});

describe('permission banners', () => {
  it('poll every 5 s from the first answer and stop when removed', async () => {
    const fake = createFakeBridge({ answers: { get_setting: null, check_permission: true, check_mic_permission: 'authorized' } });
    const first = fake.defer('check_permission');
    const [shown, setShown] = createSignal(true);
    renderInProviders(() => (
      <Show when={shown()}>
        <AccessibilityBanner />
        <MicPermissionBanner />
      </Show>
    ));
    const count = (cmd: string) => fake.callsOf(cmd).length;
    await settle();
    // The microphone check answered at once: its next check falls 5000 ms later, not sooner.
    await vi.advanceTimersByTimeAsync(4999);
    expect(count('check_mic_permission')).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(count('check_mic_permission')).toBe(2);
    await vi.advanceTimersByTimeAsync(5000);
    // The accessibility poll waits for its first answer; the microphone one runs.
    expect(count('check_permission')).toBe(1);
    expect(count('check_mic_permission')).toBe(3);
    first.resolve(false);
    await settle();
    expect(screen.getByText('Accessibility Permission Required')).toBeTruthy();
    await vi.advanceTimersByTimeAsync(4999);
    expect(count('check_permission')).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(count('check_permission')).toBe(2);
    expect(screen.queryByText('Accessibility Permission Required')).toBeNull();

    expect(count('check_mic_permission')).toBe(4);

    setShown(false);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(count('check_permission')).toBe(2);
    expect(count('check_mic_permission')).toBe(4);
  });

  it('a banner removed before its first answer starts no poll', async () => {
    const fake = createFakeBridge({ answers: { get_setting: null } });
    const first = fake.defer('check_permission');
    const [shown, setShown] = createSignal(true);
    renderInProviders(() => <Show when={shown()}><AccessibilityBanner /></Show>);
    setShown(false);
    first.resolve(false);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(fake.callsOf('check_permission')).toHaveLength(1);
  });

  it.each([
    ['denied', 'Open System Settings', 'open_mic_settings'],
    ['restricted', 'Open System Settings', 'open_mic_settings'],
    ['not_determined', 'Grant Microphone Access', 'request_mic_permission'],
    ['something else', 'Grant Microphone Access', 'request_mic_permission'],
  ])('microphone %s: %s', async (permission, button, command) => {
    const fake = createFakeBridge({ answers: { get_setting: 'de', check_mic_permission: permission, [command]: null } });
    renderInProviders(() => <MicPermissionBanner />);
    await settle();
    fireEvent.click(screen.getByText(button));
    expect(fake.callsOf(command)).toHaveLength(1);
  });

  it('a failed check is logged and changes nothing', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    createFakeBridge({ answers: { get_setting: null }, failures: { check_mic_permission: 'boom' } });
    renderInProviders(() => <MicPermissionBanner />);
    await settle();
    expect(document.querySelector('[data-part="mic-permission-banner"]')).toBeNull();
    expect(error).toHaveBeenCalledWith('Failed to check mic permission:', 'boom');
  });
});

describe('microphone selector', () => {
  const devices = ['USB Headset Mic', 'Built-in Audio Analog Stereo', 'Webcam C920 Mic'];

  async function mount(answers: Record<string, unknown>) {
    const fake = createFakeBridge({
      answers: { get_setting: null, check_mic_permission: 'authorized', list_mic_devices: devices, get_mic_device: null, set_mic_device: null, refresh_tray_mic_devices: null, ...answers },
    });
    renderInProviders(() => <MicSelector />);
    await settle();
    return fake;
  }
  const button = () => document.querySelector('[data-part="mic-selector"] button') as HTMLButtonElement;
  const options = () => [...document.querySelectorAll('[role="option"]')].map((o) => o.textContent);

  it('shows the device the tray chose; a choice here sets it and rebuilds the tray menu', async () => {
    const fake = await mount({ get_mic_device: 'Webcam C920 Mic' });
    expect(button().textContent).toContain('Webcam C920 Mic');
    fireEvent.click(button());
    await settle();
    expect(document.querySelector('[data-current]')?.textContent).toBe('Webcam C920 Mic');
    fireEvent.click(screen.getByText('USB Headset Mic'));
    await settle();
    expect(fake.callsOf('set_mic_device')).toEqual([{ name: 'USB Headset Mic' }]);
    expect(fake.commandNames().slice(-2)).toEqual(['set_mic_device', 'refresh_tray_mic_devices']);

    // A later choice in the tray changes the native value; the next selector shows it.
    fake.answer('get_mic_device', 'Built-in Audio Analog Stereo');
    renderInProviders(() => <MicSelector />);
    await settle();
    const buttons = document.querySelectorAll('[data-part="mic-selector"] button');
    expect(buttons[buttons.length - 1].textContent).toContain('Built-in Audio Analog Stereo');
  });

  it('the system default sends null; a failed set leaves the tray alone', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const fake = await mount({ get_mic_device: 'USB Headset Mic' });
    fake.fail('set_mic_device', 'no such device');
    fireEvent.click(button());
    await settle();
    fireEvent.click(screen.getByText('System Default'));
    await settle();
    expect(fake.callsOf('set_mic_device')).toEqual([{ name: null }]);
    expect(fake.callsOf('refresh_tray_mic_devices')).toEqual([]);
    expect(button().textContent).toContain('System Default');
    expect(error).toHaveBeenCalledWith('Failed to set mic device:', 'no such device');
  });

  it('filters by the trimmed search text in any case, the default entry always first', async () => {
    await mount({});
    fireEvent.click(button());
    await settle();
    const search = document.querySelector('[data-slot="dropdown-panel"] input') as HTMLInputElement;
    fireEvent.input(search, { target: { value: '  mIc ' } });
    expect(options()).toEqual(['System Default', 'USB Headset Mic', 'Webcam C920 Mic']);
    fireEvent.input(search, { target: { value: 'zzz' } });
    expect(options()).toEqual(['System Default']);
    expect(screen.getByText('No devices found')).toBeTruthy();
  });

  it('without permission it lists nothing until its button is clicked', async () => {
    const fake = await mount({ check_mic_permission: 'not_determined' });
    expect(fake.callsOf('list_mic_devices')).toEqual([]);
    expect(button().textContent).toContain('System Default');
    fireEvent.click(button());
    await settle();
    expect(fake.callsOf('list_mic_devices')).toHaveLength(1);
    expect(options()).toEqual(['System Default', ...devices]);
  });

  it('an empty device list says no microphones', async () => {
    await mount({ list_mic_devices: [] });
    fireEvent.click(button());
    await settle();
    expect(screen.getByText('No microphones detected')).toBeTruthy();
  });
});
