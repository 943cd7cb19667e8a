import { createSignal, Match, onCleanup, Show, Switch } from 'solid-js';
import { invokeCommand } from '../../bridge';
import { Button } from '../../components/ui/button';
import { Dropdown, type DropdownEntry } from '../../components/ui/dropdown';
import { useI18n } from '../../i18n/i18n';
import { isLastSlide, OnboardingSlide, type SlideProps } from './onboarding-slide';

export const MIC_PERMISSION_POLL_MS = 2000;
export const MIC_TEST_RETRY_MS = 5000;

export type MicTestStatus = 'idle' | 'testing' | 'success' | 'failure';

function ignore(promise: Promise<unknown>) {
  promise.catch(() => {});
}

export function MicrophoneSlide(props: SlideProps) {
  const { t } = useI18n();
  const [devices, setDevices] = createSignal<string[]>([]);
  const [chosen, setChosen] = createSignal('');
  const [status, setStatus] = createSignal<MicTestStatus>('idle');
  const [authorized, setAuthorized] = createSignal(false);
  const [denied, setDenied] = createSignal(false);
  let poll: ReturnType<typeof setInterval> | undefined;
  let retry: ReturnType<typeof setInterval> | undefined;
  // Answers that arrive after the slide was left must neither touch it nor start a timer.
  let alive = true;

  function stopPoll() {
    if (poll !== undefined) clearInterval(poll);
    poll = undefined;
  }
  function stopRetry() {
    if (retry !== undefined) clearInterval(retry);
    retry = undefined;
  }
  onCleanup(() => {
    alive = false;
    stopPoll();
    stopRetry();
  });

  async function checkPermission(): Promise<string> {
    try {
      const answer = await invokeCommand<string>('check_mic_permission');
      if (alive) {
        setAuthorized(answer === 'authorized');
        setDenied(answer === 'denied' || answer === 'restricted');
      }
      return answer;
    } catch (error) {
      console.error('Failed to check mic permission:', error);
      return 'unknown';
    }
  }

  async function loadDevices() {
    try {
      const [list, current] = await Promise.all([
        invokeCommand<string[]>('list_mic_devices'),
        invokeCommand<string | null>('get_mic_device'),
      ]);
      if (!alive) return;
      setDevices(list ?? []);
      setChosen(current ?? '');
    } catch (error) {
      console.error('Failed to load mic devices:', error);
    }
  }

  function heard() {
    setStatus('success');
    ignore(invokeCommand('refresh_tray_mic_devices'));
    stopRetry();
  }

  async function autoTest() {
    if (status() === 'success') return;
    try {
      const answer = await invokeCommand<string>('test_mic');
      if (!alive) return;
      if (answer === 'ok') {
        heard();
        return;
      }
    } catch (error) {
      if (!alive) return;
      console.warn('Auto mic check failed:', error);
    }
    if (retry === undefined) retry = setInterval(() => void autoTest(), MIC_TEST_RETRY_MS);
  }

  async function testButton() {
    setStatus('testing');
    try {
      const answer = await invokeCommand<string>('test_mic');
      if (!alive) return;
      if (answer === 'ok') heard();
      else setStatus('failure');
    } catch {
      if (alive) setStatus('failure');
    }
  }

  function granted() {
    void loadDevices();
    void autoTest();
  }

  async function startUp() {
    const first = await checkPermission();
    if (!alive) return;
    if (first === 'not_determined') {
      try {
        await invokeCommand('request_mic_permission');
      } catch {
        // the poll below finds out what the system decided
      }
      if (!alive) return;
    }
    poll = setInterval(async () => {
      const answer = await checkPermission();
      // Only the first authorized answer acts; an earlier slow run may land after it.
      if (answer !== 'authorized' || poll === undefined || !alive) return;
      stopPoll();
      granted();
    }, MIC_PERMISSION_POLL_MS);
    if (first === 'authorized') granted();
  }
  void startUp();

  function openSettings() {
    invokeCommand('open_mic_settings').catch((error) => console.error('Failed to open mic settings:', error));
  }

  async function choose(name: string) {
    setChosen(name);
    try {
      await invokeCommand('set_mic_device', { name: name === '' ? null : name });
    } catch (error) {
      console.error('Failed to set mic device:', error);
    }
  }

  const filtered = (query: string) =>
    query === '' ? devices() : devices().filter((d) => d.toLowerCase().includes(query));

  const entries = (query: string): DropdownEntry<string>[] => [
    { key: '', label: t('common.system_default'), value: '', current: chosen() === '' },
    ...filtered(query).map((d, i) => ({ key: `${i}:${d}`, label: d, value: d, current: chosen() === d })),
  ];

  const note = (query: string) => {
    if (devices().length === 0) return t('onboarding.mic_no_mics');
    if (filtered(query).length === 0) return t('onboarding.mic_no_devices');
    return null;
  };

  async function reloadList() {
    const list = await invokeCommand<string[]>('list_mic_devices');
    if (alive) setDevices(list ?? []);
  }

  return (
    <OnboardingSlide
      {...props}
      icon="microphone-02"
      header={t('onboarding.mic_header')}
      subHeader={t('onboarding.mic_sub')}
      canNext={true}
      canBack={true}
      isLast={isLastSlide(props)}
    >
      <div class="flex flex-col gap-3">
        <Show
          when={authorized()}
          fallback={
            <>
              <p class="text-center text-sm text-muted-foreground">
                {denied() ? t('onboarding.mic_denied') : t('onboarding.mic_request')}
              </p>
              <Show when={denied()}>
                <div class="flex justify-center">
                  <Button variant="destructive" class="px-4 py-2 text-sm" onClick={openSettings}>
                    {t('permissions.open_system_settings')}
                  </Button>
                </div>
              </Show>
              <Show
                when={denied()}
                fallback={
                  <p class="flex items-center justify-center gap-2 text-[13px] text-muted-foreground" data-status="waiting">
                    <span class="size-2 animate-pulse-dot rounded-full bg-warning" />
                    {t('onboarding.waiting_for_permission')}
                  </p>
                }
              >
                <p class="flex items-center justify-center gap-2 text-[13px] text-destructive" data-status="denied">
                  <img src="/icons/alert-circle.svg" alt="" class="size-4 brightness-0" />
                  {t('onboarding.mic_permission_denied')}
                </p>
              </Show>
            </>
          }
        >
          <p class="flex items-center justify-center gap-2 text-[13px] text-success" data-status="granted">
            <img src="/icons/checkmark-circle-02.svg" alt="" class="size-3.5 brightness-0" />
            {t('onboarding.mic_granted')}
          </p>
          <Dropdown
            label={t('onboarding.mic_input_device')}
            shown={chosen() === '' ? t('common.system_default') : chosen()}
            entries={entries}
            note={note}
            searchPlaceholder={t('common.search')}
            beforeOpen={reloadList}
            onChoose={(name) => void choose(name)}
          />
          <Button class="h-9 w-full text-sm" disabled={status() === 'testing'} onClick={() => void testButton()}>
            {status() === 'testing' ? t('onboarding.mic_listening') : t('onboarding.mic_test')}
          </Button>
          <Switch>
            <Match when={status() === 'success'}>
              <p class="flex items-center justify-center gap-2 text-[13px] text-success" data-result="success">
                <img src="/icons/checkmark-circle-02.svg" alt="" class="size-3.5 brightness-0" />
                {t('onboarding.mic_ready')}
              </p>
            </Match>
            <Match when={status() === 'failure'}>
              <p class="text-center text-[13px] text-destructive" data-result="failure">
                {t('onboarding.mic_no_speech')}
              </p>
            </Match>
          </Switch>
        </Show>
      </div>
    </OnboardingSlide>
  );
}
