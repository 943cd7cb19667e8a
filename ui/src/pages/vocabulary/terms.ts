// Limits of the personal vocabulary; the native side and the back end check none of them.

export const MAX_TERMS = 100;
export const MAX_TERM_LENGTH = 60;

/** The term as it would be added, or null when it may not be (lengths in UTF-16 units). */
export function acceptedTerm(text: string): string | null {
  const term = text.trim();
  if (term === '' || term.length > MAX_TERM_LENGTH) return null;
  return term;
}

/** Compared ignoring case with the locale-independent lower-case mapping. */
export function hasTerm(terms: readonly string[], term: string): boolean {
  const lower = term.toLowerCase();
  return terms.some((t) => t.toLowerCase() === lower);
}

/** The back end's list when the answer is one, else nothing. */
export function termsFrom(answer: unknown): string[] | null {
  return Array.isArray(answer) ? (answer as string[]) : null;
}
