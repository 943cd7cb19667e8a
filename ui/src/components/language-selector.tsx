import { useI18n } from '../i18n/i18n';
import { filterLanguages, languageName } from '../lib/transcription-languages';
import { Dropdown, type DropdownEntry } from './ui/dropdown';

export interface LanguageSelectorProps {
  /** A language code, or null for automatic detection. */
  value: string | null;
  /** Called with the chosen code, or with null for automatic detection. */
  onChange: (code: string | null) => void;
}

/** The transcription-language drop-down. It keeps no copy of the value: it shows `value`. */
export function LanguageSelector(props: LanguageSelectorProps) {
  const { t } = useI18n();

  const entries = (query: string): DropdownEntry<string | null>[] => [
    { key: '', label: t('settings.auto_detect'), value: null, current: props.value === null },
    ...filterLanguages(query).map((l) => ({
      key: l.code,
      label: l.name,
      value: l.code as string | null,
      current: props.value === l.code,
    })),
  ];

  return (
    <Dropdown
      label={t('settings.transcription_language')}
      shown={languageName(props.value) ?? t('settings.auto_detect')}
      entries={entries}
      note={(query) => (filterLanguages(query).length === 0 ? t('settings.no_languages_found') : null)}
      searchPlaceholder={t('common.search')}
      onChoose={(code) => props.onChange(code)}
    />
  );
}
