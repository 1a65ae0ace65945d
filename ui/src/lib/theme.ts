// The light/dark look, kept in local storage under one key. The page shell's
// inline script applies the same rule before anything is drawn.

export type Theme = 'light' | 'dark';
export const THEME_KEY = 'talvo-theme';

export function readStoredTheme(): Theme {
  try {
    return localStorage.getItem(THEME_KEY) === 'light' ? 'light' : 'dark';
  } catch {
    return 'dark';
  }
}

export function applyTheme(theme: Theme): void {
  try {
    localStorage.setItem(THEME_KEY, theme);
  } catch {
    // Storage refused: the look still changes for this page.
  }
  document.documentElement.classList.toggle('dark', theme === 'dark');
}
