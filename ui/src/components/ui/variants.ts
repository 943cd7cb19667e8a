import { mergeClasses } from '../../lib/classes';

/** A kit component's class list: base, chosen variant, chosen size, then the caller's classes. */
export function kitClasses<V extends string, S extends string>(
  base: string,
  variants: Record<V, string>,
  variant: string | undefined,
  sizes: Record<S, string> | undefined,
  size: string | undefined,
  extra: string | undefined,
): string {
  const v = (variants as Record<string, string>)[variant ?? 'default'] ?? '';
  const s = sizes ? ((sizes as Record<string, string>)[size ?? 'default'] ?? '') : '';
  return mergeClasses(base, v, s, extra);
}
