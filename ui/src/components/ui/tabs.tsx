import {
  createContext,
  createEffect,
  createSignal,
  on,
  Show,
  splitProps,
  useContext,
  type Accessor,
  type JSX,
} from 'solid-js';
import { mergeClasses } from '../../lib/classes';

interface TabsState {
  active: Accessor<string>;
  select(value: string): void;
}

const TabsContext = createContext<TabsState>();

function useTabs(): TabsState {
  const state = useContext(TabsContext);
  if (!state) throw new Error('Tabs compound components must be used within a <Tabs> component');
  return state;
}

export interface TabsProps {
  value?: string;
  defaultValue?: string;
  onChange?: (value: string) => void;
  orientation?: 'horizontal' | 'vertical';
  class?: string;
  children?: JSX.Element;
}

export function Tabs(props: TabsProps) {
  const [active, setActive] = createSignal(props.value ?? props.defaultValue ?? '');
  createEffect(
    on(
      () => props.value,
      (value) => {
        if (value !== undefined) setActive(value);
      },
      { defer: true },
    ),
  );
  const state: TabsState = {
    active,
    select(value) {
      setActive(value);
      props.onChange?.(value);
    },
  };
  return (
    <TabsContext.Provider value={state}>
      <div
        data-slot="tabs"
        data-orientation={props.orientation ?? 'horizontal'}
        class={mergeClasses('group/tabs flex gap-2 data-[orientation=horizontal]:flex-col', props.class)}
      >
        {props.children}
      </div>
    </TabsContext.Provider>
  );
}

export function TabsList(props: { variant?: 'default' | 'line'; class?: string; children?: JSX.Element }) {
  return (
    <div
      data-slot="tabs-list"
      data-variant={props.variant}
      class={mergeClasses(
        'group/tabs-list inline-flex w-fit items-center justify-center text-muted-foreground group-data-[orientation=horizontal]/tabs:h-10 group-data-[orientation=vertical]/tabs:h-fit group-data-[orientation=vertical]/tabs:flex-col',
        props.variant === 'line'
          ? 'gap-4 rounded-none border-b border-border bg-transparent p-0'
          : 'rounded-xl bg-muted p-1',
        props.class,
      )}
    >
      {props.children}
    </div>
  );
}

const triggerBase =
  'relative inline-flex h-[calc(100%-1px)] flex-1 items-center justify-center gap-1.5 rounded-lg border border-transparent px-3 py-1 text-[13px] font-semibold whitespace-nowrap text-muted-foreground transition-all hover:text-foreground focus-visible:border-ring focus-visible:ring-3 focus-visible:ring-ring/50 focus-visible:outline-1 focus-visible:outline-ring disabled:pointer-events-none disabled:opacity-50 aria-disabled:pointer-events-none aria-disabled:opacity-50 group-data-[orientation=vertical]/tabs:w-full';
const triggerLine =
  'group-data-[variant=line]/tabs-list:px-0.5 group-data-[variant=line]/tabs-list:bg-transparent group-data-[variant=line]/tabs-list:shadow-none';
const triggerActive =
  'data-active:bg-card data-active:text-foreground data-active:shadow-xs group-data-[variant=line]/tabs-list:data-active:bg-transparent group-data-[variant=line]/tabs-list:data-active:shadow-none group-data-[variant=line]/tabs-list:data-active:text-primary';
const triggerBar =
  'after:absolute after:inset-x-0 after:-bottom-[3px] after:h-0.5 after:rounded-full after:bg-primary after:opacity-0 after:transition-opacity group-data-[variant=line]/tabs-list:data-active:after:opacity-100 group-data-[orientation=vertical]/tabs:after:inset-x-auto group-data-[orientation=vertical]/tabs:after:inset-y-0 group-data-[orientation=vertical]/tabs:after:-right-[3px] group-data-[orientation=vertical]/tabs:after:h-auto group-data-[orientation=vertical]/tabs:after:w-0.5';

/** Calls a Solid event handler in either of its forms: a function, or [function, bound data]. */
function callHandler<E extends Event>(handler: JSX.EventHandlerUnion<HTMLButtonElement, E> | undefined, event: E) {
  if (typeof handler === 'function') (handler as (e: E) => void)(event);
  else if (Array.isArray(handler)) (handler[0] as (data: unknown, e: E) => void)(handler[1], event);
}

export type TabsTriggerProps = Omit<JSX.ButtonHTMLAttributes<HTMLButtonElement>, 'value'> & { value: string };

export function TabsTrigger(props: TabsTriggerProps) {
  const tabs = useTabs();
  // The caller's onClick is taken out of the spread: spread after ours it would replace
  // tab selection instead of joining it.
  const [own, rest] = splitProps(props, ['value', 'class', 'children', 'onClick']);
  const onClick = (event: MouseEvent & { currentTarget: HTMLButtonElement; target: Element }) => {
    tabs.select(own.value);
    callHandler(own.onClick, event);
  };
  return (
    <button
      data-slot="tabs-trigger"
      type="button"
      data-active={tabs.active() === own.value ? '' : undefined}
      class={mergeClasses(triggerBase, triggerLine, triggerActive, triggerBar, own.class)}
      {...rest}
      onClick={onClick}
    >
      {own.children}
    </button>
  );
}

export function TabsContent(props: { value: string; class?: string; children?: JSX.Element }) {
  const tabs = useTabs();
  return (
    <Show when={tabs.active() === props.value}>
      <div data-slot="tabs-content" class={mergeClasses('flex-1 text-[13px] leading-relaxed outline-none', props.class)}>
        {props.children}
      </div>
    </Show>
  );
}
