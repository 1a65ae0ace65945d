import type { ComponentType } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { defaultConfig } from './api/defaults';
import { setTransport } from './ipc';
import { parsePageAddress } from './ipc/address';
import { MockTransport } from './ipc/mock';
import { renderPage } from './pages/render';
import { loadPageScript, PAGE_KEYS, pageForLabel, type PageKey } from './routing';
import { mount, settle } from './test/render';
import { App as MainApp } from './windows/main/App';

// The page scripts hand their root to renderPage; the tests mount it.
vi.mock('./pages/render', () => ({ renderPage: vi.fn() }));

// What each page script handed to renderPage. The scripts are loaded while
// the file is collected, not within a case: loading one runs its window's
// whole code through the transform, which a busy machine can stretch past a
// case's time limit.
const pageRoots = new Map<PageKey, ComponentType[]>();
for (const page of PAGE_KEYS) {
  vi.mocked(renderPage).mockClear();
  await import(`./pages/${page}.tsx`);
  pageRoots.set(page, vi.mocked(renderPage).mock.calls.map((call) => call[0]));
}

function pageRoot(page: PageKey): ComponentType {
  const roots = pageRoots.get(page) ?? [];
  expect(roots).toHaveLength(1);
  return roots[0];
}

describe('the page address', () => {
  it.each<[string, { label: string; token: string | null }]>([
    ['?token=abc&window=floating', { label: 'floating', token: 'abc' }],
    ['?window=dictionary-toast', { label: 'dictionary-toast', token: null }],
    ['?token=abc', { label: 'main', token: 'abc' }],
    ['?token=abc&window=', { label: 'main', token: 'abc' }],
    ['', { label: 'main', token: null }],
  ])('%j', (search, expected) => {
    expect(parsePageAddress(search)).toEqual(expected);
  });
});

describe('the root page by window label', () => {
  it.each<[string, PageKey]>([
    ['main', 'main'],
    ['floating', 'floating'],
    ['chat', 'chat'],
    ['fallback', 'fallback'],
    ['settings', 'settings'],
    ['feishu', 'feishu'],
    ['dictionary-toast', 'dictionary-toast'],
    ['some-other-window', 'main'],
    ['toString', 'main'],
    ['', 'main'],
  ])('%j shows %s', (label, page) => {
    expect(pageForLabel(label)).toBe(page);
  });

  it.each<[PageKey, boolean, string]>([
    ['floating', false, '/assets/page-floating.js'],
    ['dictionary-toast', false, '/assets/page-dictionary-toast.js'],
    ['main', true, '/src/pages/main.tsx'],
  ])('the %s page loads its own script (development: %s)', (page, development, src) => {
    const script = loadPageScript(document, page, development);
    expect(script.parentElement).toBe(document.head);
    expect(script.type).toBe('module');
    expect(script.getAttribute('src')).toBe(src);
    script.remove();
  });
});

describe('App', () => {
  afterEach(() => setTransport(null));

  it('the main window waits for readiness, then shows the loaded settings', async () => {
    const config = defaultConfig();
    config.hotkey.toggle = 'Ctrl+Shift+K';
    config.general.onboardingCompleted = true;
    const mock = new MockTransport()
      .fail('app_is_ready', 'state not managed for field `state` on command `app_is_ready`')
      .answer('get_config', config);
    setTransport(mock);
    const m = mount(<MainApp />);
    await settle();
    expect(m.container.querySelector('[data-testid="settings-state"]')?.textContent).toBe('正在连接…');
    expect(mock.callsOf('get_config')).toHaveLength(0);

    mock.emit('app:ready');
    await settle();
    await settle();
    expect(m.container.querySelector('[data-testid="hotkey-toggle"]')?.textContent).toBe('Ctrl + Shift + K');
    m.unmount();
  });

  // Last: the settings page opens the page's one readiness gate, which then
  // stays open for every later test in this file.
  it("each label's page script renders a different root", async () => {
    setTransport(new MockTransport());
    expect(pageRoot('main')).toBe(MainApp);
    const labels: PageKey[] = ['floating', 'chat', 'fallback', 'settings', 'feishu', 'dictionary-toast'];
    const pages = [];
    for (const label of labels) {
      const Root = pageRoot(label);
      const m = mount(<Root />);
      pages.push(m.container.firstElementChild?.getAttribute('data-page'));
      m.unmount();
    }
    expect(new Set(pages).size).toBe(labels.length);
  });
});
