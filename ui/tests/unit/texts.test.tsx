import { render, screen } from '@solidjs/testing-library';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { de } from '../../src/i18n/de';
import { en } from '../../src/i18n/en';
import { flatten, I18nProvider, translate, useI18n } from '../../src/i18n/i18n';
import { createFakeBridge } from '../fake-bridge';
import { settle } from '../support';

describe('text tables', () => {
  it('hold the same 176 keys in the same order, none empty, with matching placeholders', () => {
    const english = flatten(en);
    const german = flatten(de);
    expect(english.size).toBe(176);
    expect([...german.keys()]).toEqual([...english.keys()]);
    for (const [key, text] of english) {
      expect(text, key).not.toBe('');
      const holes = (s: string) => (s.match(/\{\w+\}/g) ?? []).sort();
      expect(holes(german.get(key)!), key).toEqual(holes(text));
    }
  });
});

describe('t', () => {
  it.each([
    ['fills both placeholders', 'en', 'personalization.add_rule_label', { count: 3, max: 15 }, 'Add a new rule (3/15)'],
    ['in German too', 'de', 'personalization.add_rule_label', { count: 3, max: 15 }, 'Neue Regel hinzufügen (3/15)'],
    ['no grouping for numbers', 'en', 'dashboard.wpm', { value: 1234 }, '1234 wpm'],
    ['decimals kept', 'en', 'dashboard.wpm', { value: 12.5 }, '12.5 wpm'],
    ['replacement patterns stay literal', 'en', 'onboarding.hotkey_save_error', { error: 'a $& b $1 $$' }, 'Could not save shortcut: a $& b $1 $$'],
    ['a parameter without placeholder is ignored', 'en', 'update.restart', { version: '1' }, 'Restart'],
    ['a placeholder without parameter stays', 'en', 'update.available', {}, 'Update available: v{version}'],
    ['an unknown key answers itself, parameters applied', 'de', 'no.such {n}', { n: 2 }, 'no.such 2'],
    ['a value is not searched for placeholders', 'en', 'update.available', { version: '{version}' }, 'Update available: v{version}'],
  ] as const)('%s', (_name, locale, key, params, expected) => {
    expect(translate(locale, key, params as Record<string, string | number>)).toBe(expected);
  });

  it('replaces only the first occurrence of a placeholder', () => {
    expect(translate('en', 'no.such {a} {a}', { a: 'x' })).toBe('no.such x {a}');
  });
});

function Probe() {
  const { t, locale, setLocale } = useI18n();
  return (
    <button onClick={() => setLocale('de')} data-locale={locale()}>
      {t('common.save')}
    </button>
  );
}

describe('I18nProvider', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it('shows English, then German once the stored "de" arrives; saves a change without waiting', async () => {
    const fake = createFakeBridge();
    const stored = fake.defer('get_setting');
    render(() => (
      <I18nProvider>
        <Probe />
      </I18nProvider>
    ));
    expect(fake.callsOf('get_setting')).toEqual([{ key: 'ui_language' }]);
    expect(screen.getByRole('button').textContent).toBe('Save');
    stored.resolve('de');
    await settle();
    expect(screen.getByRole('button').textContent).toBe('Speichern');
    // The stored value is not written back.
    expect(fake.callsOf('save_setting')).toEqual([]);

    // A change is saved at once, and nothing waits for the save's answer.
    const saving = fake.defer('save_setting');
    screen.getByRole('button').click();
    expect(fake.callsOf('save_setting')).toEqual([{ key: 'ui_language', value: 'de' }]);
    expect(screen.getByRole('button').dataset.locale).toBe('de');
    saving.resolve(null);
    await settle();
  });

  it.each([null, 'DE', 'de-DE', 'fr', 5, true])('keeps English for a stored %j and writes nothing back', async (value) => {
    const fake = createFakeBridge({ answers: { get_setting: value } });
    render(() => (
      <I18nProvider>
        <Probe />
      </I18nProvider>
    ));
    await settle();
    expect(screen.getByRole('button').textContent).toBe('Save');
    expect(fake.callsOf('save_setting')).toEqual([]);
  });

  it('switches at once on setLocale, and back to the stored language when saving fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const fake = createFakeBridge({ answers: { get_setting: null }, failures: { save_setting: 'disk full' } });
    render(() => (
      <I18nProvider>
        <Probe />
      </I18nProvider>
    ));
    screen.getByRole('button').click();
    expect(screen.getByRole('button').textContent).toBe('Speichern');
    expect(fake.callsOf('save_setting')).toEqual([{ key: 'ui_language', value: 'de' }]);
    await settle();
    expect(screen.getByRole('button').dataset.locale).toBe('en');
  });

  it('refuses use outside the provider', () => {
    expect(() => render(() => <Probe />)).toThrow('useI18n must be used within an I18nProvider');
  });
});
