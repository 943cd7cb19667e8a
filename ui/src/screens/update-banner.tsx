import { Match, Switch } from 'solid-js';
import { Button } from '../components/ui/button';
import { useI18n } from '../i18n/i18n';
import { mergeClasses } from '../lib/classes';
import { updatePercent, type UpdateProgress, type UpdateState } from '../app/update';

export interface UpdateBannerProps {
  version: string;
  state: UpdateState;
  progress: UpdateProgress | null;
  onInstall: () => void;
  onDismiss: () => void;
}

export function UpdateBanner(props: UpdateBannerProps) {
  const { t } = useI18n();
  const percent = () => updatePercent(props.progress);
  return (
    <div
      data-banner="update"
      data-state={props.state}
      tabindex="-1"
      class={mergeClasses(
        'flex shrink-0 items-center justify-between px-4 py-2 text-[13px]',
        props.state === 'error' ? 'bg-destructive text-destructive-foreground' : 'bg-primary text-primary-foreground',
      )}
    >
      <Switch>
        <Match when={props.state === 'downloading'}>
          <span class="shrink-0 font-normal">
            {percent() === null
              ? t('update.downloadingIndeterminate')
              : t('update.downloading', { percent: percent()! })}
          </span>
          <div class="mx-3 h-1 flex-1 overflow-hidden rounded-full bg-white/30">
            {percent() === null ? (
              <div role="progressbar" aria-valuemin="0" aria-valuemax="100" class="h-full w-2/5 animate-pulse rounded-full bg-white/40" />
            ) : (
              <div
                role="progressbar"
                aria-valuemin="0"
                aria-valuemax="100"
                aria-valuenow={percent()!}
                class="h-full rounded-full bg-white transition-[width] duration-150 ease-linear"
                style={{ width: `${percent()}%` }}
              />
            )}
          </div>
        </Match>
        <Match when={props.state === 'ready-restarting'}>
          <span class="animate-pulse font-normal">{t('update.ready')}</span>
        </Match>
        <Match when={true}>
          <span>
            {props.state === 'error' ? t('update.error') : t('update.available', { version: props.version })}
          </span>
          <div class="flex shrink-0 items-center gap-3">
            <Button size="xs" onClick={() => props.onInstall()}>
              {props.state === 'error' ? t('update.retry') : t('update.restart')}
            </Button>
            <Button size="xs" variant="ghost" onClick={() => props.onDismiss()}>
              x
            </Button>
          </div>
        </Match>
      </Switch>
    </div>
  );
}
