import { fireEvent, screen } from '@solidjs/testing-library';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useI18n } from '../../src/i18n/i18n';
import { LoginForm } from '../../src/screens/login-form';
import { createFakeBridge, type FakeBridge } from '../fake-bridge';
import { renderInProviders, settle } from '../support';

beforeEach(() => {
  vi.useFakeTimers();
});

function show(fake: FakeBridge) {
  let switchToGerman = () => {};
  function Form() {
    const { setLocale } = useI18n();
    switchToGerman = () => setLocale('de');
    return <LoginForm />;
  }
  renderInProviders(() => <Form />);
  void fake;
  return { switchToGerman: () => switchToGerman() };
}

async function submit(email = 'ada@example.com', password = ' secret ') {
  fireEvent.input(screen.getByPlaceholderText('you@example.com'), { target: { value: email } });
  fireEvent.input(screen.getByPlaceholderText('Password'), { target: { value: password } });
  fireEvent.submit(document.querySelector('form')!);
  await settle();
}

const submitButton = () => document.querySelector<HTMLButtonElement>('button[type="submit"]')!;
const preparing = () => document.querySelector('[data-line="preparing"]') !== null;
const errorLine = () => document.querySelector('[data-line="error"]')?.textContent ?? null;

describe('captcha preparation', () => {
  it('tries three times, 3 s apart, logging each failure', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const fake = createFakeBridge({ answers: { get_setting: null }, failures: { solve_captcha: 'CAPTCHA fetch failed: down' } });
    show(fake);
    await settle();
    expect(fake.callsOf('solve_captcha')).toHaveLength(1);
    expect(preparing()).toBe(true);
    await vi.advanceTimersByTimeAsync(2999);
    expect(fake.callsOf('solve_captcha')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.callsOf('solve_captcha')).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(3000);
    expect(fake.callsOf('solve_captcha')).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(fake.callsOf('solve_captcha')).toHaveLength(3);
    expect(preparing()).toBe(false);
    expect(log.mock.calls.map((c) => c[0])).toEqual([
      '[captcha] attempt 1/3 failed:',
      '[captcha] attempt 2/3 failed:',
      '[captcha] attempt 3/3 failed:',
    ]);
  });

  it('a null answer ends the preparation and the sign-in carries no captcha', async () => {
    const fake = createFakeBridge({ answers: { get_setting: null, solve_captcha: null, login: 'Logged in' } });
    show(fake);
    await settle();
    await submit();
    expect(fake.callsOf('solve_captcha')).toHaveLength(1);
    expect(fake.callsOf('login')).toEqual([{ email: 'ada@example.com', password: ' secret ', captcha: null }]);
  });

  it('a sign-in sent during the preparation goes at once with the solution of that moment', async () => {
    const fake = createFakeBridge({ answers: { get_setting: null, login: 'Logged in' } });
    const solving = fake.defer('solve_captcha');
    show(fake);
    await settle();
    await submit();
    expect(fake.callsOf('login')[0].captcha).toBeNull();
    solving.resolve('proof-1');
    await settle();
    fake.emit('auth-changed', { authenticated: false, email: null });
    expect(submitButton().disabled).toBe(true);
  });
});

describe('sign-in errors', () => {
  it('a CAPTCHA error re-prepares twice at most, keeps the old proof and stays busy meanwhile', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const fake = createFakeBridge({
      answers: { get_setting: null, solve_captcha: 'proof-1' },
      failures: { login: 'Login failed (400 Bad Request): CAPTCHA required' },
    });
    show(fake);
    await settle();
    fake.fail('solve_captcha', 'CAPTCHA: solve timeout');
    await submit();
    expect(errorLine()).toBe('Login failed (400 Bad Request): CAPTCHA required');
    expect(preparing()).toBe(true);
    expect(submitButton().textContent).toBe('Logging in...');
    expect(submitButton().disabled).toBe(true);
    await vi.advanceTimersByTimeAsync(3000);
    await settle();
    expect(fake.callsOf('solve_captcha')).toHaveLength(3);
    expect(preparing()).toBe(false);
    expect(submitButton().textContent).toBe('Log In');

    await submit();
    expect(fake.callsOf('login').map((a) => a.captcha)).toEqual(['proof-1', 'proof-1']);
  });

  it('a newer preparation wins over the first one still running', async () => {
    const fake = createFakeBridge({
      answers: { get_setting: null },
      failures: { login: 'Login failed (400 Bad Request): CAPTCHA required' },
    });
    const first = fake.defer('solve_captcha');
    const second = fake.defer('solve_captcha');
    show(fake);
    await settle();
    await submit();
    expect(fake.callsOf('solve_captcha')).toHaveLength(2);
    // The first, older proof arrives while the newer preparation still runs.
    first.resolve('proof-old');
    await settle();
    expect(preparing()).toBe(true);
    second.resolve('proof-new');
    await settle();
    expect(preparing()).toBe(false);
    fake.answer('login', 'Logged in');
    await submit();
    expect(fake.callsOf('login').map((a) => a.captcha)).toEqual([null, 'proof-new']);
  });

  it.each([
    ['unverified e-mail shows our own text', 'EMAIL_NOT_VERIFIED: Please verify your email.', "Please verify your email before logging in. We've just sent you a new verification link — click the link in the email we sent you.", 1],
    ['lower-case captcha is only shown', 'Login failed (400 Bad Request): captcha missing', 'Login failed (400 Bad Request): captcha missing', 1],
    ['server text shown as is', 'Invalid email or password', 'Invalid email or password', 1],
  ])('%s', async (_name, failure, shown, captchaCalls) => {
    const fake = createFakeBridge({ answers: { get_setting: null, solve_captcha: null }, failures: { login: failure } });
    show(fake);
    await settle();
    await submit();
    expect(errorLine()).toBe(shown);
    expect(fake.callsOf('solve_captcha')).toHaveLength(captchaCalls);
    expect(submitButton().disabled).toBe(false);
  });

  it('the unverified text follows the language current when it was set', async () => {
    const fake = createFakeBridge({
      answers: { get_setting: null, save_setting: null, solve_captcha: null },
      failures: { login: 'EMAIL_NOT_VERIFIED: x' },
    });
    const form = show(fake);
    await settle();
    form.switchToGerman();
    fireEvent.input(screen.getByPlaceholderText('du@beispiel.de'), { target: { value: 'a@b.de' } });
    fireEvent.input(screen.getByPlaceholderText('Passwort'), { target: { value: 'pw' } });
    fireEvent.submit(document.querySelector('form')!);
    await settle();
    expect(errorLine()).toMatch(/^Bitte bestätige deine E-Mail-Adresse/);
  });
});

describe('success and sign-up', () => {
  it('stays busy after a successful answer until auth-changed confirms', async () => {
    const fake = createFakeBridge({ answers: { get_setting: null, solve_captcha: null, login: 'Logged in' } });
    show(fake);
    await settle();
    await submit();
    expect(submitButton().textContent).toBe('Logging in...');
    fake.emit('auth-changed', { authenticated: true, email: 'ada@example.com' });
    await settle();
    expect(submitButton().textContent).toBe('Log In');
    expect(submitButton().disabled).toBe(false);
  });

  it('opens the registration page in the interface language', async () => {
    const fake = createFakeBridge({ answers: { get_setting: null, solve_captcha: null }, failures: { open_url: 'Failed to open URL: x' } });
    const form = show(fake);
    await settle();
    fireEvent.click(screen.getByText('Sign up'));
    form.switchToGerman();
    fireEvent.click(screen.getByText('Registrieren'));
    await settle();
    expect(fake.callsOf('open_url')).toEqual([
      { url: 'https://mirovane.com/en/register' },
      { url: 'https://mirovane.com/de/register' },
    ]);
  });
});
