import { createSignal, onCleanup, Show } from 'solid-js';
import { invokeCommand, listenEvent, type StopListening } from '../../bridge';
import { Label } from '../../components/ui/label';
import { TextInput } from '../../components/ui/text-input';
import { useI18n } from '../../i18n/i18n';
import { recorderDecision } from './recorder-keys';

export const REFUSAL_RESTORE_MS = 1500;
const INITIAL_SHORTCUT = 'Ctrl+Alt+Space';

export function HotkeyRecorder() {
  const { t } = useI18n();
  const [shown, setShown] = createSignal(INITIAL_SHORTCUT);
  const [recording, setRecording] = createSignal(false);
  const [message, setMessage] = createSignal('');
  let field!: HTMLInputElement;
  let removed = false;
  let stopListening: StopListening | undefined;
  const timers = new Set<ReturnType<typeof setTimeout>>();

  invokeCommand<string>('get_shortcut').then(
    (shortcut) => {
      if (typeof shortcut === 'string' && shortcut !== '') setShown(shortcut);
    },
    (error) => console.error('Failed to get shortcut:', error),
  );

  listenEvent('fn-key-pressed', () => takeFn()).then(
    (stop) => {
      if (removed) void stop().catch(() => {});
      else stopListening = stop;
    },
    () => {},
  );
  onCleanup(() => {
    removed = true;
    for (const timer of timers) clearTimeout(timer);
    if (stopListening) void stopListening().catch(() => {});
  });

  // A refused set_shortcut has already released the previous shortcut on the native side;
  // arming the stored one again keeps dictation working with the shortcut still in force.
  async function handOver(shortcut: string, onSet: () => void) {
    await invokeCommand('stop_fn_detection');
    try {
      await invokeCommand('set_shortcut', { shortcut });
    } catch (error) {
      invokeCommand('enable_shortcut').catch(() => {});
      throw error;
    }
    onSet();
    await invokeCommand('enable_shortcut');
  }

  function takeFn() {
    setRecording(false);
    setMessage('');
    handOver('Fn', () => setShown('Fn')).catch((error) => console.error('Failed to set Fn key:', error));
  }

  function onFocus() {
    setRecording(true);
    setMessage('');
    invokeCommand('disable_shortcut')
      .then(() => invokeCommand('start_fn_detection'))
      .catch((error) => console.error('Failed to start recording:', error));
  }

  function onBlur() {
    if (!recording()) return;
    setRecording(false);
    invokeCommand('stop_fn_detection')
      .then(() => invokeCommand('enable_shortcut'))
      .catch((error) => console.error('Failed to stop recording:', error));
  }

  function onKeyDown(event: KeyboardEvent) {
    event.preventDefault();
    event.stopPropagation();
    const decision = recorderDecision(event);
    switch (decision.kind) {
      case 'wait':
        return;
      case 'fn':
        takeFn();
        field.blur();
        return;
      case 'take':
        setShown(decision.shortcut);
        setRecording(false);
        setMessage('');
        handOver(decision.shortcut, () => {}).catch((error) => console.error('Failed to set shortcut:', error));
        field.blur();
        return;
      case 'refuse': {
        setShown(t('hotkey.use_fkey_or_modifier'));
        setMessage(t('hotkey.need_modifier'));
        const timer = setTimeout(() => {
          timers.delete(timer);
          invokeCommand<string>('get_shortcut').then(
            (shortcut) => {
              if (typeof shortcut === 'string') setShown(shortcut);
              setMessage('');
            },
            () => {},
          );
        }, REFUSAL_RESTORE_MS);
        timers.add(timer);
      }
    }
  }

  return (
    <div data-part="hotkey" class="flex flex-col gap-2">
      <Label>{t('settings.hotkey')}</Label>
      <TextInput
        ref={field}
        type="text"
        readOnly
        data-part="hotkey-field"
        class="cursor-pointer font-mono"
        value={recording() ? t('hotkey.press_combination') : shown()}
        onFocus={onFocus}
        onBlur={onBlur}
        onKeyDown={onKeyDown}
      />
      <Show when={message() !== ''}>
        <p data-part="hotkey-message" class="text-xs text-destructive">
          {message()}
        </p>
      </Show>
    </div>
  );
}
