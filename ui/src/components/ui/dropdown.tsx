import { createSignal, For, onCleanup, Show, type JSX } from 'solid-js';
import { mergeClasses } from '../../lib/classes';
import { Button } from './button';
import { Label } from './label';
import { TextInput } from './text-input';

/** How long the panel stays after the focus has left the drop-down. */
export const DROPDOWN_CLOSE_DELAY_MS = 150;

/** The search text as the lists compare it: lower-cased, blanks trimmed at both ends. */
export function searchQuery(text: string): string {
  return text.toLowerCase().trim();
}

export interface DropdownEntry<T> {
  /** Stable identity of the entry in the list. */
  key: string;
  label: string;
  value: T;
  current: boolean;
}

export interface DropdownProps<T> {
  /** Caption above the button; none when absent. */
  label?: JSX.Element;
  /** The current choice as the button shows it. */
  shown: string;
  /** The entries for a search query (already lower-cased and trimmed; empty without search). */
  entries: (query: string) => DropdownEntry<T>[];
  /** Line shown under the entries, e.g. "nothing found"; nothing when it answers null. */
  note?: (query: string) => string | null;
  onChoose: (value: T) => void;
  /** A search field at the top of the panel, with this placeholder. No field when absent. */
  searchPlaceholder?: string;
  /** Runs before the panel opens (e.g. to reload the entries); its failure still opens it. */
  beforeOpen?: () => Promise<unknown>;
  /** Extra classes for the panel, e.g. another maximum height. */
  panelClass?: string;
  class?: string;
  /** Extra classes for the button. */
  buttonClass?: string;
}

/**
 * The one drop-down list: an outline button with the current choice and a small "▼", and a
 * panel hanging under it. The panel closes on a choice, a second click of the button, or a
 * moment after the focus has left the button and the panel together; the search field in the
 * panel may take the focus without closing it.
 */
export function Dropdown<T>(props: DropdownProps<T>) {
  const [open, setOpen] = createSignal(false);
  const [search, setSearch] = createSignal('');
  let element!: HTMLDivElement;
  let closeTimer: ReturnType<typeof setTimeout> | undefined;
  let alive = true;

  function cancelClose() {
    if (closeTimer !== undefined) clearTimeout(closeTimer);
    closeTimer = undefined;
  }
  onCleanup(() => {
    alive = false;
    cancelClose();
  });

  async function toggle() {
    if (open()) {
      setOpen(false);
      return;
    }
    if (props.beforeOpen) {
      try {
        await props.beforeOpen();
      } catch {
        // the list opens with what it had
      }
      if (!alive) return;
    }
    setOpen(true);
  }

  function choose(value: T) {
    props.onChoose(value);
    setOpen(false);
    setSearch('');
  }

  // The check is made when the delay is over: by then the focus has settled on its new
  // element, which may be the search field or the button again.
  function onFocusOut() {
    cancelClose();
    closeTimer = setTimeout(() => {
      closeTimer = undefined;
      if (!element.contains(document.activeElement)) setOpen(false);
    }, DROPDOWN_CLOSE_DELAY_MS);
  }

  const query = () => searchQuery(search());
  // Mouse presses inside the panel must not take the focus (the entry's click comes after).
  const keepFocus = (e: MouseEvent) => {
    if (!(e.target instanceof HTMLInputElement)) e.preventDefault();
  };

  return (
    <div
      ref={element}
      data-slot="dropdown"
      class={mergeClasses('relative flex flex-col gap-1', props.class)}
      onFocusOut={onFocusOut}
    >
      <Show when={props.label !== undefined}>
        <Label>{props.label}</Label>
      </Show>
      <Button
        type="button"
        variant="outline"
        class={mergeClasses('w-full justify-between px-3 py-1.5 text-left text-sm font-normal', props.buttonClass)}
        onClick={() => void toggle()}
      >
        <span class="min-w-0 truncate">{props.shown}</span>
        <span class="ml-2 text-[10px] text-muted-foreground" aria-hidden="true">
          ▼
        </span>
      </Button>
      <Show when={open()}>
        <div
          data-slot="dropdown-panel"
          class={mergeClasses(
            'absolute top-full right-0 left-0 z-[100] flex max-h-[140px] flex-col overflow-hidden rounded-lg border border-border bg-card p-1 shadow-lg',
            props.panelClass,
          )}
          onMouseDown={keepFocus}
        >
          <Show when={props.searchPlaceholder !== undefined}>
            <div class="shrink-0 border-b border-border p-1.5">
              <TextInput
                type="text"
                value={search()}
                placeholder={props.searchPlaceholder}
                class="h-auto border-0 bg-transparent px-2.5 py-1.5 text-[13px] shadow-none focus-visible:ring-0"
                onInput={(e) => setSearch(e.currentTarget.value)}
              />
            </div>
          </Show>
          <div role="listbox" class="min-h-0 flex-1 overflow-y-auto">
            <For each={props.entries(query())}>
              {(entry) => (
                <div
                  role="option"
                  aria-selected={entry.current}
                  data-current={entry.current ? '' : undefined}
                  class={mergeClasses(
                    'cursor-pointer rounded-md px-3 py-1.5 text-sm text-foreground hover:bg-muted',
                    entry.current && 'bg-accent font-semibold text-accent-foreground hover:bg-accent',
                  )}
                  onClick={() => choose(entry.value)}
                >
                  {entry.label}
                </div>
              )}
            </For>
            <Show when={props.note?.(query())}>
              {(note) => <div class="px-3 py-2 text-center text-[13px] text-muted-foreground">{note()}</div>}
            </Show>
          </div>
        </div>
      </Show>
    </div>
  );
}
