import { fireEvent, screen } from '@solidjs/testing-library';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../../src/app/app';
import { createFakeBridge, type FakeBridge } from '../fake-bridge';
import { renderInProviders, settle } from '../support';

const offered = { available: true, version: '0.2.0', body: 'notes' };

const session = {
  get_setting: null,
  get_auth_state: { authenticated: true, email: 'ada@example.com' },
  restore_auth: true,
  is_onboarding_complete: true,
  refresh_tray_mic_devices: null,
  get_server_url: 'api.mirovane.com',
  get_me: undefined,
  get_language: null,
  get_shortcut: 'Shift+A',
  check_update: offered,
  restart_app: null,
};

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal('fetch', vi.fn(async () => new Response('{}', { status: 200 })));
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  return () => vi.unstubAllGlobals();
});

async function start(checkAnswer: unknown = offered): Promise<FakeBridge> {
  const fake = createFakeBridge({ answers: { ...session, check_update: checkAnswer } });
  renderInProviders(() => <App />);
  await settle();
  return fake;
}

const banner = () => document.querySelector<HTMLElement>('[data-banner="update"]');

describe('update banner', () => {
  it('runs from the offer through progress to the restart', async () => {
    const fake = await start();
    expect(banner()?.textContent).toContain('Update available: v0.2.0');
    const install = fake.defer('install_update');

    fireEvent.click(screen.getByText('Restart'));
    await settle();
    // Both subscriptions are in place before the install starts.
    expect(fake.commandNames().slice(-1)).toEqual(['install_update']);
    expect(fake.listenerCount('update-progress')).toBe(1);
    expect(fake.listenerCount('update-installed')).toBe(1);
    expect(banner()?.dataset.state).toBe('available');

    // Pressing again while the install runs does nothing.
    fireEvent.click(screen.getByText('Restart'));
    await settle();
    expect(fake.callsOf('install_update')).toHaveLength(1);

    fake.emit('update-progress', { downloaded: 0, content_length: null });
    await settle();
    expect(banner()?.textContent).toBe('Downloading update…');
    expect(banner()?.querySelector('[role="progressbar"]')?.hasAttribute('aria-valuenow')).toBe(false);

    fake.emit('update-progress', { downloaded: 333, content_length: 1000 });
    await settle();
    expect(banner()?.textContent).toContain('Downloading update… 33%');
    expect(banner()?.querySelector('[role="progressbar"]')?.getAttribute('aria-valuenow')).toBe('33');
    expect(banner()?.querySelector('button')).toBeNull();

    fake.emit('update-installed', null);
    install.resolve('Update 0.2.0 installed');
    await settle();
    expect(banner()?.textContent).toBe('Update ready — restarting…');
    await vi.advanceTimersByTimeAsync(2499);
    expect(fake.callsOf('restart_app')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.callsOf('restart_app')).toHaveLength(1);
  });

  it('a failed install goes straight to the error look; dismissed, it comes back as it was', async () => {
    const fake = await start();
    fake.fail('install_update', 'Update install failed: bad signature');
    fireEvent.click(screen.getByText('Restart'));
    await settle();
    expect(banner()?.dataset.state).toBe('error');
    expect(banner()?.textContent).toContain("Couldn't install the update. Try again.");
    expect(fake.listenerCount('update-progress')).toBe(0);
    expect(console.warn).toHaveBeenCalledWith('Update install failed:', 'Update install failed: bad signature');

    fireEvent.click(screen.getByText('x'));
    expect(banner()).toBeNull();
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(banner()?.dataset.state).toBe('error');

    // A retry is allowed once the failed install is over.
    fake.answer('install_update', 'Update 0.2.0 installed');
    fireEvent.click(screen.getByText('Retry'));
    await settle();
    expect(fake.callsOf('install_update')).toHaveLength(2);
  });

  it.each([
    [{ available: true, version: null, body: null }],
    [{ available: true, version: '', body: null }],
    [{ available: false, version: '0.2.0', body: null }],
  ])('no banner for %j', async (answer) => {
    await start(answer);
    expect(banner()).toBeNull();
  });

  it('a later check without an update leaves the banner shown', async () => {
    const fake = await start();
    fake.answer('check_update', { available: false, version: null, body: null });
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(banner()).not.toBeNull();
  });
});
