import { fireEvent, screen } from '@solidjs/testing-library';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../../src/app/app';
import { HEALTH_TIME_LIMIT_MS } from '../../src/app/health';
import { reportSaveError } from '../../src/lib/save-errors';
import { createFakeBridge, type FakeBridge } from '../fake-bridge';
import { renderInProviders, settle } from '../support';

const SEVEN = [
  'auth-changed',
  'auth-required',
  'transcription-complete',
  'transcription-error',
  'recording-error',
  'mic-access-denied',
  'usage-limit-exceeded',
];

function me(tier: string, email = 'ada@example.com') {
  return {
    email,
    subscription: { tier, status: null, current_period_end: null, pro_until: null, paddle_customer_id: null, has_active_subscription: false },
    usage: { total_words: 4000, avg_wpm: 120, weekly_used: 100, weekly_limit: 2000, total_sessions: 9, active_streak: 1, total_minutes: 12 },
    backends: { available: [], default: 'groq', supports_polish: [] },
    pro_visible: true,
  };
}

const signedOut = {
  get_setting: null,
  get_auth_state: { authenticated: false, email: null },
  restore_auth: false,
  get_language: null,
  check_update: { available: false, version: null, body: null },
  solve_captcha: null,
  get_server_url: 'api.mirovane.com',
};

const storedSession = {
  ...signedOut,
  restore_auth: true,
  get_auth_state: { authenticated: true, email: 'ada@example.com' },
  is_onboarding_complete: true,
  refresh_tray_mic_devices: null,
  get_me: me('free'),
  get_shortcut: 'Shift+A',
  logout: null,
};

let health: ReturnType<typeof vi.fn>;

beforeEach(() => {
  vi.useFakeTimers();
  health = vi.fn(async () => new Response(JSON.stringify({ features: { referral: false } }), { status: 200 }));
  vi.stubGlobal('fetch', health);
  return () => vi.unstubAllGlobals();
});

async function start(answers: object, prepare?: (fake: FakeBridge) => void) {
  const fake = createFakeBridge({ answers: answers as Record<string, unknown> });
  prepare?.(fake);
  renderInProviders(() => <App />);
  await settle();
  return fake;
}

const shown = () => document.querySelector('[data-screen]')?.getAttribute('data-screen');

describe('start-up', () => {
  it('restores a stored session in order, showing the login screen meanwhile', async () => {
    let restore!: ReturnType<FakeBridge['defer']>;
    const fake = await start(storedSession, (f) => (restore = f.defer('restore_auth')));
    expect(shown()).toBe('login');
    restore.resolve(true);
    await settle();
    expect(shown()).toBe('main');

    const chain = fake.commandNames().filter((c) => !['get_server_url', 'get_me', 'solve_captcha', 'get_shortcut'].includes(c));
    expect(chain).toEqual([
      'get_setting',
      'app_version',
      'get_auth_state',
      'restore_auth',
      'get_auth_state',
      'is_onboarding_complete',
      'refresh_tray_mic_devices',
      'get_language',
      'check_update',
    ]);
    expect(fake.callsOf('listen_event').map((a) => a.event)).toEqual(expect.arrayContaining(SEVEN));
    expect(fake.callsOf('get_me')).toHaveLength(1);
    expect(health).toHaveBeenCalledWith('https://api.mirovane.com/health', expect.anything());
    expect(screen.getByText('v0.1.67 (beta)')).toBeTruthy();
  });

  it.each([
    ['no session', 'login', signedOut, false],
    ['onboarding complete', 'main', storedSession, true],
    ['onboarding due', 'wizard', { ...storedSession, is_onboarding_complete: false }, false],
    ['onboarding check failing', 'main', { ...storedSession, is_onboarding_complete: '!fail' }, false],
  ] as const)('%s → %s', async (_name, screenName, answers, trayRefreshed) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const fake = await start(answers, (f) => {
      if ((answers as Record<string, unknown>).is_onboarding_complete === '!fail') f.fail('is_onboarding_complete', 'store locked');
    });
    expect(shown()).toBe(screenName);
    expect(fake.callsOf('refresh_tray_mic_devices').length > 0).toBe(trayRefreshed);
    // Whatever the screen, the language, the update check and the seven subscriptions follow.
    expect(fake.callsOf('get_language')).toHaveLength(1);
    expect(fake.callsOf('check_update')).toHaveLength(1);
    expect(fake.callsOf('listen_event').map((a) => a.event).slice(-7)).toEqual(SEVEN);
  });

  it('keeps the first answer when restoring fails, and skips a subscription that fails', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const fake = await start({ ...signedOut, restore_auth: undefined }, (f) => {
      f.fail('restore_auth', 'Store error: unreadable');
      f.failListen('transcription-error', 'refused');
    });
    expect(shown()).toBe('login');
    expect(fake.callsOf('get_auth_state')).toHaveLength(1);
    expect(warn).toHaveBeenCalledWith('restore_auth failed:', 'Store error: unreadable');
    expect(warn).toHaveBeenCalledWith('listen transcription-error failed:', 'refused');
    expect(fake.listenerCount('recording-error')).toBe(1);
    expect(fake.listenerCount('transcription-error')).toBe(0);
  });

  it('gives up on a health probe that never answers and still asks for the figures', async () => {
    health.mockImplementation(
      (_url: string, init: RequestInit) =>
        new Promise((_ok, fail) => init.signal?.addEventListener('abort', () => fail(new Error('aborted')))),
    );
    const fake = await start(storedSession);
    expect(fake.callsOf('get_server_url')).toHaveLength(1);
    expect(fake.callsOf('get_me')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(HEALTH_TIME_LIMIT_MS);
    await settle();
    expect(fake.callsOf('get_me')).toHaveLength(1);
  });
});

describe('events', () => {
  it('each error shows for its full 8 s, an older timer never clearing it; texts never become markup', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const fake = await start(storedSession);
    fake.emit('recording-error', 'first');
    await vi.advanceTimersByTimeAsync(5000);
    fake.emit('recording-error', '<img src=x onerror="alert(1)"> second');
    await settle();
    expect(screen.getByRole('alert').textContent).toContain('<img src=x onerror="alert(1)"> second');
    expect(document.querySelector('img[src="x"]')).toBeNull();
    await vi.advanceTimersByTimeAsync(3000);
    // The first message's time is up, not the second's.
    expect(screen.getByRole('alert').textContent).toContain('second');
    // A save error after it gets its own 8 s too.
    reportSaveError('Store save error: cannot write settings.json: No space left on device');
    await vi.advanceTimersByTimeAsync(7900);
    expect(screen.getByRole('alert').textContent).toContain('No space left on device');
    await vi.advanceTimersByTimeAsync(100);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it("a setting the native side could not store shows its error in the banner", async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const refusal = 'Store save error: cannot write /home/ada/settings.json: No space left on device';
    await start(storedSession);
    reportSaveError(refusal);
    await settle();
    expect(screen.getByRole('alert').textContent).toContain(refusal);
  });

  it.each([
    ['cannot be stored: the signed-in screen stays', { authenticated: true, email: 'ada@example.com' }, 'main',
      'Store save error: cannot write auth.json: Read-only file system'],
    ['waits for another program: signed out, and said', { authenticated: false, email: null }, 'login',
      'Signed out; storing the sign-out waits: another program has been saving in /home/ada for 2 s'],
  ] as const)('a sign-out that %s', async (_name, after, screenName, refusal) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const fake = await start(storedSession, (f) => f.fail('logout', refusal));
    fake.answer('get_auth_state', after);
    fireEvent.click(document.querySelector('[data-action="account"]')!);
    fireEvent.click(screen.getByText('Sign out'));
    await settle();
    expect(fake.callsOf('logout')).toHaveLength(1);
    expect(shown()).toBe(screenName);
    expect(screen.getByRole('alert').textContent).toContain(refusal);
  });

  it('settings that cannot be read at start are said in the banner, not taken for a set-up due', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const problem = 'Store error: /home/ada/settings.json is not a file: the settings can be neither read nor saved; move it away';
    await start({ ...storedSession, is_onboarding_complete: undefined }, (f) => f.fail('is_onboarding_complete', problem));
    expect(shown()).toBe('main');
    expect(screen.getByRole('alert').textContent).toContain(problem);
  });

  it('a usage-limit event shows the fixed English text', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const fake = await start(storedSession);
    fake.emit('usage-limit-exceeded', { type: 'limit_exceeded', message: 'x', words_used: 2000, words_limit: 2000 });
    await settle();
    expect(screen.getByRole('alert').textContent).toContain('Weekly word limit exceeded. Upgrade to Pro for unlimited usage.');
  });

  it('a blocked microphone banner offers the settings and stays until dismissed', async () => {
    const fake = await start({ ...storedSession, open_mic_settings: null });
    fake.emit('mic-access-denied', 'Access is denied');
    await settle();
    fireEvent.click(screen.getByText('Open microphone settings'));
    expect(fake.callsOf('open_mic_settings')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(20_000);
    fireEvent.click(screen.getByText('✕'));
    expect(document.querySelector('[data-banner="mic-blocked"]')).toBeNull();
  });

  it('auth-required: the note only for an expired session, kept until the next sign-in', async () => {
    const fake = await start(storedSession);
    fake.emit('auth-required', null);
    await settle();
    expect(shown()).toBe('login');
    expect(document.querySelector('[data-note="session-expired"]')).toBeNull();

    fake.emit('auth-required', { reason: 'session_expired' });
    await settle();
    expect(screen.getByText('Your session has expired. Please log in again.')).toBeTruthy();
    fake.emit('auth-changed', { authenticated: false, email: null });
    await settle();
    expect(document.querySelector('[data-note="session-expired"]')).not.toBeNull();

    fake.emit('auth-changed', { authenticated: true, email: 'ada@example.com' });
    await settle();
    expect(shown()).toBe('main');
    fake.emit('auth-changed', { authenticated: false, email: null });
    await settle();
    expect(document.querySelector('[data-note="session-expired"]')).toBeNull();
  });

  it('signing out while the wizard shows leaves the wizard', async () => {
    const fake = await start({ ...storedSession, is_onboarding_complete: false });
    fake.emit('auth-changed', { authenticated: false, email: null });
    await settle();
    expect(shown()).toBe('wizard');
  });

  it('every transcription result refreshes the figures 300 ms later', async () => {
    const fake = await start(storedSession);
    fake.emit('transcription-complete', { text: 'a' });
    fake.emit('transcription-complete', { text: 'b' });
    fake.emit('transcription-error', { type: 'error', code: 'x', message: 'y' });
    await vi.advanceTimersByTimeAsync(299);
    expect(fake.callsOf('get_me')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(fake.callsOf('get_me')).toHaveLength(4);
  });

  it('window focus refreshes the figures, the update state and the tray', async () => {
    const fake = await start(storedSession);
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(fake.callsOf('get_me')).toHaveLength(2);
    expect(fake.callsOf('check_update')).toHaveLength(2);
    expect(fake.callsOf('refresh_tray_mic_devices')).toHaveLength(2);
  });

  it('window focus during the wizard leaves the tray alone', async () => {
    const wizard = await start({ ...storedSession, is_onboarding_complete: false });
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(wizard.callsOf('refresh_tray_mic_devices')).toHaveLength(0);
    expect(wizard.callsOf('check_update')).toHaveLength(2);
  });
});

describe('sign-in races', () => {
  it.each([
    ['the stored sign-in at start-up', false],
    ['a sign-in announced by auth-changed', true],
  ])('a sign-out while %s awaits the onboarding state wins', async (_name, byEvent) => {
    let onboarding: ReturnType<FakeBridge['defer']> | undefined;
    const fake = await start(byEvent ? signedOut : storedSession, (f) => {
      if (!byEvent) onboarding = f.defer('is_onboarding_complete');
      f.answer('get_me', me('free'));
      f.answer('refresh_tray_mic_devices', null);
    });
    if (byEvent) {
      onboarding = fake.defer('is_onboarding_complete');
      fake.emit('auth-changed', { authenticated: true, email: 'ada@example.com' });
      await settle();
    }
    expect(fake.callsOf('is_onboarding_complete')).toHaveLength(1);
    fake.emit('auth-changed', { authenticated: false, email: null });
    await settle();
    onboarding!.resolve(true);
    await settle();
    expect(shown()).toBe('login');
    expect(fake.callsOf('get_me')).toHaveLength(0);
  });

  it("a forced logout by the start-up renewal is not lost while restore_auth is answered", async () => {
    let restore!: ReturnType<FakeBridge['defer']>;
    const fake = await start(storedSession, (f) => (restore = f.defer('restore_auth')));
    // The renewal fails before restore_auth has answered.
    fake.answer('get_auth_state', { authenticated: false, email: null });
    fake.emit('auth-changed', { authenticated: false, email: null });
    fake.emit('auth-required', { reason: 'session_expired' });
    restore.resolve(true);
    await settle();
    expect(shown()).toBe('login');
    expect(screen.getByText('Your session has expired. Please log in again.')).toBeTruthy();
  });
});

describe('account figures across accounts', () => {
  const badge = () => document.querySelector('[data-slot="badge"]')?.textContent;

  it("never shows the previous account's plan, not even from an answer still on its way", async () => {
    const fake = await start({ ...storedSession, get_me: me('pro') });
    expect(badge()).toBe('Pro');

    // A refresh is under way when the user signs out.
    const late = fake.defer('get_me');
    window.dispatchEvent(new Event('focus'));
    await settle();
    fireEvent.click(document.querySelector('[data-action="account"]')!);
    fireEvent.click(screen.getByText('Sign out'));
    await settle();
    expect(shown()).toBe('login');

    const next = fake.defer('get_me');
    fake.emit('auth-changed', { authenticated: true, email: 'bob@example.com' });
    await settle();
    late.resolve(me('pro', 'ada@example.com'));
    await settle();
    expect(shown()).toBe('main');
    expect(badge()).toBe('Free');
    expect(screen.getByText('bob@example.com')).toBeTruthy();

    next.resolve(me('free', 'bob@example.com'));
    await settle();
    expect(badge()).toBe('Free');
  });
});
