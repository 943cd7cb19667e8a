import { useI18n } from '../../i18n/i18n';
import type { PlanFigures } from './subscription-plan';
import { SubscriptionCard } from './subscription-card';

export function SubscriptionPage(props: PlanFigures) {
  const { t } = useI18n();
  return (
    <div data-page="subscription">
      <h2 class="mb-5 text-2xl font-bold tracking-tight text-foreground">{t('sidebar.subscription')}</h2>
      <SubscriptionCard {...props} />
    </div>
  );
}
