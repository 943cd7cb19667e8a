import { Match, Show, Switch } from 'solid-js';
import { useI18n } from '../i18n/i18n';
import { DashboardPage } from '../pages/dashboard-page';
import { PersonalizationPage } from '../pages/personalization/personalization-page';
import { SettingsPage } from '../pages/settings/settings-page';
import { SubscriptionPage } from '../pages/subscription/subscription-page';
import { VocabularyPage } from '../pages/vocabulary/vocabulary-page';
import type { AppModel } from '../app/app';
import { ErrorBanner, MicBlockedBanner } from './banners';
import { Sidebar } from './sidebar';
import { UpdateBanner } from './update-banner';

export function MainLayout(props: { model: AppModel }) {
  const { t } = useI18n();
  const m = props.model;
  return (
    <div data-screen="main" class="flex h-screen flex-col">
      <Show when={m.updateAvailable()}>
        <UpdateBanner
          version={m.updateVersion()}
          state={m.updateState()}
          progress={m.updateProgress()}
          onInstall={m.onInstall}
          onDismiss={m.onDismissUpdate}
        />
      </Show>
      <div class="flex min-h-0 flex-1 overflow-hidden">
        <Sidebar
          activeTab={m.activeTab()}
          onTabChange={m.onTabChange}
          hasReferral={m.hasReferral()}
          email={m.email()}
          onLogout={() => void m.onLogout()}
          tier={m.figures().subscription.tier}
          proVisible={m.figures().proVisible}
        />
        <main class="flex-1 overflow-y-auto bg-background px-8 py-7">
          <Show when={m.errorMessage()}>
            {(message) => <ErrorBanner message={message()} onDismiss={m.dismissError} />}
          </Show>
          <Show when={m.micBlocked()}>
            <MicBlockedBanner onOpenSettings={m.openMicSettings} onDismiss={m.dismissMicBlocked} />
          </Show>
          <Switch>
            <Match when={m.activeTab() === 'dashboard'}>
              {/* Keyed on the figures record: each new record builds the page afresh. */}
              <Show when={m.figures()} keyed>
                {(figures) => (
                  <DashboardPage figures={figures} onOpenSettings={m.onOpenSettings} onTabChange={m.onTabChange} />
                )}
              </Show>
            </Match>
            <Match when={m.activeTab() === 'subscription'}>
              <SubscriptionPage
                tier={m.figures().subscription.tier}
                status={m.figures().subscription.status}
                currentPeriodEnd={m.figures().subscription.current_period_end}
                proUntil={m.figures().subscription.pro_until}
                hasActiveSubscription={m.figures().subscription.has_active_subscription}
                weeklyUsed={m.figures().weekly_used}
                weeklyLimit={m.figures().weekly_limit}
                proVisible={m.figures().proVisible}
              />
            </Match>
            <Match when={m.activeTab() === 'personalization'}>
              <PersonalizationPage />
            </Match>
            <Match when={m.activeTab() === 'vocabulary'}>
              <VocabularyPage />
            </Match>
            <Match when={m.activeTab() === 'settings'}>
              <SettingsPage
                backends={m.figures().backends}
                lang={m.transcriptionLanguage()}
                onLanguageChange={(code) => void m.onLanguageChange(code)}
                onResetOnboarding={m.onResetOnboarding}
              />
            </Match>
          </Switch>
        </main>
      </div>
      <footer class="shrink-0 border-t border-border bg-card px-[15px] py-1.5 text-right text-[11px] text-muted-foreground select-none">
        <Show when={m.appVersion() !== ''}>{t('app.version_beta', { version: m.appVersion() })}</Show>
      </footer>
    </div>
  );
}
