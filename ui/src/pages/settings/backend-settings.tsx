import { createEffect, createSignal, on, Show } from 'solid-js';
import { Dropdown } from '../../components/ui/dropdown';
import { Label } from '../../components/ui/label';
import { Toggle } from '../../components/ui/toggle';
import { useI18n } from '../../i18n/i18n';
import { BACKEND_KEY, chosenBackend, storeBackend, storedPolish, storePolish } from '../../lib/dictation-settings';

const FIXED_NAMES: Record<string, string> = {
  cloudflare: 'Cloudflare Whisper',
  groq: 'Groq Whisper',
};
const TEXT_KEYS: Record<string, string> = {
  cloudflare: 'backend.cloudflare_whisper',
  groq: 'backend.groq_whisper',
};

/** A back end's name: its text in the tables, else its fixed name, else the id itself. */
export function backendName(t: (key: string) => string, id: string): string {
  const key = TEXT_KEYS[id] ?? `backend.${id}`;
  const text = t(key);
  if (text !== key) return text;
  return FIXED_NAMES[id] ?? id;
}

export interface BackendSettingsProps {
  available: string[];
  defaultBackend: string;
  devMode?: boolean;
}

export function BackendSettings(props: BackendSettingsProps) {
  const { t } = useI18n();
  const storage = window.localStorage;
  const [polish, setPolish] = createSignal(storedPolish(storage));
  const [selected, setSelected] = createSignal('cloudflare');

  // The choice is made once per showing, from the account's list. Until the account
  // figures arrive the list is a placeholder: choosing from it would overwrite the stored
  // back end with the placeholder's default, so the choice waits for the real list.
  let chosen = false;
  function decide(available: readonly string[]) {
    if (chosen || available.length === 0) return;
    chosen = true;
    const id = chosenBackend(storage.getItem(BACKEND_KEY), available, props.defaultBackend);
    setSelected(id);
    storeBackend(storage, id);
  }
  decide(props.available);
  createEffect(on(() => props.available, decide, { defer: true }));

  function choose(id: string) {
    setSelected(id);
    storeBackend(storage, id);
  }

  function switchPolish() {
    const next = !polish();
    setPolish(next);
    storePolish(storage, next);
  }

  const label = (id: string) => backendName(t, id) + (id === props.defaultBackend ? t('backend.default_suffix') : '');

  return (
    <Show when={props.available.length > 0}>
      <div data-part="backend-settings" class="flex flex-col gap-4">
        <Show when={props.devMode === true && props.available.length > 1}>
          <div data-part="backend-chooser">
            <Dropdown
              label={t('settings.stt_backend')}
              shown={label(selected())}
              entries={() => props.available.map((id) => ({ key: id, label: label(id), value: id, current: id === selected() }))}
              onChoose={choose}
            />
          </div>
        </Show>
        <div data-part="polish" class="flex items-center justify-between gap-4">
          <div class="flex min-w-0 flex-col gap-1">
            <Label class="font-semibold text-foreground">{t('settings.polish')}</Label>
            <span class="text-xs text-muted-foreground">{t('settings.polish_description')}</span>
          </div>
          <Toggle variant="outline" pressed={polish()} onPressedChange={switchPolish}>
            {polish() ? t('common.on') : t('common.off')}
          </Toggle>
        </div>
      </div>
    </Show>
  );
}
