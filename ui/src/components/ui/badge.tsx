import { splitProps, type JSX } from 'solid-js';
import { kitClasses } from './variants';

const base =
  'inline-flex h-5 w-fit shrink-0 items-center justify-center gap-1 overflow-hidden rounded-full border border-transparent px-2.5 py-0.5 text-[11px] font-semibold whitespace-nowrap transition-all aria-invalid:border-destructive [&>svg]:pointer-events-none [&>svg]:size-3';

const variants = {
  default: 'bg-primary text-primary-foreground',
  secondary: 'bg-muted text-muted-foreground',
  destructive: 'bg-destructive/10 text-destructive',
  outline: 'border-border text-foreground',
  ghost: 'hover:bg-muted hover:text-muted-foreground',
  link: 'text-primary underline-offset-4 hover:underline',
};

export type BadgeProps = JSX.HTMLAttributes<HTMLSpanElement> & { variant?: keyof typeof variants };

export function Badge(props: BadgeProps) {
  const [own, rest] = splitProps(props, ['variant', 'class']);
  return <span data-slot="badge" class={kitClasses(base, variants, own.variant, undefined, undefined, own.class)} {...rest} />;
}
