import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defaultConfig } from '../../api/defaults';
import type { AppConfig } from '../../api/types';
import { setTransport } from '../../ipc';
import { MockTransport } from '../../ipc/mock';
import { accountStore } from '../../stores/account';
import { hotkeyMigrationsStore, hotkeyStatusStore } from '../../stores/hotkeys';
import { resetSession, sessionStateStore } from '../../stores/session';
import { settingsStore } from '../../stores/settings';
import { unsavedStore } from '../../stores/unsaved';
import { viewStore } from '../../stores/view';
import { mount, type Mounted } from '../../test/render';
import { App, KEEP_ALIVE_INTERVAL_MS } from './App';

// Settings whose services are ready without an account: the local model,
// no clean-up.
function readyConfig(): AppConfig {
  const c = defaultConfig();
  c.general.onboardingCompleted = true;
  c.stt.provider = 'local';
  c.polish.enabled = false;
  return c;
}

const MODELS = [{ id: 'sensevoice-small', name: 'SenseVoice', description: '', size: 1, languages: [], downloaded: true }];
const signedOut = { isRegistered: false, isLoggedIn: false, user: null, expiresAt: null, serverUrl: '' };

let mock: MockTransport;
let page: Mounted | null = null;

// Lets promise callbacks run; fake timers move only when the test says.
const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const wait = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
async function fire(event: string, payload: unknown = null) {
  await act(async () => mock.emit(event, payload));
  await flush();
}
const sent = () => mock.calls.map((c) => c.cmd).filter((c) => c === 'start_session' || c === 'stop_session');

async function start(config: AppConfig = readyConfig(), script: (m: MockTransport) => void = () => undefined) {
  mock = new MockTransport()
    .answer('app_is_ready', true)
    .answer('get_config', config)
    .answer('register_hotkeys', [])
    .answer('auth_refresh_if_needed', null)
    .answer('auth_get_status', signedOut)
    .answer('get_app_status', { checks: [], ready: true })
    .answer('get_stt_models', MODELS)
    .answer('start_session', null)
    .answer('stop_session', '')
    .answer('request_platform_permissions', null)
    .answer('app_exit', null)
    .answer('update_config', config)
    .answer('update_hotkeys', []);
  for (const op of ['window:show', 'window:hide', 'window:minimize', 'window:toggle-maximize']) mock.answer(op, null);
  script(mock);
  setTransport(mock);
  page = mount(<App />);
  await flush();
  await flush();
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  settingsStore.set({ config: defaultConfig(), isLoaded: false });
  accountStore.set({ status: null, loading: false, error: null, feishuAvailable: false });
  viewStore.set({ activeView: 'main' });
  hotkeyStatusStore.set({ failures: [] });
  hotkeyMigrationsStore.set({ migrations: [] });
  unsavedStore.set({ reason: null });
  resetSession();
});

afterEach(() => {
  page?.unmount();
  page = null;
  setTransport(null);
  vi.useRealTimers();
});

const $ = (selector: string) => page!.container.ownerDocument.querySelector(selector);
const button = (name: string) => $(`button[aria-label="${name}"]`) as HTMLButtonElement;
async function click(el: Element | null) {
  await act(async () => (el as HTMLElement).click());
  await flush();
}

describe('the dictation driver', () => {
  type Step =
    | ['press' | 'release', 'toggle' | 'translate' | 'chat']
    | ['state', string]
    | ['wait', number];
  const P = (k: 'toggle' | 'translate' | 'chat' = 'toggle'): Step => ['press', k];
  const R = (k: 'toggle' | 'translate' | 'chat' = 'toggle'): Step => ['release', k];
  const EVENT = { toggle: 'toggle', translate: 'toggle_translate', chat: 'toggle_chat' };

  it.each<[string, Step[], string[]]>([
    ['a tap of 100 ms leaves it recording; the next press stops it',
      [P(), ['state', 'recording'], ['wait', 100], R(), ['wait', 1000], P(), R()],
      ['start_session', 'stop_session']],
    ['held 2 s, the release stops it',
      [P(), ['state', 'recording'], ['wait', 2000], R()],
      ['start_session', 'stop_session']],
    ['a release before "recording" is ignored, even after a long hold',
      [P(), ['wait', 1000], R(), ['state', 'recording'], ['wait', 5000]],
      ['start_session']],
    ['... and the session goes on until the next press',
      [P(), ['wait', 1000], R(), ['state', 'recording'], ['wait', 5000], P()],
      ['start_session', 'stop_session']],
    ['any hotkey stops a recording',
      [P('translate'), ['state', 'recording'], ['wait', 50], R('translate'), P('chat')],
      ['start_session', 'stop_session']],
    ['the release of the stopping press does not stop again',
      [P(), ['state', 'recording'], R(), P(), ['wait', 2000], R()],
      ['start_session', 'stop_session']],
    ['nothing is sent while processing, polishing or ready',
      [['state', 'processing'], P(), R(), P('chat'), ['state', 'polishing'], P('translate'), ['state', 'ready'], P()],
      []],
    ['a press before "recording" asks for a start again',
      [P(), P()],
      ['start_session', 'start_session']],
  ])('%s', async (_, steps, expected) => {
    await start();
    for (const [what, arg] of steps) {
      if (what === 'wait') await wait(arg as number);
      else if (what === 'state') await fire('session:state_changed', { state: arg });
      else await fire(`hotkey:${EVENT[arg as 'toggle']}_${what === 'press' ? 'pressed' : 'released'}`);
    }
    expect(sent()).toEqual(expected);
  });

  it('each hotkey starts with its own options', async () => {
    const config = readyConfig();
    config.polish.enabled = true;
    config.ai.useBuiltin = false;
    config.ai.baseUrl = 'http://x';
    config.ai.apiKey = 'k';
    await start(config);
    for (const kind of ['toggle', 'toggle_translate', 'toggle_chat']) await fire(`hotkey:${kind}_pressed`);
    expect(mock.callsOf('start_session').map((c) => c.args.config)).toEqual([
      { mode: 'toggle', enablePolish: true, enableTranslation: false },
      { mode: 'toggle', enablePolish: true, enableTranslation: true },
      { mode: 'toggle', enablePolish: false, enableTranslation: false, enableChat: true },
    ]);
  });

  it('signed out on the built-in services: no start, the dashboard shows why for 5 s', async () => {
    const config = defaultConfig();  // built-in recognizer and clean-up, onboarding not done
    await start(config);
    expect(viewStore.get().activeView).toBe('onboarding');
    await fire('hotkey:toggle_pressed');
    expect(sent()).toEqual([]);
    expect(viewStore.get().activeView).toBe('main');
    expect(mock.callsOf('window:show').length).toBe(2);  // at mount and now
    expect($('[data-testid="error-strip"]')?.textContent).toBe('请检查服务是否已就绪');
    expect(mock.callsOf('request_platform_permissions')).toHaveLength(0);
    await wait(4999);
    expect($('[data-testid="error-strip"]')).not.toBeNull();
    await wait(1);
    expect($('[data-testid="error-strip"]')).toBeNull();
  });

  it('while changes run unsaved the strip says why, whichever window made them, until a save goes through', async () => {
    let unsaved: string | null = 'IO error: No space left on device (os error 28)';
    await start(readyConfig(), (m) => m.on('get_settings_unsaved', () => unsaved));
    expect($('[data-testid="error-strip"]')?.textContent).toBe(
      '设置未能保存，退出 talvo 后尚未保存的更改将丢失：IO error: No space left on device (os error 28)');
    unsaved = null;
    await fire('config:updated');
    await wait(200);
    expect($('[data-testid="error-strip"]')).toBeNull();
  });

  it('permissions missing: the message, then the permission request', async () => {
    await start();
    mock.answer('get_app_status', { checks: [], ready: false });
    await fire('hotkey:toggle_pressed');
    expect(sent()).toEqual([]);
    expect(sessionStateStore.get().error).toBe('系统权限未就绪，请允许麦克风和辅助功能');
    expect(mock.callsOf('request_platform_permissions')).toHaveLength(1);
  });

  it('a session error stays until the next recording starts, whatever states and timers come first', async () => {
    await start();
    // A cloud recognition that broke after some text: Ready, the error, and
    // the Idle of the paste.
    await fire('session:state_changed', { state: 'processing' });
    await fire('session:state_changed', { state: 'ready' });
    await fire('session:error', { message: 'STT error: Server closed connection before the final result' });
    await fire('session:state_changed', { state: 'idle' });
    await wait(60_000);
    expect($('[data-testid="error-strip"]')?.textContent).toBe('STT error: Server closed connection before the final result');
    await fire('session:error', { message: 'second' });
    expect(sessionStateStore.get().error).toBe('second');
    await fire('session:state_changed', { state: 'recording' });
    expect(sessionStateStore.get().error).toBeNull();
    await wait(200);
    expect($('[data-testid="error-strip"]')).toBeNull();
  });

  it('a refused start\'s reason clears on its timer, not a session error that came after it', async () => {
    await start(defaultConfig());
    await fire('hotkey:toggle_pressed');
    expect(sessionStateStore.get().error).toBe('请检查服务是否已就绪');
    await wait(1000);
    await fire('session:error', { message: 'Audio error: no device' });
    await wait(10_000);
    expect(sessionStateStore.get().error).toBe('Audio error: no device');
  });

  it('a press before the stored settings have loaded is decided on them once they have', async () => {
    let answer: (c: AppConfig) => void = () => undefined;
    await start(readyConfig(), (m) => m.on('get_config', () => new Promise<AppConfig>((r) => (answer = r))));
    await fire('hotkey:toggle_pressed');
    const before = { sent: sent(), error: sessionStateStore.get().error };
    await act(async () => answer(readyConfig()));
    await flush();
    expect(before).toEqual({ sent: [], error: null });
    expect(sent()).toEqual(['start_session']);
    expect(sessionStateStore.get().error).toBeNull();
    expect(mock.callsOf('window:show').length).toBe(1);  // at mount only
  });

  it('a press while the settings cannot be read says so and starts nothing', async () => {
    await start(readyConfig(), (m) => m.fail('get_config', 'IO error: Permission denied (os error 13)'));
    await fire('hotkey:toggle_pressed');
    expect(sent()).toEqual([]);
    expect(sessionStateStore.get().error).toBe('读取设置失败：IO error: Permission denied (os error 13)');
  });

  it('a refused start is only logged', async () => {
    await start();
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    mock.fail('start_session', 'Session error: not idle');
    await fire('hotkey:toggle_chat_pressed');
    expect(errors).toHaveBeenCalledWith('Failed to start chat session', expect.anything());
    expect(sessionStateStore.get().error).toBeNull();
  });
});

describe('the main window', () => {
  it('registers the hotkeys once and shows what the back end replaced until "✕"', async () => {
    const config = readyConfig();
    config.hotkey = { toggle: 'Ctrl+Nope', toggleTranslate: 'Alt+Slash', toggleChat: 'Bad+Key' };
    await start(config, (m) =>
      m.answer('register_hotkeys', [
        { field: 'toggle', oldValue: 'Ctrl+Nope', newValue: 'Alt+Period' },
        { field: 'toggleChat', oldValue: 'Bad+Key', newValue: 'Alt+Space' },
      ]),
    );
    expect(mock.callsOf('register_hotkeys')).toEqual([{ cmd: 'register_hotkeys', args: { config: config.hotkey } }]);
    expect($('[data-testid="hotkey-banner"]')?.textContent).toBe(
      '⚠检测到 2 个无效热键已自动修正：toggle（Ctrl+Nope → Alt+Period）toggleChat（Bad+Key → Alt+Space），请前往设置确认。✕',
    );
    await fire('config:updated');
    expect(mock.callsOf('register_hotkeys')).toHaveLength(1);
    await click(button('关闭提示'));
    expect($('[data-testid="hotkey-banner"]')).toBeNull();
  });

  it('at start, a shortcut another application holds is shown on the home page with its reason until it is replaced', async () => {
    const config = readyConfig();
    config.hotkey = { toggle: 'Ctrl+Alt+T', toggleTranslate: 'Alt+Slash', toggleChat: 'Alt+Space' };
    const failure = 'Failed to register toggle shortcut: Ctrl+Alt+T is taken by another application';
    await start(config, (m) => m.fail('register_hotkeys', failure));
    const card = $('[data-testid="shortcuts-card"]');
    expect(card?.textContent).toContain('快捷键未生效');
    expect($('[data-testid="shortcut-failure-toggle"]')?.textContent).toBe(`语音输入Ctrl + Alt + T${failure}`);
    expect($('[data-testid="shortcut-failure-toggleTranslate"]')).toBeNull();
    expect($('[data-testid="shortcut-failure-toggleChat"]')).toBeNull();
    // No banner of repairs: nothing was replaced.
    expect($('[data-testid="hotkey-banner"]')).toBeNull();

    // Its button opens the settings.
    await click([...card!.querySelectorAll('button')].find((b) => b.textContent === '更换快捷键')!);
    expect($('[data-testid="settings-modal"]')).not.toBeNull();

    // Another window chose another dictation shortcut: the failure is old news.
    mock.answer('get_config', { ...config, hotkey: { ...config.hotkey, toggle: 'Ctrl+Alt+D' } });
    await fire('config:updated');
    await flush();
    expect($('[data-testid="shortcuts-card"]')).toBeNull();
  });

  it('a stored shortcut repaired to a default another application holds is announced, and its failure shows under the repaired text', async () => {
    const config = readyConfig();
    config.hotkey = { toggle: 'Alt+Period', toggleTranslate: 'Alt+Slash', toggleChat: 'Meta+K' };
    const failure = 'Failed to register toggle_chat shortcut: Alt+Space is taken by another application';
    const repaired = { ...config, hotkey: { ...config.hotkey, toggleChat: 'Alt+Space' } };
    await start(config, (m) =>
      m.fail(
        'register_hotkeys',
        `${failure}\nRepaired shortcuts: [{"field":"toggleChat","oldValue":"Meta+K","newValue":"Alt+Space"}]`,
      ),
    );
    expect($('[data-testid="hotkey-banner"]')?.textContent).toBe(
      '⚠检测到 1 个无效热键已自动修正：toggleChat（Meta+K → Alt+Space），请前往设置确认。✕',
    );

    // The back end saved the repair and said so: the settings reload.
    mock.answer('get_config', repaired);
    await fire('config:updated');
    await flush();
    expect($('[data-testid="shortcut-failure-toggleChat"]')?.textContent).toBe(`随便说Alt + Space${failure}`);
    expect($('[data-testid="shortcut-failure-toggle"]')).toBeNull();
    expect($('[data-testid="hotkey-banner"]')).not.toBeNull();

    // And under the chat field of the settings, which now holds Alt+Space.
    await click([...$('[data-testid="shortcuts-card"]')!.querySelectorAll('button')].find((b) => b.textContent === '更换快捷键')!);
    await click([...$('[data-testid="settings-modal"]')!.querySelectorAll('button')].find((b) => b.textContent?.includes('快捷键'))!);
    const chat = $('input[aria-label="随便说（切换） shortcut"]') as HTMLInputElement;
    expect(chat.value).toBe('Alt+Space');
    expect(chat.closest('div.rounded-xl')!.querySelector('[data-testid="shortcut-failed"]')?.textContent).toBe(failure);
  });

  it('a repair is announced even when the registration fails for another reason', async () => {
    const config = readyConfig();
    config.hotkey = { toggle: '', toggleTranslate: '', toggleChat: '' };
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await start(config, (m) =>
      m.fail(
        'register_hotkeys',
        'Failed to unregister shortcuts: no display\nRepaired shortcuts: [{"field":"toggle","oldValue":"","newValue":"Alt+Period"}]',
      ),
    );
    expect($('[data-testid="hotkey-banner"]')?.textContent).toBe(
      '⚠检测到 1 个无效热键已自动修正：toggle（ → Alt+Period），请前往设置确认。✕',
    );
    expect($('[data-testid="shortcuts-card"]')).toBeNull();
  });

  it('keeps the sign-in fresh at mount and every 10 minutes, a failed renewal included', async () => {
    await start(readyConfig(), (m) => m.fail('auth_refresh_if_needed', 'Auth error: offline'));
    expect(mock.callsOf('auth_refresh_if_needed')).toHaveLength(1);
    expect(mock.callsOf('auth_get_status').length).toBeGreaterThanOrEqual(1);
    const reads = mock.callsOf('auth_get_status').length;
    await wait(KEEP_ALIVE_INTERVAL_MS);
    expect(mock.callsOf('auth_refresh_if_needed')).toHaveLength(2);
    expect(mock.callsOf('auth_get_status').length).toBe(reads + 1);
    page!.unmount();
    page = null;
    await wait(KEEP_ALIVE_INTERVAL_MS);
    expect(mock.callsOf('auth_refresh_if_needed')).toHaveLength(2);
  });

  it('"tray:show_window" leaves the onboarding for the dashboard', async () => {
    await start(defaultConfig());
    expect($('[data-page="onboarding"]')).not.toBeNull();
    await fire('tray:show_window');
    expect($('[data-page="main"]')).not.toBeNull();
  });

  it.each<[string, boolean, string]>([
    ['to the tray', true, 'window:hide'],
    ['to the taskbar', false, 'window:minimize'],
  ])('minimize goes %s', async (_, toTray, op) => {
    const config = readyConfig();
    config.general.minimizeToTray = toTray;
    await start(config);
    await click(button('Minimize window'));
    expect(mock.calls.map((c) => c.cmd).filter((c) => c.startsWith('window:') && c !== 'window:show')).toEqual([op]);
    await click(button('Toggle maximize window'));
    expect(mock.callsOf('window:toggle-maximize')).toHaveLength(1);
  });

  it.each<[string, 'quit' | 'minimize', string]>([
    ['quit', 'quit', 'app_exit'],
    ['minimize', 'minimize', 'window:hide'],
  ])('close with the close action %s acts at once', async (_, action, cmd) => {
    const config = readyConfig();
    config.general.closeAction = action;
    await start(config);
    await click(button('Close window'));
    expect($('[data-testid="close-dialog"]')).toBeNull();
    expect(mock.callsOf(cmd)).toHaveLength(1);
  });

  it('the close dialog: "退出程序" with "不再提示" stores "quit" and exits; "取消" does nothing', async () => {
    await start();
    await click(button('Close window'));
    expect($('[data-testid="close-dialog"]')?.textContent).toContain('选择关闭窗口时的行为');
    expect(($('input[value="minimize"]') as HTMLInputElement).checked).toBe(true);
    await click($('[data-testid="close-dialog"]'));  // outside the panel: nothing
    expect($('[data-testid="close-dialog"]')).not.toBeNull();
    const byText = (t: string) => [...document.querySelectorAll('button')].find((b) => b.textContent === t)!;
    await click(byText('取消'));
    expect($('[data-testid="close-dialog"]')).toBeNull();
    expect(mock.callsOf('app_exit')).toHaveLength(0);

    await click(button('Close window'));
    await click($('input[value="quit"]'));
    await click($('input[type="checkbox"]'));
    await click(byText('确认'));
    expect($('[data-testid="close-dialog"]')).toBeNull();
    expect(mock.callsOf('update_config').map((c) => c.args)).toEqual([
      { partial: { general: { closeAction: 'quit' } }, withHistory: false },
    ]);
    expect(mock.callsOf('app_exit')).toHaveLength(1);
  });

  it.each<[string, (answer: (ok: boolean) => void) => void, string | null]>([
    ['answered: then the exit', (answer) => answer(true), null],
    ['refused: the reason, no exit', (answer) => answer(false), '关闭方式未能保存：disk full'],
    ['unanswered for 3 s: told, no exit', () => undefined, '关闭方式未能保存：3 秒内没有保存完成'],
  ])('the close dialog asks for the exit only once "不再提示" is written (%s)', async (_, settle, told) => {
    let answer: (ok: boolean) => void = () => undefined;
    await start(readyConfig(), (m) =>
      m.on('update_config', () => new Promise((resolve, reject) => {
        answer = (ok) => (ok ? resolve(readyConfig()) : reject(new Error('disk full')));
      })),
    );
    await click(button('Close window'));
    await click($('input[value="quit"]'));
    await click($('input[type="checkbox"]'));
    const confirm = [...document.querySelectorAll('button')].find((b) => b.textContent === '确认')!;
    await click(confirm);
    expect(mock.callsOf('update_config')).toHaveLength(1);
    expect(mock.callsOf('app_exit')).toHaveLength(0);
    expect(confirm.disabled).toBe(true);
    settle(answer);
    await wait(3000);
    expect(mock.callsOf('app_exit')).toHaveLength(told ? 0 : 1);
    expect($('[data-testid="close-failure"]')?.textContent ?? null).toBe(told);
    if (told) expect($('[data-testid="close-dialog"]')).not.toBeNull();
    answer(true);  // the window's later writes queue behind this one
    await flush();
  });

  it.each(['quit', 'minimize'])('"取消" while "不再提示" is being written calls the close off (%s): the write goes on, no exit or minimise follows', async (choice) => {
    let answer: () => void = () => undefined;
    await start(readyConfig(), (m) =>
      m.on('update_config', () => new Promise((resolve) => {
        answer = () => resolve(readyConfig());
      })),
    );
    await click(button('Close window'));
    await click($(`input[value="${choice}"]`));
    await click($('input[type="checkbox"]'));
    const byText = (t: string) => [...document.querySelectorAll('button')].find((b) => b.textContent === t)!;
    await click(byText('确认'));
    await click(byText('取消'));
    expect($('[data-testid="close-dialog"]')).toBeNull();
    answer();
    await flush();
    expect(mock.callsOf('update_config').map((c) => c.args.partial)).toEqual([{ general: { closeAction: choice } }]);
    expect(mock.calls.map((c) => c.cmd).filter((c) => ['app_exit', 'window:hide', 'window:minimize'].includes(c))).toEqual([]);
  });

  it('the settings modal opens from the dashboard and closes on the overlay', async () => {
    await start();
    const open = [...document.querySelectorAll('button')].find((b) => b.textContent === '设置')!;
    await click(open);
    expect($('[data-testid="settings-modal"]')).not.toBeNull();
    await click($('[data-testid="settings-modal"] [data-page]'));
    expect($('[data-testid="settings-modal"]')).not.toBeNull();
    await click($('[data-testid="settings-modal"]'));
    expect($('[data-testid="settings-modal"]')).toBeNull();
  });

  it('typing the App ID in the settings over the dashboard: one write and one whole read per keystroke', async () => {
    let stored = readyConfig();
    await start(stored, (m) =>
      m.on('get_config', () => structuredClone(stored)).on('update_config', ({ partial }) => {
        stored = { ...stored, ...structuredClone(partial as Partial<AppConfig>) };
        // As the back end: the answer, then every window hears of the change.
        queueMicrotask(() => m.emit('config:updated'));
        return structuredClone(stored);
      }),
    );
    await click([...document.querySelectorAll('button')].find((b) => b.textContent === '设置')!);
    await click([...document.querySelectorAll('nav button')].find((b) => b.textContent === '语音识别')!);
    await click($('[data-testid="engine-volc-custom"]'));
    const appId = $('input[aria-label="App ID"]') as HTMLInputElement;
    const reads = mock.callsOf('get_config').length;
    const writes = mock.callsOf('update_config').length;
    for (const value of ['a', 'ab', 'abc']) {
      await act(async () => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(appId, value);
        appId.dispatchEvent(new Event('input', { bubbles: true }));
      });
      await flush();
      await flush();
    }
    expect(mock.callsOf('update_config').length - writes).toBe(3);
    expect(mock.callsOf('get_config').length - reads).toBe(3);
    expect(settingsStore.get().config.volcAsr.appId).toBe('abc');
  });

  it('listeners whose registration completes after the page went are removed', async () => {
    mock = new MockTransport();
    await start(readyConfig(), (m) => m.holdListens());
    page!.unmount();
    page = null;
    mock.releaseListens();
    await flush();
    for (const e of ['hotkey:toggle_pressed', 'session:state_changed', 'config:updated', 'tray:show_window']) {
      expect(mock.listenerCount(e)).toBe(0);
    }
  });
});
