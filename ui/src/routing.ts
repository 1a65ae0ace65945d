// Every window loads the same page; its label picks what the page shows.
// Each window's page is a script of its own (src/pages/<key>.tsx), so that a
// window loads only the code of what it shows.

export const PAGE_KEYS = ['main', 'floating', 'chat', 'fallback', 'settings', 'feishu', 'dictionary-toast'] as const;
export type PageKey = (typeof PAGE_KEYS)[number];

// The main window's page for `main` and for any label the table lacks.
export function pageForLabel(label: string): PageKey {
  return (PAGE_KEYS as readonly string[]).includes(label) ? (label as PageKey) : 'main';
}

// Where the built page finds a page's script, and the development server
// its source.
export function pageScript(page: PageKey, development: boolean): string {
  return development ? `/src/pages/${page}.tsx` : `/assets/page-${page}.js`;
}

// Adds the page's script to the document; it runs once it and what it
// imports have loaded.
export function loadPageScript(doc: Document, page: PageKey, development: boolean): HTMLScriptElement {
  const script = doc.createElement('script');
  script.type = 'module';
  script.src = pageScript(page, development);
  doc.head.appendChild(script);
  return script;
}
