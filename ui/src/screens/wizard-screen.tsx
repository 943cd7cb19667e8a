import { OnboardingWizard } from './onboarding/onboarding-wizard';

/** The wizard's own screen, shown by the root while onboarding is due. */
export function WizardScreen(props: { onComplete: () => void }) {
  return (
    <div data-screen="wizard" class="flex min-h-screen items-center justify-center bg-background py-8">
      <OnboardingWizard onComplete={() => props.onComplete()} />
    </div>
  );
}
