import { fireEvent, screen } from '@solidjs/testing-library';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useI18n } from '../../../src/i18n/i18n';
import { SubscriptionCard } from '../../../src/pages/subscription/subscription-card';
import { planView, type PlanFigures } from '../../../src/pages/subscription/subscription-plan';
import { createFakeBridge } from '../../fake-bridge';
import { renderInProviders, settle } from '../../support';

beforeEach(() => {
  vi.useFakeTimers();
});

const free: PlanFigures = {
  tier: 'free',
  status: null,
  currentPeriodEnd: null,
  proUntil: null,
  hasActiveSubscription: false,
  weeklyUsed: 0,
  weeklyLimit: 2000,
  proVisible: true,
};
const END = '2027-03-04T10:00:00Z';
const UNTIL = '2027-05-06T10:00:00Z';

describe('subscription card decisions', () => {
  it.each([
    ['pro canceled with a period end', { tier: 'pro', status: 'canceled', currentPeriodEnd: END, hasActiveSubscription: true },
      { active: false, cancels: true, period: { label: 'subscription.access_until', date: END }, button: 'manage' }],
    ['pro completed', { tier: 'pro', status: 'completed', currentPeriodEnd: END, hasActiveSubscription: true },
      { active: true, cancels: false, period: { label: 'subscription.next_renewal', date: END }, button: 'manage' }],
    ['pro through pro_until only', { tier: 'pro', proUntil: UNTIL },
      { active: true, cancels: false, period: { label: 'subscription.pro_until', date: UNTIL }, button: 'upgrade' }],
    ['pro_until only, both dates: the period end is shown', { tier: 'pro', proUntil: UNTIL, currentPeriodEnd: END },
      { active: true, cancels: false, period: { label: 'subscription.pro_until', date: END }, button: 'upgrade' }],
    ['pro, nothing else, offer hidden', { tier: 'pro', proVisible: false },
      { active: false, cancels: false, period: null, button: null }],
    ['tier Pro in another case is free', { tier: 'Pro' }, { pro: false, button: 'upgrade' }],
    ['free, active subscription, offer visible: the upgrade row comes first', { hasActiveSubscription: true }, { pro: false, button: 'upgrade' }],
    ['free, offer hidden, active subscription', { proVisible: false, hasActiveSubscription: true }, { pro: false, button: 'manage' }],
    ['free, offer hidden, no subscription', { proVisible: false }, { pro: false, button: null }],
    ['free over the limit: the bar is full', { weeklyUsed: 2500 }, { usagePercent: 100 }],
    ['a zero limit gives an empty bar', { weeklyUsed: 5, weeklyLimit: 0 }, { usagePercent: 0 }],
  ])('%s', (_name, figures, expected) => {
    expect(planView({ ...free, ...figures } as PlanFigures)).toMatchObject(expected);
  });
});

describe('subscription card', () => {
  it('shows the free usage with grouped numbers and opens checkout signed in, falling back to the plain page', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const fake = createFakeBridge({
      answers: { get_setting: null, generate_magic_link: 'https://api.mirovane.com/auth/magic-link?token=t', open_url: null },
    });
    let german = () => {};
    function Card() {
      const { setLocale } = useI18n();
      german = () => setLocale('de');
      return <SubscriptionCard {...free} weeklyUsed={2500} />;
    }
    renderInProviders(() => <Card />);
    expect(document.querySelector('[data-part="usage-figures"]')?.textContent).toBe(
      `${(2500).toLocaleString()} / ${(2000).toLocaleString()}`,
    );
    expect((document.querySelector('[data-part="usage-bar"]') as HTMLElement).style.width).toBe('100%');

    fireEvent.click(screen.getByText('Upgrade to Pro'));
    await settle();
    expect(fake.callsOf('generate_magic_link')).toEqual([{ redirect: '/en/dashboard/subscription?checkout=auto' }]);
    expect(fake.callsOf('open_url')).toEqual([{ url: 'https://api.mirovane.com/auth/magic-link?token=t' }]);

    fake.fail('open_url', 'Only https://, localhost, and mailto: URLs are allowed');
    german();
    fireEvent.click(screen.getByText('Upgrade auf Pro'));
    await settle();
    expect(fake.callsOf('open_url').slice(1)).toEqual([
      { url: 'https://api.mirovane.com/auth/magic-link?token=t' },
      { url: 'https://mirovane.com/de/dashboard/subscription?checkout=auto' },
    ]);
    expect(warn).toHaveBeenCalledWith('Magic link failed, falling back to plain URL:', 'Only https://, localhost, and mailto: URLs are allowed');
  });

  it('manage opens the plain subscription path; the period line shows the local calendar date', async () => {
    const fake = createFakeBridge({ answers: { get_setting: null, generate_magic_link: 'https://x/l', open_url: null } });
    renderInProviders(() => (
      <SubscriptionCard {...free} tier="pro" status="active" hasActiveSubscription={true} currentPeriodEnd={END} />
    ));
    expect(document.querySelector('[data-part="period"]')?.textContent).toBe(
      `Next renewal: ${new Date(END).toLocaleDateString(undefined, { year: 'numeric', month: 'numeric', day: 'numeric' })}`,
    );
    expect(document.querySelector('[data-part="usage"]')).toBeNull();
    fireEvent.click(screen.getByText('Manage Subscription'));
    await settle();
    expect(fake.callsOf('generate_magic_link')).toEqual([{ redirect: '/en/dashboard/subscription' }]);
  });
});
