import { fireEvent, screen } from '@solidjs/testing-library';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { OnboardingWizard } from '../../src/screens/onboarding/onboarding-wizard';
import { createFakeBridge, QUIET_SHORTCUT, type FakeBridge } from '../fake-bridge';
import { option, renderInProviders, settle } from '../support';

const quiet = {
  get_setting: null,
  save_setting: null,
  check_permission: true,
  open_accessibility: null,
  check_mic_permission: 'authorized',
  request_mic_permission: null,
  list_mic_devices: ['USB Mic'],
  get_mic_device: null,
  set_mic_device: null,
  test_mic: 'ok',
  refresh_tray_mic_devices: null,
  ...QUIET_SHORTCUT,
  get_language: null,
  set_language: null,
  set_onboarding_complete: null,
};

function setPlatform(name: string) {
  vi.spyOn(navigator, 'platform', 'get').mockReturnValue(name);
}

const heading = () => document.querySelector('h1')?.textContent;
// Looked up by text: role queries are slow in this document model.
const button = (name: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === name) ?? null;
const selectorButton = (shows: string) => {
  const found = document.querySelector<HTMLButtonElement>('[data-slot="dropdown"] > button');
  if (!found?.textContent?.includes(shows)) throw new Error(`the selector shows ${found?.textContent}`);
  return found;
};
const dots = () => [...document.querySelectorAll('[data-dot]')].map((d) => d.getAttribute('data-dot'));

async function mount(answers: Record<string, unknown> = {}, prepare?: (fake: FakeBridge) => void) {
  const fake = createFakeBridge({ answers: { ...quiet, ...answers } });
  prepare?.(fake);
  const onComplete = vi.fn();
  const view = renderInProviders(() => <OnboardingWizard onComplete={onComplete} />);
  await settle();
  return { fake, onComplete, view };
}

async function click(name: string) {
  fireEvent.click(button(name)!);
  await settle();
}

beforeEach(() => {
  vi.useFakeTimers();
});

const LINUX_SLIDES = ['Choose Your Language', 'Your voice, your privacy', 'Microphone Setup', 'Set Your Hotkey', 'Transcription Language'];
const MAC_SLIDES = ['Choose Your Language', 'Your voice, your privacy', 'Enable Accessibility', 'Microphone Setup', 'Set Your Hotkey', 'Transcription Language'];

describe('wizard flow', () => {
  it.each([
    ['Linux', 'Linux x86_64', LINUX_SLIDES],
    ['Mac', 'MacIntel', MAC_SLIDES],
    // The test is made on the lower-cased name: "mac" in any case counts.
    ['Mac, the name in capitals', 'MACINTOSH', MAC_SLIDES],
    ['Mac, the name in lower case', 'macos', MAC_SLIDES],
  ])('%s: the slides in order, Back and Next at both ends', async (_name, platform, headers) => {
    setPlatform(platform);
    const w = await mount();
    expect(heading()).toBe(headers[0]);
    expect(button('Back')).toBeNull();
    expect(document.querySelector('[data-slot="back-placeholder"]')).not.toBeNull();
    expect(dots()).toEqual(['current', ...Array(headers.length - 1).fill('ahead')]);
    const seen = [heading()];
    for (let i = 1; i < headers.length; i++) {
      await click('Next');
      seen.push(heading());
      expect(button('Back')!.disabled).toBe(false);
    }
    expect(seen).toEqual(headers);
    expect(button('Next')).toBeNull();
    expect(dots()).toEqual([...Array(headers.length - 1).fill('done'), 'current']);
    await click('Back');
    expect(heading()).toBe(headers.at(-2));
    await click('Next');
    await click('Finish');
    expect(w.fake.callsOf('set_onboarding_complete')).toHaveLength(1);
    expect(w.onComplete).toHaveBeenCalledTimes(1);
  });

  it('on a Mac, Next waits on the accessibility slide until a check answers true', async () => {
    setPlatform('MacIntel');
    const w = await mount({ check_permission: false });
    await click('Next');
    await click('Next');
    expect(heading()).toBe('Enable Accessibility');
    expect(button('Next')!.disabled).toBe(true);
    expect(screen.getByText('Waiting for permission...')).toBeTruthy();
    w.fake.answer('check_permission', true);
    await vi.advanceTimersByTimeAsync(2000);
    expect(button('Next')!.disabled).toBe(false);
    expect(button('Open System Settings')).toBeNull();
    w.fake.answer('check_permission', false);
    await vi.advanceTimersByTimeAsync(2000);
    expect(button('Next')!.disabled).toBe(true);
    w.fake.fail('check_permission', 'no');
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    await vi.advanceTimersByTimeAsync(2000);
    expect(button('Next')!.disabled).toBe(true);
    expect(errors).toHaveBeenCalledWith('Failed to check permission:', 'no');
    // Back ends the poll; coming back starts afresh
    await click('Back');
    const asked = w.fake.callsOf('check_permission').length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(w.fake.callsOf('check_permission')).toHaveLength(asked);
    w.fake.answer('check_permission', true);
    await click('Next');
    expect(w.fake.callsOf('check_permission')).toHaveLength(asked + 1);
    expect(button('Next')!.disabled).toBe(false);
    // Left again before its first check answers: no poll starts.
    await click('Back');
    const first = w.fake.defer('check_permission');
    await click('Next');
    await click('Back');
    first.resolve(true);
    await settle();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(w.fake.callsOf('check_permission'), 'checks after leaving before the first answer').toHaveLength(asked + 2);
  });

  it('Finish runs once and hands back even when storing the flag fails', async () => {
    setPlatform('Linux x86_64');
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    let release!: (e: unknown) => void;
    const w = await mount({}, (fake) => {
      const d = fake.defer('set_onboarding_complete');
      release = d.reject;
    });
    for (let i = 0; i < 4; i++) await click('Next');
    fireEvent.click(button('Finish')!);
    fireEvent.click(button('Finish')!);
    await settle();
    expect(w.onComplete).not.toHaveBeenCalled();
    release('store is read-only');
    await settle();
    fireEvent.click(button('Finish')!);
    await settle();
    expect(w.fake.callsOf('set_onboarding_complete')).toHaveLength(1);
    expect(w.onComplete).toHaveBeenCalledTimes(1);
    expect(errors).toHaveBeenCalledWith('Failed to set onboarding complete:', 'store is read-only');
  });

  it('a slide shown again starts from scratch', async () => {
    setPlatform('Linux x86_64');
    const w = await mount();
    await click('Next');
    await click('Next');
    await click('Next');
    expect(heading()).toBe('Set Your Hotkey');
    expect(w.fake.callsOf('get_shortcut')).toHaveLength(1);
    expect(w.fake.listenerCount('fn-key-pressed')).toBe(1);
    const micChecks = w.fake.callsOf('check_mic_permission').length;
    await click('Back');
    expect(w.fake.listenerCount('fn-key-pressed')).toBe(0);
    expect(w.fake.callsOf('check_mic_permission').length).toBe(micChecks + 1);
    await click('Next');
    expect(w.fake.callsOf('get_shortcut')).toHaveLength(2);
    expect(w.fake.listenerCount('fn-key-pressed')).toBe(1);
    await click('Back');
    expect(heading()).toBe('Microphone Setup');
    expect(w.fake.callsOf('check_mic_permission').length).toBe(micChecks + 2);
  });

  it('choosing Deutsch switches the slide at once and stores it', async () => {
    setPlatform('Linux x86_64');
    const w = await mount();
    await click('Deutsch');
    expect(heading()).toBe('Wähle deine Sprache');
    expect(button('Weiter')).not.toBeNull();
    expect(button('Deutsch')!.getAttribute('aria-pressed')).toBe('true');
    expect(w.fake.callsOf('save_setting')).toEqual([{ key: 'ui_language', value: 'de' }]);
  });

  it('the wizard going away ends every timer and subscription of its slide', async () => {
    setPlatform('Linux x86_64');
    const w = await mount({ test_mic: 'no_speech', check_mic_permission: 'not_determined' });
    await click('Next');
    await click('Next');
    expect(heading()).toBe('Microphone Setup');
    w.view.unmount();
    const asked = w.fake.calls.length;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(w.fake.calls.length).toBe(asked);
  });
});

describe('transcription language slide', () => {
  it('shows the stored language and stores each choice', async () => {
    setPlatform('Linux x86_64');
    const w = await mount({ get_language: 'de' });
    for (let i = 0; i < 4; i++) await click('Next');
    expect(selectorButton('German')).toBeTruthy();
    fireEvent.click(selectorButton('German'));
    fireEvent.click(option('French'));
    await settle();
    fireEvent.click(selectorButton('French'));
    fireEvent.click(option('Auto-detect (all languages)'));
    await settle();
    expect(w.fake.callsOf('set_language')).toEqual([{ language: 'fr' }, { language: null }]);
  });

  it('a failing load shows automatic detection; after a failing save the choice stays only while nothing says otherwise', async () => {
    setPlatform('Linux x86_64');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await mount({}, (fake) => {
      fake.fail('get_language', 'store gone');
      fake.fail('set_language', 'store gone');
    });
    for (let i = 0; i < 4; i++) await click('Next');
    fireEvent.click(selectorButton('Auto-detect'));
    fireEvent.click(option('Polish'));
    await settle();
    expect(selectorButton('Polish')).toBeTruthy();
    expect(warn.mock.calls).toEqual([
      ['Failed to load language:', 'store gone'],
      ['Failed to load language:', 'store gone'],
    ]);
    expect(error.mock.calls).toEqual([['Failed to save a setting:', 'store gone']]);
  });

  it('a choice the settings cannot store shows the stored language again', async () => {
    setPlatform('Linux x86_64');
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await mount({ get_language: 'fr' }, (fake) => fake.fail('set_language', 'Store save error: full'));
    for (let i = 0; i < 4; i++) await click('Next');
    await settle();
    fireEvent.click(selectorButton('French'));
    fireEvent.click(option('Polish'));
    await settle();
    expect(selectorButton('French')).toBeTruthy();
  });
});

describe('wizard inside the root', () => {
  const session = {
    ...quiet,
    get_auth_state: { authenticated: true, email: 'ada@example.com' },
    restore_auth: true,
    is_onboarding_complete: false,
    get_server_url: 'api.mirovane.com',
    get_me: {
      email: 'ada@example.com',
      subscription: { tier: 'free', status: null, current_period_end: null, pro_until: null, paddle_customer_id: null, has_active_subscription: false },
      usage: { total_words: 0, avg_wpm: 0, weekly_used: 0, weekly_limit: 2000, total_sessions: 0, active_streak: 0, total_minutes: 0 },
      backends: { available: [], default: 'cloudflare', supports_polish: [] },
      pro_visible: true,
    },
    check_update: { available: false, version: null, body: null },
    restart_hotkey_listener: null,
    logout: null,
    test_mic: 'no_speech',
  };

  it('a sign-out keeps the slide as it is; Finish removes the wizard and all its timers', async () => {
    setPlatform('Linux x86_64');
    vi.stubGlobal('fetch', vi.fn(async () => new Response('{}', { status: 200 })));
    const { App } = await import('../../src/app/app');
    const fake = createFakeBridge({ answers: session });
    renderInProviders(() => <App />);
    await settle();
    await click('Next');
    await click('Next');
    expect(heading()).toBe('Microphone Setup');
    const checks = fake.callsOf('check_mic_permission').length;
    fake.emit('auth-changed', { authenticated: false, email: null });
    await settle();
    expect(heading()).toBe('Microphone Setup');
    expect(fake.callsOf('check_mic_permission').length).toBe(checks); // not rebuilt
    await vi.advanceTimersByTimeAsync(5000);
    expect(fake.callsOf('test_mic').length).toBeGreaterThan(1); // its retries go on while it shows
    await click('Next');
    await click('Next');
    await click('Finish');
    expect(document.querySelector('[data-screen="wizard"]')).toBeNull();
    const ending = ['set_onboarding_complete', 'get_language', 'restart_hotkey_listener', 'refresh_tray_mic_devices'];
    const sinceFinish = fake.commandNames().slice(fake.commandNames().lastIndexOf('set_onboarding_complete'));
    expect(sinceFinish.filter((c) => ending.includes(c))).toEqual(ending);
    const slideCalls = () => fake.commandNames().filter((c) => /mic|shortcut|fn_detection|permission/.test(c)).length;
    const asked = slideCalls();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(slideCalls()).toBe(asked);
    vi.unstubAllGlobals();
  });
});
