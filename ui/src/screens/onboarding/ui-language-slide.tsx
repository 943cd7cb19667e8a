import { For } from 'solid-js';
import { Button } from '../../components/ui/button';
import { useI18n, type Locale } from '../../i18n/i18n';
import { OnboardingSlide, type SlideProps } from './onboarding-slide';

const options: { value: Locale; label: string }[] = [
  { value: 'en', label: 'English' },
  { value: 'de', label: 'Deutsch' },
];

export function UiLanguageSlide(props: SlideProps) {
  const { t, locale, setLocale } = useI18n();
  return (
    <OnboardingSlide
      {...props}
      icon="globe-02"
      header={t('onboarding.ui_language_header')}
      subHeader={t('onboarding.ui_language_sub')}
      canNext={true}
      canBack={props.slideIndex > 0}
      isLast={false}
    >
      <div class="flex gap-1 rounded-lg border border-border bg-muted p-1" role="group">
        <For each={options}>
          {(option) => (
            <Button
              variant={locale() === option.value ? 'outline' : 'ghost'}
              aria-pressed={locale() === option.value}
              class="flex-1 border-0 text-[13px]"
              onClick={() => setLocale(option.value)}
            >
              {option.label}
            </Button>
          )}
        </For>
      </div>
    </OnboardingSlide>
  );
}
