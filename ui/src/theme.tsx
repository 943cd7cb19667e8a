import { createContext, useContext, type JSX } from 'solid-js';

export type Theme = 'light';

export interface ThemeValue {
  theme: () => Theme;
  resolvedTheme: () => Theme;
}

const ThemeContext = createContext<ThemeValue>();
const light: ThemeValue = { theme: () => 'light', resolvedTheme: () => 'light' };

export function ThemeProvider(props: { children: JSX.Element }) {
  // An older build kept a theme choice here; there is one look now, so drop it.
  try {
    window.localStorage.removeItem('mirovane_theme');
  } catch {
    // storage missing or refused: nothing to clean up
  }
  return <ThemeContext.Provider value={light}>{props.children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error('useTheme must be used within a ThemeProvider');
  return value;
}
