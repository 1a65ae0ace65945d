import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defaultConfig } from '../../../api/defaults';
import type { AppConfig } from '../../../api/types';
import { setTransport } from '../../../ipc';
import { FOCUS_CHANGED_EVENT } from '../../../ipc/window';
import { accountStore } from '../../../stores/account';
import { byText, click, flush, pageBackEnd, type PageBackEnd } from '../../../test/pageBackEnd';
import { mount, type Mounted } from '../../../test/render';
import { HomePage } from './HomePage';
import { STATUS_POLL_MS } from './ServiceStatus';

const NOT_READY = {
  checks: [
    { id: 'microphone', label: '麦克风', ok: false, settingsPanel: 'microphone' },
    { id: 'accessibility', label: '辅助功能', ok: true, settingsPanel: null },
  ],
  ready: false,
};
const READY = { checks: NOT_READY.checks.map((c) => ({ ...c, ok: true })), ready: true };

let backEnd: PageBackEnd;
let page: Mounted | null = null;
const openSettings = vi.fn();

async function show(config: AppConfig = defaultConfig(), script: (b: PageBackEnd) => void = () => undefined) {
  backEnd = pageBackEnd(config);
  script(backEnd);
  page = mount(<HomePage onOpenSettings={openSettings} onOpenGuide={() => undefined} />);
  await flush();
}

const $ = (s: string) => page!.container.querySelector(s);
const reads = (cmd: string) => backEnd.mock.callsOf(cmd).length;

beforeEach(() => {
  openSettings.mockReset();
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterEach(() => {
  page?.unmount();
  page = null;
  setTransport(null);
  vi.useRealTimers();
});

describe('the status card', () => {
  it('reads at creation, on "app:status", on "config:updated" and when the window gains the focus', async () => {
    await show();
    expect([reads('get_app_status'), reads('get_stt_models')]).toEqual([1, 1]);

    await act(async () => backEnd.mock.emit('app:status', NOT_READY));
    await flush();
    expect($('[data-testid="permissions-card"]')).not.toBeNull();
    expect(reads('get_app_status')).toBe(1);

    await act(async () => backEnd.mock.emit('config:updated'));
    await flush();
    expect(reads('get_app_status')).toBe(2);
    expect($('[data-testid="permissions-card"]')).toBeNull();

    await act(async () => backEnd.mock.emit(FOCUS_CHANGED_EVENT, false));
    await flush();
    expect([reads('get_app_status'), reads('get_stt_models')]).toEqual([2, 1]);
    await act(async () => backEnd.mock.emit(FOCUS_CHANGED_EVENT, true));
    await flush();
    expect([reads('get_app_status'), reads('get_stt_models')]).toEqual([3, 2]);
  });

  it('polls every 2,000 ms while the status is not ready, and stops once it is', async () => {
    vi.useFakeTimers();
    let answers = [NOT_READY, NOT_READY, READY];
    await show(defaultConfig(), (b) => b.mock.on('get_app_status', () => answers.shift() ?? READY));
    expect(reads('get_app_status')).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(STATUS_POLL_MS - 1));
    expect(reads('get_app_status')).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(reads('get_app_status')).toBe(2);
    await act(() => vi.advanceTimersByTimeAsync(STATUS_POLL_MS));
    expect(reads('get_app_status')).toBe(3);
    await act(() => vi.advanceTimersByTimeAsync(10 * STATUS_POLL_MS));
    expect(reads('get_app_status')).toBe(3);
    answers = [];
  });

  it('a ready status never starts the polling, and the page leaves no timer', async () => {
    vi.useFakeTimers();
    await show();
    await act(() => vi.advanceTimersByTimeAsync(5 * STATUS_POLL_MS));
    expect(reads('get_app_status')).toBe(1);
    page!.unmount();
    page = null;
    expect(vi.getTimerCount()).toBe(0);
  });

  it('signed out on the default settings: three checks not ready, each with its action', async () => {
    await show();
    expect($('[data-testid="service-headline"]')?.textContent).toBe('服务不可用 · 3 项未就绪');
    expect($('[data-testid="service-details"]')).toBeNull();
    await click($('[data-testid="service-card"] button'));
    const rows = [...page!.container.querySelectorAll('[data-testid^="check-"]')].map((r) => r.textContent);
    expect(rows).toEqual(['账号未登录登录', 'ASR 服务豆包语音 · 需登录设置', '润色服务已开启 · 需登录设置']);
    await click(byText($('[data-testid="check-asr"]')!, 'button', '设置'));
    expect(openSettings).toHaveBeenCalledTimes(1);
    await click($('[data-testid="service-card"] button'));
    expect($('[data-testid="service-details"]')).toBeNull();
  });

  it('ready on the local model without clean-up', async () => {
    const config = defaultConfig();
    config.stt.provider = 'local';
    config.polish.enabled = false;
    await show(config, (b) =>
      b.mock.answer('get_stt_models', [{ id: 'sensevoice-small', name: 'SenseVoice', description: '', size: 1, languages: [], downloaded: true }]),
    );
    expect($('[data-testid="service-card"] button')?.textContent).toBe('服务可用·本地模型·未开启');
  });

  it('the login action signs in; a failure shows in the red box', async () => {
    await show(defaultConfig(), (b) => b.mock.fail('auth_login', '授权超时'));
    await click($('[data-testid="service-card"] button'));
    await click(byText($('[data-testid="check-account"]')!, 'button', '登录'));
    expect(backEnd.mock.callsOf('auth_login')).toHaveLength(1);
    expect($('[role="alert"]')?.textContent).toBe('授权超时');
  });

  it('the login button is disabled while a sign-in runs', async () => {
    await show();
    await act(async () => accountStore.set({ loading: true }));
    await click($('[data-testid="service-card"] button'));
    expect((byText($('[data-testid="check-account"]')!, 'button', '登录') as HTMLButtonElement).disabled).toBe(true);
    expect(page!.container.textContent).toContain('等待浏览器授权…');
  });
});

describe('the permissions card', () => {
  it('a chip per failed check, its gear opening the panel, the footnote with the shortcut', async () => {
    await show(defaultConfig(), (b) => b.mock.answer('get_app_status', NOT_READY).answer('open_privacy_settings', null));
    const card = $('[data-testid="permissions-card"]')!;
    expect(card.textContent).toContain('麦克风未授权');
    expect(card.textContent).not.toContain('辅助功能未授权');
    await click(card.querySelector('button[aria-label="打开麦克风设置"]'));
    expect(backEnd.mock.callsOf('open_privacy_settings').map((c) => c.args)).toEqual([{ panel: 'microphone' }]);
    expect(card.textContent).toContain('提示：按下Alt + Period也可快速申请权限');
  });

  it('a blank dictation shortcut: "未设置" on the card, "语音输入快捷键" in the footnote', async () => {
    const config = defaultConfig();
    config.hotkey.toggle = ' ';
    await show(config, (b) => b.mock.answer('get_app_status', NOT_READY));
    expect($('[data-testid="hotkey-toggle"]')?.textContent).toBe('未设置');
    expect($('[data-testid="permissions-card"]')?.textContent).toContain('提示：按下语音输入快捷键也可快速申请权限');
  });
});

describe('the home page', () => {
  it('shows the usage tiles from the stats', async () => {
    const config = defaultConfig();
    config.stats.totalCharsRaw = 1500;
    config.stats.totalDictationSeconds = 600;
    await show(config);
    const tiles = [...page!.container.querySelectorAll('[data-testid="usage-tile"]')].map((t) => t.textContent);
    expect(tiles).toEqual(['10 min总口述时间', '1.5K字口述字数', '20 min节省时间', '150每分钟字数平均口述速度']);
  });

  it('the assistant card triggers chat mode; a failure is only logged', async () => {
    await show(defaultConfig(), (b) => b.mock.fail('trigger_chat_mode', 'not available'));
    await click(byText(page!.container, 'button div', '语音助手')?.closest('button'));
    expect(backEnd.mock.callsOf('trigger_chat_mode')).toHaveLength(1);
    expect(console.error).toHaveBeenCalledWith('Failed to trigger chat mode', expect.anything());
  });
});
