// The personalization rules: their limits, how they are read from local storage and
// how each change is stored. Local storage is the source; the setting is its copy for
// the dictation pipeline.
import { invokeCommand } from '../../bridge';
import { reportSaveError } from '../../lib/save-errors';

export interface PersonalizationRule {
  id: string;
  text: string;
  active: boolean;
}

export const MAX_RULES = 15;
export const MAX_RULE_LENGTH = 200;
export const RULES_KEY = 'mirovane_personalization_rules';

export const DEFAULT_RULES: { id: string; key: string }[] = [
  { id: 'default-uppercase', key: 'personalization.default_uppercase' },
  { id: 'default-yoda', key: 'personalization.default_yoda' },
  { id: 'default-ellipses', key: 'personalization.default_ellipses' },
];

function isRule(value: unknown): value is PersonalizationRule {
  if (!value || typeof value !== 'object') return false;
  const v = value as Record<string, unknown>;
  return typeof v.id === 'string' && typeof v.text === 'string' && typeof v.active === 'boolean';
}

export type Loaded =
  /** A stored array: its well-formed rules, in order; nothing is to be written. */
  | { stored: true; rules: PersonalizationRule[] }
  /** Nothing usable was stored: the caller seeds the defaults and stores them. */
  | { stored: false };

/** Reads the stored list. Elements that are not whole rules are left out of the list shown,
 *  but stay in storage until the user's next change rewrites it. */
export function readStoredRules(storage: Storage): Loaded {
  const text = storage.getItem(RULES_KEY);
  if (!text) return { stored: false };
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { stored: false };
  }
  if (!Array.isArray(parsed)) return { stored: false };
  return { stored: true, rules: parsed.filter(isRule) };
}

export function defaultRules(t: (key: string) => string): PersonalizationRule[] {
  return DEFAULT_RULES.map(({ id, key }) => ({ id, text: t(key), active: false }));
}

/** A rule text as it would be kept, or null when it may not be kept. */
export function acceptedText(text: string): string | null {
  const trimmed = text.trim();
  if (trimmed === '' || trimmed.length > MAX_RULE_LENGTH) return null;
  return trimmed;
}

export function canAdd(rules: readonly PersonalizationRule[], text: string): boolean {
  return rules.length < MAX_RULES && acceptedText(text) !== null;
}

export function storeRules(storage: Storage, rules: PersonalizationRule[]): void {
  storage.setItem(RULES_KEY, JSON.stringify(rules));
  invokeCommand('save_setting', { key: 'personalization_rules', value: rules }).catch(reportSaveError);
}
