import { createSignal, For } from 'solid-js';
import { invokeCommand } from '../../bridge';
import { Label } from '../../components/ui/label';
import { Toggle } from '../../components/ui/toggle';
import { useI18n } from '../../i18n/i18n';
import { reportSaveError } from '../../lib/save-errors';

interface AppearanceAnswer {
  dock_visible?: unknown;
  tray_visible?: unknown;
  show_after_login?: unknown;
}

type Row = 'tray' | 'dock' | 'login';

export function AppearanceToggles() {
  const { t } = useI18n();
  const mac = navigator.platform.toLowerCase().includes('mac');
  const [tray, setTray] = createSignal(true);
  const [dock, setDock] = createSignal(true);
  const [login, setLogin] = createSignal(true);

  invokeCommand<AppearanceAnswer>('get_appearance_settings').then(
    (answer) => {
      if (typeof answer?.tray_visible === 'boolean') setTray(answer.tray_visible);
      if (typeof answer?.dock_visible === 'boolean') setDock(answer.dock_visible);
      if (typeof answer?.show_after_login === 'boolean') setLogin(answer.show_after_login);
    },
    () => {},
  );

  const rows: { id: Row; label: string; desc: string; get: () => boolean; set: (v: boolean) => void; send: (v: boolean) => Promise<unknown> }[] = [
    {
      id: 'tray',
      label: 'settings.show_in_menu_bar',
      desc: 'settings.show_in_menu_bar_desc',
      get: tray,
      set: setTray,
      send: (visible) => invokeCommand('set_tray_visible', { visible }),
    },
    {
      id: 'dock',
      label: 'settings.show_in_dock',
      desc: 'settings.show_in_dock_desc',
      get: dock,
      set: setDock,
      send: (visible) => invokeCommand('set_dock_visible', { visible }),
    },
    {
      id: 'login',
      label: 'settings.show_after_login',
      desc: 'settings.show_after_login_desc',
      get: login,
      set: setLogin,
      send: (value) => invokeCommand('save_setting', { key: 'show_after_login', value }),
    },
  ];

  return (
    <div data-part="appearance" class="flex flex-col gap-4">
      <For each={rows.filter((r) => r.id !== 'dock' || mac)}>
        {(row) => (
          <div data-row={row.id} class="flex items-center justify-between gap-4">
            <div class="flex min-w-0 flex-col gap-1">
              <Label class="font-semibold text-foreground">{t(row.label)}</Label>
              <span class="text-xs text-muted-foreground">{t(row.desc)}</span>
            </div>
            <Toggle
              variant="outline"
              pressed={row.get()}
              onPressedChange={(next) => {
                row.set(next);
                row.send(next).catch((error) => {
                  // Not stored: the toggle shows what the settings hold.
                  row.set(!next);
                  reportSaveError(error);
                });
              }}
            >
              {row.get() ? t('common.on') : t('common.off')}
            </Toggle>
          </div>
        )}
      </For>
    </div>
  );
}
