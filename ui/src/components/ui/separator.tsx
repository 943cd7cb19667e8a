import { splitProps, type JSX } from 'solid-js';
import { mergeClasses } from '../../lib/classes';

export type SeparatorProps = JSX.HTMLAttributes<HTMLDivElement> & { orientation?: 'horizontal' | 'vertical' };

export function Separator(props: SeparatorProps) {
  const [own, rest] = splitProps(props, ['orientation', 'class']);
  return (
    <div
      data-slot="separator"
      data-orientation={own.orientation ?? 'horizontal'}
      class={mergeClasses(
        'shrink-0 bg-border data-[orientation=horizontal]:h-px data-[orientation=horizontal]:w-full data-[orientation=vertical]:w-px data-[orientation=vertical]:self-stretch',
        own.class,
      )}
      {...rest}
    />
  );
}
