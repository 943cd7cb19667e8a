import { fireEvent, screen } from '@solidjs/testing-library';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { initialFigures } from '../../../src/app/figures';
import { SettingsPage } from '../../../src/pages/settings/settings-page';
import { showSaveErrorsIn } from '../../../src/lib/save-errors';
import { createFakeBridge, type FakeSetup } from '../../fake-bridge';
import { renderInProviders, settle } from '../../support';

beforeEach(() => {
  vi.useFakeTimers();
});

const backends = { available: ['cloudflare', 'groq'], default: 'cloudflare', supports_polish: [] };

function mount(setup: FakeSetup = {}, props: Partial<Parameters<typeof SettingsPage>[0]> = {}) {
  const fake = createFakeBridge({
    ...setup,
    answers: {
      get_setting: null,
      save_setting: null,
      is_dev_mode: false,
      check_permission: true,
      check_mic_permission: 'authorized',
      get_shortcut: 'Shift+A',
      list_mic_devices: ['Mic'],
      get_mic_device: null,
      get_appearance_settings: { dock_visible: true, show_after_login: true, theme: 'system', tray_visible: true },
      ...setup.answers,
    },
  });
  const calls = { languages: [] as (string | null)[], resets: 0 };
  renderInProviders(() => (
    <SettingsPage
      backends={backends}
      lang={null}
      onLanguageChange={(code) => calls.languages.push(code)}
      onResetOnboarding={() => calls.resets++}
      {...props}
    />
  ));
  return { fake, calls };
}

describe('settings page', () => {
  it('opens on Transcription with its first calls in order; coming back builds the tab anew', async () => {
    const { fake } = mount();
    expect(fake.commandNames().filter((c) => c !== 'get_setting')).toEqual([
      'is_dev_mode',
      'save_setting',
      'check_permission',
      'check_mic_permission',
      'get_shortcut',
      'check_mic_permission',
    ]);
    await settle();
    expect(fake.listenerCount('fn-key-pressed')).toBe(1);

    fireEvent.click(screen.getByText('Preferences'));
    await settle();
    expect(fake.listenerCount('fn-key-pressed')).toBe(0);
    expect(document.querySelector('[data-tab="transcription"]')).toBeNull();
    fireEvent.click(screen.getByText('Transcription'));
    await settle();
    expect(fake.callsOf('save_setting').filter((c) => c.key === 'stt_backend')).toHaveLength(2);
    expect(fake.callsOf('is_dev_mode')).toHaveLength(1);
  });

  it('development mode adds the server field at the top; it saves 500 ms after the last keystroke', async () => {
    const { fake } = mount({ answers: { is_dev_mode: true, get_server_url: 'api.mirovane.com', set_server_url: null } });
    expect(document.querySelector('[data-part="server-url"]')).toBeNull();
    await settle();
    const tab = document.querySelector('[data-tab="transcription"]') as HTMLElement;
    expect(tab.firstElementChild?.getAttribute('data-part')).toBe('server-url');
    expect(document.querySelector('[data-part="backend-chooser"]')).not.toBeNull();
    const field = document.querySelector('[data-part="server-url"] input') as HTMLInputElement;
    expect(field.value).toBe('api.mirovane.com');
    for (const text of ['l', 'lo', 'localhost:8000']) {
      fireEvent.input(field, { target: { value: text } });
      await vi.advanceTimersByTimeAsync(300);
    }
    expect(fake.callsOf('set_server_url')).toEqual([]);
    await vi.advanceTimersByTimeAsync(200);
    expect(fake.callsOf('set_server_url')).toEqual([{ url: 'localhost:8000' }]);
    expect(localStorage.getItem('mirovane_server_url')).toBe('localhost:8000');
  });

  it.each([
    ['a stored server text wins', '127.0.0.1:9000', '127.0.0.1:9000'],
    ['an empty stored text counts as absent', '', 'api.mirovane.com'],
    ['nothing stored shows the native address', null, 'api.mirovane.com'],
  ])('%s', async (_name, stored, shown) => {
    if (stored !== null) localStorage.setItem('mirovane_server_url', stored);
    const { fake } = mount({ answers: { is_dev_mode: true, get_server_url: 'api.mirovane.com' } });
    await settle();
    expect((document.querySelector('[data-part="server-url"] input') as HTMLInputElement).value).toBe(shown);
    expect(fake.callsOf('set_server_url')).toEqual([]);
  });

  it('the microphone test shows its result for two seconds after each answer', async () => {
    const { fake } = mount();
    await settle();
    const button = () => document.querySelector('[data-part="mic-test"]') as HTMLButtonElement;
    const first = fake.defer('test_mic');
    const second = fake.defer('test_mic');
    fireEvent.click(button());
    fireEvent.click(button());
    expect(button().textContent).toBe('Test Microphone');
    first.resolve('ok');
    await settle();
    expect(button().textContent).toBe('Microphone working');
    await vi.advanceTimersByTimeAsync(1000);
    second.reject('No input device available. Grant microphone permission in your system settings.');
    await settle();
    expect(button().textContent).toBe('No microphone detected');
    // The first answer's return falls 2000 ms after it, not a moment sooner.
    await vi.advanceTimersByTimeAsync(999);
    expect(button().textContent).toBe('No microphone detected');
    await vi.advanceTimersByTimeAsync(1);
    expect(button().getAttribute('data-state')).toBe('default');

    // Once the second answer's return has passed too, a lone test shows its result for
    // two seconds exactly.
    await vi.advanceTimersByTimeAsync(1000);
    fake.answer('test_mic', 'no_speech');
    fireEvent.click(button());
    await settle();
    expect(button().textContent).toBe('No microphone detected');
    await vi.advanceTimersByTimeAsync(1999);
    expect(button().getAttribute('data-state')).toBe('failure');
    await vi.advanceTimersByTimeAsync(1);
    expect(button().getAttribute('data-state')).toBe('default');
  });

  it('hands the language selector the root value and reports choices to the root', async () => {
    const { calls } = mount({}, { lang: 'de' });
    await settle();
    fireEvent.click(screen.getByText('German'));
    await settle();
    fireEvent.click(screen.getByText('Auto-detect (all languages)'));
    expect(calls.languages).toEqual([null]);
  });
});

describe('preferences tab', () => {
  async function preferences(setup: FakeSetup = {}) {
    const mounted = mount(setup);
    fireEvent.click(screen.getByText('Preferences'));
    await settle();
    return mounted;
  }
  const toggle = (row: string) => document.querySelector(`[data-row="${row}"] [data-slot="toggle"]`) as HTMLButtonElement;

  it('appearance toggles: answered flags replace the defaults, a missing one stays on, no dock row off macOS', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { fake } = await preferences({ answers: { get_appearance_settings: { tray_visible: false }, set_tray_visible: null } });
    expect(toggle('tray').getAttribute('aria-pressed')).toBe('false');
    expect(toggle('login').getAttribute('aria-pressed')).toBe('true');
    expect(document.querySelector('[data-row="dock"]')).toBeNull();
    fake.fail('set_tray_visible', 'tray refused');
    fireEvent.click(toggle('tray'));
    fireEvent.click(toggle('login'));
    await settle();
    expect(toggle('tray').textContent).toBe('Off');  // refused: as the settings hold it
    expect(fake.callsOf('set_tray_visible')).toEqual([{ visible: true }]);
    expect(fake.callsOf('save_setting').filter((c) => c.key === 'show_after_login')).toEqual([{ key: 'show_after_login', value: false }]);
  });

  it('the dock row stands between tray and login on macOS', async () => {
    vi.spyOn(navigator, 'platform', 'get').mockReturnValue('MacIntel');
    await preferences();
    expect([...document.querySelectorAll('[data-row]')].map((r) => r.getAttribute('data-row'))).toEqual(['tray', 'dock', 'login']);
  });

  it('a failed appearance answer leaves all toggles on', async () => {
    await preferences({ failures: { get_appearance_settings: 'store' } });
    expect(toggle('tray').getAttribute('aria-pressed')).toBe('true');
    expect(toggle('login').getAttribute('aria-pressed')).toBe('true');
  });

  it('an interface language the settings cannot store goes back to the stored one, and its error is shown', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const refusal = 'Store save error: cannot write /home/ada/settings.json: No space left on device';
    const { fake } = await preferences();
    const shown: string[] = [];
    const stop = showSaveErrorsIn((message) => shown.push(message));
    fake.fail('save_setting', refusal);
    const button = (value: string) => document.querySelector(`[data-part="interface-language"] [data-value="${value}"]`) as HTMLElement;
    fireEvent.click(button('de'));
    await settle();
    stop();
    expect(screen.getByText('Preferences')).toBeTruthy();
    expect(button('en').className).toContain('bg-card');
    expect(shown).toEqual([refusal]);
  });

  it('a toggle the settings cannot store goes back, and its error is shown', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { fake } = await preferences();
    const shown: string[] = [];
    const stop = showSaveErrorsIn((message) => shown.push(message));
    fake.fail('save_setting', 'Store save error: full');
    fireEvent.click(toggle('login'));
    await settle();
    stop();
    expect(toggle('login').getAttribute('aria-pressed')).toBe('true');
    expect(shown).toEqual(['Store save error: full']);
  });

  it('interface language buttons switch at once and store the choice; the wizard restarts on click', async () => {
    const { fake, calls } = await preferences();
    const button = (value: string) => document.querySelector(`[data-part="interface-language"] [data-value="${value}"]`) as HTMLElement;
    expect(button('en').className).toContain('bg-card');
    fireEvent.click(button('de'));
    expect(screen.getByText('Einstellungen')).toBeTruthy();
    expect(button('de').className).toContain('bg-card');
    expect(button('de').textContent).toBe('Deutsch');
    expect(button('en').textContent).toBe('English');
    expect(fake.callsOf('save_setting').filter((c) => c.key === 'ui_language')).toEqual([{ key: 'ui_language', value: 'de' }]);
    fireEvent.click(screen.getByText('Einrichtungsassistent neu starten'));
    expect(calls.resets).toBe(1);
  });
});

it('the root placeholder back ends show no back-end block', () => {
  mount({}, { backends: initialFigures().backends });
  expect(document.querySelector('[data-part="backend-settings"]')).toBeNull();
});
