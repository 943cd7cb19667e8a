import { fireEvent, screen } from '@solidjs/testing-library';
import { createSignal } from 'solid-js';
import { describe, expect, it, vi } from 'vitest';
import { LanguageSelector } from '../../src/components/language-selector';
import { filterLanguages, languageName, transcriptionLanguages } from '../../src/lib/transcription-languages';
import { createFakeBridge } from '../fake-bridge';
import { option, optionTexts, renderInProviders, settle } from '../support';

describe('transcription languages', () => {
  it('holds the hundred languages in list order', () => {
    expect(transcriptionLanguages).toHaveLength(100);
    expect(new Set(transcriptionLanguages.map((l) => l.code)).size).toBe(100);
    expect(transcriptionLanguages.slice(0, 3).map((l) => l.code)).toEqual(['en', 'zh', 'de']);
    expect(transcriptionLanguages.at(-1)).toEqual({ code: 'yue', name: 'Cantonese' });
    expect(transcriptionLanguages.find((l) => l.name === 'Javanese')?.code).toBe('jw');
  });

  it.each([
    ['en', ['English', 'French', 'Bengali', 'Slovenian', 'Armenian', 'Turkmen']],
    ['ch', ['Chinese', 'French', 'Dutch', 'Czech']],
    ['  DE ', ['German']],
    ['haw', ['Hawaiian']],
    ['zz', []],
  ])('search %j', (search, names) => {
    expect(filterLanguages(search).map((l) => l.name)).toEqual(names);
  });

  it('an empty or blank search lists the whole table', () => {
    expect(filterLanguages('   ')).toHaveLength(100);
  });

  it('names a code, keeps an unknown code, and null for automatic detection', () => {
    expect([languageName('de'), languageName('xx'), languageName(null)]).toEqual(['German', 'xx', null]);
  });
});

function mount(initial: string | null) {
  createFakeBridge({ answers: { get_setting: null } });
  const onChange = vi.fn();
  const [value, setValue] = createSignal<string | null>(initial);
  renderInProviders(() => (
    <LanguageSelector
      value={value()}
      onChange={(code) => {
        onChange(code);
        setValue(code);
      }}
    />
  ));
  const button = () => document.querySelector<HTMLButtonElement>('[data-slot="dropdown"] > button')!;
  const options = () => optionTexts();
  const current = () => [...document.querySelectorAll<HTMLElement>('[role="option"]')].filter((o) => o.getAttribute('aria-selected') === 'true').map((o) => o.textContent);
  return { onChange, setValue, button, options, current };
}

describe('LanguageSelector', () => {
  it('shows the value: automatic detection, a name, or an unknown code', () => {
    const s = mount(null);
    expect(s.button().textContent).toContain('Auto-detect (all languages)');
    fireEvent.click(s.button());
    expect(s.current()).toEqual(['Auto-detect (all languages)']);
    s.setValue('de');
    expect(s.button().textContent).toContain('German');
    expect(s.current()).toEqual(['German']);
    s.setValue('xx');
    expect(s.button().textContent).toContain('xx');
    expect(s.current()).toEqual([]);
  });

  it('filters, reports a choice, closes and clears the search', () => {
    const s = mount('en');
    fireEvent.click(s.button());
    expect(s.options()).toHaveLength(101);
    const search = screen.getByPlaceholderText('Search...');
    fireEvent.input(search, { target: { value: 'zz' } });
    expect(s.options()).toEqual(['Auto-detect (all languages)']);
    expect(screen.getByText('No languages found')).toBeTruthy();
    fireEvent.input(search, { target: { value: ' GER' } });
    expect(s.options()).toEqual(['Auto-detect (all languages)', 'German']);
    fireEvent.click(option('German'));
    expect(s.onChange).toHaveBeenLastCalledWith('de');
    expect(document.querySelector('[role="listbox"]')).toBeNull();
    fireEvent.click(s.button());
    expect(s.options()).toHaveLength(101);
    fireEvent.click(option('Auto-detect (all languages)'));
    expect(s.onChange).toHaveBeenLastCalledWith(null);
    fireEvent.click(s.button());
    fireEvent.click(option('Auto-detect (all languages)'));
    expect(s.onChange.mock.calls).toEqual([['de'], [null], [null]]);
  });

  it('closes 150 ms after the focus leaves, not while the search field holds it', async () => {
    vi.useFakeTimers();
    const s = mount(null);
    await settle();
    s.button().focus();
    fireEvent.click(s.button());
    const search = screen.getByPlaceholderText('Search...') as HTMLInputElement;
    search.focus();
    fireEvent.input(search, { target: { value: 'fren' } });
    await vi.advanceTimersByTimeAsync(500);
    expect(s.options()).toEqual(['Auto-detect (all languages)', 'French']);
    search.blur();
    await vi.advanceTimersByTimeAsync(149);
    expect(document.querySelector('[role="listbox"]')).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(document.querySelector('[role="listbox"]')).toBeNull();
    // a close that is no choice keeps the search text
    fireEvent.click(s.button());
    expect(s.options()).toEqual(['Auto-detect (all languages)', 'French']);
  });

  it('a press on an entry keeps the focus where it was', () => {
    const s = mount(null);
    fireEvent.click(s.button());
    const entry = screen.getByText('German');
    const press = new MouseEvent('mousedown', { bubbles: true, cancelable: true });
    entry.dispatchEvent(press);
    expect(press.defaultPrevented).toBe(true);
  });
});
