import { splitProps, type JSX } from 'solid-js';
import { mergeClasses } from '../../lib/classes';

export type TextInputProps = JSX.InputHTMLAttributes<HTMLInputElement>;

export function TextInput(props: TextInputProps) {
  const [own, rest] = splitProps(props, ['type', 'class']);
  return (
    <input
      data-slot="input"
      type={own.type}
      class={mergeClasses(
        'h-9 w-full min-w-0 rounded-lg border border-input bg-card px-3 py-1 text-[13px] shadow-xs transition-colors outline-none placeholder:text-muted-foreground focus-visible:border-ring focus-visible:ring-3 focus-visible:ring-ring/20 disabled:pointer-events-none disabled:bg-input/50 disabled:opacity-50 aria-invalid:border-destructive aria-invalid:ring-1 aria-invalid:ring-destructive/20',
        own.class,
      )}
      {...rest}
    />
  );
}
