import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../ipc';
import type { MockTransport } from '../../ipc/mock';
import { mount, type Mounted } from '../../test/render';
import { LARK_CLI_ON_PATH_HINT } from '../../lib/failureHelp';
import { FeishuSetupGuide, NOT_SIGNED_IN_TEXT, POLL_INTERVAL_MS, SUCCESS_PAUSE_MS } from './FeishuSetupGuide';
import { authText, createFakeWidget, FakeResizeObserver, feishuBackEnd } from './testing';

// The first render loads React and the Markdown renderer: slow on a busy machine.
vi.setConfig({ testTimeout: 30_000 });

vi.mock('./terminalWidget', () => ({ createXtermWidget: () => createFakeWidget() }));

let mock: MockTransport;
let m: Mounted | null = null;
let signedIn = false;
let completed = 0;

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal('ResizeObserver', FakeResizeObserver);
  signedIn = false;
  completed = 0;
  mock = feishuBackEnd().on('feishu_auth_status', () => authText(signedIn));
  setTransport(mock);
});
afterEach(() => {
  m?.unmount();
  m = null;
  setTransport(null);
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

function show(forced = false) {
  m = mount(<FeishuSetupGuide forced={forced} onComplete={() => (completed += 1)} />);
}

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

const q = (sel: string) => m!.container.querySelector(sel) as HTMLElement | null;

describe('the poll', () => {
  it('checks every 3 s, the first 3 s after showing; signed in shows 授权成功 and completes 600 ms later', async () => {
    show();
    await advance(POLL_INTERVAL_MS - 1);
    expect(mock.callsOf('feishu_auth_status')).toHaveLength(0);
    await advance(1);
    expect(mock.callsOf('feishu_auth_status')).toHaveLength(1);
    expect(q('[data-testid="setup-status"]')?.textContent).toBe('cli: /usr/bin/lark-cli | identity: bot（未完成授权）');
    await advance(POLL_INTERVAL_MS);
    expect(mock.callsOf('feishu_auth_status')).toHaveLength(2);

    signedIn = true;
    await advance(POLL_INTERVAL_MS);
    expect(q('[data-testid="setup-succeeded"]')?.textContent).toContain('授权成功');
    // Leaving the guide's terminal ends its shell.
    expect(mock.callsOf('terminal_kill')).toHaveLength(1);
    await advance(SUCCESS_PAUSE_MS - 1);
    expect(completed).toBe(0);
    await advance(1);
    expect(completed).toBe(1);
    await advance(POLL_INTERVAL_MS * 3);
    expect(mock.callsOf('feishu_auth_status')).toHaveLength(3);
  });

  it('failed checks are ignored and the poll goes on', async () => {
    mock.fail('feishu_auth_status', 'lark-cli not found');
    show();
    await advance(POLL_INTERVAL_MS * 2);
    expect(mock.callsOf('feishu_auth_status')).toHaveLength(2);
    expect(q('[data-testid="setup-error"]')).toBeNull();
  });

  it('a tool slower than the interval is asked once at a time', async () => {
    let answer: (text: string) => void = () => undefined;
    mock.on('feishu_auth_status', () => new Promise<string>((r) => (answer = r)));
    show();
    await advance(POLL_INTERVAL_MS * 4);
    expect(mock.callsOf('feishu_auth_status')).toHaveLength(1);
    await act(async () => answer(authText(false)));
    await advance(POLL_INTERVAL_MS);
    expect(mock.callsOf('feishu_auth_status')).toHaveLength(2);
  });

  it('stops when the guide goes away', async () => {
    show();
    m!.unmount();
    m = null;
    await advance(POLL_INTERVAL_MS * 3);
    expect(mock.callsOf('feishu_auth_status')).toHaveLength(0);
  });

  it('the forced form never polls; its verify button completes a signed-in tool', async () => {
    signedIn = true;
    show(true);
    await advance(POLL_INTERVAL_MS * 3);
    expect(mock.callsOf('feishu_auth_status')).toHaveLength(0);
    act(() => q('[data-testid="setup-verify"]')!.click());
    await advance(0);
    expect(q('[data-testid="setup-succeeded"]')).not.toBeNull();
    await advance(SUCCESS_PAUSE_MS);
    expect(completed).toBe(1);
  });
});

describe('the verify button', () => {
  it.each<[string, (mock: MockTransport) => void, string, string | null]>([
    ['not signed in', () => {}, NOT_SIGNED_IN_TEXT, null],
    ['a missing tool', (mk) => mk.fail('feishu_auth_status', 'Feishu error: lark-cli not found'), '未找到 lark-cli',
      LARK_CLI_ON_PATH_HINT],
    ['another failure', (mk) => mk.fail('feishu_auth_status', 'Feishu error: lark-cli exec error: EACCES'),
      'Feishu error: lark-cli exec error: EACCES', null],
  ])('%s shows its reason under the button, and what to do where there is something', async (_, script, reason, hint) => {
    script(mock);
    show(true);
    act(() => q('[data-testid="setup-verify"]')!.click());
    await advance(0);
    expect(q('[data-testid="setup-error-reason"]')?.textContent).toBe(reason);
    expect(q('[data-testid="setup-error-hint"]')?.textContent ?? null).toBe(hint);
    expect((q('[data-testid="setup-verify"]') as HTMLButtonElement).disabled).toBe(false);
    expect(completed).toBe(0);
  });
});
