import { createSignal, untrack, type Component } from 'solid-js';
import { invokeCommand } from '../../bridge';
import { AccessibilitySlide } from './accessibility-slide';
import { HotkeySlide } from './hotkey-slide';
import { MicrophoneSlide } from './microphone-slide';
import type { SlideProps } from './onboarding-slide';
import { PrivacySlide } from './privacy-slide';
import { TranscriptionLanguageSlide } from './transcription-language-slide';
import { UiLanguageSlide } from './ui-language-slide';

export interface SlideEntry {
  component: Component<SlideProps>;
}

export const allSlides: readonly SlideEntry[] = [
  { component: UiLanguageSlide },
  { component: PrivacySlide },
  { component: AccessibilitySlide },
  { component: MicrophoneSlide },
  { component: HotkeySlide },
  { component: TranscriptionLanguageSlide },
];

/** The accessibility permission exists only on a Mac; elsewhere its slide is left out. */
export function effectiveSlides(platform: string): SlideEntry[] {
  const mac = platform.toLowerCase().includes('mac');
  return allSlides.filter((s) => mac || s.component !== AccessibilitySlide);
}

/** The first-run wizard; it stores that onboarding is done and then calls `onComplete`. */
export function OnboardingWizard(props: { onComplete: () => void }) {
  const slides = effectiveSlides(navigator.platform ?? '');
  const [position, setPosition] = createSignal(0);
  let finishing = false;

  async function finish() {
    // Finish may be clicked again while the flag is being stored: the hand-over happens once.
    if (finishing) return;
    finishing = true;
    try {
      await invokeCommand('set_onboarding_complete');
    } catch (error) {
      console.error('Failed to set onboarding complete:', error);
    }
    props.onComplete();
  }

  function next() {
    if (finishing) return;
    if (position() < slides.length - 1) setPosition(position() + 1);
    else void finish();
  }

  function back() {
    if (finishing) return;
    if (position() > 0) setPosition(position() - 1);
  }

  // Re-run at each change of position: the slide shown before is disposed with its timers
  // and subscriptions, and the new one is built from scratch.
  return (
    <div data-slot="onboarding-wizard" class="w-full px-6">
      {(() => {
        const index = position();
        return untrack(() => {
          const Slide = slides[index].component;
          return <Slide onNext={next} onBack={back} slideIndex={index} totalSlides={slides.length} />;
        });
      })()}
    </div>
  );
}
