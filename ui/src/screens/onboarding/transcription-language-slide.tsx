import { createSignal, onCleanup } from 'solid-js';
import { invokeCommand } from '../../bridge';
import { reportSaveError } from '../../lib/save-errors';
import { LanguageSelector } from '../../components/language-selector';
import { useI18n } from '../../i18n/i18n';
import { isLastSlide, OnboardingSlide, type SlideProps } from './onboarding-slide';

export function TranscriptionLanguageSlide(props: SlideProps) {
  const { t } = useI18n();
  const [value, setValue] = createSignal<string | null>(null);
  let chosen = false;
  let alive = true;
  onCleanup(() => (alive = false));

  invokeCommand<string | null>('get_language').then(
    (stored) => {
      // A choice made before the stored value arrived is the newer one.
      if (alive && !chosen) setValue(stored ?? null);
    },
    (error) => console.warn('Failed to load language:', error),
  );

  async function choose(code: string | null) {
    chosen = true;
    setValue(code);
    try {
      await invokeCommand('set_language', { language: code });
    } catch (error) {
      reportSaveError(error);
      // Not stored: the slide shows the language the settings hold.
      try {
        const stored = await invokeCommand<string | null>('get_language');
        if (alive) setValue(stored ?? null);
      } catch (reread) {
        console.warn('Failed to load language:', reread);
      }
    }
  }

  return (
    <OnboardingSlide
      {...props}
      icon="globe-02"
      header={t('onboarding.language_header')}
      subHeader={t('onboarding.language_sub')}
      canNext={true}
      canBack={true}
      isLast={isLastSlide(props)}
    >
      <LanguageSelector value={value()} onChange={(code) => void choose(code)} />
    </OnboardingSlide>
  );
}
