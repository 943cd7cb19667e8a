import { useI18n } from '../i18n/i18n';

// Frames of the pages whose content arrives with later work; they hold nothing made up.

export function SubscriptionPage() {
  const { t } = useI18n();
  return (
    <div data-page="subscription">
      <h2 class="mb-5 text-2xl font-bold tracking-tight text-foreground">{t('sidebar.subscription')}</h2>
    </div>
  );
}

export function PersonalizationPage() {
  return <div data-page="personalization" />;
}

export function VocabularyPage() {
  return <div data-page="vocabulary" />;
}

export function SettingsPage() {
  return <div data-page="settings" />;
}
