import { useI18n } from '../i18n/i18n';

export function LoadingScreen() {
  const { t } = useI18n();
  return (
    <div data-screen="loading" class="flex h-screen items-center justify-center bg-background">
      <p class="text-sm text-muted-foreground">{t('app.loading')}</p>
    </div>
  );
}
