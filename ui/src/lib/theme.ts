// The light/dark look, kept in local storage under one key. The page shell's
// inline script applies the same rule before anything is drawn. Every window
// shares that storage: a theme one window stores reaches the others through
// the storage event.

export type Theme = 'light' | 'dark';
export const THEME_KEY = 'talvo-theme';

function themeOf(stored: string | null): Theme {
  return stored === 'light' ? 'light' : 'dark';
}

export function readStoredTheme(): Theme {
  try {
    return themeOf(localStorage.getItem(THEME_KEY));
  } catch {
    return 'dark';
  }
}

export function showTheme(theme: Theme): void {
  document.documentElement.classList.toggle('dark', theme === 'dark');
}

export function applyTheme(theme: Theme): void {
  try {
    localStorage.setItem(THEME_KEY, theme);
  } catch {
    // Storage refused: the look still changes for this page.
  }
  showTheme(theme);
}

// Calls `onTheme` with the theme another window stores (a cleared storage
// counts as the default). Answers the function that stops listening.
export function onThemeStoredElsewhere(target: Window, onTheme: (theme: Theme) => void): () => void {
  const onStorage = (e: StorageEvent) => {
    if (e.key === THEME_KEY || e.key === null) onTheme(themeOf(e.key === null ? null : e.newValue));
  };
  target.addEventListener('storage', onStorage);
  return () => target.removeEventListener('storage', onStorage);
}
