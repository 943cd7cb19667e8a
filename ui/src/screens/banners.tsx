import { useI18n } from '../i18n/i18n';

const bannerLook =
  'rounded-xl border border-destructive/30 bg-destructive/10 p-3 text-[13px] leading-normal text-destructive';

export function ErrorBanner(props: { message: string; onDismiss: () => void }) {
  return (
    <div data-banner="error" role="alert" class={`mb-4 ${bannerLook}`}>
      {props.message}
      <button type="button" class="ml-3 cursor-pointer text-xs underline" onClick={() => props.onDismiss()}>
        ✕
      </button>
    </div>
  );
}

export function MicBlockedBanner(props: { onOpenSettings: () => void; onDismiss: () => void }) {
  const { t } = useI18n();
  return (
    <div data-banner="mic-blocked" role="alert" class={`mb-4 flex items-start gap-3 ${bannerLook}`}>
      <div class="flex-1">
        <p class="font-medium">{t('permissions.mic_access_denied_title')}</p>
        <p class="mt-0.5 text-destructive/90">{t('permissions.mic_access_denied_desc')}</p>
      </div>
      <div class="flex shrink-0 gap-3">
        <button type="button" class="cursor-pointer text-xs underline" onClick={() => props.onOpenSettings()}>
          {t('permissions.open_mic_settings')}
        </button>
        <button type="button" class="cursor-pointer text-xs underline" onClick={() => props.onDismiss()}>
          ✕
        </button>
      </div>
    </div>
  );
}

export { bannerLook };
