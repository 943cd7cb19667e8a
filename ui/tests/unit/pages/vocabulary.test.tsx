import { fireEvent, screen } from '@solidjs/testing-library';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { acceptedTerm, hasTerm } from '../../../src/pages/vocabulary/terms';
import { VocabularyPage } from '../../../src/pages/vocabulary/vocabulary-page';
import { createFakeBridge, type FakeSetup } from '../../fake-bridge';
import { renderInProviders, settle } from '../../support';

beforeEach(() => {
  vi.useFakeTimers();
});

async function open(setup: FakeSetup) {
  const fake = createFakeBridge({ ...setup, answers: { get_setting: null, ...setup.answers } });
  renderInProviders(() => <VocabularyPage />);
  await settle();
  return fake;
}

const field = () => document.querySelector('[data-part="new-term"]') as HTMLInputElement;
const shown = () => [...document.querySelectorAll('[data-part="term"] span')].map((e) => e.textContent);
const errorText = () => document.querySelector('[data-part="error"]')?.textContent ?? null;

function type(text: string) {
  fireEvent.input(field(), { target: { value: text } });
  fireEvent.keyDown(field(), { key: 'Enter' });
}

describe('term limits', () => {
  it.each([
    ['trimmed', '  GDPR  ', 'GDPR'],
    ['blank', '  ', null],
    ['60 units', 'k'.repeat(60), 'k'.repeat(60)],
    ['61 units', 'k'.repeat(61), null],
    ['30 emoji are 60 units', '🚀'.repeat(30), '🚀'.repeat(30)],
    ['31 emoji are too long', '🚀'.repeat(31), null],
  ])('%s', (_name, text, kept) => {
    expect(acceptedTerm(text)).toBe(kept);
  });

  it('compares ignoring case, the same in every locale', () => {
    expect(hasTerm(['kubernetes'], 'Kubernetes')).toBe(true);
    expect(hasTerm(['ISTANBUL'], 'istanbul')).toBe(true);
    expect(hasTerm(['Straße'], 'STRASSE')).toBe(false);
  });
});

describe('vocabulary page', () => {
  it('adds a trimmed term, saves the whole list and shows the stored answer', async () => {
    const fake = await open({
      answers: { get_vocabulary: ['kubernetes'], save_vocabulary: ({ terms }: { terms: string[] }) => [...terms].reverse() },
    });
    expect(shown()).toEqual(['kubernetes']);
    type('Kubernetes');
    expect(field().value).toBe('');
    expect(fake.callsOf('save_vocabulary')).toEqual([]);

    type('  GDPR  ');
    await settle();
    expect(fake.callsOf('save_vocabulary')).toEqual([{ terms: ['kubernetes', 'GDPR'] }]);
    expect(shown()).toEqual(['GDPR', 'kubernetes']);

    fireEvent.click(document.querySelectorAll('[data-action="remove-term"]')[0]);
    await settle();
    expect(fake.callsOf('save_vocabulary').at(-1)).toEqual({ terms: ['kubernetes'] });
  });

  it('refuses changes while a save runs', async () => {
    const fake = await open({ answers: { get_vocabulary: ['a'] } });
    const pending = fake.defer('save_vocabulary');
    type('b');
    await settle();
    type('c');
    expect(field().value).toBe('c');
    const remove = document.querySelectorAll('[data-action="remove-term"]')[0] as HTMLButtonElement;
    expect(remove.disabled).toBe(true);
    fireEvent.click(remove);
    expect(fake.callsOf('save_vocabulary')).toHaveLength(1);
    pending.resolve(['a', 'b']);
    await settle();
    expect(remove.disabled).toBe(false);
    expect(shown()).toEqual(['a', 'b']);
  });

  it('a failed save shows its error and the list the back end holds; if that load fails the change stays shown', async () => {
    const fake = await open({ answers: { get_vocabulary: ['a'] }, failures: { save_vocabulary: 'Failed to save vocabulary (500 Internal Server Error): ' } });
    type('b');
    await settle();
    expect(errorText()).toBe('Could not save your vocabulary. Please try again.');
    expect(shown()).toEqual(['a']);

    fake.fail('get_vocabulary', 'Could not connect to server: refused');
    type('c');
    await settle();
    expect(shown()).toEqual(['a', 'c']);
    expect(errorText()).toBe('Could not save your vocabulary. Please try again.');
  });

  it('after a failed load, a change is built on the list loaded again, never on the empty one', async () => {
    const fake = await open({ failures: { get_vocabulary: 'Not authenticated' }, answers: { save_vocabulary: ({ terms }: { terms: string[] }) => terms } });
    expect(errorText()).toBe('Could not load your vocabulary. Please try again.');
    expect(screen.getByText('No terms yet. Add the words Mirovane keeps getting wrong.')).toBeTruthy();
    expect(field()).not.toBeNull();

    // Still failing: nothing is saved, the typed term stays.
    type('GDPR');
    await settle();
    expect(fake.callsOf('save_vocabulary')).toEqual([]);
    expect(field().value).toBe('GDPR');
    expect(errorText()).toBe('Could not load your vocabulary. Please try again.');

    // The back end answers now: its list comes first, then the new term.
    fake.answer('get_vocabulary', ['Supabase', 'gdpr']);
    type('Kubernetes');
    await settle();
    expect(fake.callsOf('save_vocabulary')).toEqual([{ terms: ['Supabase', 'gdpr', 'Kubernetes'] }]);
    expect(shown()).toEqual(['Supabase', 'gdpr', 'Kubernetes']);
    expect(errorText()).toBeNull();
  });

  it('a duplicate found only in the list loaded again is not saved', async () => {
    const fake = await open({ answers: { get_vocabulary: 'not a list', save_vocabulary: ['x'] } });
    expect(errorText()).toBeNull();
    fake.answer('get_vocabulary', ['GDPR']);
    type('gdpr');
    await settle();
    expect(fake.callsOf('save_vocabulary')).toEqual([]);
    expect(shown()).toEqual(['GDPR']);
    expect(field().value).toBe('');
  });

  it('at 100 terms the field and the button are disabled; removing one enables adding', async () => {
    const terms = Array.from({ length: 100 }, (_, i) => `term ${i}`);
    await open({ answers: { get_vocabulary: terms, save_vocabulary: terms.slice(1) } });
    expect(screen.getByText('Add a term (100/100)')).toBeTruthy();
    expect(field().disabled).toBe(true);
    expect(field().maxLength).toBe(60);
    fireEvent.click(document.querySelectorAll('[data-action="remove-term"]')[0]);
    await settle();
    expect(field().disabled).toBe(false);
    fireEvent.input(field(), { target: { value: 'x'.repeat(60) } });
    expect(screen.getByText('60/60')).toBeTruthy();
    expect((screen.getByText('Add') as HTMLButtonElement).disabled).toBe(false);
  });
});
