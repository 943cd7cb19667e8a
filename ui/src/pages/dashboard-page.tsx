import ChartNoAxesColumn from 'lucide-solid/icons/chart-no-axes-column';
import ChevronRight from 'lucide-solid/icons/chevron-right';
import Clock from 'lucide-solid/icons/clock';
import Flame from 'lucide-solid/icons/flame';
import List from 'lucide-solid/icons/list';
import Zap from 'lucide-solid/icons/zap';
import { createSignal, For, Show, type JSX } from 'solid-js';
import { invokeCommand } from '../bridge';
import { Card, CardContent } from '../components/ui/card';
import { useI18n } from '../i18n/i18n';
import { mergeClasses } from '../lib/classes';
import { grouped, shortestDecimal } from '../lib/format';
import type { Figures } from '../app/figures';
import type { Page } from '../app/app';
import { limitReached, resetDateText, timeSavedText, usageBarPercent } from './dashboard-figures';

const DEFAULT_SHORTCUT_TEXT = 'Ctrl+Alt+Space';

export interface DashboardProps {
  figures: Figures;
  onOpenSettings: () => void;
  onTabChange: (tab: Page) => void;
}

export function StatCard(props: { icon: JSX.Element; label: string; value: string }) {
  return (
    <Card data-part="stat" class="min-w-[180px]">
      <CardContent>
        <div class="mb-3 flex items-center gap-2 text-xs font-medium text-muted-foreground">
          <span class="flex size-7 items-center justify-center rounded-lg bg-secondary text-primary [&_svg]:size-3.5">
            {props.icon}
          </span>
          {props.label}
        </div>
        <div data-value class="text-3xl font-bold tracking-tight text-foreground">
          {props.value}
        </div>
      </CardContent>
    </Card>
  );
}

function LimitBanner(props: { proVisible: boolean; onOpen: () => void }) {
  const { t, locale } = useI18n();
  return (
    <div
      data-part="limit-banner"
      class={mergeClasses(
        'mb-4 flex items-center justify-between rounded-2xl bg-destructive p-4 text-destructive-foreground shadow-soft',
        props.proVisible && 'cursor-pointer',
      )}
      onClick={() => props.proVisible && props.onOpen()}
    >
      <div>
        <p class="text-sm font-medium">{t('usage.weekly_limit_reached')}</p>
        <p class="mt-0.5 text-xs opacity-80">
          {t('usage.limit_reset', { date: resetDateText(new Date(), locale()) })}
          <Show when={props.proVisible}>
            {' · '}
            {t('usage.limit_upgrade')}
          </Show>
        </p>
      </div>
      <Show when={props.proVisible}>
        <ChevronRight class="size-4" />
      </Show>
    </div>
  );
}

function UsageCard(props: { used: number; limit: number; reached: boolean }) {
  const { t } = useI18n();
  return (
    <div data-part="usage" class="mb-4 rounded-2xl border border-border bg-card p-4 shadow-soft">
      <div class="mb-2.5 flex items-center justify-between text-sm">
        <span class="font-medium text-foreground">{t('dashboard.words_used_this_week')}</span>
        <span data-value class="text-muted-foreground">
          {grouped(props.used)} / {grouped(props.limit)}
        </span>
      </div>
      <div class="h-2 w-full overflow-hidden rounded-full bg-muted">
        <div
          data-bar
          class={mergeClasses('h-full rounded-full transition-all', props.reached ? 'bg-destructive' : 'bg-primary')}
          style={{ width: `${usageBarPercent(props.used, props.limit)}%` }}
        />
      </div>
    </div>
  );
}

function GettingStartedCard(props: { shortcut: string; onOpenSettings: () => void }) {
  const { t } = useI18n();
  const step = (n: number, content: JSX.Element) => (
    <div class="flex items-center gap-2.5">
      <span class="flex size-6 shrink-0 items-center justify-center rounded-full bg-primary text-[11px] font-semibold text-primary-foreground">
        {n}
      </span>
      <p class="text-[13px] leading-normal text-muted-foreground">{content}</p>
    </div>
  );
  return (
    <Card data-part="getting-started" class="mt-4">
      <CardContent>
        <h3 class="mb-4 text-sm font-semibold text-foreground">{t('dashboard.getting_started')}</h3>
        <div class="flex flex-col gap-3">
          {step(
            1,
            <>
              {t('dashboard.getting_started_step1_prefix')}{' '}
              <button type="button" class="cursor-pointer text-primary underline" onClick={() => props.onOpenSettings()}>
                {t('dashboard.getting_started_step1_link')}
              </button>{' '}
              {t('dashboard.getting_started_step1_suffix')}
            </>,
          )}
          {step(
            2,
            <>
              {t('dashboard.getting_started_step2_prefix')}{' '}
              <kbd class="rounded-md border border-primary/15 bg-secondary px-1.5 py-0.5 text-xs font-semibold text-secondary-foreground">
                {props.shortcut}
              </kbd>{' '}
              {t('dashboard.getting_started_step2_suffix')}
            </>,
          )}
          {step(3, <>{t('dashboard.getting_started_step3')}</>)}
        </div>
      </CardContent>
    </Card>
  );
}

/** Built afresh for each set of figures: the caller keys it on the figures record. */
export function DashboardPage(props: DashboardProps) {
  const { t } = useI18n();
  const f = props.figures;
  const reached = limitReached(f.subscription.tier, f.weekly_used, f.weekly_limit);
  const timeSaved = timeSavedText(f.total_words);
  const totalMinutes = shortestDecimal(f.total_minutes);
  const [shortcut, setShortcut] = createSignal(DEFAULT_SHORTCUT_TEXT);
  invokeCommand<string>('get_shortcut').then(
    (text) => {
      if (typeof text === 'string' && text !== '') setShortcut(text);
    },
    () => {},
  );

  const stats = (): { label: string; icon: JSX.Element; value: string }[] => [
    { label: t('dashboard.total_words'), icon: <ChartNoAxesColumn />, value: grouped(f.total_words) },
    { label: t('dashboard.avg_speed'), icon: <Clock />, value: t('dashboard.wpm', { value: f.avg_wpm }) },
    { label: t('dashboard.sessions'), icon: <List />, value: grouped(f.total_sessions) },
    { label: t('dashboard.time_saved'), icon: <Zap />, value: timeSaved },
    { label: t('dashboard.total_minutes'), icon: <Clock />, value: totalMinutes },
    {
      label: t('dashboard.active_streak'),
      icon: <Flame />,
      value: f.active_streak === 1 ? t('dashboard.one_day') : t('dashboard.days', { count: f.active_streak }),
    },
  ];

  return (
    <div data-page="dashboard">
      <Show when={reached}>
        <LimitBanner proVisible={f.proVisible} onOpen={() => props.onTabChange('subscription')} />
      </Show>
      <Show when={f.subscription.tier !== 'pro'}>
        <UsageCard used={f.weekly_used} limit={f.weekly_limit} reached={reached} />
      </Show>
      <div class="grid grid-cols-3 gap-4">
        <For each={stats()}>{(s) => <StatCard icon={s.icon} label={s.label} value={s.value} />}</For>
      </div>
      <GettingStartedCard shortcut={shortcut()} onOpenSettings={props.onOpenSettings} />
    </div>
  );
}
