import { splitProps, type JSX } from 'solid-js';
import { kitClasses } from './variants';

const base =
  "inline-flex items-center justify-center gap-1 rounded-full border border-border bg-card text-xs font-semibold whitespace-nowrap text-muted-foreground transition-all outline-none hover:bg-muted hover:text-foreground focus-visible:border-ring focus-visible:ring-3 focus-visible:ring-ring/50 disabled:pointer-events-none disabled:opacity-50 aria-invalid:border-destructive aria-invalid:ring-1 aria-invalid:ring-destructive/20 aria-pressed:border-primary aria-pressed:bg-primary aria-pressed:text-primary-foreground aria-pressed:shadow-sm aria-pressed:shadow-primary/25 aria-pressed:hover:bg-primary/90 [&_svg]:pointer-events-none [&_svg]:shrink-0 [&_svg:not([class*='size-'])]:size-4";

const variants = { default: '', outline: '' };
const sizes = { default: 'h-8 min-w-12 px-3.5', sm: 'h-7 min-w-10 px-3', lg: 'h-9 min-w-14 px-4' };

export type ToggleProps = Omit<JSX.ButtonHTMLAttributes<HTMLButtonElement>, 'onClick'> & {
  variant?: keyof typeof variants;
  size?: keyof typeof sizes;
  pressed?: boolean;
  onPressedChange?: (pressed: boolean) => void;
};

/** Holds no state: its look follows `pressed` as the owner passes it back. */
export function Toggle(props: ToggleProps) {
  const [own, rest] = splitProps(props, ['variant', 'size', 'class', 'pressed', 'onPressedChange']);
  return (
    <button
      data-slot="toggle"
      type="button"
      aria-pressed={own.pressed ? 'true' : 'false'}
      class={kitClasses(base, variants, own.variant, sizes, own.size, own.class)}
      onClick={() => own.onPressedChange?.(!own.pressed)}
      {...rest}
    />
  );
}
