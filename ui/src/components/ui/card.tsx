import { splitProps, type JSX } from 'solid-js';
import { mergeClasses } from '../../lib/classes';

export type CardProps = JSX.HTMLAttributes<HTMLDivElement> & { size?: 'default' | 'sm' };

export function Card(props: CardProps) {
  const [own, rest] = splitProps(props, ['size', 'class']);
  return (
    <div
      data-slot="card"
      data-size={own.size ?? 'default'}
      class={mergeClasses(
        'group/card flex flex-col gap-4 overflow-hidden rounded-2xl border border-border bg-card py-5 text-[13px] leading-relaxed text-card-foreground shadow-soft data-[size=sm]:gap-2 data-[size=sm]:py-3',
        own.class,
      )}
      {...rest}
    />
  );
}

export function CardContent(props: JSX.HTMLAttributes<HTMLDivElement>) {
  const [own, rest] = splitProps(props, ['class']);
  return (
    <div data-slot="card-content" class={mergeClasses('px-5 group-data-[size=sm]/card:px-3', own.class)} {...rest} />
  );
}
