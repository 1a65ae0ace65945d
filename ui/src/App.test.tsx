import { afterEach, describe, expect, it } from 'vitest';
import { App } from './App';
import { defaultConfig } from './api/defaults';
import { setTransport } from './ipc';
import { parsePageAddress } from './ipc/address';
import { MockTransport } from './ipc/mock';
import { pageForLabel, type PageKey } from './routing';
import { mount, settle } from './test/render';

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
    const m = mount(<App label="main" />);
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
  it('each label renders a different root', () => {
    setTransport(new MockTransport());
    const labels = ['floating', 'chat', 'fallback', 'settings', 'feishu', 'dictionary-toast'];
    const pages = labels.map((label) => {
      const m = mount(<App label={label} />);
      const page = m.container.firstElementChild?.getAttribute('data-page');
      m.unmount();
      return page;
    });
    expect(new Set(pages).size).toBe(labels.length);
  });
});
