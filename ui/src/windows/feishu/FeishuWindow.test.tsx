import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../ipc';
import type { MockTransport } from '../../ipc/mock';
import { mount, settle, type Mounted } from '../../test/render';
import { FeishuWindow } from './FeishuWindow';
import { authText, createFakeWidget, FakeResizeObserver, feishuBackEnd } from './testing';

// The first render loads React and the Markdown renderer: slow on a busy machine.
vi.setConfig({ testTimeout: 30_000 });

vi.mock('./terminalWidget', () => ({ createXtermWidget: () => createFakeWidget() }));

let mock: MockTransport;
let m: Mounted | null = null;

beforeEach(() => {
  vi.stubGlobal('ResizeObserver', FakeResizeObserver);
  mock = feishuBackEnd();
  setTransport(mock);
});
afterEach(async () => {
  m?.unmount();
  m = null;
  // The watcher's stop goes out after the unmount, in its turn.
  await settle();
  setTransport(null);
  vi.unstubAllGlobals();
});

const view = () => m!.container.querySelector('[data-page]')?.getAttribute('data-view');

describe('the Feishu window', () => {
  it('checks the tool first', () => {
    mock.on('feishu_auth_status', () => new Promise(() => {}));
    m = mount(<FeishuWindow />);
    expect(m.container.textContent).toContain('正在检查飞书 CLI…');
  });

  it.each<[string, (mk: MockTransport) => void, string]>([
    ['signed in', () => {}, 'ready'],
    ['not signed in', (mk) => mk.answer('feishu_auth_status', authText(false)), 'need-setup'],
    ['the tool missing', (mk) => mk.fail('feishu_auth_status', 'lark-cli not found'), 'need-setup'],
    ['a status that does not parse', (mk) => mk.answer('feishu_auth_status', 'Error: not json'), 'need-setup'],
  ])('%s shows %s', async (_, script, expected) => {
    script(mock);
    m = mount(<FeishuWindow />);
    await settle();
    await settle();
    expect(view()).toBe(expected);
    expect(m.container.querySelector(expected === 'ready' ? '[data-testid="feishu-main"]' : '[data-testid="setup-guide"]')).not.toBeNull();
  });

  it('"切换应用" shows the guide in its forced form, which the verify button leaves', async () => {
    m = mount(<FeishuWindow />);
    await settle();
    await settle();
    act(() => (m!.container.querySelector('[data-testid="switch-app"]') as HTMLElement).click());
    await settle();
    expect(view()).toBe('switch-app');
    // The main view went away: its watcher is stopped.
    expect(mock.callsOf('feishu_stop_watcher').length).toBeGreaterThan(0);
    act(() => (m!.container.querySelector('[data-testid="setup-verify"]') as HTMLElement).click());
    await settle();
    expect(m.container.textContent).toContain('授权成功');
    await act(async () => {
      await new Promise((r) => setTimeout(r, 650));
    });
    expect(view()).toBe('ready');
  });

  it('the title bar minimizes and hides its own window', async () => {
    mock.answer('window:minimize', null).answer('window:hide', null);
    m = mount(<FeishuWindow />);
    await settle();
    act(() => (m!.container.querySelector('[title="最小化"]') as HTMLElement).click());
    act(() => (m!.container.querySelector('[title="关闭"]') as HTMLElement).click());
    expect(mock.calls.filter((c) => c.cmd.startsWith('window:')).map((c) => c.cmd)).toEqual(['window:minimize', 'window:hide']);
  });

  it('without a frame, its edges and corners start resize drags with the left button', async () => {
    mock.answer('window:start-resize-dragging', null);
    m = mount(<FeishuWindow />);
    const directions = ['North', 'South', 'West', 'East', 'NorthWest', 'NorthEast', 'SouthWest', 'SouthEast'];
    const press = (direction: string, button: number) =>
      act(() => m!.container.querySelector(`[data-resize="${direction}"]`)!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button })));
    press('SouthEast', 2);
    await settle();
    await settle();
    expect(view()).toBe('ready');
    for (const d of directions) press(d, 0);
    expect(mock.callsOf('window:start-resize-dragging').map((c) => c.args)).toEqual(directions.map((direction) => ({ direction })));
    expect(mock.callsOf('window:start-dragging')).toHaveLength(0);
  });
});
