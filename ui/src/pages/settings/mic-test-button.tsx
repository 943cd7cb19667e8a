import { createSignal } from 'solid-js';
import { invokeCommand } from '../../bridge';
import { Button } from '../../components/ui/button';
import { useI18n } from '../../i18n/i18n';
import { mergeClasses } from '../../lib/classes';

export const MIC_RESULT_MS = 2000;

type MicTestState = 'default' | 'success' | 'failure';

/** No busy state: every click runs its own test with its own return to the default look. */
export function MicTestButton() {
  const { t } = useI18n();
  const [state, setState] = createSignal<MicTestState>('default');

  async function run() {
    let result: MicTestState;
    try {
      result = (await invokeCommand<string>('test_mic')) === 'ok' ? 'success' : 'failure';
    } catch {
      result = 'failure';
    }
    setState(result);
    setTimeout(() => setState('default'), MIC_RESULT_MS);
  }

  const text = () =>
    state() === 'success'
      ? t('settings.microphone_working')
      : state() === 'failure'
        ? t('settings.no_microphone_detected')
        : t('onboarding.mic_test');

  return (
    <Button
      data-part="mic-test"
      data-state={state()}
      class={mergeClasses(
        'w-full',
        state() === 'success' && 'bg-success text-white hover:bg-success/90',
        state() === 'failure' && 'bg-destructive text-white hover:bg-destructive/90',
      )}
      onClick={() => void run()}
    >
      {text()}
    </Button>
  );
}
