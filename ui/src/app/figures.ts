import type { BackendInfo, MeResponse, SubscriptionInfo, UsageInfo } from './records';

/** The account figures the root keeps and hands to the pages. */
export interface Figures extends UsageInfo {
  subscription: SubscriptionInfo;
  backends: BackendInfo;
  proVisible: boolean;
}

export const DEFAULT_WEEKLY_LIMIT = 2000;

export function initialFigures(): Figures {
  return {
    total_words: 0,
    avg_wpm: 0,
    total_sessions: 0,
    active_streak: 0,
    total_minutes: 0,
    weekly_used: 0,
    weekly_limit: DEFAULT_WEEKLY_LIMIT,
    subscription: {
      tier: 'free',
      status: null,
      current_period_end: null,
      pro_until: null,
      paddle_customer_id: null,
      has_active_subscription: false,
    },
    backends: { available: [], default: 'cloudflare', supports_polish: [] },
    proVisible: true,
  };
}

/** Missing, null and 0 all read as 0; anything else passes on as the server sent it. */
function figure(value: number | null | undefined): number {
  return value || 0;
}

export function figuresFrom(me: MeResponse): Figures {
  const usage = me.usage ?? {};
  return {
    total_words: figure(usage.total_words),
    avg_wpm: figure(usage.avg_wpm),
    total_sessions: figure(usage.total_sessions),
    active_streak: figure(usage.active_streak),
    total_minutes: figure(usage.total_minutes),
    weekly_used: figure(usage.weekly_used),
    weekly_limit: usage.weekly_limit || DEFAULT_WEEKLY_LIMIT,
    subscription: me.subscription,
    backends: me.backends,
    proVisible: me.pro_visible !== false,
  };
}
