import { render } from '@solidjs/testing-library';
import { vi } from 'vitest';
import type { JSX } from 'solid-js';
import { I18nProvider } from '../src/i18n/i18n';
import { ThemeProvider } from '../src/theme';

/** Lets pending promise chains run (fake timers stay where they are). */
export async function settle(): Promise<void> {
  for (let i = 0; i < 3; i++) await vi.advanceTimersByTimeAsync(0);
}

export function renderInProviders(ui: () => JSX.Element) {
  return render(() => (
    <ThemeProvider>
      <I18nProvider>{ui()}</I18nProvider>
    </ThemeProvider>
  ));
}
