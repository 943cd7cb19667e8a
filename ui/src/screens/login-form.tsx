import { createSignal, onCleanup, Show } from 'solid-js';
import { errorText, invokeCommand, listenEvent, type StopListening } from '../bridge';
import { Button } from '../components/ui/button';
import { Label } from '../components/ui/label';
import { TextInput } from '../components/ui/text-input';
import { WEB_SITE_BASE } from '../config';
import { useI18n } from '../i18n/i18n';
import type { AuthSummary } from '../app/records';

export const CAPTCHA_PAUSE_MS = 3000;
const NOT_VERIFIED = 'EMAIL_NOT_VERIFIED:';

const wait = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

export function LoginForm() {
  const { t, locale } = useI18n();
  const [email, setEmail] = createSignal('');
  const [password, setPassword] = createSignal('');
  const [error, setError] = createSignal<string | null>(null);
  const [busy, setBusy] = createSignal(false);
  const [preparing, setPreparing] = createSignal(false);
  // Opaque proof from the native side, reused by every sign-in until a newer one arrives.
  let captcha: string | null = null;
  // Only the latest preparation may set the proof and end the "Preparing..." line: an
  // earlier one still running (the first, when a sign-in asks for a new proof) would
  // otherwise put its older proof back or hide the line while the newer one works.
  let preparation = 0;

  async function prepareCaptcha(tries: number) {
    const mine = ++preparation;
    setPreparing(true);
    for (let attempt = 1; attempt <= tries; attempt++) {
      try {
        const solution = await invokeCommand<string | null>('solve_captcha');
        if (mine !== preparation) return;
        if (solution != null) captcha = solution;
        setPreparing(false);
        return;
      } catch (failure) {
        if (mine !== preparation) return;
        console.error(`[captcha] attempt ${attempt}/${tries} failed:`, failure);
        if (attempt < tries) await wait(CAPTCHA_PAUSE_MS);
        if (mine !== preparation) return;
      }
    }
    setPreparing(false);
  }

  let stop: StopListening | undefined;
  let gone = false;
  listenEvent<AuthSummary>('auth-changed', ({ payload }) => {
    if (payload?.authenticated) {
      setError(null);
      setBusy(false);
    }
  }).then(
    (s) => (gone ? void s().catch(() => {}) : (stop = s)),
    (failure) => console.warn('listen auth-changed failed:', failure),
  );
  onCleanup(() => {
    gone = true;
    stop?.().catch(() => {});
  });

  void prepareCaptcha(3);

  async function submit(event: SubmitEvent) {
    event.preventDefault();
    setError(null);
    setBusy(true);
    try {
      await invokeCommand('login', { email: email().trim(), password: password(), captcha });
      // Busy stays until "auth-changed" confirms the session.
    } catch (failure) {
      const text = errorText(failure);
      setError(text.startsWith(NOT_VERIFIED) ? t('login.error_not_verified') : text);
      if (text.includes('CAPTCHA')) await prepareCaptcha(2);
      setBusy(false);
    }
  }

  function openSignUp(event: MouseEvent) {
    event.preventDefault();
    invokeCommand('open_url', { url: `${WEB_SITE_BASE}/${locale()}/register` }).catch(() => {});
  }

  return (
    <div class="flex flex-col gap-5">
      <form class="flex flex-col gap-4" onSubmit={submit}>
        <div class="flex flex-col gap-2">
          <Label>{t('login.email_label')}</Label>
          <TextInput
            type="email"
            name="email"
            required
            autocomplete="email"
            placeholder={t('login.email_placeholder')}
            value={email()}
            onInput={(e) => setEmail(e.currentTarget.value)}
          />
        </div>
        <div class="flex flex-col gap-2">
          <Label>{t('login.password_label')}</Label>
          <TextInput
            type="password"
            name="password"
            required
            autocomplete="current-password"
            placeholder={t('login.password_label')}
            value={password()}
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
        </div>
        <Show when={preparing()}>
          <p data-line="preparing" class="animate-pulse-brief text-xs text-muted-foreground">
            {t('login.preparing')}
          </p>
        </Show>
        <Show when={error()}>
          {(text) => (
            <p data-line="error" role="alert" class="text-[13px] text-destructive">
              {text()}
            </p>
          )}
        </Show>
        <Button type="submit" class="w-full" disabled={busy()}>
          {busy() ? t('login.logging_in') : t('login.log_in')}
        </Button>
      </form>
      <p class="text-center text-[13px] text-muted-foreground">
        {t('login.no_account')}{' '}
        <button type="button" class="cursor-pointer text-primary underline" onClick={openSignUp}>
          {t('login.sign_up')}
        </button>
      </p>
    </div>
  );
}
