import { App } from './app/app';
import { I18nProvider } from './i18n/i18n';
import { ThemeProvider } from './theme';

export function Root() {
  return (
    <ThemeProvider>
      <I18nProvider>
        <App />
      </I18nProvider>
    </ThemeProvider>
  );
}
