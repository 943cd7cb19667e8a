import { describe, expect, it } from 'vitest';
import { figuresFrom, initialFigures } from '../../src/app/figures';
import { referralFromHealth } from '../../src/app/health';
import type { MeResponse } from '../../src/app/records';
import { httpScheme } from '../../src/app/server-address';
import { updatePercent } from '../../src/app/update';
import {
  limitReached,
  nextReset,
  resetDateText,
  timeSavedText,
  usageBarPercent,
} from '../../src/pages/dashboard-figures';
import { shortestDecimal } from '../../src/lib/format';

function me(usage: MeResponse['usage'], extra: Partial<MeResponse> = {}): MeResponse {
  return {
    email: 'a@b.c',
    subscription: { ...initialFigures().subscription, tier: 'pro' },
    usage,
    backends: { available: ['groq'], default: 'groq', supports_polish: [] },
    ...extra,
  };
}

describe('account figures from get_me', () => {
  it.each([
    ['weekly limit 0 reads as 2000', { weekly_limit: 0 }, 'weekly_limit', 2000],
    ['weekly limit missing reads as 2000', {}, 'weekly_limit', 2000],
    ['weekly limit null reads as 2000', { weekly_limit: null }, 'weekly_limit', 2000],
    ['a negative limit passes as sent', { weekly_limit: -5 }, 'weekly_limit', -5],
    ['a null figure reads as 0', { total_words: null }, 'total_words', 0],
    ['a missing figure reads as 0', {}, 'avg_wpm', 0],
    ['fractions pass as sent', { avg_wpm: 131.25 }, 'avg_wpm', 131.25],
    ['weekly used', { weekly_used: 1999 }, 'weekly_used', 1999],
  ] as const)('%s', (_name, usage, key, expected) => {
    expect(figuresFrom(me(usage as MeResponse['usage']))[key]).toBe(expected);
  });

  it.each([
    [undefined, true],
    [null, true],
    [true, true],
    [false, false],
  ])('pro_visible %j shows offers: %j', (value, expected) => {
    expect(figuresFrom(me({}, { pro_visible: value as boolean | null | undefined })).proVisible).toBe(expected);
  });

  it('takes the plan and back ends whole', () => {
    const answer = me({});
    const figures = figuresFrom(answer);
    expect(figures.subscription).toBe(answer.subscription);
    expect(figures.backends).toBe(answer.backends);
  });
});

describe('health answer', () => {
  it.each([
    [{ features: { referral: true } }, true],
    [{ features: { referral: 1 } }, true],
    [{ features: { referral: 'yes' } }, true],
    [{ features: { referral: false } }, false],
    [{ features: { referral: 0 } }, false],
    [{ features: { referral: '' } }, false],
    [{ features: {} }, false],
    [{}, false],
    [null, false],
    [[], false],
  ])('%j → %j', (body, expected) => {
    expect(referralFromHealth(body)).toBe(expected);
  });
});

describe('server address scheme', () => {
  it.each([
    ['localhost', 'http'],
    ['localhost:8000', 'http'],
    ['127.0.0.1:3000', 'http'],
    ['127.5.4.3', 'http'],
    ['[::1]:8000', 'http'],
    ['localhost.example.org', 'https'],
    ['127.0.0.1.example.org', 'https'],
    ['127.example.org', 'https'],
    ['api.mirovane.com', 'https'],
  ])('%s → %s', (address, scheme) => {
    expect(httpScheme(address)).toBe(scheme);
  });
});

describe('update percentage', () => {
  it.each([
    [{ downloaded: 333, contentLength: 1000 }, 33],
    [{ downloaded: 1000, contentLength: 1000 }, 100],
    [{ downloaded: 1500, contentLength: 1000 }, 100],
    [{ downloaded: 5, contentLength: 1000 }, 1],
    [{ downloaded: 0, contentLength: 1000 }, 0],
    [{ downloaded: 500, contentLength: 0 }, null],
    [{ downloaded: 500, contentLength: null }, null],
    [null, null],
  ])('%j → %j', (progress, expected) => {
    expect(updatePercent(progress)).toBe(expected);
  });
});

describe('dashboard figures', () => {
  it.each([
    [0, '0 min'],
    [150, '3 min'],
    [1000, '18 min'],
    [2400, '44 min'],
    [4000, '1h 13m'],
    [10000, '3h 3m'],
    [-500, '0 min'],
  ])('%i words save %s', (words, text) => {
    expect(timeSavedText(words)).toBe(text);
  });

  it.each([
    ['free at the limit', 'free', 2000, 2000, true],
    ['free above', 'free', 2500, 2000, true],
    ['free below', 'free', 1999, 2000, false],
    ['pro at the limit', 'pro', 2000, 2000, false],
    ['negative limit', 'free', 10, -1, false],
    ['unknown tier counts as free', 'team', 2000, 2000, true],
  ])('%s', (_name, tier, used, limit, expected) => {
    expect(limitReached(tier, used, limit)).toBe(expected);
  });

  it.each([
    [500, 2000, 25],
    [2500, 2000, 100],
    [1, 3, (1 / 3) * 100],
    [10, -1, 0],
  ])('bar for %i of %i is %d %', (used, limit, percent) => {
    expect(usageBarPercent(used, limit)).toBe(percent);
  });

  it.each([
    ['Sunday', '2026-12-20T23:59:00Z', '2026-12-21T00:00:00.000Z'],
    ['Monday', '2026-12-21T00:00:00Z', '2026-12-28T00:00:00.000Z'],
    ['Wednesday', '2026-12-16T07:00:00Z', '2026-12-21T00:00:00.000Z'],
    ['Saturday across the year', '2026-12-26T12:00:00Z', '2026-12-28T00:00:00.000Z'],
    ['month end', '2027-01-29T12:00:00Z', '2027-02-01T00:00:00.000Z'],
  ])('reset seen on a %s', (_day, now, reset) => {
    expect(nextReset(new Date(now)).toISOString()).toBe(reset);
  });

  it('writes the reset date in the interface language', () => {
    const now = new Date('2026-12-16T07:00:00Z');
    expect(resetDateText(now, 'en', 'UTC')).toBe('Monday, Dec 21');
    expect(resetDateText(now, 'de', 'UTC')).toBe('Montag, 21. Dez.');
  });

  it.each([
    [30, '30'],
    [30.5, '30.5'],
    [0.1 + 0.2, '0.30000000000000004'],
    [1e21, '1000000000000000000000'],
    [1.5e-7, '0.00000015'],
  ])('total minutes %d as %s', (value, text) => {
    expect(shortestDecimal(value)).toBe(text);
  });
});
