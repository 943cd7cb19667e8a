import { mergeClasses } from '../lib/classes';

/** The brand mark beside the product word. */
export function Brand(props: { class?: string; markClass: string; wordClass: string }) {
  return (
    <div class={mergeClasses('flex items-center', props.class)}>
      <img src="/icons/logo-mark.svg" alt="Mirovane" class={props.markClass} />
      <span class={mergeClasses('font-bold tracking-tight text-foreground', props.wordClass)}>Mirovane</span>
    </div>
  );
}
