import type { Locale } from '../i18n/i18n';
import { roundHalfUp } from '../lib/format';

/** Minutes saved by speaking (150 wpm) instead of typing (40 wpm). */
export function minutesSaved(totalWords: number): number {
  return Math.max(0, roundHalfUp(totalWords / 40 - totalWords / 150));
}

/** The same fixed unit texts in both interface languages. */
export function timeSavedText(totalWords: number): string {
  const m = minutesSaved(totalWords);
  return m >= 60 ? `${Math.floor(m / 60)}h ${m % 60}m` : `${m} min`;
}

export function limitReached(tier: string, weeklyUsed: number, weeklyLimit: number): boolean {
  return tier !== 'pro' && weeklyLimit > 0 && weeklyUsed >= weeklyLimit;
}

/** Width of the usage bar in percent, unrounded. */
export function usageBarPercent(weeklyUsed: number, weeklyLimit: number): number {
  return weeklyLimit > 0 ? Math.min((weeklyUsed / weeklyLimit) * 100, 100) : 0;
}

/** The next weekly reset: the coming Monday, 00:00 UTC (a Monday gives the Monday after). */
export function nextReset(now: Date): Date {
  const weekday = now.getUTCDay();
  const days = weekday === 0 ? 1 : 8 - weekday;
  return new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate() + days));
}

export function resetDateText(now: Date, locale: Locale, timeZone?: string): string {
  return nextReset(now).toLocaleDateString(locale === 'de' ? 'de-DE' : 'en-US', {
    weekday: 'long',
    month: 'short',
    day: 'numeric',
    timeZone,
  });
}
