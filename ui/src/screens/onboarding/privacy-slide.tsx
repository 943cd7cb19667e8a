import { For } from 'solid-js';
import { useI18n } from '../../i18n/i18n';
import { isLastSlide, OnboardingSlide, type SlideProps } from './onboarding-slide';

const statements = [
  { icon: '/icons/lock-password.svg', text: 'onboarding.privacy_bullet1' },
  { icon: '/icons/server-02.svg', text: 'onboarding.privacy_bullet2' },
  { icon: '/icons/eye-off.svg', text: 'onboarding.privacy_bullet3' },
];

export function PrivacySlide(props: SlideProps) {
  const { t } = useI18n();
  return (
    <OnboardingSlide
      {...props}
      icon="shield-02"
      header={t('onboarding.privacy_header')}
      subHeader={t('onboarding.privacy_sub')}
      canNext={true}
      canBack={props.slideIndex > 0}
      isLast={isLastSlide(props)}
    >
      <ul class="flex flex-col gap-3">
        <For each={statements}>
          {(s) => (
            <li class="flex items-start gap-2.5 text-sm">
              <img src={s.icon} alt="" class="mt-0.5 size-4 shrink-0 brightness-0" />
              <span>{t(s.text)}</span>
            </li>
          )}
        </For>
      </ul>
    </OnboardingSlide>
  );
}
