import { createSignal, Show } from 'solid-js';
import { invokeCommand } from '../../bridge';
import { Button } from '../../components/ui/button';
import { pollPermission } from './permission-poll';

// The banners' texts are the same in both interface languages.
export function AccessibilityBanner() {
  const [granted, setGranted] = createSignal(true);
  pollPermission<boolean>('check_permission', (answer) => setGranted(answer), 'Failed to check permission:');

  function open() {
    invokeCommand('open_accessibility').catch((error) => console.error('Failed to open accessibility settings:', error));
  }

  return (
    <Show when={!granted()}>
      <div data-part="accessibility-banner" class="rounded-xl border-l-[3px] border-primary bg-accent px-4 py-3 text-[13px]">
        <p class="font-semibold text-foreground">Accessibility Permission Required</p>
        <p class="mt-1 text-muted-foreground">
          Mirovane needs accessibility access to type text into other applications. Grant access in System Settings &gt; Privacy &amp;
          Security &gt; Accessibility.
        </p>
        <Button class="mt-3" variant="default" size="sm" onClick={open}>
          Open System Settings
        </Button>
      </div>
    </Show>
  );
}
