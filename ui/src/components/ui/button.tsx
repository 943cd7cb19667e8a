import { splitProps, type JSX } from 'solid-js';
import { kitClasses } from './variants';

const base =
  "inline-flex shrink-0 items-center justify-center gap-1.5 rounded-lg border border-transparent bg-clip-padding text-[13px] font-semibold whitespace-nowrap select-none transition-all outline-none focus-visible:border-ring focus-visible:ring-3 focus-visible:ring-ring/25 active:not-aria-haspopup:scale-[0.98] disabled:pointer-events-none disabled:opacity-50 aria-invalid:border-destructive aria-invalid:ring-1 aria-invalid:ring-destructive/20 [&_svg]:pointer-events-none [&_svg]:shrink-0 [&_svg:not([class*='size-'])]:size-4";

export const buttonVariants = {
  default: 'bg-primary text-primary-foreground shadow-sm shadow-primary/25 hover:bg-primary/90',
  secondary: 'bg-secondary text-secondary-foreground hover:bg-secondary/80 aria-expanded:bg-secondary/80',
  outline:
    'border-border bg-card shadow-xs hover:bg-muted hover:text-foreground aria-expanded:bg-muted aria-expanded:text-foreground',
  ghost: 'hover:bg-muted hover:text-foreground aria-expanded:bg-muted aria-expanded:text-foreground',
  destructive:
    'bg-destructive/10 text-destructive hover:bg-destructive/20 focus-visible:border-destructive/40 focus-visible:ring-destructive/20',
  link: 'text-primary underline-offset-4 hover:underline',
};

export const buttonSizes = {
  default: 'h-9 gap-1.5 px-3.5',
  xs: "h-6 gap-1 rounded-md px-2 text-xs [&_svg:not([class*='size-'])]:size-3",
  sm: "h-8 gap-1 px-3 [&_svg:not([class*='size-'])]:size-3.5",
  lg: 'h-10 gap-2 px-5',
  icon: 'size-9',
  'icon-xs': "size-6 rounded-md [&_svg:not([class*='size-'])]:size-3",
  'icon-sm': 'size-8',
  'icon-lg': 'size-10',
};

export type ButtonVariant = keyof typeof buttonVariants;
export type ButtonSize = keyof typeof buttonSizes;

export type ButtonProps = JSX.ButtonHTMLAttributes<HTMLButtonElement> & {
  variant?: ButtonVariant;
  size?: ButtonSize;
};

export function Button(props: ButtonProps) {
  const [own, rest] = splitProps(props, ['variant', 'size', 'class']);
  return (
    <button
      data-slot="button"
      class={kitClasses(base, buttonVariants, own.variant, buttonSizes, own.size, own.class)}
      {...rest}
    />
  );
}
