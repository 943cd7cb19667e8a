import { fireEvent, screen, within } from '@solidjs/testing-library';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { App, type Page } from '../../src/app/app';
import { initialFigures, type Figures } from '../../src/app/figures';
import { useI18n } from '../../src/i18n/i18n';
import { DashboardPage } from '../../src/pages/dashboard-page';
import { Sidebar, type SidebarProps } from '../../src/screens/sidebar';
import { createFakeBridge } from '../fake-bridge';
import { renderInProviders, settle } from '../support';

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal('fetch', vi.fn(async () => new Response('{}', { status: 200 })));
  return () => vi.unstubAllGlobals();
});

function sidebar(overrides: Partial<SidebarProps> = {}) {
  const calls = { tabs: [] as Page[], logouts: 0 };
  let german = () => {};
  function WithLocale() {
    const { setLocale } = useI18n();
    german = () => setLocale('de');
    return (
      <Sidebar
        activeTab="dashboard"
        onTabChange={(tab) => calls.tabs.push(tab)}
        hasReferral={false}
        email="ada@example.com"
        onLogout={() => calls.logouts++}
        tier="free"
        proVisible={true}
        {...overrides}
      />
    );
  }
  renderInProviders(() => <WithLocale />);
  return { calls, german: () => german() };
}

describe('sidebar', () => {
  it.each([
    ['free with offers', { tier: 'free', proVisible: true }, true, 'Free'],
    ['free without offers', { tier: 'free', proVisible: false }, false, 'Free'],
    ['pro', { tier: 'pro', proVisible: true }, false, 'Pro'],
    ['unknown tier reads as free', { tier: 'team', proVisible: true }, true, 'Free'],
  ])('%s', (_name, props, upgrade, badge) => {
    createFakeBridge();
    sidebar(props);
    expect(document.querySelector('[data-action="upgrade"]') !== null).toBe(upgrade);
    expect(document.querySelector('[data-slot="badge"]')?.textContent).toBe(badge);
  });

  it('shows the referral entry only with the flag; the active page is the secondary entry', () => {
    createFakeBridge();
    sidebar({ hasReferral: false, activeTab: 'vocabulary' });
    expect(document.querySelectorAll('nav button')).toHaveLength(4);
    expect(document.querySelector('[data-page="vocabulary"]')?.className).toContain('bg-secondary');
    expect(document.querySelector('[data-page="dashboard"]')?.className).not.toContain('bg-secondary');
  });

  it('opens web-site pages signed in, falling back to the plain address', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const fake = createFakeBridge({
      answers: { get_setting: null, open_url: null, generate_magic_link: (a: { redirect: string }) => `https://api.mirovane.com/auth/magic-link?token=t&redirect=${encodeURIComponent(a.redirect)}` },
    });
    const side = sidebar({ hasReferral: true });
    fireEvent.click(screen.getByText('Invite Friends'));
    await settle();
    expect(fake.callsOf('open_url')).toEqual([
      { url: 'https://api.mirovane.com/auth/magic-link?token=t&redirect=%2Fen%2Fdashboard%2Freferral' },
    ]);

    fake.fail('generate_magic_link', 'Session expired');
    side.german();
    fireEvent.click(screen.getByText('Upgrade auf Pro'));
    await settle();
    expect(fake.callsOf('generate_magic_link').at(-1)).toEqual({ redirect: '/de/dashboard/subscription?checkout=auto' });
    expect(fake.callsOf('open_url').at(-1)).toEqual({ url: 'https://mirovane.com/de/dashboard/subscription?checkout=auto' });
    expect(warn).toHaveBeenCalledWith('Magic link failed:', 'Session expired');
  });

  it('account menu: toggles, closes 150 ms after losing focus, and routes its entries', async () => {
    const fake = createFakeBridge({ answers: { open_url: null } });
    const { calls } = sidebar({ email: null });
    const account = document.querySelector<HTMLButtonElement>('[data-action="account"]')!;
    expect(account.querySelector('.truncate')?.textContent).toBe('');
    const menu = () => document.querySelector('[data-part="account-menu"]');

    fireEvent.click(account);
    fireEvent.click(screen.getByText('Contact & Bug Report'));
    expect(fake.callsOf('open_url')).toEqual([{ url: 'mailto:support@mirovane.com' }]);
    fireEvent.blur(account);
    await vi.advanceTimersByTimeAsync(149);
    expect(menu()).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(menu()).toBeNull();

    fireEvent.click(account);
    fireEvent.click(screen.getByText('Settings'));
    expect(menu()).toBeNull();
    fireEvent.click(account);
    fireEvent.click(screen.getByText('Sign out'));
    expect(calls).toEqual({ tabs: ['settings'], logouts: 1 });
  });
});

function dashboard(figures: Partial<Figures>, shortcut: unknown = 'Ctrl+Shift+D') {
  const fake = createFakeBridge({ answers: { get_setting: null, get_shortcut: shortcut } });
  const tabs: Page[] = [];
  const full = { ...initialFigures(), ...figures };
  renderInProviders(() => <DashboardPage figures={full} onOpenSettings={() => tabs.push('settings')} onTabChange={(t) => tabs.push(t)} />);
  return { fake, tabs };
}

const stat = (label: string) =>
  [...document.querySelectorAll('[data-part="stat"]')].find((c) => c.textContent?.includes(label))?.querySelector('[data-value]')?.textContent;

describe('dashboard', () => {
  it('shows the initial figures before the first answer', async () => {
    dashboard({}, '');
    await settle();
    expect(document.querySelector('[data-part="usage"] [data-value]')?.textContent).toBe('0 / 2,000');
    expect(document.querySelector<HTMLElement>('[data-bar]')?.style.width).toBe('0%');
    expect(stat('TIME SAVED')).toBe('0 min');
    expect(stat('ACTIVE STREAK')).toBe('0 days');
    expect(document.querySelector('kbd')?.textContent).toBe('Ctrl+Alt+Space');
    expect(document.querySelector('[data-part="limit-banner"]')).toBeNull();
  });

  it('at the limit: full destructive bar and a banner that opens the subscription page', async () => {
    const { tabs } = dashboard({ weekly_used: 2500, weekly_limit: 2000, active_streak: 1, avg_wpm: 131.25, total_words: 4000 });
    await settle();
    const bar = document.querySelector<HTMLElement>('[data-bar]')!;
    expect(bar.style.width).toBe('100%');
    expect(bar.className).toContain('bg-destructive');
    expect(stat('ACTIVE STREAK')).toBe('1 day');
    expect(stat('AVG SPEED')).toBe('131.25 wpm');
    expect(stat('TIME SAVED')).toBe('1h 13m');
    expect(document.querySelector('kbd')?.textContent).toBe('Ctrl+Shift+D');
    const limit = document.querySelector<HTMLElement>('[data-part="limit-banner"]')!;
    expect(limit.textContent).toContain('Upgrade to Pro for unlimited words');
    fireEvent.click(limit);
    fireEvent.click(screen.getByText('Settings'));
    expect(tabs).toEqual(['subscription', 'settings']);
  });

  it('without offers the limit banner has no upgrade line and ignores clicks', () => {
    const { tabs } = dashboard({ weekly_used: 2000, weekly_limit: 2000, proVisible: false });
    const limit = document.querySelector<HTMLElement>('[data-part="limit-banner"]')!;
    expect(limit.textContent).not.toContain('Upgrade');
    expect(limit.querySelector('svg')).toBeNull();
    fireEvent.click(limit);
    expect(tabs).toEqual([]);
  });

  it('a pro plan shows neither banner nor usage card', () => {
    dashboard({ weekly_used: 9000, weekly_limit: 2000, subscription: { ...initialFigures().subscription, tier: 'pro' } });
    expect(document.querySelector('[data-part="limit-banner"]')).toBeNull();
    expect(document.querySelector('[data-part="usage"]')).toBeNull();
  });

  it('is built afresh, shortcut included, for each new set of figures', async () => {
    const fake = createFakeBridge({
      answers: {
        get_setting: null,
        get_auth_state: { authenticated: true, email: 'a@b.c' },
        restore_auth: true,
        is_onboarding_complete: true,
        refresh_tray_mic_devices: null,
        get_server_url: 'api.mirovane.com',
        get_me: { email: 'a@b.c', subscription: initialFigures().subscription, usage: {}, backends: initialFigures().backends },
        get_language: null,
        check_update: { available: false },
        get_shortcut: 'Alt+F',
        solve_captcha: null,
      },
    });
    renderInProviders(() => <App />);
    await settle();
    const before = fake.callsOf('get_shortcut').length;
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(fake.callsOf('get_shortcut').length).toBe(before + 1);
    expect(document.querySelector('kbd')?.textContent).toBe('Alt+F');
  });

  it('a sign-out from the settings page and a new sign-in return to the settings page', async () => {
    const fake = createFakeBridge({
      answers: {
        get_setting: null,
        get_auth_state: { authenticated: true, email: 'a@b.c' },
        restore_auth: true,
        is_onboarding_complete: true,
        refresh_tray_mic_devices: null,
        get_server_url: 'api.mirovane.com',
        get_language: null,
        check_update: { available: false },
        logout: null,
        solve_captcha: null,
      },
      failures: { get_me: 'Not authenticated' },
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    renderInProviders(() => <App />);
    await settle();
    const account = document.querySelector<HTMLButtonElement>('[data-action="account"]')!;
    fireEvent.click(account);
    fireEvent.click(within(document.querySelector<HTMLElement>('[data-part="account-menu"]')!).getByText('Settings'));
    expect(document.querySelector('[data-page="settings"]')).not.toBeNull();
    fireEvent.click(document.querySelector('[data-action="account"]')!);
    fireEvent.click(screen.getByText('Sign out'));
    await settle();
    expect(fake.callsOf('logout')).toHaveLength(1);
    fake.emit('auth-changed', { authenticated: true, email: 'a@b.c' });
    await settle();
    expect(document.querySelector('[data-page="settings"]')).not.toBeNull();
  });
});

describe('pages get the root state', () => {
  it('settings follows the root language and back ends; subscription follows the figures', async () => {
    const me = {
      email: 'a@b.c',
      subscription: { ...initialFigures().subscription, tier: 'free' },
      usage: { weekly_used: 120, weekly_limit: 0 },
      backends: { available: ['cloudflare', 'groq'], default: 'groq', supports_polish: [] },
      pro_visible: true,
    };
    const fake = createFakeBridge({
      answers: {
        get_setting: null,
        save_setting: null,
        get_auth_state: { authenticated: true, email: 'a@b.c' },
        restore_auth: true,
        is_onboarding_complete: true,
        refresh_tray_mic_devices: null,
        get_server_url: 'api.mirovane.com',
        get_me: me,
        get_language: 'fr',
        set_language: null,
        check_update: { available: false },
        get_shortcut: 'Alt+F',
        is_dev_mode: false,
        check_permission: true,
        check_mic_permission: 'authorized',
        list_mic_devices: [],
        get_mic_device: null,
        get_appearance_settings: {},
        solve_captcha: null,
      },
    });
    renderInProviders(() => <App />);
    await settle();
    fireEvent.click(document.querySelector('[data-action="account"]')!);
    fireEvent.click(within(document.querySelector<HTMLElement>('[data-part="account-menu"]')!).getByText('Settings'));
    await settle();
    expect(screen.getByText('French')).toBeTruthy();
    expect(fake.callsOf('save_setting').filter((c) => c.key === 'stt_backend')).toEqual([{ key: 'stt_backend', value: 'groq' }]);
    fireEvent.click(screen.getByText('French'));
    fireEvent.click(screen.getByText('Auto-detect (all languages)'));
    await settle();
    expect(fake.callsOf('set_language')).toEqual([{ language: null }]);
    expect(screen.getAllByText('Auto-detect (all languages)').length).toBeGreaterThan(0);

    fireEvent.click(screen.getByText('Subscription'));
    await settle();
    expect(document.querySelector('[data-part="usage-figures"]')?.textContent).toBe(`120 / ${(2000).toLocaleString()}`);
  });
});
