// The first-run wizard's frame; its slides arrive with the wizard itself.
export function WizardScreen(_props: { onComplete: () => void }) {
  return <div data-screen="wizard" class="flex h-screen items-center justify-center bg-background" />;
}
