import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { QUIET_SHORTCUT, type FakeSetup } from '../fake-bridge';
import { openInterface, RESULTS, useServedInterface } from './harness';

const served = useServedInterface();

function wizardAnswers(host: string, extra: Record<string, unknown> = {}): FakeSetup['answers'] {
  return {
    get_setting: null,
    save_setting: null,
    get_auth_state: { authenticated: true, email: 'ada@example.com' },
    restore_auth: true,
    is_onboarding_complete: false,
    get_server_url: host,
    get_me: {
      email: 'ada@example.com',
      subscription: { tier: 'free', status: null, current_period_end: null, pro_until: null, paddle_customer_id: null, has_active_subscription: false },
      usage: { total_words: 0, avg_wpm: 0, weekly_used: 0, weekly_limit: 2000, total_sessions: 0, active_streak: 0, total_minutes: 0 },
      backends: { available: ['cloudflare'], default: 'cloudflare', supports_polish: [] },
      pro_visible: true,
    },
    get_language: null,
    set_language: null,
    check_update: { available: false, version: null, body: null },
    check_permission: true,
    check_mic_permission: 'authorized',
    request_mic_permission: null,
    list_mic_devices: ['Built-in Audio Analog Stereo', 'USB Headset'],
    get_mic_device: null,
    set_mic_device: null,
    test_mic: 'ok',
    refresh_tray_mic_devices: null,
    ...QUIET_SHORTCUT,
    set_onboarding_complete: null,
    restart_hotkey_listener: null,
    ...extra,
  };
}

const MAC = `Object.defineProperty(Navigator.prototype, 'platform', { get: () => 'MacIntel' });`;
const shot = (name: string) => ({ path: join(RESULTS, `${name}.png`) });
const fieldShows = (page: Page, text: string) =>
  page.waitForFunction((t) => (document.querySelector('[data-testid="hotkey-field"]') as HTMLInputElement | null)?.value === t, text);
const calls = (page: Page, cmd: string) => page.evaluate((c) => (window as any).__FAKE_BRIDGE__.callsOf(c), cmd);
const shortcutCalls = (page: Page) =>
  page.evaluate(() =>
    ((window as any).__FAKE_BRIDGE__.commandNames() as string[]).filter((c) => /shortcut|fn_detection/.test(c) && c !== 'get_shortcut'),
  );

describe('wizard in Chromium', () => {
  for (const locale of ['en', 'de'] as const) {
    it(`every slide, ${locale}`, async () => {
      const next = locale === 'en' ? 'Next' : 'Weiter';
      const { page, errors, violations } = await openInterface(
        served.browser,
        served.server,
        { answers: wizardAnswers(served.server.host, { get_setting: locale }) },
        MAC,
      );
      const names = ['language', 'privacy', 'accessibility', 'microphone', 'shortcut', 'transcription-language'];
      await page.locator('[data-dot="current"]').waitFor();
      for (const [i, name] of names.entries()) {
        await page.locator(`[data-dot]:nth-child(${i + 1})[data-dot="current"]`).waitFor();
        if (name === 'accessibility') await page.locator('[data-status="granted"]').waitFor();
        if (name === 'microphone') await page.locator('[data-result="success"]').waitFor();
        if (name === 'shortcut') await fieldShows(page, 'Shift+A');
        await page.waitForTimeout(450); // the slide's fade-in
        await page.evaluate(() => document.fonts.ready);
        await page.screenshot(shot(`wizard-${i + 1}-${name}-${locale}`));
        if (i < names.length - 1) await page.getByRole('button', { name: next }).click();
      }
      await page.getByRole('button', { name: /Auto-detect|Automatisch/ }).click();
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot(shot(`wizard-6-transcription-language-open-${locale}`));
      await page.getByRole('button', { name: /Auto-detect|Automatisch/ }).click();
      await page.getByRole('button', { name: locale === 'en' ? 'Finish' : 'Fertig' }).click();
      await page.locator('[data-screen="wizard"]').waitFor({ state: 'detached' });
      expect(await calls(page, 'set_onboarding_complete')).toHaveLength(1);
      expect(errors).toEqual([]);
      expect(await violations()).toEqual([]);
      await page.close();
    });
  }

  it('microphone slide while waiting and after a refusal', async () => {
    for (const [state, answer] of [['waiting', 'not_determined'], ['denied', 'denied']] as const) {
      const { page } = await openInterface(served.browser, served.server, { answers: wizardAnswers(served.server.host, { check_mic_permission: answer }) });
      await page.getByRole('button', { name: 'Next' }).click();
      await page.getByRole('button', { name: 'Next' }).click();
      await page.locator(`[data-status="${state}"]`).waitFor();
      await page.waitForTimeout(450);
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot(shot(`wizard-microphone-${state}-en`));
      await page.close();
    }
  });

  it('the language selector stays open while its search field has the focus', async () => {
    const { page } = await openInterface(served.browser, served.server, { answers: wizardAnswers(served.server.host) });
    for (let i = 0; i < 4; i++) await page.getByRole('button', { name: 'Next' }).click();
    const button = page.getByRole('button', { name: /Auto-detect/ });
    const panel = page.getByRole('listbox');
    await button.click();
    await page.getByPlaceholder('Search...').click();
    await page.waitForTimeout(400);
    expect(await panel.isVisible()).toBe(true);
    await page.keyboard.type(' GER');
    expect(await page.getByRole('option').allTextContents()).toEqual(['Auto-detect (all languages)', 'German']);
    await page.getByRole('option', { name: 'German' }).click();
    await panel.waitFor({ state: 'detached' });
    expect(await calls(page, 'set_language')).toEqual([{ language: 'de' }]);
    await expect(button.count()).resolves.toBe(0);
    await page.getByRole('button', { name: /German/ }).click();
    expect(await page.getByRole('option').count()).toBe(101);

    // Leaving both for the page: still open at once, closed a moment later.
    const stillOpen = await page.evaluate(() => {
      (document.activeElement as HTMLElement).blur();
      return document.querySelector('[role="listbox"]') !== null;
    });
    expect(stillOpen).toBe(true);
    await panel.waitFor({ state: 'detached' });

    // By keyboard: the button opens like any button, Tab reaches the search field without
    // closing the list, and Tab onwards leaves both.
    await page.getByRole('button', { name: /German/ }).focus();
    await page.keyboard.press('Enter');
    await panel.waitFor();
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => (document.activeElement as HTMLInputElement).placeholder)).toBe('Search...');
    await page.keyboard.type('fin');
    await page.waitForTimeout(400);
    expect(await page.getByRole('option').allTextContents()).toEqual(['Auto-detect (all languages)', 'Finnish']);
    await page.keyboard.press('Tab');
    await panel.waitFor({ state: 'detached' });
    await page.close();
  });

  it('the shortcut recorder: keys, Space, keypad, Tab kept, leaving without a key', async () => {
    const { page } = await openInterface(served.browser, served.server, { answers: wizardAnswers(served.server.host) });
    for (let i = 0; i < 3; i++) await page.getByRole('button', { name: 'Next' }).click();
    const field = page.getByTestId('hotkey-field');
    await fieldShows(page, 'Shift+A');

    await field.click();
    await fieldShows(page, 'Press key combination...');
    await page.keyboard.press('Tab');
    expect(await field.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.getByText('Press Fn, an F-key, or a modifier + key').waitFor();
    await page.keyboard.press('Control+Shift+KeyA');
    await page.getByText('Shortcut set to Ctrl+Shift+A').waitFor();
    expect(await field.evaluate((el) => el === document.activeElement)).toBe(false);

    await field.click();
    await page.keyboard.press('Control+Alt+Space');
    await page.getByText('Shortcut set to Ctrl+Alt+Space').waitFor();
    await field.click();
    await page.keyboard.press('Control+Numpad1');
    await page.getByText('Shortcut set to Ctrl+Numpad1').waitFor();
    expect(await calls(page, 'set_shortcut')).toEqual([
      { shortcut: 'Ctrl+Shift+A' },
      { shortcut: 'Ctrl+Alt+Space' },
      { shortcut: 'Ctrl+Numpad1' },
    ]);

    const before = (await shortcutCalls(page)).length;
    await field.click();
    await page.locator('[data-slot="onboarding-slide"] h1').click();
    await fieldShows(page, 'Ctrl+Numpad1');
    await expect.poll(async () => (await shortcutCalls(page)).slice(before), { timeout: 30_000 }).toEqual([
      'disable_shortcut',
      'start_fn_detection',
      'stop_fn_detection',
      'enable_shortcut',
    ]);
    await page.close();
  });
});
