import { createSignal, For, Show } from 'solid-js';
import { invokeCommand } from '../../bridge';
import { Button } from '../../components/ui/button';
import { Card, CardContent } from '../../components/ui/card';
import { TextInput } from '../../components/ui/text-input';
import { useI18n } from '../../i18n/i18n';
import { mergeClasses } from '../../lib/classes';
import { acceptedTerm, hasTerm, MAX_TERM_LENGTH, MAX_TERMS, termsFrom } from './terms';

export function VocabularyPage() {
  const { t } = useI18n();
  const [terms, setTerms] = createSignal<string[]>([]);
  const [newText, setNewText] = createSignal('');
  const [loading, setLoading] = createSignal(true);
  const [error, setError] = createSignal<string | null>(null);
  const [saving, setSaving] = createSignal(false);
  // Whether the list shown is the back end's. A save replaces the whole stored list, so
  // no change may be saved on top of a list that never came from the back end.
  let fromServer = false;

  async function fetchTerms(): Promise<string[] | null> {
    try {
      return termsFrom(await invokeCommand('get_vocabulary'));
    } catch {
      return null;
    }
  }

  async function load() {
    try {
      // Any answer but a list shows as empty, but is no list to build a change on.
      const list = termsFrom(await invokeCommand('get_vocabulary'));
      setTerms(list ?? []);
      fromServer = list !== null;
    } catch {
      setError('vocabulary.error_load');
    }
    setLoading(false);
  }
  void load();

  async function save(list: string[]) {
    setSaving(true);
    setError(null);
    try {
      setTerms(termsFrom(await invokeCommand('save_vocabulary', { terms: list })) ?? list);
    } catch {
      setError('vocabulary.error_save');
      const stored = await fetchTerms();
      if (stored) setTerms(stored);
    }
    setSaving(false);
  }

  async function add() {
    if (saving()) return;
    const term = acceptedTerm(newText());
    if (term === null || terms().length >= MAX_TERMS) return;
    if (!fromServer) {
      // The first load failed: try again before building on the empty list.
      setSaving(true);
      const stored = await fetchTerms();
      setSaving(false);
      if (!stored) {
        setError('vocabulary.error_load');
        return;
      }
      fromServer = true;
      setTerms(stored);
      if (stored.length >= MAX_TERMS) return;
    }
    if (hasTerm(terms(), term)) {
      setNewText('');
      return;
    }
    const list = [...terms(), term];
    setTerms(list);
    setNewText('');
    await save(list);
  }

  function remove(index: number) {
    if (saving()) return;
    const list = terms().filter((_, i) => i !== index);
    setTerms(list);
    void save(list);
  }

  const full = () => terms().length >= MAX_TERMS;
  const addable = () => !saving() && !full() && acceptedTerm(newText()) !== null;

  return (
    <div data-page="vocabulary" class="flex max-w-2xl flex-col gap-5">
      <div>
        <h2 class="text-2xl font-bold tracking-tight text-foreground">{t('vocabulary.title')}</h2>
        <p class="mt-1 text-[13px] text-muted-foreground">{t('vocabulary.description')}</p>
      </div>
      <Show when={error()}>
        {(key) => (
          <div data-part="error" class="rounded-xl border border-destructive/30 bg-destructive/10 px-4 py-2.5 text-[13px] text-destructive">
            {t(key())}
          </div>
        )}
      </Show>
      <Show when={!loading()} fallback={<p class="text-[13px] text-muted-foreground">{t('vocabulary.loading')}</p>}>
        <Show when={terms().length > 0} fallback={<p data-part="empty" class="text-[13px] text-muted-foreground">{t('vocabulary.empty')}</p>}>
          <div data-part="terms" class="flex flex-col gap-2">
            <For each={terms()}>
              {(term, index) => (
                <div data-part="term" class="flex items-center gap-3 rounded-xl border border-border bg-card px-4 py-2.5 shadow-soft">
                  <span class="min-w-0 flex-1 truncate text-[13px]">{term}</span>
                  <button
                    type="button"
                    data-action="remove-term"
                    class={mergeClasses('shrink-0 px-1.5 text-muted-foreground hover:text-destructive', saving() && 'opacity-50')}
                    title={t('vocabulary.delete')}
                    disabled={saving()}
                    onClick={() => remove(index())}
                  >
                    ✕
                  </button>
                </div>
              )}
            </For>
          </div>
        </Show>
        <Card data-part="add-term">
          <CardContent class="flex flex-col gap-2.5">
            <span class="text-[13px] text-muted-foreground">{t('vocabulary.add_label', { count: terms().length, max: MAX_TERMS })}</span>
            <div class="flex items-center gap-2">
              <TextInput
                type="text"
                data-part="new-term"
                class="flex-1"
                maxLength={MAX_TERM_LENGTH}
                placeholder={t('vocabulary.placeholder')}
                disabled={full()}
                value={newText()}
                onInput={(e) => setNewText(e.currentTarget.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') void add();
                }}
              />
              <Button variant="default" size="sm" disabled={!addable()} onClick={() => void add()}>
                {t('vocabulary.add')}
              </Button>
            </div>
            <Show when={newText() !== ''}>
              <span data-part="char-count" class="text-[11px] text-muted-foreground">
                {t('vocabulary.char_count', { current: newText().length, max: MAX_TERM_LENGTH })}
              </span>
            </Show>
          </CardContent>
        </Card>
      </Show>
    </div>
  );
}
