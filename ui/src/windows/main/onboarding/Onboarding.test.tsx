import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { defaultConfig } from '../../../api/defaults';
import type { AppConfig } from '../../../api/types';
import { MIC_DENIED_TEXT } from '../../../lib/micLevel';
import { audioDeviceStore } from '../../../stores/audio';
import { resetSession, sessionStateStore } from '../../../stores/session';
import { settingsStore } from '../../../stores/settings';
import { setActiveView, viewStore } from '../../../stores/view';
import { byText, click, dataFolderFull, flush, pageBackEnd, typeInto, UNSAVED_TEXT, type PageBackEnd } from '../../../test/pageBackEnd';
import { ErrorStrip } from '../ErrorStrip';
import { mount, type Mounted } from '../../../test/render';
import { credentialFields, credentialsPatch, type CredentialFields } from './credentials';
import type { MediaSeam } from './micTest';
import { Onboarding } from './Onboarding';
import { stepBack, stepForward } from './steps';

let page: Mounted | null = null;
let backEnd: PageBackEnd;

afterEach(() => {
  page?.unmount();
  page = null;
  resetSession();
});

const signedIn = {
  isRegistered: true,
  isLoggedIn: true,
  user: { sub: 'u', username: 'lin', nickname: '小林', email: 'lin@example.com' },
  expiresAt: null,
  serverUrl: '',
};

// A web view whose capture gives one track and a steady full-scale reading.
function fakeMedia(capture: () => Promise<unknown> = async () => null) {
  const track = { stop: vi.fn() };
  const media: MediaSeam = {
    getUserMedia: async () => {
      await capture();
      return { getTracks: () => [track] } as unknown as MediaStream;
    },
    enumerateDevices: async () => [],
    analyse: () => ({ samples: 128, read: (into) => into.fill(200), close: () => undefined }),
    requestFrame: () => 1,
    cancelFrame: () => undefined,
  };
  return { media, track };
}

async function open(config: AppConfig = defaultConfig(), media = fakeMedia().media) {
  backEnd = pageBackEnd(config);
  backEnd.mock
    .answer('list_audio_devices', [
      { id: 'USB Mic', name: 'USB Mic', is_default: false },
      { id: 'Built-in', name: 'Built-in', is_default: true },
    ])
    .answer('set_audio_device', null)
    .answer('update_hotkeys', [])
    .answer('auth_feishu_available', false)
    .answer('set_api_key', null)
    .answer('trigger_chat_mode', null);
  audioDeviceStore.set({ devices: [], selectedDeviceId: null });
  setActiveView('onboarding');
  page = mount(<Onboarding media={media} />);
  await flush();
}

const $ = (s: string) => page!.container.querySelector<HTMLElement>(s);
const button = (text: string) => byText(page!.container, 'button', text);
const step = () => Number($('[data-step]')?.dataset.step);
async function goTo(n: number) {
  await click(button('开始设置'));
  while (step() < n) await click(button('下一步'));
}
async function key(el: HTMLElement, type: 'keydown' | 'keyup', init: KeyboardEventInit) {
  await act(async () => {
    el.dispatchEvent(new KeyboardEvent(type, { bubbles: true, cancelable: true, ...init }));
  });
  await flush();
}

describe('the onboarding steps', () => {
  it.each<[number, number, number]>([
    [1, 2, 1],
    [3, 4, 2],
    [5, 5, 4],
  ])('from step %d forward is %d, back is %d', (from, forward, back) => {
    expect(stepForward(from)).toBe(forward);
    expect(stepBack(from)).toBe(back);
  });

  it('starts at step 1 each time it shows, with as many blue bars as the step', async () => {
    await open();
    expect(step()).toBe(1);
    expect(button('上一步')).toBeUndefined();
    await goTo(3);
    expect([...page!.container.querySelectorAll<HTMLElement>('[data-testid="step-bar"]')].map((b) => b.dataset.on)).toEqual([
      'true', 'true', 'true', 'false', 'false',
    ]);
    await click(button('上一步'));
    expect(step()).toBe(2);
    page!.unmount();
    page = mount(<Onboarding media={fakeMedia().media} />);
    await flush();
    expect(step()).toBe(1);
  });

  it('skipping every step stores only the completion, and the dashboard shows', async () => {
    await open();
    await goTo(3);
    await click(button('跳过'));
    await click(button('跳过'));
    expect(step()).toBe(5);
    await click(button('跳过'));
    expect(backEnd.patches()).toEqual([{ general: { ...defaultConfig().general, onboardingCompleted: true } }]);
    expect(backEnd.mock.callsOf('auth_login')).toHaveLength(0);
    expect(viewStore.get().activeView).toBe('main');
  });

  it.each(['开始使用', '跳过'])('a failed completion write ("%s") still shows the dashboard, whose strip tells why', async (finish) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await open();
    backEnd.mock.fail('update_config', 'Config error: disk full');
    await goTo(5);
    await click(button(finish));
    expect(backEnd.mock.callsOf('update_config')).toHaveLength(1);
    expect(viewStore.get().activeView).toBe('main');
    expect(sessionStateStore.get().error).toBe('设置未能保存，下次启动仍会显示引导：Config error: disk full');
  });
});

describe('a completion that runs unsaved', () => {
  it('is told on the strip with its reason once, in the line on what runs unsaved', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    backEnd = pageBackEnd();
    backEnd.mock.answer('update_hotkeys', []).answer('auth_feishu_available', false).answer('get_settings_unsaved', null);
    dataFolderFull(backEnd);
    setActiveView('onboarding');
    page = mount(
      <>
        <ErrorStrip />
        <Onboarding media={fakeMedia().media} />
      </>,
    );
    await flush();
    backEnd.mock.answer('get_settings_unsaved', UNSAVED_TEXT.slice(0, UNSAVED_TEXT.indexOf('；')));
    const step5 = async () => {
      await click(button('开始设置'));
      while (step() < 5) await click(button('下一步'));
    };
    await step5();
    await click(button('开始使用'));
    await act(async () => backEnd.mock.emit('config:updated'));
    await flush();
    const strip = page!.container.querySelector('[data-testid="error-strip"]')!.textContent!;
    expect(strip).toBe('设置未能保存，下次启动仍会显示引导\n设置未能保存，退出 talvo 后尚未保存的更改将丢失：IO error: No space left on device (os error 28)');
  });
});

describe('step 2: microphone and shortcuts', () => {
  it('lists the default then the devices; a choice stops the running test and sets the device', async () => {
    const { media, track } = fakeMedia();
    await open(defaultConfig(), media);
    await goTo(2);
    const select = $('select') as HTMLSelectElement;
    expect([...select.options].map((o) => o.text)).toEqual(['系统默认', 'USB Mic', 'Built-in']);
    await click(button('测试麦克风'));
    expect(button('停止测试')).toBeDefined();
    await act(async () => {
      select.value = 'USB Mic';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await flush();
    expect(track.stop).toHaveBeenCalled();
    expect(button('测试麦克风')).toBeDefined();
    expect(backEnd.mock.callsOf('set_audio_device').map((c) => c.args)).toEqual([{ deviceId: 'USB Mic' }]);
    expect(select.value).toBe('USB Mic');
  });

  it('a chosen microphone that is not there is told under the list, and not once a listed one is chosen', async () => {
    const config = defaultConfig();
    config.audio.deviceId = 'Headset';
    await open(config);
    await goTo(2);
    expect($('[data-testid="mic-missing"]')?.textContent).toBe('所选的麦克风“Headset”未连接，录音将使用系统默认麦克风');
    const select = $('select') as HTMLSelectElement;
    await act(async () => {
      select.value = 'USB Mic';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await flush();
    expect($('[data-testid="mic-missing"]')).toBeNull();
  });

  it('a refused microphone shows its text until the next test', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await open(defaultConfig(), fakeMedia(() => Promise.reject(new DOMException('no', 'NotAllowedError'))).media);
    await goTo(2);
    await click(button('测试麦克风'));
    expect($('[data-testid="mic-error"]')?.textContent).toBe(MIC_DENIED_TEXT);
    expect($('[data-testid="mic-level"]')?.style.width).toBe('0%');
  });

  it('Alt then "." commits on release and re-registers the keys; Escape leaves the old shortcut', async () => {
    const config = defaultConfig();
    config.hotkey.toggle = 'Alt+K';
    await open(config);
    await goTo(2);
    const field = () => page!.container.querySelector<HTMLInputElement>('input[aria-label="语音输入"]')!;
    await act(async () => field().focus());
    expect(page!.container.textContent).toContain('请按下想修改的按键组合');
    await key(field(), 'keydown', { key: 'Escape', code: 'Escape' });
    expect(document.activeElement).not.toBe(field());
    expect(backEnd.mock.callsOf('update_config')).toHaveLength(0);

    await act(async () => field().focus());
    await key(field(), 'keydown', { key: 'Alt', code: 'AltLeft', location: 1, altKey: true });
    await key(field(), 'keydown', { key: '.', code: 'Period', altKey: true });
    expect(field().value).toBe('Alt+.');
    await key(field(), 'keyup', { key: '.', code: 'Period', altKey: true });
    expect(backEnd.patches()).toEqual([{ hotkey: { ...config.hotkey, toggle: 'Alt+.' } }]);
    expect(backEnd.mock.callsOf('update_hotkeys').map((c) => c.args.config)).toEqual([{ ...config.hotkey, toggle: 'Alt+.' }]);
    expect(document.activeElement).not.toBe(field());
  });
});

describe('step 2: what a shortcut field refuses', () => {
  const field = () => page!.container.querySelector<HTMLInputElement>('input[aria-label="语音输入"]')!;

  it('Tab leaves the field without becoming the shortcut', async () => {
    await open();
    await goTo(2);
    await act(async () => field().focus());
    const press = new KeyboardEvent('keydown', { key: 'Tab', code: 'Tab', bubbles: true, cancelable: true });
    await act(async () => {
      field().dispatchEvent(press);
    });
    expect(press.defaultPrevented).toBe(false);
    await act(async () => field().blur());
    await key(document.body, 'keyup', { key: 'Tab', code: 'Tab' });
    expect(field().value).toBe('Alt+Period');
    expect(backEnd.mock.callsOf('update_config')).toHaveLength(0);
  });

  const reserved = '此快捷键已被系统保留，请使用其他组合键';
  const typing = '此键用于打字，请搭配 Ctrl 或 Alt 使用';
  it.each([
    ['Ctrl+C', reserved, [{ key: 'Control', code: 'ControlLeft', location: 1, ctrlKey: true }, { key: 'c', code: 'KeyC', ctrlKey: true }]],
    ['Alt alone', '快捷键需要一个主键，只按 Ctrl、Alt、Shift 或 Super 不能使用', [{ key: 'Alt', code: 'AltLeft', location: 1, altKey: true }]],
    ['Enter', typing, [{ key: 'Enter', code: 'Enter' }]],
    ['Space', typing, [{ key: ' ', code: 'Space' }]],
    ['Backspace', typing, [{ key: 'Backspace', code: 'Backspace' }]],
    ['K', typing, [{ key: 'k', code: 'KeyK' }]],
    ['Alt+Space', '此快捷键已用于「随便说」，请使用其他组合键', [{ key: 'Alt', code: 'AltLeft', location: 1, altKey: true }, { key: ' ', code: 'Space', altKey: true }]],
  ] as [string, string, KeyboardEventInit[]][])('%s is refused, the field keeps the shortcut and says why', async (_, why, presses) => {
    await open();
    await goTo(2);
    await act(async () => field().focus());
    for (const p of presses) await key(field(), 'keydown', p);
    await key(field(), 'keyup', presses[presses.length - 1]);
    expect(field().value).toBe('Alt+Period');
    expect($('[data-testid="shortcut-reserved"]')?.textContent).toBe(why);
    expect(backEnd.mock.callsOf('update_config')).toHaveLength(0);
    expect(backEnd.mock.callsOf('update_hotkeys')).toHaveLength(0);
  });
});

describe('step 3: the account', () => {
  it('signed in, the name and the shown e-mail; a Feishu address is not shown', async () => {
    await open();
    backEnd.mock.answer('auth_get_status', signedIn);
    await goTo(3);
    expect($('[data-testid="signed-in"]')?.textContent).toBe('已登录为 小林（lin@example.com）');
    backEnd.mock.answer('auth_get_status', { ...signedIn, user: { ...signedIn.user, email: 'x@feishu.users.talvo.app' } });
    await click(button('上一步'));
    await click(button('下一步'));
    expect($('[data-testid="signed-in"]')?.textContent).toBe('已登录为 小林');
  });

  it('while a sign-in runs both buttons wait for the browser; a failure shows in the red box', async () => {
    await open();
    backEnd.mock.answer('auth_feishu_available', true);
    let fail!: (e: Error) => void;
    backEnd.mock.on('auth_login', () => new Promise((_, reject) => (fail = reject)));
    await goTo(3);
    await click(button('使用 kavrund 账号登录'));
    const waiting = [...page!.container.querySelectorAll('button')].filter((b) => b.textContent === '等待浏览器授权…');
    expect(waiting.map((b) => b.disabled)).toEqual([true, true]);
    await act(async () => fail(new Error('Auth error: the browser never came back')));
    await flush();
    expect($('[role="alert"]')?.textContent).toBe('Auth error: the browser never came back');
    expect(button('使用飞书账号登录')?.hasAttribute('disabled')).toBe(false);
  });
});

describe('step 4: own credentials', () => {
  const stored = () => {
    const c = defaultConfig();
    c.volcAsr.resourceId = 'volc.stored';
    c.ai.baseUrl = 'https://llm.example/v1';
    c.ai.model = 'm1';
    return c;
  };
  const fields = (change: Partial<CredentialFields>) => ({ ...credentialFields(stored()), ...change });

  it.each<[string, Partial<CredentialFields>, string[]]>([
    ['nothing filled', {}, []],
    ['only a resource id', { resourceId: 'r' }, []],
    ['the App ID: the speech group', { appId: ' app ' }, ['stt', 'volcAsr']],
    ['the access token: the speech group', { accessToken: 'tok' }, ['stt', 'volcAsr']],
    ['another model: the model group', { model: 'm2' }, ['ai']],
    ['the address with blanks only around it: nothing', { baseUrl: ' https://llm.example/v1 ' }, []],
    ['a key: the model group', { apiKey: 'sk' }, ['ai']],
    ['both groups', { appId: 'a', baseUrl: 'https://other/v1' }, ['stt', 'volcAsr', 'ai']],
  ])('%s', (_, change, sections) => {
    const patch = credentialsPatch(fields(change), stored());
    expect(patch === null ? [] : Object.keys(patch)).toEqual(sections);
  });

  it('the speech group switches to the own service, trimmed; a blank resource id keeps the stored one', () => {
    const c = stored();
    expect(credentialsPatch(fields({ appId: ' app ', accessToken: ' tok ', resourceId: ' ' }), c)).toEqual({
      stt: { ...c.stt, provider: 'volc' },
      volcAsr: { ...c.volcAsr, enabled: true, useBuiltin: false, appId: 'app', accessToken: 'tok', resourceId: 'volc.stored' },
    });
    expect(credentialsPatch(fields({ appId: 'app', resourceId: ' volc.new ' }), c)?.volcAsr?.resourceId).toBe('volc.new');
  });

  it('the model group switches the language model to the own service, trimmed', () => {
    const c = stored();
    expect(credentialsPatch(fields({ baseUrl: ' https://other/v1 ', apiKey: ' sk ' }), c)).toEqual({
      ai: { ...c.ai, useBuiltin: false, baseUrl: 'https://other/v1', model: 'm1', apiKey: 'sk' },
    });
  });

  it('"下一步" with only the App ID writes one patch without the model and no key', async () => {
    await open(stored());
    await goTo(4);
    await typeInto($('input[aria-label="App ID"]'), 'app-1');
    await click(button('下一步'));
    expect(step()).toBe(5);
    // Only the fields the step changes: the cloud recognizer already runs.
    expect(backEnd.patches()).toEqual([{ volcAsr: { useBuiltin: false, appId: 'app-1' } }]);
    expect(backEnd.stored.ai).toEqual(stored().ai);
    expect(backEnd.mock.callsOf('set_api_key')).toHaveLength(0);
  });

  // A keyring locked at start answers no key; opened while the step shows,
  // the key is read: a field the user never touched is never written.
  it('a key read once the keyring opened during the step stays when the user then types a model', async () => {
    await open(stored());
    await goTo(4);
    expect(($('input[aria-label="API Key"]') as HTMLInputElement).value).toBe('');
    backEnd.stored.ai.apiKey = 'sk-from-keyring';
    await act(async () => backEnd.mock.emit('config:updated'));
    await flush();
    await typeInto($('input[aria-label="模型名称"]'), 'm2');
    await click(button('下一步'));
    expect(step()).toBe(5);
    expect(backEnd.patches()).toEqual([{ ai: { useBuiltin: false, model: 'm2' } }]);
    expect(backEnd.stored.ai.apiKey).toBe('sk-from-keyring');
    expect(backEnd.mock.callsOf('set_api_key')).toHaveLength(0);
  });

  it('a key is stored under the provider after the settings; "跳过" moves on without saving, also after a failed save', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await open(stored());
    await goTo(4);
    await typeInto($('input[aria-label="API Key"]'), ' sk-1 ');
    await click(button('下一步'));
    expect(backEnd.mock.calls.map((c) => c.cmd).filter((c) => c === 'update_config' || c === 'set_api_key')).toEqual([
      'update_config',
      'set_api_key',
    ]);
    expect(backEnd.mock.callsOf('set_api_key')[0].args).toEqual({ provider: stored().ai.provider, key: 'sk-1' });

    await click(button('上一步'));
    backEnd.mock.fail('update_config', 'IO error: No space left on device (os error 28)');
    await typeInto($('input[aria-label="模型名称"]'), 'm3');
    await click(button('下一步'));
    expect(step()).toBe(4);
    await click(button('跳过'));
    expect(step()).toBe(5);
    expect(backEnd.mock.callsOf('update_config')).toHaveLength(2);
    expect(backEnd.mock.callsOf('set_api_key')).toHaveLength(1);
  });

  // All six filled in, as the user would before pressing "下一步".
  const typed: CredentialFields = {
    appId: 'app-1',
    accessToken: 'tok-1',
    resourceId: 'volc.res',
    baseUrl: 'https://other.example/v1',
    model: 'm2',
    apiKey: 'sk-new -2',
  };
  const LABELS: Record<keyof CredentialFields, string> = {
    appId: 'App ID',
    accessToken: 'Access Token',
    resourceId: 'Resource ID',
    baseUrl: 'API 地址，如 https://api.openai.com/v1',
    model: '模型名称',
    apiKey: 'API Key',
  };
  const input = (k: keyof CredentialFields) => $(`input[aria-label="${LABELS[k]}"]`) as HTMLInputElement;
  const entries = () => Object.fromEntries(Object.keys(LABELS).map((k) => [k, input(k as keyof CredentialFields).value]));
  async function fillAll(f: CredentialFields = typed) {
    for (const k of Object.keys(LABELS) as (keyof CredentialFields)[]) await typeInto(input(k), f[k]);
  }
  const troubles = () =>
    [...page!.container.querySelectorAll<HTMLElement>('[role="alert"]')].map((e) => [e.dataset.testid, e.textContent]);

  it.each<[string, string, string, string]>([
    ['a key with a pasted line break', 'API Key 中间含有空格或换行，请重新复制完整的 Key 后粘贴', 'trouble-apiKey', 'API Key 中间含有空格或换行，请重新复制完整的 Key 后粘贴'],
    ['an App ID with a control character', 'App ID 含有不可见的控制字符，请重新复制完整的 ID 后粘贴', 'trouble-appId', 'App ID 含有不可见的控制字符，请重新复制完整的 ID 后粘贴'],
    ['an Access Token with a blank inside', 'Access Token 中间含有空格或换行，请重新复制完整的 Token 后粘贴', 'trouble-accessToken', 'Access Token 中间含有空格或换行，请重新复制完整的 Token 后粘贴'],
    ['a Resource ID with a control character', 'Resource ID 含有不可见的控制字符，请重新复制完整的 ID 后粘贴', 'trouble-resourceId', 'Resource ID 含有不可见的控制字符，请重新复制完整的 ID 后粘贴'],
    ['an address without a scheme', 'API 地址需以 https:// 或 http:// 开头，请输入完整的地址，如 https://api.openai.com/v1', 'trouble-baseUrl', 'API 地址需以 https:// 或 http:// 开头，请输入完整的地址，如 https://api.openai.com/v1'],
    ['a data folder that cannot be written', 'IO error: Read-only file system (os error 30)；更改已生效，但未能保存，退出 talvo 后将丢失', 'step-trouble', '保存失败：IO error: Read-only file system (os error 30)；更改已生效，但未能保存，退出 talvo 后将丢失；点“跳过”将撤回本步的更改，恢复此前的服务设置'],
  ])('a failed save (%s) keeps the step and every entry, with the reason where it belongs', async (_, reason, where, shown) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await open(stored());
    backEnd.mock.fail('update_config', reason);
    await goTo(4);
    await fillAll();
    await click(button('下一步'));
    expect(step()).toBe(4);
    expect(entries()).toEqual(typed);
    expect(troubles()).toEqual([[where, shown]]);
    expect(backEnd.mock.callsOf('set_api_key')).toHaveLength(0);
  });

  it('"上一步" waits while the step saves, so the save\'s end cannot bring the step back', async () => {
    await open(stored());
    await goTo(4);
    await fillAll();
    let answer!: () => void;
    backEnd.mock.on('update_config', () => new Promise((r) => (answer = () => r(stored()))));
    await click(button('下一步'));
    expect((button('上一步') as HTMLButtonElement).disabled).toBe(true);
    await click(button('上一步'));
    expect(step()).toBe(4);
    await act(async () => answer());
    await flush();
    expect(step()).toBe(5);
    await click(button('上一步'));
    expect(step()).toBe(4);
  });

  it('after a refused key, a clean one saves and moves on; the reason goes with the next try', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await open(stored());
    backEnd.mock.fail('update_config', 'API Key 中间含有空格或换行，请重新复制完整的 Key 后粘贴');
    await goTo(4);
    await fillAll();
    await click(button('下一步'));
    expect(troubles()).toHaveLength(1);
    backEnd.mock.answer('update_config', stored());
    await typeInto(input('apiKey'), 'sk-new-2');
    await click(button('下一步'));
    expect(step()).toBe(5);
    const saved = backEnd.patches()[1];
    expect(saved.ai).toMatchObject({ useBuiltin: false, baseUrl: typed.baseUrl, model: typed.model, apiKey: 'sk-new-2' });
    expect(saved.volcAsr).toMatchObject({ useBuiltin: false, appId: 'app-1', accessToken: 'tok-1', resourceId: 'volc.res' });
    expect(backEnd.mock.callsOf('set_api_key').map((c) => c.args.key)).toEqual(['sk-new-2']);
  });

  it('a key the keyring would not take is kept in the settings file: no failure here, the step moves on', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await open(stored());
    backEnd.mock
      .fail('update_config', '钥匙串不可用（Keyring error: no session bus），密钥暂存在 config.json 中，钥匙串可用后会自动移入')
      .fail('set_api_key', 'Config error: Failed to write keychain: no session bus');
    await goTo(4);
    await fillAll({ ...typed, apiKey: 'sk-good' });
    await click(button('下一步'));
    expect(step()).toBe(5);
    expect(backEnd.mock.callsOf('set_api_key')).toHaveLength(1);
  });

  describe('a data folder that cannot be written', () => {
    const UNSAVED = 'IO error: Read-only file system (os error 30)；更改已生效，但未能保存，退出 talvo 后将丢失';
    // The back end takes each change, as it runs, and cannot write it.
    function unwritable() {
      backEnd.mock.on('update_config', ({ partial }) => {
        const next = structuredClone(backEnd.stored) as unknown as Record<string, object>;
        for (const [section, fields] of Object.entries(partial as Record<string, object>)) next[section] = { ...next[section], ...fields };
        backEnd.stored = next as unknown as AppConfig;
        throw new Error(UNSAVED);
      });
    }
    // The folder writable again: each change merged field by field, as the back end does.
    function writable() {
      backEnd.mock.on('update_config', ({ partial }) => {
        const next = structuredClone(backEnd.stored) as unknown as Record<string, object>;
        for (const [section, fields] of Object.entries(partial as Record<string, object>)) next[section] = { ...next[section], ...fields };
        backEnd.stored = next as unknown as AppConfig;
        return structuredClone(backEnd.stored);
      });
    }
    const ran = (c: AppConfig) => ({ stt: c.stt, volcAsr: c.volcAsr, ai: c.ai });
    // Clean entries saved by "下一步" while the folder cannot be written.
    async function saveUnwritable() {
      vi.spyOn(console, 'error').mockImplementation(() => undefined);
      await open(stored());
      unwritable();
      await goTo(4);
      await fillAll({ ...typed, apiKey: 'sk-good' });
      await click(button('下一步'));
    }

    it('a save that runs unsaved keeps the step with the reason; "跳过" then puts back what ran before the step', async () => {
      await saveUnwritable();
      expect(step()).toBe(4);
      // The line says what "跳过" will do.
      expect(troubles()).toEqual([['step-trouble', `保存失败：${UNSAVED}；点“跳过”将撤回本步的更改，恢复此前的服务设置`]]);
      expect(backEnd.mock.callsOf('set_api_key')).toHaveLength(0);
      // The window shows what runs.
      expect(ran(settingsStore.get().config)).toEqual(ran(backEnd.stored));
      expect(backEnd.stored.volcAsr.appId).toBe('app-1');

      await click(button('跳过'));
      expect(step()).toBe(5);
      expect(ran(backEnd.stored)).toEqual(ran(stored()));
      expect(ran(settingsStore.get().config)).toEqual(ran(stored()));
      expect(backEnd.mock.callsOf('set_api_key')).toHaveLength(0);
    });

    it.each<[string, () => void]>([
      ['the folder still unwritable', () => undefined],
      ['the folder writable again', () => writable()],
    ])('"跳过" after changes in another window (%s) puts back only the step\'s fields that still hold its values', async (_, folder) => {
      await saveUnwritable();
      folder();
      // Another window: one of the step's fields given another value, and
      // fields of the same sections the step never touched.
      const elsewhere = structuredClone(backEnd.stored);
      elsewhere.ai.model = 'model-from-settings';
      elsewhere.ai.chatModel = 'chat-from-settings';
      elsewhere.stt.language = 'en';
      elsewhere.volcAsr.resourceId = 'volc.from-settings';
      backEnd.stored = elsewhere;
      await act(async () => backEnd.mock.emit('config:updated', null));
      await flush();

      await click(button('跳过'));
      expect(step()).toBe(5);
      const was = stored();
      expect(ran(backEnd.stored)).toEqual({
        stt: { ...was.stt, language: 'en' },
        volcAsr: { ...was.volcAsr, resourceId: 'volc.from-settings' },
        ai: { ...was.ai, model: 'model-from-settings', chatModel: 'chat-from-settings' },
      });
      expect(backEnd.mock.callsOf('set_api_key')).toHaveLength(0);
    });

    it('a second "下一步" with fewer groups filled saves what the entries say, not what ran unsaved', async () => {
      await saveUnwritable();
      writable();
      for (const k of ['baseUrl', 'model', 'apiKey'] as const) await typeInto(input(k), credentialFields(stored())[k]);
      await click(button('下一步'));
      expect(step()).toBe(5);
      expect(backEnd.stored.ai).toEqual(stored().ai);
      expect(backEnd.stored.volcAsr).toMatchObject({ useBuiltin: false, appId: 'app-1' });
    });
  });

  it.each<[string, string]>([
    ['"上一步" to sign in', '上一步'],
    ['"跳过" to the practice', '跳过'],
  ])('entries typed but not saved come back after %s and back again; a new showing starts from the settings', async (_, leave) => {
    await open(stored());
    await goTo(4);
    await fillAll();
    await click(button(leave));
    expect(step()).not.toBe(4);
    await click(button(leave === '上一步' ? '下一步' : '上一步'));
    expect(step()).toBe(4);
    expect(entries()).toEqual(typed);
    expect(backEnd.mock.callsOf('update_config')).toHaveLength(0);

    page!.unmount();
    page = mount(<Onboarding media={fakeMedia().media} />);
    await flush();
    await goTo(4);
    expect(entries()).toEqual(credentialFields(stored()));
  });
});

describe('step 5: practice', () => {
  it('shows the shortcuts or "未设置", and "打开助手" asks for the chat', async () => {
    const config = defaultConfig();
    config.hotkey.toggleTranslate = '';
    await open(config);
    await goTo(5);
    expect([...page!.container.querySelectorAll('[data-testid="practice-shortcut"]')].map((e) => e.textContent)).toEqual([
      'Alt + Period',
      '未设置',
      'Alt + Space',
    ]);
    expect(page!.container.querySelectorAll('textarea')).toHaveLength(2);
    await click(button('打开助手'));
    expect(backEnd.mock.callsOf('trigger_chat_mode')).toHaveLength(1);
  });
});
