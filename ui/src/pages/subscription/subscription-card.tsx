import { Show } from 'solid-js';
import { Badge } from '../../components/ui/badge';
import { Button } from '../../components/ui/button';
import { Card, CardContent } from '../../components/ui/card';
import { useI18n } from '../../i18n/i18n';
import { grouped } from '../../lib/format';
import { openSignedIn } from '../../lib/web-site';
import { periodDateText, planView, subscriptionPath, type PlanFigures } from './subscription-plan';

export function SubscriptionCard(props: PlanFigures) {
  const { t, locale } = useI18n();
  const view = () => planView(props);

  function open(checkout: boolean) {
    void openSignedIn(subscriptionPath(locale(), checkout), 'Magic link failed, falling back to plain URL:');
  }

  return (
    <Card data-part="subscription-card" class="min-w-[320px]">
      <CardContent class="flex flex-col gap-2">
        <div class="flex items-center gap-2">
          <Badge variant={view().pro ? 'default' : 'secondary'}>{view().pro ? t('common.pro') : t('common.free')}</Badge>
          <Show when={view().active}>
            <span data-part="active" class="text-muted-foreground">{t('subscription.active')}</span>
          </Show>
          <Show when={view().cancels}>
            <span data-part="cancels" class="text-amber-600">{t('subscription.cancels_at_end')}</span>
          </Show>
        </div>
        <Show when={view().period}>
          {(period) => (
            <p data-part="period" class="text-muted-foreground">
              {t(period().label)}: {periodDateText(period().date)}
            </p>
          )}
        </Show>
        <Show when={!view().pro}>
          <div data-part="usage" class="flex flex-col gap-2">
            <p class="text-muted-foreground">{t('subscription.free_words_per_week', { limit: grouped(props.weeklyLimit) })}</p>
            <div class="flex items-center justify-between">
              <span>{t('subscription.words_used_this_week')}</span>
              <span data-part="usage-figures" class="font-semibold">
                {grouped(props.weeklyUsed)} / {grouped(props.weeklyLimit)}
              </span>
            </div>
            <div class="h-1.5 w-full overflow-hidden rounded-full bg-muted">
              <div
                data-part="usage-bar"
                class="h-full rounded-full bg-primary transition-[width] duration-300"
                style={{ width: `${view().usagePercent}%` }}
              />
            </div>
          </div>
        </Show>
        <Show when={view().button}>
          {(button) => (
            <div class="mt-3">
              <Show
                when={button() === 'manage'}
                fallback={
                  <Button data-action="upgrade" variant="default" onClick={() => open(true)}>
                    {t('subscription.upgrade_to_pro')}
                  </Button>
                }
              >
                <Button data-action="manage" variant="outline" onClick={() => open(false)}>
                  {t('subscription.manage')}
                </Button>
              </Show>
            </div>
          )}
        </Show>
      </CardContent>
    </Card>
  );
}
