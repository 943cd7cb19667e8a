import { createSignal, For, Show } from 'solid-js';
import { invokeCommand } from '../../bridge';
import { Button } from '../../components/ui/button';
import { Card, CardContent } from '../../components/ui/card';
import { Label } from '../../components/ui/label';
import { Tabs, TabsContent, TabsList, TabsTrigger } from '../../components/ui/tabs';
import { useI18n, type Locale } from '../../i18n/i18n';
import type { BackendInfo } from '../../app/records';
import { LanguageSelector } from '../../components/language-selector';
import { AccessibilityBanner } from './accessibility-banner';
import { AppearanceToggles } from './appearance-toggles';
import { BackendSettings } from './backend-settings';
import { HotkeyRecorder } from './hotkey-recorder';
import { MicPermissionBanner } from './mic-permission-banner';
import { MicSelector } from './mic-selector';
import { MicTestButton } from './mic-test-button';
import { ServerUrlField } from './server-url-field';

export interface SettingsPageProps {
  backends: BackendInfo;
  lang: string | null;
  onLanguageChange: (code: string | null) => void;
  onResetOnboarding: () => void;
}

const TABS = [
  { id: 'transcription', key: 'settings.tab_transcription' },
  { id: 'preferences', key: 'settings.tab_preferences' },
] as const;

const INTERFACE_LANGUAGES: { value: Locale; label: string }[] = [
  { value: 'en', label: 'English' },
  { value: 'de', label: 'Deutsch' },
];

function InterfaceLanguage() {
  const { t, locale, setLocale } = useI18n();
  return (
    <div data-part="interface-language" class="flex flex-col gap-2">
      <Label>{t('settings.language')}</Label>
      <div class="flex rounded-xl border border-border bg-muted/40 p-1">
        <For each={INTERFACE_LANGUAGES}>
          {(option) => (
            <Button
              data-value={option.value}
              variant={locale() === option.value ? 'outline' : 'ghost'}
              class="flex-1 border-0"
              onClick={() => setLocale(option.value)}
            >
              {option.label}
            </Button>
          )}
        </For>
      </div>
    </div>
  );
}

export function SettingsPage(props: SettingsPageProps) {
  const { t } = useI18n();
  const [tab, setTab] = createSignal<string>('transcription');
  const [devMode, setDevMode] = createSignal(false);

  invokeCommand<boolean>('is_dev_mode').then(
    (answer) => setDevMode(answer === true),
    () => {},
  );

  return (
    <div data-page="settings" class="flex max-w-2xl flex-col gap-5">
      <h2 class="text-2xl font-bold tracking-tight text-foreground">{t('settings.title')}</h2>
      <Tabs value={tab()} onChange={setTab}>
        <TabsList variant="line">
          <For each={TABS}>{(entry) => <TabsTrigger value={entry.id}>{t(entry.key)}</TabsTrigger>}</For>
        </TabsList>
        <TabsContent value="transcription" class="pt-4">
          <div data-tab="transcription" class="flex flex-col gap-6">
            <Show when={devMode()}>
              <ServerUrlField />
            </Show>
            <BackendSettings available={props.backends.available} defaultBackend={props.backends.default} devMode={devMode()} />
            <AccessibilityBanner />
            <MicPermissionBanner />
            <LanguageSelector value={props.lang} onChange={(code) => props.onLanguageChange(code)} />
            <HotkeyRecorder />
            <MicSelector />
            <MicTestButton />
          </div>
        </TabsContent>
        <TabsContent value="preferences" class="pt-4">
          <div data-tab="preferences" class="flex flex-col gap-6">
            <InterfaceLanguage />
            <AppearanceToggles />
            <Card data-part="setup">
              <CardContent class="flex flex-col gap-3">
                <Label>{t('settings.setup')}</Label>
                <Button variant="outline" class="w-full justify-start" onClick={() => props.onResetOnboarding()}>
                  {t('settings.restart_setup_wizard')}
                </Button>
              </CardContent>
            </Card>
          </div>
        </TabsContent>
      </Tabs>
    </div>
  );
}
