import { createSignal, onCleanup, Show } from 'solid-js';
import { errorText, invokeCommand, listenEvent, type StopListening } from '../../bridge';
import { TextInput } from '../../components/ui/text-input';
import { useI18n } from '../../i18n/i18n';
import { mergeClasses } from '../../lib/classes';
import { isFnKey, isFunctionKeyName, isModifierKey, shortcutText } from '../../lib/key-event';
import { isLastSlide, OnboardingSlide, type SlideProps } from './onboarding-slide';

export function HotkeySlide(props: SlideProps) {
  const { t } = useI18n();
  const [shortcut, setShortcut] = createSignal('Fn');
  const [recording, setRecording] = createSignal(false);
  const [saved, setSaved] = createSignal(false);
  const [error, setError] = createSignal('');
  let field!: HTMLInputElement;
  let alive = true;
  let stopListening: StopListening | undefined;

  onCleanup(() => {
    alive = false;
    if (stopListening) void stopListening().catch(() => {});
    // Left in the middle of a recording: the shortcut must not stay switched off.
    if (recording()) void endRecording();
  });

  invokeCommand<string>('get_shortcut').then(
    (stored) => {
      if (alive && typeof stored === 'string' && stored !== '') setShortcut(stored);
    },
    (err) => console.error('Failed to get shortcut:', err),
  );

  listenEvent('fn-key-pressed', () => {
    if (alive) void save('Fn');
  }).then(
    (stop) => {
      if (alive) stopListening = stop;
      else void stop().catch(() => {});
    },
    () => {},
  );

  async function endRecording() {
    try {
      await invokeCommand('stop_fn_detection');
      await invokeCommand('enable_shortcut');
    } catch (err) {
      console.error('Failed to stop recording:', err);
    }
  }

  /** Hands a new shortcut to the native side, which registers and stores it. */
  async function save(text: string) {
    setRecording(false);
    try {
      await invokeCommand('stop_fn_detection');
      await invokeCommand('set_shortcut', { shortcut: text });
      if (!alive) return;
      setShortcut(text);
      setSaved(true);
      setError('');
    } catch (err) {
      const message = errorText(err);
      if (text === 'Fn') {
        if (alive) setError(t('onboarding.hotkey_fn_save_error', { error: message }));
      } else {
        console.error('set_shortcut error:', message);
        if (alive) {
          setError(
            message.includes('RegisterEventHotKey')
              ? t('onboarding.hotkey_macos_rejected')
              : t('onboarding.hotkey_save_error', { error: message }),
          );
        }
      }
      // A refusal may have released the previous registration already: arm the shortcut in
      // force again, which the field goes on showing.
      invokeCommand('enable_shortcut').catch((e) => console.error('Failed to re-enable shortcut:', e));
    }
  }

  async function onFocus() {
    setRecording(true);
    setSaved(false);
    setError('');
    try {
      await invokeCommand('disable_shortcut');
      await invokeCommand('start_fn_detection');
    } catch (err) {
      console.error('Failed to start recording:', err);
    }
  }

  function onBlur() {
    if (!recording()) return;
    setRecording(false);
    void endRecording();
  }

  async function onKeyDown(e: KeyboardEvent) {
    e.preventDefault();
    e.stopPropagation();
    if (isFnKey(e)) {
      await save('Fn');
      field.blur();
      return;
    }
    if (isModifierKey(e) || e.key === 'Fn') return;
    const modified = e.ctrlKey || e.altKey || e.shiftKey || e.metaKey;
    if (!modified && !isFunctionKeyName(e.key)) {
      setError(t('onboarding.hotkey_press_fn'));
      return;
    }
    await save(shortcutText(e));
    field.blur();
  }

  return (
    <OnboardingSlide
      {...props}
      icon="keyboard-01"
      header={t('onboarding.hotkey_header')}
      subHeader={t('onboarding.hotkey_sub')}
      canNext={true}
      canBack={true}
      isLast={isLastSlide(props)}
    >
      <div class="flex flex-col gap-3">
        <TextInput
          ref={field}
          type="text"
          readonly
          data-testid="hotkey-field"
          value={recording() ? t('hotkey.press_combination') : shortcut()}
          class={mergeClasses(
            'cursor-pointer text-center text-sm',
            recording() ? 'font-normal text-muted-foreground' : 'font-medium text-foreground',
          )}
          onFocus={() => void onFocus()}
          onBlur={onBlur}
          // Bound on the field itself, not delegated, so stopping it keeps it from the page.
          on:keydown={(e: KeyboardEvent) => void onKeyDown(e)}
        />
        <Show when={!saved() && !recording()}>
          <p class="text-center text-xs text-muted-foreground">{t('onboarding.hotkey_click_to_record')}</p>
        </Show>
        <Show when={saved()}>
          <p class="flex items-center justify-center gap-2 text-[13px] text-success" data-status="saved">
            <img src="/icons/checkmark-circle-02.svg" alt="" class="size-4 brightness-0" />
            {t('onboarding.hotkey_shortcut_set', { shortcut: shortcut() })}
          </p>
        </Show>
        <Show when={error() !== ''}>
          <p class="text-center text-[13px] text-destructive" data-status="error">
            {error()}
          </p>
        </Show>
      </div>
    </OnboardingSlide>
  );
}
