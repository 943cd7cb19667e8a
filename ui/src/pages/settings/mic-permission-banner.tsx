import { createSignal, Show } from 'solid-js';
import { invokeCommand } from '../../bridge';
import { Button } from '../../components/ui/button';
import { mergeClasses } from '../../lib/classes';
import { pollPermission } from './permission-poll';

export type MicPermissionView = 'hidden' | 'denied' | 'request';

export function micPermissionView(permission: string): MicPermissionView {
  if (permission === 'authorized') return 'hidden';
  return permission === 'denied' || permission === 'restricted' ? 'denied' : 'request';
}

// The banners' texts are the same in both interface languages.
export function MicPermissionBanner() {
  const [permission, setPermission] = createSignal('authorized');
  pollPermission<string>('check_mic_permission', (answer) => setPermission(String(answer)), 'Failed to check mic permission:');
  const view = () => micPermissionView(permission());

  function act() {
    if (view() === 'denied') {
      invokeCommand('open_mic_settings').catch((error) => console.error('Failed to open mic settings:', error));
    } else {
      invokeCommand('request_mic_permission').catch((error) => console.error('Failed to request mic permission:', error));
    }
  }

  return (
    <Show when={view() !== 'hidden'}>
      <div
        data-part="mic-permission-banner"
        data-variant={view()}
        class={mergeClasses(
          'rounded-xl border-l-[3px] bg-accent px-4 py-3 text-[13px]',
          view() === 'denied' ? 'border-destructive' : 'border-amber-500',
        )}
      >
        <p class="font-semibold text-foreground">Microphone Permission Required</p>
        <p class="mt-1 text-muted-foreground">
          {view() === 'denied'
            ? 'Microphone access was denied. Mirovane needs it to capture your voice. Grant access in System Settings > Privacy & Security > Microphone.'
            : 'Mirovane needs microphone access to capture your voice for dictation.'}
        </p>
        <Button class="mt-3" variant={view() === 'denied' ? 'destructive' : 'default'} size="sm" onClick={act}>
          {view() === 'denied' ? 'Open System Settings' : 'Grant Microphone Access'}
        </Button>
      </div>
    </Show>
  );
}
