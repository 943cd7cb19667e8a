import { httpScheme } from './server-address';

/** A probe that never answers must not hold up the account figures behind it. */
export const HEALTH_TIME_LIMIT_MS = 5000;

/** Whether a health answer body turns the referral offer on. */
export function referralFromHealth(body: unknown): boolean {
  if (!body || typeof body !== 'object') return false;
  const features = (body as { features?: unknown }).features;
  if (!features || typeof features !== 'object') return false;
  return Boolean((features as { referral?: unknown }).referral);
}

/**
 * GETs "/health" on the server address. Answers the referral flag for a 2xx answer,
 * or undefined when the probe tells nothing (non-2xx, no answer, bad JSON, time-out).
 */
export async function probeReferral(
  address: string,
  limitMs = HEALTH_TIME_LIMIT_MS,
): Promise<boolean | undefined> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), limitMs);
  try {
    const response = await fetch(`${httpScheme(address)}://${address}/health`, { signal: abort.signal });
    if (!response.ok) return undefined;
    return referralFromHealth(await response.json());
  } catch {
    return undefined;
  } finally {
    clearTimeout(timer);
  }
}
