import { createSignal, onCleanup, Show } from 'solid-js';
import { invokeCommand } from '../../bridge';
import { Button } from '../../components/ui/button';
import { useI18n } from '../../i18n/i18n';
import { isLastSlide, OnboardingSlide, type SlideProps } from './onboarding-slide';

export const PERMISSION_POLL_MS = 2000;

export function AccessibilitySlide(props: SlideProps) {
  const { t } = useI18n();
  const [granted, setGranted] = createSignal(false);
  let poll: ReturnType<typeof setInterval> | undefined;
  let alive = true;
  onCleanup(() => {
    alive = false;
    if (poll !== undefined) clearInterval(poll);
  });

  async function check() {
    try {
      const answer = await invokeCommand<boolean>('check_permission');
      if (alive) setGranted(answer === true);
    } catch (error) {
      console.error('Failed to check permission:', error);
    }
  }

  void check().then(() => {
    if (alive) poll = setInterval(() => void check(), PERMISSION_POLL_MS);
  });

  function openSettings() {
    invokeCommand('open_accessibility').catch((error) => {
      console.error('Failed to open accessibility settings:', error);
    });
  }

  return (
    <OnboardingSlide
      {...props}
      icon="accessibility"
      header={t('onboarding.accessibility_header')}
      subHeader={t('onboarding.accessibility_sub')}
      canNext={granted()}
      canBack={true}
      isLast={isLastSlide(props)}
    >
      <div class="flex flex-col items-center gap-3">
        <p class="text-center text-sm text-muted-foreground">{t('onboarding.accessibility_instruction')}</p>
        <Show when={!granted()}>
          <Button class="px-4 py-2 text-sm" onClick={openSettings}>
            {t('permissions.open_system_settings')}
          </Button>
        </Show>
        <Show
          when={granted()}
          fallback={
            <p class="flex items-center gap-2 text-[13px] text-muted-foreground" data-status="waiting">
              <span class="size-2 animate-pulse-dot rounded-full bg-warning" />
              {t('onboarding.waiting_for_permission')}
            </p>
          }
        >
          <p class="flex items-center gap-2 text-[13px] text-success" data-status="granted">
            <img src="/icons/checkmark-circle-02.svg" alt="" class="size-4 brightness-0" />
            {t('onboarding.permission_granted')}
          </p>
        </Show>
      </div>
    </OnboardingSlide>
  );
}
