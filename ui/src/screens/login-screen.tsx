import { Show } from 'solid-js';
import { Card, CardContent } from '../components/ui/card';
import { useI18n } from '../i18n/i18n';
import { bannerLook, ErrorBanner } from './banners';
import { Brand } from './brand';
import { LoginForm } from './login-form';

/** `notice`: a failure the user must know of (a sign-out whose storing waits), shown
 * above the form as the main layout's banner shows it. */
export function LoginScreen(props: { sessionExpired: boolean; notice?: string | null; onDismiss?: () => void }) {
  const { t } = useI18n();
  return (
    <div
      data-screen="login"
      class="flex h-screen flex-col items-center justify-center bg-background bg-[radial-gradient(ellipse_at_top,color-mix(in_oklch,var(--primary)_10%,transparent),transparent_60%)] px-6"
    >
      <Brand class="mb-8 gap-2.5" markClass="h-7 w-auto" wordClass="text-xl" />
      <Card class="w-full max-w-sm py-6">
        <CardContent>
          <Show when={props.notice}>
            {(message) => <ErrorBanner message={message()} onDismiss={() => props.onDismiss?.()} />}
          </Show>
          <Show when={props.sessionExpired}>
            <div data-note="session-expired" class={`mb-4 ${bannerLook}`}>
              {t('login.session_expired')}
            </div>
          </Show>
          <LoginForm />
        </CardContent>
      </Card>
    </div>
  );
}
