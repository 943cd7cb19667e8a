import { For, Show, type JSX } from 'solid-js';
import { Button } from '../../components/ui/button';
import { useI18n } from '../../i18n/i18n';
import { mergeClasses } from '../../lib/classes';

/** What the wizard hands every slide. */
export interface SlideProps {
  onNext: () => void;
  onBack: () => void;
  slideIndex: number;
  totalSlides: number;
}

/** Whether a slide is the wizard's last one, whose Next button reads Finish. */
export const isLastSlide = (props: SlideProps) => props.slideIndex === props.totalSlides - 1;

export interface OnboardingSlideProps extends SlideProps {
  /** Base name of an SVG in the embedded icons folder. */
  icon: string;
  header: string;
  subHeader: string;
  canNext: boolean;
  canBack: boolean;
  isLast: boolean;
  children?: JSX.Element;
}

const frameButton = 'px-5 py-2 text-sm';

/** The frame every wizard slide is drawn in: progress dots, icon tile, texts, Back and Next. */
export function OnboardingSlide(props: OnboardingSlideProps) {
  const { t } = useI18n();
  const dots = () => Array.from({ length: props.totalSlides }, (_, i) => i);
  const mask = () => `url("/icons/${props.icon}.svg") center / contain no-repeat`;

  return (
    <div data-slot="onboarding-slide" class="mx-auto flex w-full max-w-[400px] animate-slide-fade-in flex-col items-center">
      <div class="mb-6 flex gap-2" data-testid="progress-dots">
        <For each={dots()}>
          {(i) => (
            <span
              data-dot={i === props.slideIndex ? 'current' : i < props.slideIndex ? 'done' : 'ahead'}
              class={mergeClasses(
                'h-1.5 w-4 rounded-full transition-all duration-300',
                i === props.slideIndex ? 'w-8 bg-primary' : i < props.slideIndex ? 'bg-primary/40' : 'bg-border',
              )}
            />
          )}
        </For>
      </div>
      <div class="mb-5 flex size-16 items-center justify-center rounded-2xl bg-secondary">
        <span
          aria-hidden="true"
          data-icon={props.icon}
          class="size-8 bg-primary"
          style={{ mask: mask(), '-webkit-mask': mask() }}
        />
      </div>
      <h1 class="mb-1.5 text-center text-xl font-bold tracking-tight">{props.header}</h1>
      <p class="mb-5 text-center text-sm text-muted-foreground">{props.subHeader}</p>
      <div class="mb-6 w-full">{props.children}</div>
      <div class="flex w-full items-center justify-between gap-3">
        <Show when={props.slideIndex > 0} fallback={<span data-slot="back-placeholder" />}>
          <Button variant="ghost" class={frameButton} disabled={!props.canBack} onClick={() => props.onBack()}>
            {t('common.back')}
          </Button>
        </Show>
        <Button class={frameButton} disabled={!props.canNext} onClick={() => props.onNext()}>
          {props.isLast ? t('common.finish') : t('common.next')}
        </Button>
      </div>
    </div>
  );
}
