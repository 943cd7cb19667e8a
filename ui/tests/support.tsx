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

/** An entry of an open drop-down by its text (role queries are slow on long lists). */
export function option(name: string): HTMLElement {
  const found = [...document.querySelectorAll<HTMLElement>('[role="option"]')].find((o) => o.textContent === name);
  if (!found) throw new Error(`no entry "${name}"`);
  return found;
}

/** The texts of the open drop-down's entries. */
export function optionTexts(): string[] {
  return [...document.querySelectorAll('[role="option"]')].map((o) => o.textContent ?? '');
}
