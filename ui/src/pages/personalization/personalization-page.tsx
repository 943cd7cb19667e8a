import { createSignal, For, onMount, Show } from 'solid-js';
import { Button } from '../../components/ui/button';
import { Card, CardContent } from '../../components/ui/card';
import { Label } from '../../components/ui/label';
import { TextInput } from '../../components/ui/text-input';
import { Toggle } from '../../components/ui/toggle';
import { useI18n } from '../../i18n/i18n';
import { mergeClasses } from '../../lib/classes';
import { storePolish } from '../../lib/dictation-settings';
import {
  acceptedText,
  canAdd,
  defaultRules,
  MAX_RULE_LENGTH,
  MAX_RULES,
  readStoredRules,
  storeRules,
  type PersonalizationRule,
} from './rules';

function RuleEditor(props: { text: string; onInput: (text: string) => void; onSave: () => void; onCancel: () => void }) {
  const { t } = useI18n();
  let field!: HTMLInputElement;
  onMount(() => field.focus());
  return (
    <div class="flex min-w-0 flex-1 items-center gap-2">
      <TextInput
        ref={field}
        type="text"
        data-part="rule-editor"
        maxLength={MAX_RULE_LENGTH}
        value={props.text}
        onInput={(e) => props.onInput(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') props.onSave();
          else if (e.key === 'Escape') props.onCancel();
        }}
      />
      <Button variant="default" size="sm" onClick={() => props.onSave()}>
        {t('common.save')}
      </Button>
      <Button variant="outline" size="sm" onClick={() => props.onCancel()}>
        {t('common.cancel')}
      </Button>
    </div>
  );
}

export function PersonalizationPage() {
  const { t } = useI18n();
  const storage = window.localStorage;

  const loaded = readStoredRules(storage);
  const initial = loaded.stored ? loaded.rules : defaultRules(t);
  if (!loaded.stored) storeRules(storage, initial);

  const [rules, setRules] = createSignal<PersonalizationRule[]>(initial);
  const [newText, setNewText] = createSignal('');
  const [editId, setEditId] = createSignal<string | null>(null);
  const [editText, setEditText] = createSignal('');

  function commit(next: PersonalizationRule[]) {
    setRules(next);
    storeRules(storage, next);
  }

  function add() {
    if (!canAdd(rules(), newText())) return;
    commit([...rules(), { id: crypto.randomUUID(), text: acceptedText(newText()) as string, active: false }]);
    setNewText('');
  }

  function toggle(id: string) {
    const next = rules().map((r) => (r.id === id ? { ...r, active: !r.active } : r));
    storePolish(storage, next.some((r) => r.active));
    commit(next);
  }

  function startEdit(rule: PersonalizationRule) {
    setEditId(rule.id);
    setEditText(rule.text);
  }

  function saveEdit() {
    const text = acceptedText(editText());
    if (text === null) return;
    const id = editId();
    commit(rules().map((r) => (r.id === id ? { ...r, text } : r)));
    setEditId(null);
  }

  function remove(id: string) {
    if (editId() === id) setEditId(null);
    commit(rules().filter((r) => r.id !== id));
  }

  const full = () => rules().length >= MAX_RULES;

  return (
    <div data-page="personalization" class="flex max-w-2xl flex-col gap-5">
      <div>
        <h2 class="text-2xl font-bold tracking-tight text-foreground">{t('personalization.title')}</h2>
        <p class="mt-1 text-[13px] text-muted-foreground">{t('personalization.description')}</p>
      </div>
      <Show when={rules().some((r) => r.active)}>
        <div data-part="polish-note" class="rounded-xl border-l-[3px] border-primary bg-accent px-4 py-2.5 text-[13px] text-accent-foreground">
          {t('personalization.polish_auto_enabled')}
        </div>
      </Show>
      <div data-part="rules" class="flex flex-col gap-2">
        <For each={rules()}>
          {(rule) => (
            <div
              data-part="rule"
              class={mergeClasses(
                'flex items-center gap-3 rounded-xl border border-border bg-card px-3 py-2.5 shadow-soft',
                !rule.active && 'opacity-60',
              )}
            >
              <Toggle size="sm" pressed={rule.active} onPressedChange={() => toggle(rule.id)}>
                {rule.active ? t('common.on') : t('common.off')}
              </Toggle>
              <Show
                when={editId() === rule.id}
                fallback={
                  <>
                    <span
                      data-part="rule-text"
                      class="min-w-0 flex-1 cursor-pointer truncate text-[13px]"
                      title={t('personalization.click_to_edit')}
                      onClick={() => startEdit(rule)}
                    >
                      {rule.text}
                    </span>
                    <button
                      type="button"
                      data-action="delete-rule"
                      class="shrink-0 px-1.5 text-muted-foreground hover:text-destructive"
                      title={t('personalization.delete_rule')}
                      onClick={() => remove(rule.id)}
                    >
                      ✕
                    </button>
                  </>
                }
              >
                <RuleEditor text={editText()} onInput={setEditText} onSave={saveEdit} onCancel={() => setEditId(null)} />
              </Show>
            </div>
          )}
        </For>
      </div>
      <Card data-part="add-rule">
        <CardContent class="flex flex-col gap-2.5">
          <Label class="text-muted-foreground">{t('personalization.add_rule_label', { count: rules().length, max: MAX_RULES })}</Label>
          <div class="flex items-center gap-2">
            <TextInput
              type="text"
              data-part="new-rule"
              class="flex-1"
              maxLength={MAX_RULE_LENGTH}
              placeholder={t('personalization.rule_placeholder')}
              disabled={full()}
              value={newText()}
              onInput={(e) => setNewText(e.currentTarget.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') add();
              }}
            />
            <Button variant="default" size="sm" disabled={!canAdd(rules(), newText())} onClick={add}>
              {t('personalization.add_rule')}
            </Button>
          </div>
          <Show when={newText() !== ''}>
            <span data-part="char-count" class="text-[11px] text-muted-foreground">
              {t('personalization.char_count', { current: newText().length, max: MAX_RULE_LENGTH })}
            </span>
          </Show>
        </CardContent>
      </Card>
    </div>
  );
}
