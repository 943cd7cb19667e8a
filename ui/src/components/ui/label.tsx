import { splitProps, type JSX } from 'solid-js';
import { mergeClasses } from '../../lib/classes';

export function Label(props: JSX.LabelHTMLAttributes<HTMLLabelElement>) {
  const [own, rest] = splitProps(props, ['class']);
  return (
    <label
      data-slot="label"
      class={mergeClasses('flex items-center gap-2 text-xs leading-none select-none', own.class)}
      {...rest}
    />
  );
}
