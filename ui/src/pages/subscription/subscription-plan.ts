// What the subscription card shows, decided from its figures alone.

export interface PlanFigures {
  tier: string;
  status: string | null;
  currentPeriodEnd: string | null;
  proUntil: string | null;
  hasActiveSubscription: boolean;
  weeklyUsed: number;
  weeklyLimit: number;
  proVisible: boolean;
}

export type PlanButton = 'upgrade' | 'manage' | null;
export type PeriodLabel = 'subscription.access_until' | 'subscription.pro_until' | 'subscription.next_renewal';

export interface PlanView {
  pro: boolean;
  /** The muted "active" word beside the badge. */
  active: boolean;
  cancels: boolean;
  period: { label: PeriodLabel; date: string } | null;
  usagePercent: number;
  button: PlanButton;
}

function present(text: string | null): text is string {
  return typeof text === 'string' && text !== '';
}

export function planView(f: PlanFigures): PlanView {
  const pro = f.tier === 'pro';
  const canceled = f.status === 'canceled';
  const running = f.status === 'active' || f.status === 'completed';
  const proUntilOnly = pro && !f.hasActiveSubscription && present(f.proUntil);

  let period: PlanView['period'] = null;
  if (pro && (present(f.currentPeriodEnd) || present(f.proUntil))) {
    const label: PeriodLabel = canceled
      ? 'subscription.access_until'
      : proUntilOnly
        ? 'subscription.pro_until'
        : 'subscription.next_renewal';
    period = { label, date: present(f.currentPeriodEnd) ? f.currentPeriodEnd : (f.proUntil as string) };
  }

  let button: PlanButton = null;
  if (!pro && f.proVisible) button = 'upgrade';
  else if (f.hasActiveSubscription) button = 'manage';
  else if (f.proVisible) button = 'upgrade';

  return {
    pro,
    active: pro && !canceled && (running || proUntilOnly),
    cancels: pro && canceled,
    period,
    usagePercent: f.weeklyLimit > 0 ? Math.min((f.weeklyUsed / f.weeklyLimit) * 100, 100) : 0,
    button,
  };
}

/** The calendar date of a date-time text in the web view's own locale; an unreadable text shows as sent. */
export function periodDateText(text: string): string {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  return date.toLocaleDateString(undefined, { year: 'numeric', month: 'numeric', day: 'numeric' });
}

export function subscriptionPath(locale: string, checkout: boolean): string {
  return `/${locale}/dashboard/subscription${checkout ? '?checkout=auto' : ''}`;
}
