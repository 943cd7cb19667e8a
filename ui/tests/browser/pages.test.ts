import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { QUIET_SHORTCUT, type FakeSetup } from '../fake-bridge';
import { openInterface, RESULTS, useServedInterface } from './harness';

const served = useServedInterface();

function answers(host: string, extra: Record<string, unknown> = {}): FakeSetup['answers'] {
  return {
    get_setting: null,
    save_setting: null,
    get_auth_state: { authenticated: true, email: 'ada@example.com' },
    restore_auth: true,
    is_onboarding_complete: true,
    refresh_tray_mic_devices: null,
    get_server_url: host,
    get_language: 'de',
    set_language: null,
    check_update: { available: false, version: null, body: null },
    get_me: {
      email: 'ada@example.com',
      is_admin: false,
      newsletter_consent: false,
      newsletter_confirmed: false,
      subscription: {
        tier: 'pro', status: 'canceled', current_period_end: '2027-03-04T10:00:00Z', pro_until: null,
        paddle_customer_id: 'c1', provider: null, provider_customer_id: null, has_active_subscription: true,
      },
      usage: { total_words: 4000, avg_wpm: 131.5, weekly_used: 1200, weekly_limit: 2000, total_sessions: 12, active_streak: 3, total_minutes: 30.5 },
      backends: { available: ['cloudflare', 'groq'], default: 'cloudflare', supports_polish: ['groq'] },
      referral: null,
      pro_visible: true,
    },
    ...QUIET_SHORTCUT,
    get_shortcut: 'Ctrl+Shift+Space',
    is_dev_mode: false,
    check_permission: true,
    check_mic_permission: 'authorized',
    list_mic_devices: ['Built-in Audio Analog Stereo', 'USB Headset Mic'],
    get_mic_device: null,
    set_mic_device: null,
    get_appearance_settings: { dock_visible: true, show_after_login: true, theme: 'system', tray_visible: true },
    get_vocabulary: ['Kubernetes', 'Supabase', 'GDPR'],
    save_vocabulary: ['Kubernetes', 'Supabase', 'GDPR'],
    solve_captcha: null,
    ...extra,
  };
}

const shot = (name: string) => ({ path: join(RESULTS, `${name}.png`) });
const calls = (page: Page, cmd: string) => page.evaluate((c) => (window as any).__FAKE_BRIDGE__.callsOf(c), cmd);
const names = (page: Page) => page.evaluate(() => (window as any).__FAKE_BRIDGE__.commandNames() as string[]);

async function openSettings(page: Page, label: string) {
  await page.locator('[data-action="account"]').click();
  await page.locator('[data-part="account-menu"]').getByText(label, { exact: true }).click();
  await page.locator('main [data-page="settings"]').waitFor();
}

describe('pages in Chromium', () => {
  for (const locale of ['en', 'de'] as const) {
    it(`every page and settings tab renders in ${locale}`, async () => {
      const german = locale === 'de';
      const rules = JSON.stringify([
        { id: 'r1', text: german ? 'Immer förmlich bleiben' : 'Always stay formal', active: true },
        { id: 'r2', text: german ? 'Immer in Großbuchstaben schreiben' : 'Always write in uppercase', active: false },
      ]);
      const { page, errors, violations } = await openInterface(served.browser, served.server, {
        answers: answers(served.server.host, { get_setting: locale }),
      });
      await page.addInitScript(`localStorage.setItem('mirovane_personalization_rules', ${JSON.stringify(rules)});`);
      await page.reload();
      const nav = (key: { en: string; de: string }) => page.locator('nav').getByText(key[locale], { exact: true }).click();

      await page.locator('main [data-page="dashboard"]').waitFor();
      await nav({ en: 'Subscription', de: 'Abo' });
      await page.locator('[data-part="cancels"]').waitFor();
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot(shot(`page-subscription-${locale}`));

      await nav({ en: 'Personalization', de: 'Personalisierung' });
      await page.locator('[data-part="polish-note"]').waitFor();
      await page.screenshot(shot(`page-personalization-${locale}`));

      await nav({ en: 'Vocabulary', de: 'Vokabular' });
      await page.locator('[data-part="term"]').first().waitFor();
      await page.screenshot(shot(`page-vocabulary-${locale}`));

      await openSettings(page, german ? 'Einstellungen' : 'Settings');
      await page.locator('[data-part="hotkey-field"]').waitFor();
      await page.locator('[data-part="polish"]').waitFor();
      await page.screenshot(shot(`page-settings-transcription-${locale}`));
      await page.locator('[data-part="mic-selector"] button').click();
      await page.locator('[data-slot="dropdown-panel"]').waitFor();
      await page.screenshot(shot(`page-settings-microphones-${locale}`));
      await page.keyboard.press('Escape');

      await page.getByText(german ? 'Präferenzen' : 'Preferences', { exact: true }).click();
      await page.locator('[data-part="appearance"]').waitFor();
      await page.screenshot(shot(`page-settings-preferences-${locale}`));

      expect(errors).toEqual([]);
      expect(await violations()).toEqual([]);
      await page.close();
    });
  }

  it('text fields stop at their limits in UTF-16 units, emoji and combining marks included', async () => {
    const { page } = await openInterface(served.browser, served.server, { answers: answers(served.server.host, { get_vocabulary: [] }) });
    await page.locator('nav').getByText('Vocabulary', { exact: true }).click();
    const term = page.locator('[data-part="new-term"]');
    await term.click();
    await page.keyboard.insertText('🚀'.repeat(31));
    expect(await term.inputValue()).toBe('🚀'.repeat(30));
    await page.getByText('60/60').waitFor();
    await term.fill('');
    await page.keyboard.insertText('e\u0301'.repeat(30) + 'x');
    const typed = await term.inputValue();
    expect(typed.length).toBeLessThanOrEqual(60);
    expect(typed.startsWith('e\u0301'.repeat(29))).toBe(true);

    await page.locator('nav').getByText('Personalization', { exact: true }).click();
    const rule = page.locator('[data-part="new-rule"]');
    await rule.click();
    await page.keyboard.insertText('a' + '😀'.repeat(100));
    const value = await rule.inputValue();
    expect(value).toBe('a' + '😀'.repeat(99));
    await page.getByText('199/200').waitFor();
    await page.getByRole('button', { name: 'Add Rule' }).click();
    const stored = JSON.parse((await page.evaluate(() => localStorage.getItem('mirovane_personalization_rules'))) ?? '[]');
    expect(stored.at(-1).text).toBe('a' + '😀'.repeat(99));
    await page.close();
  });

  it('focus and blur: the recorder arms and disarms in order; drop-downs close 150 ms after the focus leaves', async () => {
    const { page } = await openInterface(served.browser, served.server, { answers: answers(served.server.host) });
    await page.locator('main [data-page="dashboard"]').waitFor();
    await openSettings(page, 'Settings');
    const field = page.locator('[data-part="hotkey-field"]');
    await page.waitForFunction(() => (document.querySelector('[data-part="hotkey-field"]') as HTMLInputElement).value === 'Ctrl+Shift+Space');
    await field.click();
    await page.waitForFunction(() => (document.querySelector('[data-part="hotkey-field"]') as HTMLInputElement).value === 'Press key combination...');
    // Tab neither leaves the field nor is taken; Ctrl+Alt+K is taken and the field is left.
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.getAttribute('data-part'))).toBe('hotkey-field');
    await page.keyboard.press('Control+Alt+k');
    await page.waitForFunction(() => document.activeElement?.getAttribute('data-part') !== 'hotkey-field');
    expect(await field.inputValue()).toBe('Ctrl+Alt+K');
    await page.waitForFunction(() => (window as any).__FAKE_BRIDGE__.callsOf('enable_shortcut').length === 1);
    const order = (await names(page)).filter((n) => /shortcut|fn_detection/.test(n) && n !== 'get_shortcut');
    expect(order).toEqual(['disable_shortcut', 'start_fn_detection', 'stop_fn_detection', 'set_shortcut', 'enable_shortcut']);
    expect(await calls(page, 'set_shortcut')).toEqual([{ shortcut: 'Ctrl+Alt+K' }]);

    // The microphone list: open, then the focus goes elsewhere.
    await page.locator('[data-part="mic-selector"] button').click();
    const panel = page.locator('[data-part="mic-selector"] [data-slot="dropdown-panel"]');
    await panel.waitFor();
    // The search field may hold the focus without closing the list.
    await panel.locator('input').click();
    await page.keyboard.type('usb');
    await page.waitForTimeout(300);
    expect(await panel.locator('[role="option"]').allTextContents()).toEqual(['System Default', 'USB Headset Mic']);
    // It closes a moment after the focus left, never before: a busy machine can only make
    // the moment later, so the bound is on the early side; the late side is that it closes.
    const closedAfter = await page.evaluate(async () => {
      (document.activeElement as HTMLElement).blur();
      const start = performance.now();
      const isOpen = () => document.querySelector('[data-part="mic-selector"] [data-slot="dropdown-panel"]') !== null;
      while (isOpen() && performance.now() - start < 30_000) await new Promise((r) => setTimeout(r, 5));
      return { closed: !isOpen(), ms: performance.now() - start };
    });
    expect(closedAfter.closed).toBe(true);
    expect(closedAfter.ms).toBeGreaterThanOrEqual(145);

    // A rule's editor takes the focus as it appears.
    await page.locator('nav').getByText('Personalization', { exact: true }).click();
    await page.locator('[data-part="rule-text"]').first().click();
    expect(await page.evaluate(() => document.activeElement?.getAttribute('data-part'))).toBe('rule-editor');
    await page.close();
  });
});
