import { createContext, createSignal, useContext, type Accessor, type JSX } from 'solid-js';
import { invokeCommand } from '../bridge';
import { shortestDecimal } from '../lib/format';
import { reportSaveError } from '../lib/save-errors';
import { de } from './de';
import { en } from './en';

export type Locale = 'en' | 'de';
export type TextParams = Record<string, string | number>;

type Table = { [name: string]: string | Table };

/** Flattens the sectioned table into dotted keys, once per page load. */
export function flatten(table: Table, prefix = '', into = new Map<string, string>()): Map<string, string> {
  for (const [name, value] of Object.entries(table)) {
    const key = prefix ? `${prefix}.${name}` : name;
    if (typeof value === 'string') into.set(key, value);
    else flatten(value, key, into);
  }
  return into;
}

const maps: Record<Locale, Map<string, string>> = { en: flatten(en), de: flatten(de) };

/** Looks a key up in one language, falling back to English, then to the key itself. */
export function translate(locale: Locale, key: string, params?: TextParams): string {
  let text = maps[locale].get(key) || maps.en.get(key) || key;
  if (params) {
    for (const [name, value] of Object.entries(params)) {
      const placeholder = `{${name}}`;
      const at = text.indexOf(placeholder);
      if (at < 0) continue;
      // Spliced, not String.replace: a value holding "$&" or "$1" must stay as it is.
      const shown = typeof value === 'number' ? shortestDecimal(value) : value;
      text = text.slice(0, at) + shown + text.slice(at + placeholder.length);
    }
  }
  return text;
}

export interface I18n {
  locale: Accessor<Locale>;
  setLocale(code: Locale): void;
  t(key: string, params?: TextParams): string;
}

const I18nContext = createContext<I18n>();

export function I18nProvider(props: { children: JSX.Element }) {
  const [locale, setCurrent] = createSignal<Locale>('en');

  // What the settings hold; an unreadable or other value leaves the language shown.
  const readStored = () =>
    invokeCommand('get_setting', { key: 'ui_language' }).then(
      (stored) => {
        if (stored === 'en' || stored === 'de') setCurrent(stored);
      },
      () => {},
    );
  // Started as the provider is created, so it goes out before the root's start-up calls.
  void readStored();

  const value: I18n = {
    locale,
    setLocale(code) {
      const shown = locale();
      setCurrent(code);
      invokeCommand('save_setting', { key: 'ui_language', value: code }).catch((error) => {
        // Not stored: the page shows the language the settings hold, as the next start will.
        setCurrent(shown);
        void readStored();
        reportSaveError(error);
      });
    },
    t: (key, params) => translate(locale(), key, params),
  };
  return <I18nContext.Provider value={value}>{props.children}</I18nContext.Provider>;
}

export function useI18n(): I18n {
  const value = useContext(I18nContext);
  if (!value) throw new Error('useI18n must be used within an I18nProvider');
  return value;
}
