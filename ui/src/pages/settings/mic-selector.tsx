import { createSignal } from 'solid-js';
import { invokeCommand } from '../../bridge';
import { Dropdown, type DropdownEntry } from '../../components/ui/dropdown';
import { useI18n } from '../../i18n/i18n';

/** The devices whose lower-cased name holds the query (already lower-cased and trimmed). */
export function matchingDevices(devices: readonly string[], query: string): string[] {
  return query === '' ? [...devices] : devices.filter((d) => d.toLowerCase().includes(query));
}

/**
 * The input device of the following dictations. The choice lives in the native side's
 * memory, which the tray's microphone menu sets too: the selector reads it when created
 * and rebuilds the tray's menu after each choice of its own.
 */
export function MicSelector() {
  const { t } = useI18n();
  const [devices, setDevices] = createSignal<string[]>([]);
  // Empty text: the system default input.
  const [selected, setSelected] = createSignal('');

  async function load() {
    let permission: unknown;
    try {
      permission = await invokeCommand('check_mic_permission');
    } catch {
      return;
    }
    if (permission !== 'authorized') return;
    try {
      const [list, chosen] = await Promise.all([
        invokeCommand<string[]>('list_mic_devices'),
        invokeCommand<string | null>('get_mic_device'),
      ]);
      setDevices(Array.isArray(list) ? list : []);
      setSelected(typeof chosen === 'string' ? chosen : '');
    } catch (error) {
      console.error('Failed to load mic devices:', error);
    }
  }
  void load();

  async function relist() {
    const list = await invokeCommand<string[]>('list_mic_devices');
    if (Array.isArray(list)) setDevices(list);
  }

  function choose(name: string) {
    setSelected(name);
    invokeCommand('set_mic_device', { name: name === '' ? null : name }).then(
      () => {
        invokeCommand('refresh_tray_mic_devices').catch(() => {});
      },
      (error) => console.error('Failed to set mic device:', error),
    );
  }

  const entries = (query: string): DropdownEntry<string>[] => [
    { key: '\u0000default', label: t('common.system_default'), value: '', current: selected() === '' },
    ...matchingDevices(devices(), query).map((name) => ({ key: name, label: name, value: name, current: selected() === name })),
  ];
  const note = (query: string) => {
    if (devices().length === 0) return t('onboarding.mic_no_mics');
    return matchingDevices(devices(), query).length === 0 ? t('onboarding.mic_no_devices') : null;
  };

  return (
    <div data-part="mic-selector">
      <Dropdown
        label="Microphone"
        shown={selected() === '' ? t('common.system_default') : selected()}
        entries={entries}
        note={note}
        searchPlaceholder={t('common.search')}
        beforeOpen={relist}
        panelClass="max-h-[110px]"
        onChoose={choose}
      />
    </div>
  );
}
