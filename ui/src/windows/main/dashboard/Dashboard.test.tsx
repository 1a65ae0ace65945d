import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../../ipc';
import { resetSession, setSessionError } from '../../../stores/session';
import { configNoticeStore, loadConfigNotice } from '../../../stores/configNotice';
import { followTray, TRAY_SHOWN_EVENT, trayStore } from '../../../stores/tray';
import { byText, click, flush, pageBackEnd, type PageBackEnd } from '../../../test/pageBackEnd';
import { mount, type Mounted } from '../../../test/render';
import { CLOSE_REQUESTED_EVENT, Dashboard } from './Dashboard';

let backEnd: PageBackEnd;
let page: Mounted | null = null;
const openSettings = vi.fn();
const signedIn = {
  isRegistered: true,
  isLoggedIn: true,
  user: { sub: 'u', username: 'lin', email: 'lin@example.com', nickname: 'xiao lin' },
  expiresAt: null,
  serverUrl: '',
};

async function show(script: (b: PageBackEnd) => void = () => undefined) {
  backEnd = pageBackEnd();
  script(backEnd);
  page = mount(<Dashboard onOpenSettings={openSettings} />);
  await flush();
}

const root = () => page!.container;
const nav = () => root().querySelector('nav')!;

afterEach(() => {
  page?.unmount();
  page = null;
  setTransport(null);
  openSettings.mockReset();
  resetSession();
  trayStore.set({ shown: true });
  configNoticeStore.set({ notice: null });
});

describe('the dashboard', () => {
  it('the sidebar lists four pages and "设置"; a page shows when selected; home reads the status again', async () => {
    await show();
    expect([...nav().querySelectorAll('button')].map((b) => b.textContent)).toEqual(['总览', '历史记录', '词典', '账号与个性化', '设置']);
    expect(root().querySelector('[data-page="home"]')).not.toBeNull();
    await click(byText(nav(), 'button', '历史记录'));
    expect(root().querySelector('[data-page="history"]')).not.toBeNull();
    await click(byText(nav(), 'button', '词典'));
    expect(root().querySelector('[data-page="dictionary"]')).not.toBeNull();
    expect(backEnd.mock.callsOf('get_app_status')).toHaveLength(1);
    await click(byText(nav(), 'button', '总览'));
    expect(backEnd.mock.callsOf('get_app_status')).toHaveLength(2);
    await click(byText(nav(), 'button', '设置'));
    expect(openSettings).toHaveBeenCalledTimes(1);
  });

  it('the title bar: a drag region, then the window buttons', async () => {
    await show();
    const header = root().querySelector('header')!;
    expect(header.firstElementChild?.hasAttribute('data-drag-region')).toBe(true);
    expect([...header.querySelectorAll('button')].map((b) => b.getAttribute('aria-label'))).toEqual([
      '登录',
      'Minimize window',
      'Toggle maximize window',
      'Close window',
    ]);
  });

  it('signed out, the account button opens the settings', async () => {
    await show();
    await click(root().querySelector('button[aria-label="登录"]'));
    expect(openSettings).toHaveBeenCalledTimes(1);
  });

  it('signed in: the initial, the menu, closed by a press outside; its items', async () => {
    await show((b) => b.mock.answer('auth_get_status', signedIn).answer('auth_logout', null));
    const account = root().querySelector('button[aria-label="账号"]')!;
    expect(account.textContent).toBe('X');
    await click(account);
    const menu = () => root().querySelector('[data-testid="account-menu"]');
    expect(menu()?.textContent).toBe('xiao linlin@example.com账号设置退出登录');
    await act(async () => menu()!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })));
    expect(menu()).not.toBeNull();
    await act(async () => document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })));
    expect(menu()).toBeNull();

    await click(account);
    await click(byText(menu()!, 'button', '账号设置'));
    expect(menu()).toBeNull();
    expect(openSettings).toHaveBeenCalledTimes(1);

    await click(account);
    await click(byText(menu()!, 'button', '退出登录'));
    expect(menu()).toBeNull();
    expect(backEnd.mock.callsOf('auth_logout')).toHaveLength(1);
  });

  it('the error strip shows the session error', async () => {
    await show();
    expect(root().querySelector('[data-testid="error-strip"]')).toBeNull();
    await act(async () => setSessionError('麦克风打不开'));
    expect(root().querySelector('[data-testid="error-strip"]')?.textContent).toBe('麦克风打不开');
  });

  it('the strip tells what became of a settings file that could not be loaded', async () => {
    const notice = '设置文件无法解析，已恢复为默认设置；原文件已另存为 /d/config.json.corrupt-0123456789abcdef';
    await show((b) => b.mock.answer('get_config_notice', notice));
    await act(async () => loadConfigNotice());
    expect(root().querySelector('[data-testid="error-strip"]')?.textContent).toBe(notice);
  });

  it('the usage guide opens from the home page and closes with "知道了"', async () => {
    await show();
    await click(byText(root(), 'button', '使用指南'));
    const guide = root().querySelector('[role="dialog"][aria-label="使用指南"]');
    expect(guide?.textContent).toContain('3 步快速上手 talvo');
    expect(guide?.textContent).toContain('1. 开始录音按住您的语音热键开始口述，松开后自动转写并注入当前光标位置。');
    await click(byText(guide!, 'button', '知道了'));
    expect(root().querySelector('[role="dialog"]')).toBeNull();
  });

  it('the close button with no close action opens the close dialog', async () => {
    await show();
    await click(root().querySelector('button[aria-label="Close window"]'));
    expect(root().querySelector('[data-testid="close-dialog"]')).not.toBeNull();
    await click(byText(root().querySelector('[data-testid="close-dialog"]')!, 'button', '取消'));
    expect(root().querySelector('[data-testid="close-dialog"]')).toBeNull();
  });

  it('without a tray, minimize and the close dialog\'s 最小化 go to the taskbar, and the dialog says why', async () => {
    await show((b) => b.mock.answer('get_tray_shown', false).answer('window:minimize', null).answer('window:hide', null));
    const stop = followTray();
    await flush();
    expect(trayStore.get().shown).toBe(false);
    await click(root().querySelector('button[aria-label="Minimize window"]'));
    await click(root().querySelector('button[aria-label="Close window"]'));
    const dialog = root().querySelector('[data-testid="close-dialog"]')!;
    expect(dialog.querySelector('[data-testid="no-tray"]')?.textContent).toContain('任务栏');
    await click(byText(dialog, 'button', '确认'));
    expect(backEnd.mock.callsOf('window:minimize')).toHaveLength(2);
    expect(backEnd.mock.callsOf('window:hide')).toHaveLength(0);

    // A tray host that comes back: hidden to the tray again.
    await act(async () => backEnd.mock.emit(TRAY_SHOWN_EVENT, { shown: true }));
    await click(root().querySelector('button[aria-label="Minimize window"]'));
    expect(backEnd.mock.callsOf('window:hide')).toHaveLength(1);
    stop();
  });

  it('a close from the window manager with no close action opens the close dialog', async () => {
    await show();
    expect(root().querySelector('[data-testid="close-dialog"]')).toBeNull();
    await act(async () => backEnd.mock.emit(CLOSE_REQUESTED_EVENT));
    expect(root().querySelector('[data-testid="close-dialog"]')).not.toBeNull();
  });
});
