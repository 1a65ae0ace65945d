// Every window loads the same page; its label picks what the page shows.

export type PageKey = 'main' | 'floating' | 'chat' | 'fallback' | 'settings' | 'feishu' | 'dictionary-toast';

const PAGES: Record<string, PageKey> = {
  floating: 'floating',
  chat: 'chat',
  fallback: 'fallback',
  settings: 'settings',
  feishu: 'feishu',
  'dictionary-toast': 'dictionary-toast',
};

// The main window's page for `main` and for any label the table lacks.
export function pageForLabel(label: string): PageKey {
  return Object.hasOwn(PAGES, label) ? PAGES[label] : 'main';
}
