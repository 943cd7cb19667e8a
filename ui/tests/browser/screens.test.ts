import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { FakeSetup } from '../fake-bridge';
import { openInterface, RESULTS, useServedInterface } from './harness';

const served = useServedInterface();

const signedOut: FakeSetup['answers'] = {
  get_setting: null,
  get_auth_state: { authenticated: false, email: null },
  restore_auth: false,
  get_language: null,
  check_update: { available: false, version: null, body: null },
  solve_captcha: null,
};

function signedIn(host: string, me: object): FakeSetup['answers'] {
  return {
    ...signedOut,
    get_auth_state: { authenticated: true, email: 'ada@example.com' },
    restore_auth: true,
    is_onboarding_complete: true,
    refresh_tray_mic_devices: null,
    get_server_url: host,
    get_me: me,
    get_shortcut: 'Ctrl+Shift+Space',
  };
}

function me(tier: string, usage: Record<string, number>) {
  return {
    email: 'ada@example.com',
    is_admin: false,
    newsletter_consent: false,
    newsletter_confirmed: false,
    subscription: {
      tier,
      status: tier === 'pro' ? 'active' : null,
      current_period_end: null,
      pro_until: null,
      paddle_customer_id: null,
      provider: null,
      provider_customer_id: null,
      has_active_subscription: tier === 'pro',
    },
    usage: {
      total_words: 4000,
      avg_wpm: 131.5,
      weekly_used: 2000,
      weekly_limit: 2000,
      total_sessions: 1234,
      active_streak: 3,
      total_minutes: 30.5,
      ...usage,
    },
    backends: { available: ['cloudflare', 'groq'], default: 'cloudflare', supports_polish: ['groq'] },
    referral: null,
    pro_visible: true,
  };
}

const shot = (name: string) => ({ path: join(RESULTS, `${name}.png`) });

describe('screens in Chromium', () => {
  it('login screen: plain, session expired, error', async () => {
    const { page, errors, violations } = await openInterface(served.browser, served.server, { answers: signedOut, failures: { login: 'Invalid email or password' } });
    await page.getByRole('button', { name: 'Log In' }).waitFor();
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot(shot('login'));

    await page.evaluate(() => (window as any).__FAKE_BRIDGE__.emit('auth-required', { reason: 'session_expired' }));
    await page.getByText('Your session has expired. Please log in again.').waitFor();
    await page.screenshot(shot('login-expired'));

    await page.reload();
    // The web view's own validation stops an empty or malformed address before any command.
    await page.getByRole('button', { name: 'Log In' }).click();
    await page.getByPlaceholder('you@example.com').fill('not-an-address');
    await page.getByPlaceholder('Password').fill('pw');
    await page.getByRole('button', { name: 'Log In' }).click();
    expect(await page.evaluate(() => (window as any).__FAKE_BRIDGE__.callsOf('login').length)).toBe(0);
    await page.getByPlaceholder('you@example.com').fill('  ada@example.com  ');
    await page.getByPlaceholder('Password').fill('wrong password');
    await page.getByRole('button', { name: 'Log In' }).click();
    await page.getByText('Invalid email or password').waitFor();
    expect(await page.evaluate(() => (window as any).__FAKE_BRIDGE__.callsOf('login'))).toEqual([
      { email: 'ada@example.com', password: 'wrong password', captcha: null },
    ]);
    await page.getByPlaceholder('you@example.com').fill('ada@example.com');
    await page.getByPlaceholder('Password').fill('wrong password');
    await page.getByRole('button', { name: 'Log In' }).click();
    await page.getByText('Invalid email or password').waitFor();
    await page.screenshot(shot('login-error'));

    expect(errors).toEqual([]);
    expect(await violations()).toEqual([]);
    await page.close();
  });

  it('login screen with its server out of reach runs no endless animation', async () => {
    // The web view paints without a compositor: an animation that never ends repaints,
    // and so costs CPU, for as long as the screen stays.
    const { page, errors } = await openInterface(served.browser, served.server, {
      answers: signedOut,
      failures: { solve_captcha: 'Could not reach the server' },
    });
    const line = page.locator('[data-line="preparing"]');
    await line.waitFor();
    const iterations = await page.evaluate(() =>
      document.getAnimations().map((a) => Number(a.effect?.getComputedTiming().iterations)),
    );
    expect(iterations.filter((n) => !Number.isFinite(n))).toEqual([]);
    expect(await line.textContent()).toBe('Preparing...');
    expect(errors).toEqual([]);
    await page.close();
  });

  it('login screen in German loads only the Latin text face', async () => {
    const before = served.server.requests.length;
    const { page } = await openInterface(served.browser, served.server, { answers: { ...signedOut, get_setting: 'de' } });
    await page.getByRole('button', { name: 'Anmelden' }).waitFor();
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot(shot('login-de'));
    const fonts = served.server.requests.slice(before).filter((p) => p.endsWith('.woff2'));
    expect(fonts).toHaveLength(1);
    expect(fonts[0]).toMatch(/^\/assets\/plusjakartasans-latin-[\w-]{8}\.woff2$/);
    await page.close();
  });

  it('dashboard: free account at its limit, then Pro', async () => {
    const free = await openInterface(served.browser, served.server, { answers: signedIn(served.server.host, me('free', {})) });
    await free.page.locator('[data-part="limit-banner"]').waitFor();
    await free.page.locator('kbd', { hasText: 'Ctrl+Shift+Space' }).waitFor();
    await free.page.evaluate(() => document.fonts.ready);
    await free.page.screenshot(shot('dashboard-free-limit'));
    // The getting-started key cap needs the monospace face: still Latin only.
    const fonts = served.server.requests.filter((p) => p.endsWith('.woff2'));
    expect(fonts.every((p) => /-latin-[\w-]{8}\.woff2$/.test(p))).toBe(true);
    expect(free.errors).toEqual([]);
    expect(await free.violations()).toEqual([]);
    await free.page.close();

    const pro = await openInterface(served.browser, served.server, {
      answers: {
        ...signedIn(served.server.host, me('pro', { weekly_used: 5400, total_words: 10000 })),
        check_update: { available: true, version: '0.2.0', body: null },
      },
    });
    await pro.page.getByText('Update available: v0.2.0').waitFor();
    await pro.page.locator('[data-part="stat"]').first().waitFor();
    await pro.page.locator('kbd', { hasText: 'Ctrl+Shift+Space' }).waitFor();
    await pro.page.evaluate(() => document.fonts.ready);
    expect(await pro.page.locator('[data-part="usage"]').count()).toBe(0);
    await pro.page.screenshot(shot('dashboard-pro'));
    await pro.page.close();
  });
});
