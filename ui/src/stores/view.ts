import { applyTheme, onThemeStoredElsewhere, readStoredTheme, showTheme, type Theme } from '../lib/theme';
import { createStore } from './store';

export type ActiveView = 'main' | 'onboarding';

export interface ViewState {
  activeView: ActiveView;
  theme: Theme;
}

export const viewStore = createStore<ViewState>({ activeView: 'main', theme: readStoredTheme() });

export const setActiveView = (activeView: ActiveView) => viewStore.set({ activeView });

export function setTheme(theme: Theme): void {
  applyTheme(theme);
  viewStore.set({ theme });
}

// This window follows a theme chosen in another one.
export function followThemeOfOtherWindows(target: Window): () => void {
  return onThemeStoredElsewhere(target, (theme) => {
    showTheme(theme);
    viewStore.set({ theme });
  });
}
