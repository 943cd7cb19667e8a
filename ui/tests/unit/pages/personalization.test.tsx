import { fireEvent, screen } from '@solidjs/testing-library';
import { createSignal, Show } from 'solid-js';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { PersonalizationPage } from '../../../src/pages/personalization/personalization-page';
import { acceptedText, canAdd, RULES_KEY, type PersonalizationRule } from '../../../src/pages/personalization/rules';
import { createFakeBridge, type FakeBridge } from '../../fake-bridge';
import { renderInProviders, settle } from '../../support';

beforeEach(() => {
  vi.useFakeTimers();
});

function rule(n: number, active = false): PersonalizationRule {
  return { id: `r${n}`, text: `rule ${n}`, active };
}

function stored(): unknown {
  const text = localStorage.getItem(RULES_KEY);
  return text === null ? null : JSON.parse(text);
}

async function open(entry: string | null, locale = 'en'): Promise<FakeBridge> {
  if (entry !== null) localStorage.setItem(RULES_KEY, entry);
  const fake = createFakeBridge({ answers: { get_setting: locale, save_setting: null } });
  // The page reads the interface language when it is created: let the stored one arrive first.
  const [shown, show] = createSignal(false);
  renderInProviders(() => (
    <Show when={shown()}>
      <PersonalizationPage />
    </Show>
  ));
  await settle();
  show(true);
  await settle();
  return fake;
}

const ruleSaves = (fake: FakeBridge) => fake.callsOf('save_setting').filter((c) => c.key === 'personalization_rules');
const polishSaves = (fake: FakeBridge) => fake.callsOf('save_setting').filter((c) => c.key === 'polish_enabled').map((c) => c.value);
const texts = () => [...document.querySelectorAll('[data-part="rule-text"]')].map((e) => e.textContent);

describe('rule limits', () => {
  it.each([
    ['trimmed', '  Sign off with Cheers  ', 'Sign off with Cheers'],
    ['only blanks', '   ', null],
    ['200 units', 'x'.repeat(200), 'x'.repeat(200)],
    ['201 units', 'x'.repeat(201), null],
    ['100 emoji are 200 units', '😀'.repeat(100), '😀'.repeat(100)],
    ['a combining mark counts as its own unit', 'e\u0301'.repeat(100) + 'x', null],
  ])('%s', (_name, text, kept) => {
    expect(acceptedText(text)).toBe(kept);
  });

  it('adds nothing to a list of 15', () => {
    const list = Array.from({ length: 15 }, (_, i) => rule(i));
    expect(canAdd(list, 'one more')).toBe(false);
    expect(canAdd(list.slice(1), 'one more')).toBe(true);
  });
});

describe('personalization page', () => {
  it('seeds the three defaults once, in the interface language of the moment', async () => {
    const fake = await open(null, 'de');
    expect(texts()).toEqual([
      'Immer in Großbuchstaben schreiben',
      'Immer im Stil von Yoda schreiben',
      'Alle Ausrufezeichen durch dramatische Auslassungszeichen ersetzen...',
    ]);
    expect(stored()).toEqual([
      { id: 'default-uppercase', text: 'Immer in Großbuchstaben schreiben', active: false },
      { id: 'default-yoda', text: 'Immer im Stil von Yoda schreiben', active: false },
      { id: 'default-ellipses', text: 'Alle Ausrufezeichen durch dramatische Auslassungszeichen ersetzen...', active: false },
    ]);
    expect(ruleSaves(fake)).toEqual([{ key: 'personalization_rules', value: stored() }]);
  });

  it.each([
    ['an empty list stays empty', '[]', 0, false],
    ['an object is replaced by the defaults', '{}', 3, true],
    ['unreadable text is replaced by the defaults', '[{', 3, true],
  ])('%s', async (_name, entry, shown, rewritten) => {
    const fake = await open(entry);
    expect(texts()).toHaveLength(shown);
    expect(ruleSaves(fake).length).toBe(rewritten ? 1 : 0);
    if (!rewritten) expect(localStorage.getItem(RULES_KEY)).toBe(entry);
  });

  it('skips malformed stored rules on display and rewrites storage only at the next change', async () => {
    const entry = JSON.stringify([rule(1), { id: 'r2', text: 7, active: true }, null, 'text', { id: 'r3', text: 'no flag' }, rule(4)]);
    const fake = await open(entry);
    expect(texts()).toEqual(['rule 1', 'rule 4']);
    expect(localStorage.getItem(RULES_KEY)).toBe(entry);
    expect(ruleSaves(fake)).toEqual([]);

    fireEvent.click(document.querySelectorAll('[data-slot="toggle"]')[1]);
    expect(stored()).toEqual([rule(1), rule(4, true)]);
    expect(ruleSaves(fake)).toEqual([{ key: 'personalization_rules', value: [rule(1), rule(4, true)] }]);
  });

  it('switching rules drives polish; deleting an active rule leaves it', async () => {
    const fake = await open(JSON.stringify([rule(1), rule(2)]));
    const toggles = () => document.querySelectorAll('[data-slot="toggle"]');
    fireEvent.click(toggles()[0]);
    expect(screen.getByText('Polish is automatically enabled while rules are active.')).toBeTruthy();
    fireEvent.click(toggles()[1]);
    fireEvent.click(toggles()[0]);
    fireEvent.click(toggles()[1]);
    expect(polishSaves(fake)).toEqual([true, true, true, false]);
    expect(localStorage.getItem('mirovane_polish_enabled')).toBe('false');

    fireEvent.click(toggles()[0]);
    fireEvent.click(document.querySelectorAll('[data-action="delete-rule"]')[0]);
    expect(texts()).toEqual(['rule 2']);
    expect(polishSaves(fake)).toEqual([true, true, true, false, true]);
  });

  it('at 15 rules the field and button are disabled; deleting one enables adding again', async () => {
    await open(JSON.stringify(Array.from({ length: 16 }, (_, i) => rule(i))));
    const field = document.querySelector('[data-part="new-rule"]') as HTMLInputElement;
    expect(screen.getByText('Add a new rule (16/15)')).toBeTruthy();
    expect(field.disabled).toBe(true);
    fireEvent.click(document.querySelectorAll('[data-action="delete-rule"]')[0]);
    expect(field.disabled).toBe(true);
    fireEvent.click(document.querySelectorAll('[data-action="delete-rule"]')[0]);
    expect(field.disabled).toBe(false);
    expect(field.maxLength).toBe(200);

    fireEvent.input(field, { target: { value: '   ' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(texts()).toHaveLength(14);
    expect(field.value).toBe('   ');
    expect(screen.getByText('3/200')).toBeTruthy();

    fireEvent.input(field, { target: { value: '  Use British spelling ' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    const list = stored() as PersonalizationRule[];
    expect(list).toHaveLength(15);
    expect(list[14]).toMatchObject({ text: 'Use British spelling', active: false });
    expect(list[14].id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(field.value).toBe('');
    expect(field.disabled).toBe(true);
  });

  it('edits in place: an empty text keeps the editor open, Escape cancels, save keeps id and switch', async () => {
    await open(JSON.stringify([rule(1, true), rule(2)]));
    fireEvent.click(screen.getByText('rule 1'));
    const editor = () => document.querySelector('[data-part="rule-editor"]') as HTMLInputElement;
    expect(document.activeElement).toBe(editor());
    fireEvent.input(editor(), { target: { value: '  ' } });
    fireEvent.keyDown(editor(), { key: 'Enter' });
    expect(editor()).not.toBeNull();
    fireEvent.keyDown(editor(), { key: 'Escape' });
    expect(editor()).toBeNull();
    expect(texts()).toEqual(['rule 1', 'rule 2']);

    fireEvent.click(screen.getByText('rule 2'));
    fireEvent.input(editor(), { target: { value: ' rule two ' } });
    fireEvent.click(screen.getByText('Save'));
    expect(stored()).toEqual([rule(1, true), { id: 'r2', text: 'rule two', active: false }]);
  });
});
