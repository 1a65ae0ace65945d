import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defaultConfig } from '../../api/defaults';
import type { AppConfig, KeyringNote, ModelInfo } from '../../api/types';
import { setTransport } from '../../ipc';
import { MockTransport } from '../../ipc/mock';
import { hotkeyStatusStore } from '../../stores/hotkeys';
import { resetModelDownloads } from '../../stores/modelDownloads';
import { settingsStore } from '../../stores/settings';
import { viewStore } from '../../stores/view';
import { mount, type Mounted } from '../../test/render';
import { MODEL_BY_HAND_HINT } from '../../lib/failureHelp';
import { ErrorStrip } from '../main/ErrorStrip';
import { engineChoice, selectedEngine, shownLanguage, type EngineKey } from './engines';
import { clearRefusals } from './refusals';
import { SettingsPanel } from './SettingsPanel';
import { AUTOSTART_STALE_TEXT } from './GeneralPage';
import { writeSection } from './write';

// A section as the pages write it: its service key only when that is the
// field changed (the window's copy may lack the key the back end holds).
function asWritten(section: string, fields: object): Record<string, unknown> {
  const written = { ...fields } as Record<string, unknown>;
  if (section === 'ai') delete written.apiKey;
  if (section === 'volcAsr') delete written.accessToken;
  return written;
}

// As the back end merges a patch: field by field within each section.
function mergedSections(config: AppConfig, partial: unknown): AppConfig {
  const next = structuredClone(config) as unknown as Record<string, object>;
  for (const [section, fields] of Object.entries(structuredClone(partial) as Record<string, object>)) next[section] = { ...next[section], ...fields };
  return next as unknown as AppConfig;
}

let mock: MockTransport;
let config: AppConfig;
let models: ModelInfo[];
let page: Mounted | null = null;
let closed = 0;
let autostartEntry = false;
let downloads: { modelId: string; answer: () => void; fail: (e: Error) => void }[];
// What get_stt_downloads answers: the downloads the back end runs.
let runningDownloads: { modelId: string; percent: number; bytesDownloaded: number }[];

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const wait = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const q = (id: string) => document.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;
const byLabel = (label: string) => document.querySelector(`[aria-label="${label}"]`) as HTMLInputElement;
const button = (text: string) => [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === text)!;
const updates = () => mock.callsOf('update_config').map((c) => c.args.partial as Record<string, unknown>);

const sensevoice = (downloaded: boolean): ModelInfo => ({
  id: 'sensevoice-small', name: 'SenseVoice Small', description: '', size: 234, languages: [], downloaded,
});

async function click(el: Element) {
  await act(async () => (el as HTMLElement).click());
  await flush();
}

async function goTo(label: string) {
  const nav = [...document.querySelectorAll('nav button')].find((b) => b.textContent === label)!;
  await click(nav);
}

async function change(el: HTMLInputElement | HTMLSelectElement, value: string) {
  await act(async () => {
    const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(el, value);
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
  });
  await flush();
}

async function key(el: HTMLElement, type: 'keydown' | 'keyup', init: KeyboardEventInit) {
  await act(async () => {
    el.dispatchEvent(new KeyboardEvent(type, { bubbles: true, cancelable: true, ...init }));
  });
  await flush();
}

beforeEach(async () => {
  vi.useFakeTimers();
  config = defaultConfig();
  autostartEntry = false;
  models = [sensevoice(false)];
  downloads = [];
  runningDownloads = [];
  resetModelDownloads();
  closed = 0;
  settingsStore.set({ config: defaultConfig(), isLoaded: false });
  hotkeyStatusStore.set({ failures: [] });
  clearRefusals();
  mock = new MockTransport()
    .answer('app_is_ready', true)
    .on('get_config', () => structuredClone(config))
    .on('update_config', (args) => {
      const partial = args.partial as Partial<AppConfig>;
      config = mergedSections(config, partial);
      return structuredClone(config);
    })
    .on('update_hotkeys', () => [])
    .on('set_shortcut_capture', (args) => (args.capturing ? null : []))
    .on('get_stt_models', () => structuredClone(models))
    .answer('get_vad_status', { downloaded: false, size: 2 })
    .answer('open_models_dir', null)
    .answer('set_autostart', null)
    .on('get_autostart', () => autostartEntry)
    .on('delete_stt_model', () => {
      models = [sensevoice(false)];
      return null;
    })
    .on('get_stt_downloads', () => runningDownloads)
    .on('download_stt_model', (args) =>
      new Promise<void>((answer, fail) => downloads.push({ modelId: args.modelId as string, answer: () => answer(), fail })));
  setTransport(mock);
  page = mount(<SettingsPanel onClose={() => closed++} />);
  await flush();
  await flush();
});

afterEach(() => {
  page?.unmount();
  page = null;
  setTransport(null);
  vi.useRealTimers();
});

describe('the engine cards', () => {
  const cfg = (provider: string, useBuiltin: boolean, modelId: string) => {
    const c = defaultConfig();
    c.stt.provider = provider;
    c.volcAsr.useBuiltin = useBuiltin;
    c.stt.modelId = modelId;
    return c;
  };

  it('the selected card follows provider, built-in credentials and model id', () => {
    const rows: [string, boolean, string, EngineKey | null][] = [
      ['volc', true, 'sensevoice-small', 'volc'],
      ['volc', false, 'sensevoice-small', 'volc-custom'],
      ['sensevoice', true, 'sensevoice-small', 'sensevoice-small'],
      ['sensevoice', false, '', 'sensevoice-small'],
      ['local', true, 'whisper-base', null],
    ];
    for (const [provider, builtin, modelId, expected] of rows) {
      expect(selectedEngine(cfg(provider, builtin, modelId)), `${provider} ${builtin} ${modelId}`).toBe(expected);
    }
  });

  it('choosing a card writes both whole sections, the local one only once downloaded', () => {
    const c = cfg('sensevoice', true, 'sensevoice-small');
    c.volcAsr.appId = 'kept';
    expect(engineChoice('volc', c, [])).toEqual({
      stt: { ...c.stt, provider: 'volc' }, volcAsr: { ...c.volcAsr, enabled: true, useBuiltin: true },
    });
    expect(engineChoice('volc-custom', c, [])).toEqual({
      stt: { ...c.stt, provider: 'volc' }, volcAsr: { ...c.volcAsr, enabled: true, useBuiltin: false },
    });
    expect(engineChoice('sensevoice-small', c, [sensevoice(false)])).toBeNull();
    expect(engineChoice('sensevoice-small', c, [sensevoice(true)])).toEqual({
      stt: { ...c.stt, provider: 'sensevoice', modelId: 'sensevoice-small' }, volcAsr: { ...c.volcAsr, enabled: false },
    });
  });

  it('the short language forms show as their regional option', () => {
    expect(['zh', 'en', 'ja', 'zh-CN', 'fr'].map(shownLanguage)).toEqual(['zh-CN', 'en-US', 'ja-JP', 'zh-CN', 'fr']);
  });
});

describe('the settings panel', () => {
  it('starts on the general page; the close button runs the close action', async () => {
    expect(q('settings-title')!.textContent).toBe('通用');
    await click(byLabel('Close window'));
    expect(closed).toBe(1);
  });

  it('each control writes its whole section with the one field changed', async () => {
    const stored = () => structuredClone(config);
    const rows: { page: string; act: () => Promise<void>; section: keyof AppConfig; field: string; value: unknown }[] = [
      { page: '通用', act: () => change(byLabel('界面语言') as unknown as HTMLSelectElement, 'en-US'), section: 'general', field: 'language', value: 'en-US' },
      { page: '通用', act: () => click(byLabel('最小化到托盘')), section: 'general', field: 'minimizeToTray', value: false },
      { page: '语音识别', act: () => change(byLabel('识别语言偏好') as unknown as HTMLSelectElement, 'yue'), section: 'stt', field: 'language', value: 'yue' },
      { page: 'AI 润色', act: () => click(byLabel('启用 AI 润色')), section: 'polish', field: 'enabled', value: false },
      { page: 'AI 润色', act: () => click(button('自定义配置')), section: 'ai', field: 'useBuiltin', value: false },
      { page: 'AI 润色', act: () => change(byLabel('模型'), 'gpt-x'), section: 'ai', field: 'model', value: 'gpt-x' },
      { page: '翻译', act: () => change(byLabel('目标语言') as unknown as HTMLSelectElement, 'ja-JP'), section: 'translation', field: 'targetLanguage', value: 'ja-JP' },
    ];
    for (const row of rows) {
      await goTo(row.page);
      const before = stored();
      const n = updates().length;
      await row.act();
      await flush();
      expect(updates().length, row.field).toBe(n + 1);
      expect(updates()[n], row.field).toEqual({ [row.section]: { ...asWritten(row.section, before[row.section]), [row.field]: row.value } });
    }
  });

  // Read while the keyring was locked, the window's copy holds no key; the
  // back end has it once the keyring opened. A change beside it keeps it.
  it('a key the window could not see is kept by the writes of the other fields of its section', async () => {
    await goTo('AI 润色');
    await click(button('自定义配置'));
    config.ai.apiKey = 'sk-from-keyring';
    config.volcAsr.accessToken = 'tok-from-keyring';
    await change(byLabel('模型'), 'gpt-x');
    await goTo('语音识别');
    await click(q('engine-volc-custom')!);
    expect(updates().length).toBeGreaterThanOrEqual(3);
    expect(updates().every((p) => !('apiKey' in ((p.ai ?? {}) as object)))).toBe(true);
    expect(config.ai.apiKey).toBe('sk-from-keyring');
    expect(config.ai.model).toBe('gpt-x');
    expect(config.volcAsr.accessToken).toBe('tok-from-keyring');
  });

  it('an engine card chosen while the window\'s copy lacks the token the back end holds sends no token, and the back end keeps it', async () => {
    config.volcAsr.accessToken = 'tok-from-keyring';
    await goTo('语音识别');
    await click(q('engine-volc-custom')!);
    expect(updates()).toHaveLength(1);
    expect(updates()[0].volcAsr).not.toHaveProperty('accessToken');
    expect(config.volcAsr.accessToken).toBe('tok-from-keyring');
  });

  it('"zh" shows as 中文（简体） and stays stored until another language is chosen', async () => {
    config.general.language = 'zh';
    await act(async () => mock.emit('config:updated'));
    await flush();
    await flush();
    expect((byLabel('界面语言') as unknown as HTMLSelectElement).value).toBe('zh-CN');
    expect(updates()).toHaveLength(0);
  });

  it('the theme is the view store\'s, not a setting', async () => {
    await click(button('浅色'));
    expect(viewStore.get().theme).toBe('light');
    await click(button('深色'));
    expect(viewStore.get().theme).toBe('dark');
    expect(updates()).toHaveLength(0);
  });

  it('start at login switches the system\'s entry first and writes autoStart only after it succeeded', async () => {
    await click(byLabel('登录时启动'));
    expect(mock.callsOf('set_autostart').map((c) => c.args)).toEqual([{ enabled: true }]);
    expect(updates()).toEqual([{ general: { ...defaultConfig().general, autoStart: true } }]);
    expect(byLabel('登录时启动').getAttribute('aria-checked')).toBe('true');

    mock.fail('set_autostart', 'Io error: permission denied');
    await click(byLabel('登录时启动'));
    expect(mock.callsOf('set_autostart').at(-1)!.args).toEqual({ enabled: false });
    expect(updates()).toHaveLength(1);
    expect(byLabel('登录时启动').getAttribute('aria-checked')).toBe('true');
    expect(q('autostart-error')!.textContent).toBe('Io error: permission denied');

    mock.answer('set_autostart', null);
    await click(byLabel('登录时启动'));
    expect(q('autostart-error')).toBeNull();
    expect(config.general.autoStart).toBe(false);
  });

  it('the start-at-login switch shows the entry on disk, not the setting', async () => {
    page?.unmount();
    config = { ...config, general: { ...config.general, autoStart: true } };
    settingsStore.set({ config: structuredClone(config), isLoaded: true });
    autostartEntry = false;  // removed, switched off or pointing at a program gone
    page = mount(<SettingsPanel onClose={() => closed++} />);
    await flush();
    expect(byLabel('登录时启动').getAttribute('aria-checked')).toBe('false');
    expect(q('autostart-stale')!.textContent).toBe(AUTOSTART_STALE_TEXT);
    // Switched on again, the entry starts talvo: nothing more to tell.
    await click(byLabel('登录时启动'));
    expect(byLabel('登录时启动').getAttribute('aria-checked')).toBe('true');
    expect(q('autostart-stale')).toBeNull();

    page.unmount();
    mock.fail('get_autostart', 'no autostart folder');
    page = mount(<SettingsPanel onClose={() => closed++} />);
    await flush();
    expect(q('autostart-error')!.textContent).toBe('无法读取登录启动项：no autostart folder');
  });

  it('the privacy clearing and the update check are shown disabled', async () => {
    await goTo('隐私');
    expect(button('清除所有历史与缓存删除临时音频文件和转写日志').disabled).toBe(true);
    await goTo('关于');
    expect(button('检查更新').disabled).toBe(true);
    expect(q('app-version')!.textContent).toBe('版本 0.1.2');
  });
});

describe('the shortcut fields', () => {
  beforeEach(() => goTo('快捷键'));
  const field = () => byLabel('语音输入（切换） shortcut');
  const focus = async () => {
    await act(async () => field().focus());
    await flush();
  };
  // Takes the field and commits Ctrl with a letter.
  const commitCtrl = async (input: HTMLInputElement, letter: string) => {
    const code = `Key${letter.toUpperCase()}`;
    await act(async () => input.focus());
    await key(input, 'keydown', { key: 'Control', code: 'ControlLeft', location: 1, ctrlKey: true });
    await key(input, 'keydown', { key: letter, code, ctrlKey: true });
    await key(input, 'keyup', { key: letter, code, ctrlKey: true });
    await flush();
  };

  it('Ctrl+C is refused for 3 s and nothing is sent', async () => {
    await focus();
    expect(document.body.textContent).toContain('请按下想修改的按键组合');
    await key(field(), 'keydown', { key: 'Control', code: 'ControlLeft', location: 1, ctrlKey: true });
    await key(field(), 'keydown', { key: 'c', code: 'KeyC', ctrlKey: true });
    expect(field().value).toBe('Ctrl+C');
    await key(field(), 'keyup', { key: 'c', code: 'KeyC', ctrlKey: true });
    expect(field().value).toBe('Alt+Period');
    expect(document.activeElement).not.toBe(field());
    expect(q('shortcut-reserved')!.textContent).toBe('此快捷键已被系统保留，请使用其他组合键');
    expect(updates()).toHaveLength(0);
    expect(mock.callsOf('update_hotkeys')).toHaveLength(0);
    await wait(2_999);
    expect(q('shortcut-reserved')).not.toBeNull();
    await wait(1);
    expect(q('shortcut-reserved')).toBeNull();
  });

  it('a lone Alt is refused, in Chinese, as the back end would; a new refusal restarts the 3 s', async () => {
    await focus();
    await key(field(), 'keydown', { key: 'Alt', code: 'AltLeft', location: 1, altKey: true });
    expect(field().value).toBe('Alt');
    await key(field(), 'keyup', { key: 'Alt', code: 'AltLeft', location: 1 });
    expect(q('shortcut-reserved')!.textContent).toBe('快捷键需要一个主键，只按 Ctrl、Alt、Shift 或 Super 不能使用');
    await wait(2_000);
    await focus();
    await key(field(), 'keydown', { key: 'Alt', code: 'AltLeft', location: 1, altKey: true });
    await key(field(), 'keyup', { key: 'Alt', code: 'AltLeft', location: 1 });
    await wait(2_000);
    expect(q('shortcut-reserved')).not.toBeNull();
    await wait(1_000);
    expect(q('shortcut-reserved')).toBeNull();
    expect(updates()).toHaveLength(0);
  });

  it('while a field captures, the back end holds the global shortcuts off, so another action\'s chord reaches the field', async () => {
    const captures = () => mock.callsOf('set_shortcut_capture').map((c) => c.args.capturing);
    await focus();
    expect(captures()).toEqual([true]);
    // Focus moving to the next field: let go, then held again, in that order.
    await act(async () => byLabel('翻译输入（切换） shortcut').focus());
    await flush();
    expect(captures()).toEqual([true, false, true]);
    await key(byLabel('翻译输入（切换） shortcut'), 'keydown', { key: 'Escape', code: 'Escape' });
    await flush();
    expect(captures()).toEqual([true, false, true, false]);
  });

  it('Meta with K is written as Super+K, the name the back end takes', async () => {
    await focus();
    await key(field(), 'keydown', { key: 'Meta', code: 'MetaLeft', location: 1, metaKey: true });
    expect(field().value).toBe('Super');
    await key(field(), 'keydown', { key: 'k', code: 'KeyK', metaKey: true });
    expect(field().value).toBe('Super+K');
    await key(field(), 'keyup', { key: 'k', code: 'KeyK', metaKey: true });
    expect(updates()).toEqual([{ hotkey: { ...defaultConfig().hotkey, toggle: 'Super+K' } }]);
  });

  it('Escape leaves with no change', async () => {
    await focus();
    await key(field(), 'keydown', { key: 'Escape', code: 'Escape' });
    expect(document.activeElement).not.toBe(field());
    await key(field(), 'keyup', { key: 'Escape', code: 'Escape' });
    expect(updates()).toHaveLength(0);
  });

  it('Tab and Shift+Tab leave the field as focus keys: their presses are not swallowed and nothing is committed', async () => {
    for (const shiftKey of [false, true]) {
      await focus();
      let swallowed = false;
      const seen = (e: Event) => (swallowed = e.defaultPrevented);
      document.addEventListener('keydown', seen);
      await key(field(), 'keydown', { key: 'Tab', code: 'Tab', shiftKey });
      document.removeEventListener('keydown', seen);
      expect(swallowed).toBe(false);
      // The browser moves the focus on; the release lands elsewhere.
      await act(async () => field().blur());
      await key(document.body, 'keyup', { key: 'Tab', code: 'Tab', shiftKey });
      expect(field().value).toBe('Alt+Period');
    }
    expect(updates()).toHaveLength(0);
  });

  it.each([
    ['Enter', 'Enter'],
    ['Backspace', 'Backspace'],
    [' ', 'Space'],
    ['k', 'KeyK'],
    ['7', 'Digit7'],
    ['.', 'Period'],
    ['Delete', 'Delete'],
    ['ArrowLeft', 'ArrowLeft'],
  ])('%j alone is refused as a typing key; with Ctrl it is a shortcut', async (keyValue, code) => {
    await focus();
    await key(field(), 'keydown', { key: keyValue, code });
    await key(field(), 'keyup', { key: keyValue, code });
    expect(field().value).toBe('Alt+Period');
    expect(q('shortcut-reserved')!.textContent).toBe('此键用于打字，请搭配 Ctrl 或 Alt 使用');
    expect(updates()).toHaveLength(0);

    await focus();
    await key(field(), 'keydown', { key: 'Control', code: 'ControlLeft', location: 1, ctrlKey: true });
    await key(field(), 'keydown', { key: keyValue, code, ctrlKey: true });
    await key(field(), 'keyup', { key: keyValue, code, ctrlKey: true });
    const name = { ' ': 'Space', k: 'K', ArrowLeft: 'Left' }[keyValue] ?? keyValue;
    expect(updates()).toEqual([{ hotkey: { ...defaultConfig().hotkey, toggle: `Ctrl+${name}` } }]);
  });

  it('Shift with a typing key is refused; keys that type nothing may stand alone', async () => {
    await focus();
    await key(field(), 'keydown', { key: 'Shift', code: 'ShiftLeft', location: 1, shiftKey: true });
    await key(field(), 'keydown', { key: 'K', code: 'KeyK', shiftKey: true });
    await key(field(), 'keyup', { key: 'K', code: 'KeyK', shiftKey: true });
    expect(q('shortcut-reserved')!.textContent).toBe('此键用于打字，请搭配 Ctrl 或 Alt 使用');
    expect(updates()).toHaveLength(0);
    const alone = [
      { key: 'F13', code: 'F13' },
      { key: 'Pause', code: 'Pause' },
      { key: 'ScrollLock', code: 'ScrollLock' },
      { key: 'MediaPlayPause', code: 'MediaPlayPause' },
    ];
    for (const press of alone) {
      await focus();
      await key(field(), 'keydown', press);
      await key(field(), 'keyup', press);
    }
    expect(updates().map((u) => (u.hotkey as { toggle: string }).toggle)).toEqual(alone.map((p) => p.key));
  });

  it("another action's shortcut is refused for 3 s, by whatever name the back end reads it under", async () => {
    const translate = byLabel('翻译输入（切换） shortcut');
    await act(async () => translate.focus());
    await key(translate, 'keydown', { key: 'Alt', code: 'AltLeft', location: 1, altKey: true });
    await key(translate, 'keydown', { key: '.', code: 'Period', altKey: true });
    expect(translate.value).toBe('Alt+.');
    await key(translate, 'keyup', { key: '.', code: 'Period', altKey: true });
    expect(translate.value).toBe('Alt+Slash');
    expect(q('shortcut-reserved')!.textContent).toBe('此快捷键已用于「语音输入（切换）」，请使用其他组合键');
    expect(updates()).toHaveLength(0);
    await wait(3_000);
    expect(q('shortcut-reserved')).toBeNull();

    await focus();
    await key(field(), 'keydown', { key: 'Alt', code: 'AltLeft', location: 1, altKey: true });
    await key(field(), 'keydown', { key: ' ', code: 'Space', altKey: true });
    await key(field(), 'keyup', { key: ' ', code: 'Space', altKey: true });
    expect(q('shortcut-reserved')!.textContent).toBe('此快捷键已用于「随便说（切换）」，请使用其他组合键');
    expect(updates()).toHaveLength(0);
  });

  it('every shortcut that failed to register says so under its own field, whichever field asked, while it stands', async () => {
    const failures = [
      'Failed to register toggle shortcut: Alt+Period is taken by another application',
      'Failed to register toggle_translate shortcut: Ctrl+K is taken by another application',
    ];
    mock.on('update_hotkeys', () => {
      throw new Error(failures.join('\n'));
    });
    // Registering the stored shortcuts again after a capture fares the same.
    mock.on('set_shortcut_capture', (args) => {
      if (args.capturing) return null;
      throw new Error(failures.join('\n'));
    });
    const translate = byLabel('翻译输入（切换） shortcut');
    const chat = byLabel('随便说（切换） shortcut');
    const row = (input: HTMLElement) => input.closest('div.rounded-xl')!;
    const lineOf = (input: HTMLElement) => row(input).querySelector('[data-testid="shortcut-failed"]')?.textContent ?? null;
    await commitCtrl(translate, 'k');
    expect(mock.callsOf('update_hotkeys')).toHaveLength(1);
    // The choice was saved; each failure stands under its own field.
    expect(config.hotkey.toggleTranslate).toBe('Ctrl+K');
    expect(lineOf(field())).toBe(failures[0]);
    expect(lineOf(translate)).toBe(failures[1]);
    expect(lineOf(chat)).toBeNull();
    expect(q('shortcut-reserved')).toBeNull();
    await wait(10_000);
    expect(lineOf(translate)).toBe(failures[1]);

    // Taking the field shows the capture hint; leaving it unchanged, the failure again.
    await act(async () => translate.focus());
    expect(lineOf(translate)).toBeNull();
    expect(row(translate).textContent).toContain('请按下想修改的按键组合');
    await act(async () => translate.blur());
    expect(lineOf(translate)).toBe(failures[1]);

    // Another chat shortcut registers all three: no failure stands.
    mock.on('update_hotkeys', () => []);
    mock.on('set_shortcut_capture', (args) => (args.capturing ? null : []));
    await commitCtrl(chat, 'j');
    expect(mock.callsOf('update_hotkeys')).toHaveLength(2);
    expect(document.querySelectorAll('[data-testid="shortcut-failed"]')).toHaveLength(0);
  });

  it("a refusal that names no registration is shown under the field that asked for it until it is taken again", async () => {
    const failure = 'IO error: the settings folder is read-only';
    mock.on('update_hotkeys', () => {
      throw new Error(failure);
    });
    const translate = byLabel('翻译输入（切换） shortcut');
    await commitCtrl(translate, 'k');
    const line = q('shortcut-reserved')!;
    expect(line.textContent).toBe(failure);
    expect(line.closest('div.rounded-xl')!.contains(translate)).toBe(true);
    expect(q('shortcut-failed')).toBeNull();
    await wait(10_000);
    expect(q('shortcut-reserved')!.textContent).toBe(failure);
    await act(async () => translate.focus());
    expect(q('shortcut-reserved')).toBeNull();
  });

  it('a failure another window heard no longer shows once the setting holds another shortcut', async () => {
    hotkeyStatusStore.set({
      failures: [{ field: 'toggleChat', shortcut: 'Alt+Space', text: 'Failed to register toggle_chat shortcut: taken' }],
    });
    await flush();
    const chat = byLabel('随便说（切换） shortcut');
    expect(chat.closest('div.rounded-xl')!.querySelector('[data-testid="shortcut-failed"]')!.textContent).toBe(
      'Failed to register toggle_chat shortcut: taken',
    );
    config.hotkey.toggleChat = 'Ctrl+Shift+Space';
    await act(async () => mock.emit('config:updated'));
    await flush();
    await flush();
    expect(q('shortcut-failed')).toBeNull();
  });

  it('Alt then Comma is committed: the whole hotkey section, then update_hotkeys with it', async () => {
    const chat = byLabel('随便说（切换） shortcut');
    await act(async () => chat.focus());
    await key(chat, 'keydown', { key: 'Alt', code: 'AltLeft', location: 1, altKey: true });
    await key(chat, 'keydown', { key: ',', code: 'Comma', altKey: true });
    await key(chat, 'keyup', { key: ',', code: 'Comma', altKey: true });
    await flush();
    // A punctuation key is captured as its character.
    const section = { ...defaultConfig().hotkey, toggleChat: 'Alt+,' };
    expect(updates()).toEqual([{ hotkey: section }]);
    expect(mock.callsOf('update_hotkeys').map((c) => c.args)).toEqual([{ config: section }]);
  });
});

describe('the recognition page', () => {
  beforeEach(async () => {
    await goTo('语音识别');
    await flush();
  });
  const card = (key: string) => q(`engine-${key}`)!;

  it('the local card is faded and writes nothing until its model is downloaded', async () => {
    expect(card('sensevoice-small').dataset.unavailable).toBe('true');
    await click(card('sensevoice-small'));
    expect(updates()).toHaveLength(0);
    await click(card('volc-custom'));
    expect(updates()).toHaveLength(1);
    expect(q('volc-credentials')).not.toBeNull();
  });

  it('a download: 37 % over a bar of that width, at 100 the line goes, the list reloads and the card can be chosen', async () => {
    await click(button('下载'));
    expect(downloads.map((d) => d.modelId)).toEqual(['sensevoice-small']);
    await act(async () => mock.emit('stt:download_progress', { modelId: 'sensevoice-small', percent: 37.2 }));
    expect(q('download-progress')!.textContent).toContain('正在下载… 37%');
    expect(q('download-bar')!.style.width).toBe('37%');
    models = [sensevoice(true)];
    const loads = mock.callsOf('get_stt_models').length;
    await act(async () => mock.emit('stt:download_progress', { modelId: 'sensevoice-small', percent: 100 }));
    await flush();
    expect(q('download-progress')).toBeNull();
    expect(mock.callsOf('get_stt_models').length).toBe(loads + 1);
    expect(byLabel('删除模型')).not.toBeNull();
    await act(async () => downloads.shift()!.answer());
    await flush();
    await click(card('sensevoice-small'));
    expect(updates().at(-1)).toMatchObject({ stt: { provider: 'sensevoice', modelId: 'sensevoice-small' }, volcAsr: { enabled: false } });
    await click(byLabel('删除模型'));
    expect(mock.callsOf('delete_stt_model').map((c) => c.args)).toEqual([{ modelId: 'sensevoice-small' }]);
    expect(button('下载')).toBeDefined();
  });

  it('a download outlives the page: shown again with its progress and 取消 after a page switch, its end reloads the list', async () => {
    await click(button('下载'));
    await goTo('通用');
    expect(mock.listenerCount('stt:download_progress')).toBe(0);
    runningDownloads = [{ modelId: 'sensevoice-small', percent: 20, bytesDownloaded: 1 }];
    await goTo('语音识别');
    await flush();
    expect(q('download-progress')!.textContent).toContain('正在下载… 20%');
    expect(button('下载')).toBeUndefined();
    await act(async () => mock.emit('stt:download_progress', { modelId: 'sensevoice-small', percent: 55 }));
    expect(q('download-progress')!.textContent).toContain('正在下载… 55%');
    expect(button('取消')).toBeDefined();
    models = [sensevoice(true)];
    const loads = mock.callsOf('get_stt_models').length;
    await act(async () => downloads.shift()!.answer());
    await flush();
    expect(q('download-progress')).toBeNull();
    expect(mock.callsOf('get_stt_models').length).toBe(loads + 1);
    expect(byLabel('删除模型')).not.toBeNull();
  });

  it('a download another window started shows here, and so does its failure', async () => {
    runningDownloads = [{ modelId: 'sensevoice-small', percent: 40, bytesDownloaded: 1 }];
    await goTo('通用');
    await goTo('语音识别');
    await flush();
    expect(q('download-progress')!.textContent).toContain('正在下载… 40%');
    expect(button('取消')).toBeDefined();
    const loads = mock.callsOf('get_stt_models').length;
    await act(async () =>
      mock.emit('stt:download_ended', { modelId: 'sensevoice-small', error: 'STT error: Download stream error: reset', cancelled: false }));
    await flush();
    expect(q('download-progress')).toBeNull();
    expect(q('download-error-reason')!.textContent).toBe('下载失败：STT error: Download stream error: reset');
    expect(mock.callsOf('get_stt_models').length).toBe(loads + 1);
    expect(button('下载')).toBeDefined();
  });

  it('a failed download shows the back end\'s text under its card until the next try', async () => {
    await click(button('下载'));
    await act(async () => downloads.shift()!.fail(new Error('Download error: checksum mismatch')));
    await flush();
    expect(q('download-error')!.textContent).toBe('下载失败：Download error: checksum mismatch');
    expect(q('download-error-hint')).toBeNull();
    expect(q('download-progress')).toBeNull();
    await click(button('下载'));
    expect(q('download-error')).toBeNull();
  });

  it('a download refused for want of a checksum says so and points to installing the model by hand', async () => {
    await click(button('下载'));
    await act(async () =>
      downloads.shift()!.fail(new Error('STT error: No checksum on record for model: sensevoice-small')));
    await flush();
    expect(q('download-error-reason')!.textContent).toBe('下载失败：talvo 还没有这个模型的校验值，无法确认下载内容完好，因此不下载');
    expect(q('download-error-hint')!.textContent).toBe(MODEL_BY_HAND_HINT);
  });

  it('an installed model its check found broken shows why, keeps its delete button and cannot be chosen', async () => {
    const why = 'the speech library ended the process that opened the model (exit status 255)';
    models = [{ ...sensevoice(true), error: why }];
    await goTo('通用');
    await goTo('语音识别');
    await flush();
    expect(q('model-broken')!.textContent).toBe(why);
    expect(card('sensevoice-small').dataset.unavailable).toBe('true');
    expect(byLabel('删除模型')).not.toBeNull();
    await click(card('sensevoice-small'));
    expect(updates()).toHaveLength(0);
  });

  it('取消 ends a running download: the back end is told, its cancelled answer shows no failure, 下载 comes back', async () => {
    mock.answer('cancel_stt_download', true);
    await click(button('下载'));
    await act(async () => mock.emit('stt:download_progress', { modelId: 'sensevoice-small', percent: 12 }));
    await click(button('取消'));
    expect(mock.callsOf('cancel_stt_download').map((c) => c.args)).toEqual([{ modelId: 'sensevoice-small' }]);
    await act(async () => downloads.shift()!.fail(new Error('STT error: Download cancelled')));
    await flush();
    expect(q('download-progress')).toBeNull();
    expect(q('download-error')).toBeNull();
    expect(button('下载')).toBeDefined();
    // The next download that fails says so again.
    await click(button('下载'));
    await act(async () => downloads.shift()!.fail(new Error('STT error: Download stream error: 60 秒没有收到数据，下载已停止；请检查网络后重试')));
    await flush();
    expect(q('download-error-reason')!.textContent).toContain('60 秒没有收到数据');
  });

  it('the voice-activity download offers 取消 while it runs', async () => {
    mock.answer('cancel_stt_download', true);
    await click(button('下载 (2 MB)'));
    await click(button('取消'));
    expect(mock.callsOf('cancel_stt_download').map((c) => c.args)).toEqual([{ modelId: 'silero-vad' }]);
    await act(async () => downloads.shift()!.fail(new Error('STT error: Download cancelled')));
    await flush();
    expect(q('vad-status')!.textContent).toContain('未安装');
    expect(q('vad-error')).toBeNull();
    expect(button('取消')).toBeUndefined();
  });

  it('a deletion that fails is told on its card until the next try', async () => {
    models = [sensevoice(true)];
    mock.on('delete_stt_model', () => {
      throw new Error('STT error: Failed to delete model directory: Permission denied (os error 13)');
    });
    await goTo('通用');
    await goTo('语音识别');
    await flush();
    await click(byLabel('删除模型'));
    expect(q('delete-error-reason')!.textContent).toBe(
      '删除失败：STT error: Failed to delete model directory: Permission denied (os error 13)');
    mock.on('delete_stt_model', () => null);
    await click(byLabel('删除模型'));
    expect(q('delete-error')).toBeNull();
  });

  it('a language the local model in use lacks is named under the language select, gone once the model has it', async () => {
    const whisper: ModelInfo = {
      id: 'whisper-medium', name: 'Whisper Medium', description: '', size: 1, languages: ['zh', 'en', 'ja', 'ko'], downloaded: true,
    };
    models = [{ ...sensevoice(true), languages: ['zh', 'en', 'ja', 'ko', 'yue'] }, whisper];
    config = { ...config, stt: { ...config.stt, provider: 'sensevoice', modelId: 'whisper-medium', language: 'yue' } };
    await act(async () => mock.emit('config:updated'));
    await goTo('通用');
    await goTo('语音识别');
    await flush();
    expect(q('language-missing')!.textContent).toBe('Whisper Medium 没有粤语，识别时将自动检测语言');
    config = { ...config, stt: { ...config.stt, modelId: 'sensevoice-small' } };
    await act(async () => mock.emit('config:updated'));
    await flush();
    expect(q('language-missing')).toBeNull();
  });

  it('the voice-activity model: 未安装, its download, then 已安装', async () => {
    expect(q('vad-status')!.textContent).toContain('语音检测模型 (Silero VAD): 未安装');
    await click(button('下载 (2 MB)'));
    expect(q('vad-status')!.textContent).toContain('检查中…');
    expect(downloads.map((d) => d.modelId)).toEqual(['silero-vad']);
    await act(async () => downloads.shift()!.answer());
    await flush();
    expect(q('vad-status')!.textContent).toBe('语音检测模型 (Silero VAD): 已安装');
    await click(button('打开模型目录'));
    expect(mock.callsOf('open_models_dir')).toHaveLength(1);
  });

  it('a voice-activity download that fails shows 未安装 with the reason, gone at the next try', async () => {
    await click(button('下载 (2 MB)'));
    const unreachable = 'STT error: Download failed: Could not resolve host: models.talvo.app';
    await act(async () => downloads.shift()!.fail(new Error(unreachable)));
    await flush();
    expect(q('vad-status')!.textContent).toBe('语音检测模型 (Silero VAD): 未安装下载 (2 MB)');
    expect(q('vad-error-reason')!.textContent).toBe(`下载失败：${unreachable}`);
    await click(button('下载 (2 MB)'));
    expect(q('vad-error')).toBeNull();
  });

  // The file can always be put in place by hand, whatever kept the download
  // from working.
  it.each([
    'STT error: Download request failed: Could not resolve host: models.talvo.app',
    'STT error: Download failed with status: 404 Not Found',
    `STT error: Checksum mismatch: expected ${'a'.repeat(64)}, got ${'b'.repeat(64)}`,
  ])('a voice-activity download that fails with "%s" says how to install the model by hand', async (text) => {
    await click(button('下载 (2 MB)'));
    await act(async () => downloads.shift()!.fail(new Error(text)));
    await flush();
    expect(q('vad-error-reason')!.textContent).toBe(`下载失败：${text}`);
    expect(q('vad-error-hint')!.textContent).toBe(MODEL_BY_HAND_HINT);
  });

  it('the Enter that ends an input method\'s composition writes no secret', async () => {
    await click(card('volc-custom'));
    const before = updates().length;
    const token = byLabel('Access Token');
    await change(token, 'tok');
    for (const init of [{ isComposing: true }, { keyCode: 229 }]) await key(token, 'keydown', { key: 'Enter', ...init });
    expect(updates()).toHaveLength(before);
    await goTo('AI 润色');
    await click(button('自定义配置'));
    const apiKey = byLabel('API Key');
    const written = updates().length;
    await change(apiKey, 'sk-x');
    for (const init of [{ isComposing: true }, { keyCode: 229 }]) await key(apiKey, 'keydown', { key: 'Enter', ...init });
    expect(updates()).toHaveLength(written);
    await key(apiKey, 'keydown', { key: 'Enter' });
    expect(updates()).toHaveLength(written + 1);
  });

  it('a change the data folder would not take runs: the card, the field and the next write follow it, its reason beside the field only', async () => {
    const unsaved = 'IO error: Read-only file system (os error 30)；更改已生效，但未能保存，退出 talvo 后将丢失';
    // The back end takes every change and cannot write it.
    mock.on('update_config', (args) => {
      config = mergedSections(config, args.partial);
      throw new Error(unsaved);
    });
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await click(card('volc-custom'));
    expect(q('volc-credentials')).not.toBeNull();
    const appId = byLabel('App ID');
    await act(async () => appId.focus());
    await change(appId, 'app-live');
    await act(async () => appId.blur());
    await flush();
    await change(byLabel('Resource ID'), 'res-live');
    expect(updates().at(-1)).toEqual({
      volcAsr: { ...asWritten('volcAsr', defaultConfig().volcAsr), enabled: true, useBuiltin: false, appId: 'app-live', resourceId: 'res-live' },
    });
    const notes = () => [...document.querySelectorAll('[data-testid="field-trouble"]')].map((e) => e.textContent);
    expect(notes()).toEqual([unsaved, unsaved]);
    await goTo('AI 润色');
    expect(q('settings-refusals')).toBeNull();
    await goTo('语音识别');
    expect([byLabel('App ID').value, byLabel('Resource ID').value]).toEqual(['app-live', 'res-live']);
    expect(notes()).toEqual([unsaved, unsaved]);
    expect(settingsStore.get().config.volcAsr).toEqual(config.volcAsr);
  });

  it('App ID writes every change; the token is written only on leave or Enter', async () => {
    await click(card('volc-custom'));
    const n = updates().length;
    const appId = byLabel('App ID');
    await act(async () => appId.focus());
    await change(appId, 'a');
    await change(appId, 'ab');
    expect(updates().slice(n).map((p) => (p.volcAsr as AppConfig['volcAsr']).appId)).toEqual(['a', 'ab']);
    expect(updates()[n + 1]).toEqual({ volcAsr: { ...asWritten('volcAsr', defaultConfig().volcAsr), enabled: true, useBuiltin: false, appId: 'ab' } });

    const token = byLabel('Access Token');
    await act(async () => token.focus());
    await change(token, 'secret-1');
    await change(token, 'secret-12');
    expect(updates()).toHaveLength(n + 2);
    await act(async () => token.blur());
    await flush();
    expect(updates()).toHaveLength(n + 3);
    expect((updates()[n + 2].volcAsr as AppConfig['volcAsr']).accessToken).toBe('secret-12');
    await act(async () => token.focus());
    await change(token, 'secret-123');
    await key(token, 'keydown', { key: 'Enter' });
    expect((updates().at(-1)!.volcAsr as AppConfig['volcAsr']).accessToken).toBe('secret-123');
  });
});

describe('the polish page', () => {
  const KEPT_NOTE = '钥匙串已锁定，密钥暂存在 config.json 中，钥匙串可用后会自动移入';
  // The own service chosen, a keyring that would not take `key`: the back
  // end saves it all the same and says so; the key typed and left.
  async function keyKeptInFile(key: string) {
    config.ai.useBuiltin = false;
    mock.on('update_config', (args) => {
      const partial = args.partial as Partial<AppConfig>;
      config = mergedSections(config, partial);
      const kept = partial.ai?.apiKey === key;
      (config as AppConfig & KeyringNote).keysKeptInFile = kept ? ['ai.apiKey'] : undefined;
      if (kept) throw new Error(KEPT_NOTE);
      return structuredClone(config);
    });
    await act(async () => mock.emit('config:updated'));
    await flush();
    await goTo('AI 润色');
    const keyField = byLabel('API Key');
    await act(async () => keyField.focus());
    await change(keyField, key);
    await act(async () => keyField.blur());
    await flush();
  }

  it('a key the keyring would not take: its text shows under the key field until a write goes through', async () => {
    await keyKeptInFile('sk-refused');
    expect(q('secret-trouble')!.textContent).toBe(KEPT_NOTE);
    // The key was saved: its note stays with the field, not on every page.
    await goTo('语音识别');
    expect(q('settings-refusals')).toBeNull();
    await goTo('AI 润色');
    expect(q('secret-trouble')!.textContent).toBe(KEPT_NOTE);
    const again = byLabel('API Key');
    await act(async () => again.focus());
    await change(again, 'sk-taken');
    await act(async () => again.blur());
    await flush();
    expect(q('secret-trouble')).toBeNull();
  });

  it('a key kept in config.json while the keyring was locked: its note ends once the key moved into the keyring', async () => {
    await keyKeptInFile('sk-locked');
    expect(q('secret-trouble')!.textContent).toBe(KEPT_NOTE);
    await act(async () => mock.emit('config:updated'));
    await flush();
    expect(q('secret-trouble')!.textContent).toBe(KEPT_NOTE);
    // The keyring opened: the back end moved the key and says so.
    (config as AppConfig & KeyringNote).keysKeptInFile = undefined;
    await act(async () => mock.emit('config:updated'));
    await flush();
    expect(q('secret-trouble')).toBeNull();
    expect(byLabel('API Key').value).toBe('sk-locked');
  });

  it('a key the locked keyring holds shows why it is empty, until the keyring reads and the key comes back', async () => {
    const LOCKED = '钥匙串已锁定，读不到已保存的密钥；解锁钥匙串后会自动读回';
    config.ai.useBuiltin = false;
    config.ai.apiKey = '';
    (config as AppConfig & KeyringNote).keyringProblem = LOCKED;
    await act(async () => mock.emit('config:updated'));
    await flush();
    await goTo('AI 润色');
    expect(byLabel('API Key').value).toBe('');
    expect(q('secret-trouble')!.textContent).toBe(LOCKED);

    delete (config as AppConfig & KeyringNote).keyringProblem;
    config.ai.apiKey = 'sk-stored';
    await act(async () => mock.emit('config:updated'));
    await flush();
    expect(q('secret-trouble')).toBeNull();
    expect(byLabel('API Key').value).toBe('sk-stored');
  });

  it('a keyring\'s note stays while the key it was given for is stored, and goes once another window stores another', async () => {
    await keyKeptInFile('sk-kept');
    // The back end announces the saved key: reloading it keeps the note.
    await act(async () => mock.emit('config:updated'));
    await flush();
    expect(q('secret-trouble')!.textContent).toBe(KEPT_NOTE);
    expect(byLabel('API Key').value).toBe('sk-kept');

    config.ai.apiKey = 'sk-other';
    await act(async () => mock.emit('config:updated'));
    await flush();
    expect(q('secret-trouble')).toBeNull();
    expect(byLabel('API Key').value).toBe('sk-other');
  });

  // The polish page with the own service chosen, a key typed into its field.
  async function typeCustomApiKey(value: string) {
    config.ai.useBuiltin = false;
    await act(async () => mock.emit('config:updated'));
    await flush();
    await goTo('AI 润色');
    const keyField = byLabel('API Key');
    await act(async () => keyField.focus());
    await change(keyField, value);
    return keyField;
  }

  const wholeAi = { ai: { ...defaultConfig().ai, useBuiltin: false, apiKey: 'sk-typed' } };
  it.each<[string, () => Promise<void>, object]>([
    ['the close button', async () => click(byLabel('Close window')), wholeAi],
    ['the panel going (the modal closed)', async () => {
      page!.unmount();
      page = null;
      await flush();
    }, wholeAi],
    ['the window hidden', async () => {
      vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
      await act(async () => document.dispatchEvent(new Event('visibilitychange')));
      await flush();
    }, wholeAi],
    // The page going cannot wait for earlier writes: the one field goes at once.
    ['the page going', async () => {
      await act(async () => window.dispatchEvent(new Event('pagehide')));
      await flush();
    }, { ai: { apiKey: 'sk-typed' } }],
  ])('a key typed and never left is written by %s, once', async (_, leave, written) => {
    await typeCustomApiKey('sk-typed');
    await leave();
    await act(async () => mock.emit('config:updated'));
    await flush();
    expect(updates()).toEqual([written]);
  });

  it('the page going sends the typed key at once, while an earlier write is still unanswered', async () => {
    const keyField = await typeCustomApiKey('sk-typed');
    let answerHeld: (() => void) | null = null;
    mock.on('update_config', (args) => {
      const partial = args.partial as Partial<AppConfig>;
      config = mergedSections(config, partial);
      const answer = structuredClone(config);
      if (partial.ai?.baseUrl !== 'https://slow.example/v1') return answer;
      return new Promise<AppConfig>((resolve) => (answerHeld = () => resolve(answer)));
    });
    await change(byLabel('API 地址'), 'https://slow.example/v1');
    expect(answerHeld).not.toBeNull();
    await act(async () => keyField.focus());
    await act(async () => window.dispatchEvent(new Event('pagehide')));
    await flush();
    expect(updates().at(-1)).toEqual({ ai: { apiKey: 'sk-typed' } });
    await act(async () => answerHeld!());
    await flush();
  });

  it('the API key is written only on leave', async () => {
    const keyField = await typeCustomApiKey('sk-test');
    expect(updates()).toHaveLength(0);
    await act(async () => keyField.blur());
    await flush();
    expect(updates()).toEqual([{ ai: { ...defaultConfig().ai, useBuiltin: false, apiKey: 'sk-test' } }]);
  });
});

// The keys and ids that go into a request's headers: one with white space or
// a control character inside is refused by the back end, and its reason
// shows under the field that asked.
describe('a key or id the back end refuses', () => {
  // White_Space and the zero-width characters, as the back end counts them.
  const BLANK = /[\s\u0085\u200b-\u200d\u2060]/u;
  const trim = (v: string) => v.replace(/^[\s\u0085\u200b-\u200d\u2060]+|[\s\u0085\u200b-\u200d\u2060]+$/gu, '');
  const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
  const lastWord = (label: string) => label.slice(label.lastIndexOf(' ') + 1);
  const blankInside = (label: string) => `${label} 中间含有空格或换行，请重新复制完整的 ${lastWord(label)} 后粘贴`;
  const controlInside = (label: string) => `${label} 含有不可见的控制字符，请重新复制完整的 ${lastWord(label)} 后粘贴`;
  beforeEach(() => {
    config.ai.useBuiltin = false;
    config.stt.provider = 'volc';
    config.volcAsr.useBuiltin = false;
    mock.on('update_config', (args) => {
      const partial = args.partial as Partial<AppConfig>;
      const fields: [string, string | undefined][] = [
        ['API Key', partial.ai?.apiKey],
        ['App ID', partial.volcAsr?.appId],
        ['Access Token', partial.volcAsr?.accessToken],
        ['Resource ID', partial.volcAsr?.resourceId],
      ];
      for (const [label, value] of fields) {
        if (value !== undefined && BLANK.test(trim(value))) throw new Error(blankInside(label));
        if (value !== undefined && CONTROL.test(trim(value))) throw new Error(controlInside(label));
      }
      config = mergedSections(config, partial);
      return structuredClone(config);
    });
  });

  const fields: [string, string, (c: AppConfig) => string][] = [
    ['AI 润色', 'API Key', (c) => c.ai.apiKey],
    ['语音识别', 'App ID', (c) => c.volcAsr.appId],
    ['语音识别', 'Access Token', (c) => c.volcAsr.accessToken],
    ['语音识别', 'Resource ID', (c) => c.volcAsr.resourceId],
  ];
  // A line break pasted into the field arrives as a blank.
  it.each([
    ...fields.map(([pageName, label, read]) => [pageName, label, 'value\u001b[31m', controlInside(label), read] as const),
    ...fields.map(([pageName, label, read]) => [pageName, label, 'sk-new -2', blankInside(label), read] as const),
  ])('%s → %s holding %j: the reason shows under the field, nothing is stored, a clean value clears it', async (pageName, label, bad, reason, read) => {
    await act(async () => mock.emit('config:updated'));
    await flush();
    await goTo(pageName);
    const before = read(config);
    const field = byLabel(label);
    const reasonUnder = () => field.closest('label')!.querySelector('[role="alert"]')?.textContent ?? null;
    await act(async () => field.focus());
    await change(field, bad);
    await act(async () => field.blur());
    await flush();
    expect(reasonUnder()).toBe(reason);
    // Beside the text it refused, not under the one still in use.
    expect(field.value).toBe(bad);
    expect(read(config)).toBe(before);
    await act(async () => field.focus());
    await change(field, 'clean-value');
    await act(async () => field.blur());
    await flush();
    expect(reasonUnder()).toBeNull();
    expect(read(config)).toBe('clean-value');
  });
  const reasonUnder = (label: string) => byLabel(label).closest('label')!.querySelector('[role="alert"]')?.textContent ?? null;
  const elsewhere = () => q('settings-refusals')?.textContent ?? null;
  const otherPage = (pageName: string) => (pageName === 'AI 润色' ? '语音识别' : 'AI 润色');

  // A click on another page takes a key field away before its write answers.
  it.each(fields)('%s → %s left by a click on another page: the refusal shows on the page gone to, and under the field beside the refused text on return, until the field\'s next write', async (pageName, label, read) => {
    await act(async () => mock.emit('config:updated'));
    await flush();
    await goTo(pageName);
    const before = read(config);
    await act(async () => byLabel(label).focus());
    await change(byLabel(label), 'sk-new -2');
    await goTo(otherPage(pageName));
    expect(read(config)).toBe(before);
    expect(elsewhere()).toBe(`${pageName}：${blankInside(label)}`);

    await goTo(pageName);
    expect(byLabel(label).value).toBe('sk-new -2');
    expect(reasonUnder(label)).toBe(blankInside(label));
    expect(elsewhere()).toBeNull();
    // Left unchanged, the refused text is not sent again.
    const sent = updates().length;
    await act(async () => byLabel(label).focus());
    await act(async () => byLabel(label).blur());
    await goTo(otherPage(pageName));
    await goTo(pageName);
    expect(updates()).toHaveLength(sent);

    await act(async () => byLabel(label).focus());
    await change(byLabel(label), 'clean-value');
    await act(async () => byLabel(label).blur());
    await flush();
    expect(reasonUnder(label)).toBeNull();
    expect(read(config)).toBe('clean-value');
    await goTo(otherPage(pageName));
    expect(elsewhere()).toBeNull();
  });

  it.each(fields)('%s → %s: a refusal answered after the settings closed shows in the main window\'s strip, and on the settings when they open again', async (pageName, label) => {
    await act(async () => mock.emit('config:updated'));
    await flush();
    const strip = mount(<ErrorStrip />);
    await goTo(pageName);
    await act(async () => byLabel(label).focus());
    await change(byLabel(label), 'sk-new -2');
    page!.unmount();
    page = null;
    await flush();
    const stripText = () => strip.container.querySelector('[data-testid="error-strip"]')?.textContent ?? null;
    expect(stripText()).toBe(`${pageName}：${blankInside(label)}`);

    page = mount(<SettingsPanel onClose={() => closed++} />);
    await flush();
    expect(elsewhere()).toBe(`${pageName}：${blankInside(label)}`);
    expect(stripText()).toBeNull();
    await goTo(pageName);
    expect(byLabel(label).value).toBe('sk-new -2');
    expect(reasonUnder(label)).toBe(blankInside(label));
    strip.unmount();
  });
  // A refusal tells the user what does not run; once that no longer holds,
  // neither the field, the panel nor the main window's strip says so.
  const IN_USE: [string, (c: AppConfig, v: string) => void, string][] = [
    ['API Key', (c, v) => (c.ai.apiKey = v), 'sk-in-use'],
    ['App ID', (c, v) => (c.volcAsr.appId = v), 'app-in-use'],
    ['Access Token', (c, v) => (c.volcAsr.accessToken = v), 'token-in-use'],
    ['Resource ID', (c, v) => (c.volcAsr.resourceId = v), 'resource-in-use'],
  ];
  const inUse = (label: string) => IN_USE.find(([l]) => l === label)!;
  async function storeInUse() {
    for (const [, put, value] of IN_USE) put(config, value);
    await act(async () => mock.emit('config:updated'));
    await flush();
  }
  // Another window's write: the back end announces it and this one reloads.
  async function elsewhereWrites(change: (c: AppConfig) => void) {
    change(config);
    await act(async () => mock.emit('config:updated'));
    await flush();
  }
  const stripOf = (strip: Mounted) => () => strip.container.querySelector('[data-testid="error-strip"]')?.textContent ?? null;
  async function closePanel() {
    page!.unmount();
    page = null;
    await flush();
  }
  async function openPanel() {
    page = mount(<SettingsPanel onClose={() => closed++} />);
    await flush();
  }

  // The own service's switch on each field's page, made here or in another window.
  const SERVICE: Record<string, { here: [() => Promise<void>, () => Promise<void>]; there: [(c: AppConfig) => void, (c: AppConfig) => void] }> = {
    'AI 润色': {
      here: [() => click(button('内置默认')), () => click(button('自定义配置'))],
      there: [(c) => (c.ai.useBuiltin = true), (c) => (c.ai.useBuiltin = false)],
    },
    '语音识别': {
      here: [() => click(q('engine-volc')!), () => click(q('engine-volc-custom')!)],
      there: [(c) => (c.volcAsr.useBuiltin = true), (c) => (c.volcAsr.useBuiltin = false)],
    },
  };
  const ROADS = ['in this window', 'in another window'] as const;
  it.each(fields.flatMap(([pageName, label]) => ROADS.map((road) => [pageName, label, road] as const)))(
    '%s → %s refused, then its service switched to the built-in one %s: no page, no strip shows it; switched back, the field shows the value in use with no line',
    async (pageName, label, road) => {
      await storeInUse();
      const strip = mount(<ErrorStrip />);
      const stripText = stripOf(strip);
      const refused = `${pageName}：${blankInside(label)}`;
      await goTo(pageName);
      await act(async () => byLabel(label).focus());
      await change(byLabel(label), 'sk-new -2');
      // While the field counts, its refusal follows the user.
      await goTo(otherPage(pageName));
      expect(elsewhere()).toBe(refused);
      await closePanel();
      expect(stripText()).toBe(refused);
      await openPanel();
      expect(elsewhere()).toBe(refused);

      const here = road === 'in this window';
      const [away, back] = here ? SERVICE[pageName].here : SERVICE[pageName].there.map((c) => () => elsewhereWrites(c));
      if (here) await goTo(pageName);
      await away();
      for (const p of ['通用', 'AI 润色', '语音识别', '关于']) {
        await goTo(p);
        expect(elsewhere(), p).toBeNull();
      }
      await closePanel();
      expect(stripText()).toBeNull();

      await openPanel();
      await goTo(pageName);
      await back();
      expect(byLabel(label).value).toBe(inUse(label)[2]);
      expect(reasonUnder(label)).toBeNull();
      await goTo(otherPage(pageName));
      expect(elsewhere()).toBeNull();
      strip.unmount();
    });

  it.each(fields)('%s → %s refused, then the value in use put back: the line goes, the field shows that value, nothing is stored', async (pageName, label, read) => {
    await storeInUse();
    const stored = inUse(label)[2];
    await goTo(pageName);
    await act(async () => byLabel(label).focus());
    await change(byLabel(label), 'sk-new -2');
    await act(async () => byLabel(label).blur());
    await flush();
    expect(reasonUnder(label)).toBe(blankInside(label));

    await act(async () => byLabel(label).focus());
    await change(byLabel(label), stored);
    await act(async () => byLabel(label).blur());
    await flush();
    expect(reasonUnder(label)).toBeNull();
    expect(byLabel(label).value).toBe(stored);
    expect(read(config)).toBe(stored);
    await goTo(otherPage(pageName));
    expect(elsewhere()).toBeNull();
    await goTo(pageName);
    expect(byLabel(label).value).toBe(stored);
    expect(reasonUnder(label)).toBeNull();
  });

  it.each(fields)('%s → %s refused in one window, then a good value saved in another: the strip, the panel and the field show the value in use with no refusal', async (pageName, label) => {
    await storeInUse();
    const strip = mount(<ErrorStrip />);
    const stripText = stripOf(strip);
    await goTo(pageName);
    await act(async () => byLabel(label).focus());
    await change(byLabel(label), 'sk-new -2');
    await closePanel();
    expect(stripText()).toBe(`${pageName}：${blankInside(label)}`);

    // A write that leaves the field's setting as it was keeps the refusal.
    await elsewhereWrites((c) => (c.general.language = 'en-US'));
    expect(stripText()).toBe(`${pageName}：${blankInside(label)}`);

    await elsewhereWrites((c) => inUse(label)[1](c, 'good-value'));
    expect(stripText()).toBeNull();
    await openPanel();
    expect(elsewhere()).toBeNull();
    await goTo(pageName);
    expect(byLabel(label).value).toBe('good-value');
    expect(reasonUnder(label)).toBeNull();
    strip.unmount();
  });
});

describe('before the settings are read', () => {
  // The stored settings differ from the defaults in every field a click
  // before the read could write back.
  const stored = () => {
    const c = defaultConfig();
    c.ai = { ...c.ai, useBuiltin: false, baseUrl: 'https://llm.example/v1', model: 'stored-model', apiKey: 'sk-stored' };
    c.stt.provider = 'volc';
    c.volcAsr = { ...c.volcAsr, useBuiltin: false, appId: 'stored-app', accessToken: 'stored-token' };
    return c;
  };
  let release: () => void;

  beforeEach(async () => {
    page?.unmount();
    config = stored();
    settingsStore.set({ config: defaultConfig(), isLoaded: false });
    const held = new Promise<void>((r) => (release = r));
    mock.on('get_config', async () => {
      await held;
      return structuredClone(config);
    });
    page = mount(<SettingsPanel onClose={() => undefined} />);
    await flush();
  });

  const tries: [string, () => Element | null | undefined][] = [
    ['AI 润色', () => [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === '内置默认')],
    ['AI 润色', () => [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === '自定义配置')],
    ['语音识别', () => q('engine-volc')],
    ['语音识别', () => q('engine-volc-custom')],
  ];

  it.each(tries)('a click on %s while the read is held back writes nothing from defaults', async (label, find) => {
    await goTo(label);
    const target = find();
    if (target) await click(target);
    expect(q('settings-loading')?.textContent).toBe('正在读取设置…');
    release();
    await flush();
    await flush();
    expect(q('settings-loading')).toBeNull();
    const kept = stored();
    expect(config.ai.apiKey).toBe(kept.ai.apiKey);
    expect(config.ai.baseUrl).toBe(kept.ai.baseUrl);
    expect(config.ai.model).toBe(kept.ai.model);
    expect(config.volcAsr.accessToken).toBe(kept.volcAsr.accessToken);
    expect(config.volcAsr.appId).toBe(kept.volcAsr.appId);
  });

  it('a write asked for before the read is built from the stored settings', async () => {
    const answer = writeSection('ai', { model: 'chosen' });
    await flush();
    expect(updates()).toEqual([]);
    release();
    expect(await answer).toBeNull();
    expect(config.ai).toEqual({ ...stored().ai, model: 'chosen' });
  });
});

describe('a read of the settings that failed', () => {
  it('says why where the controls would be', async () => {
    page?.unmount();
    settingsStore.set({ config: defaultConfig(), isLoaded: false });
    mock.fail('get_config', 'config.json: Permission denied');
    page = mount(<SettingsPanel onClose={() => undefined} />);
    await flush();
    await flush();
    expect(q('settings-load-error')?.textContent).toBe('读取设置失败：config.json: Permission denied');
    expect(document.querySelector('[role="switch"]')).toBeNull();
  });
});

describe('a settings window opened while changes run unsaved', () => {
  it('says so at once, and no more once a save went through', async () => {
    page?.unmount();
    mock.answer('get_settings_unsaved', 'IO error: Read-only file system (os error 30)');
    page = mount(<SettingsPanel onClose={() => undefined} />);
    await flush();
    await flush();
    expect(q('settings-unsaved')?.textContent).toBe(
      '设置未能保存，退出 talvo 后尚未保存的更改将丢失：IO error: Read-only file system (os error 30)');
    mock.answer('get_settings_unsaved', null);
    await act(async () => mock.emit('config:updated'));
    await flush();
    expect(q('settings-unsaved')).toBeNull();
  });
});

describe('a change the data folder would not take, made with any control', () => {
  const UNSAVED = 'IO error: No space left on device (os error 28)；更改已生效，但未能保存，退出 talvo 后将丢失';
  // The back end takes every change, as it runs, and cannot write it.
  function unwritable() {
    mock.on('update_config', (args) => {
      config = mergedSections(config, args.partial);
      throw new Error(UNSAVED);
    });
  }
  function writable() {
    mock.on('update_config', (args) => {
      config = mergedSections(config, args.partial);
      return structuredClone(config);
    });
  }
  const sel = (label: string) => document.querySelector(`select[aria-label="${label}"]`) as HTMLSelectElement;
  const sw = (label: string) => document.querySelector(`[role="switch"][aria-label="${label}"]`) as HTMLElement;
  const noteOf = (name: string) => document.querySelector(`[data-testid="control-note"][data-name="${name}"]`)?.textContent ?? null;
  const fieldNote = () => q('field-trouble')?.textContent ?? null;

  // The page, what the user does there, where the reason should show.
  const rows: [string, string, () => Promise<unknown>, () => string | null][] = [
    ['通用', '界面语言', () => change(sel('界面语言'), 'ja-JP'), () => noteOf('general.language')],
    ['通用', '登录时启动', () => click(sw('登录时启动')), () => noteOf('general.autoStart')],
    ['通用', '最小化到托盘', () => click(sw('最小化到托盘')), () => noteOf('general.minimizeToTray')],
    ['语音识别', 'the SenseVoice card', async () => {
      models = [sensevoice(true)];
      await goTo('通用');
      await goTo('语音识别');
      await click(q('engine-sensevoice-small')!);
    }, () => noteOf('stt.provider')],
    ['语音识别', '识别语言偏好', () => change(sel('识别语言偏好'), 'en'), () => noteOf('stt.language')],
    ['AI 润色', '启用 AI 润色', () => click(sw('启用 AI 润色')), () => noteOf('polish.enabled')],
    ['AI 润色', '自定义配置', () => click(button('自定义配置')), () => noteOf('ai.useBuiltin')],
    ['AI 润色', 'API 地址', async () => {
      await click(button('自定义配置'));
      await change(byLabel('API 地址'), 'https://llm.example/v1');
    }, fieldNote],
    ['AI 润色', '模型', async () => {
      await click(button('自定义配置'));
      await change(byLabel('模型'), 'my-model');
    }, fieldNote],
    ['AI 润色', '服务商', async () => {
      await click(button('自定义配置'));
      await change(sel('服务商'), 'anthropic');
    }, () => noteOf('ai.provider')],
    ['翻译', '目标语言', () => change(sel('目标语言'), 'ja-JP'), () => noteOf('translation.targetLanguage')],
    ['快捷键', '语音输入（切换）', async () => {
      const input = byLabel('语音输入（切换） shortcut');
      await act(async () => input.focus());
      await key(input, 'keydown', { key: 'Control', code: 'ControlLeft', location: 1, ctrlKey: true });
      await key(input, 'keydown', { key: 'k', code: 'KeyK', ctrlKey: true });
      await key(input, 'keyup', { key: 'k', code: 'KeyK', ctrlKey: true });
    }, () => q('shortcut-note')?.textContent ?? null],
  ];

  it.each(rows)('%s → %s: the reason shows beside it, and goes once a later save goes through', async (page, _, act, note) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await goTo(page);
    unwritable();
    await act();
    await flush();
    expect(note()).toBe(UNSAVED);
    // Not told on other pages as a refusal: the change runs.
    expect(q('settings-refusals')).toBeNull();
    // Still told once the page was left and shown again.
    await goTo('关于');
    await goTo(page);
    expect(note()).toBe(UNSAVED);

    writable();
    await goTo('翻译');
    await change(sel('目标语言'), 'de-DE');
    await goTo(page);
    expect(note()).toBeNull();
  });
});

describe('the API address the back end refuses', () => {
  const NO_SCHEME = 'API 地址需以 https:// 或 http:// 开头，请输入完整的地址，如 https://api.openai.com/v1';
  const COMPLETIONS = 'API 地址不要以 /chat/completions 结尾（talvo 会自动加上），请填写 https://llm.example/v1';
  beforeEach(() => {
    config.ai = { ...config.ai, useBuiltin: false, baseUrl: 'https://old.example/v1' };
    mock.on('update_config', (args) => {
      const partial = args.partial as Partial<AppConfig>;
      const address = partial.ai?.baseUrl?.trim();
      if (address && !/^https?:\/\//i.test(address)) throw new Error(NO_SCHEME);
      if (address?.endsWith('/chat/completions')) throw new Error(COMPLETIONS);
      config = mergedSections(config, partial);
      return structuredClone(config);
    });
  });

  it.each([
    ['without a scheme', 'llm.example/v1', NO_SCHEME],
    ['with the completions path pasted', 'https://llm.example/v1/chat/completions', COMPLETIONS],
  ])('%s: the reason shows under the field with the text kept, the stored one runs, a good one clears it', async (_, bad, reason) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await act(async () => mock.emit('config:updated'));
    await flush();
    await goTo('AI 润色');
    const field = byLabel('API 地址');
    await act(async () => field.focus());
    await change(field, bad);
    expect(q('field-trouble')?.textContent).toBe(reason);
    expect(field.value).toBe(bad);
    expect(config.ai.baseUrl).toBe('https://old.example/v1');
    await change(field, 'https://llm.example/v1');
    expect(q('field-trouble')).toBeNull();
    expect(config.ai.baseUrl).toBe('https://llm.example/v1');
  });
});
