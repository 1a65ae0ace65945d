import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { defaultConfig } from '../api/defaults';
import type { AppConfig, ModelInfo } from '../api/types';
import { setTransport } from '../ipc';
import { MockTransport } from '../ipc/mock';
import {
  asrReadiness,
  polishReadiness,
  requestPermissionsIfNeeded,
  serviceReadiness,
  startSessionChecked,
  workflowReadiness,
  WorkflowNotReadyError,
} from './readiness';

type Patch = { [K in keyof AppConfig]?: Partial<AppConfig[K]> };

function config(patch: Patch): AppConfig {
  const c = defaultConfig() as unknown as Record<string, object>;
  for (const [k, v] of Object.entries(patch)) c[k] = { ...c[k], ...v };
  return c as unknown as AppConfig;
}

const model = (id: string, name: string, downloaded: boolean): ModelInfo => ({
  id,
  name,
  description: '',
  size: 1,
  languages: ['zh'],
  downloaded,
});
const MODELS = [model('sensevoice-small', 'SenseVoice Small', true), model('whisper-medium', 'Whisper Medium', false)];

const BUILTIN_ASR: Patch = { stt: { provider: 'volc' }, volcAsr: { useBuiltin: true } };
const OWN_ASR: Patch = { stt: { provider: 'volc' }, volcAsr: { useBuiltin: false, appId: 'app', accessToken: 'tok' } };
const OWN_AI: Patch = { polish: { enabled: true }, ai: { useBuiltin: false, baseUrl: 'http://x', apiKey: 'k' } };

describe('asrReadiness', () => {
  it.each<[string, Patch, boolean, { source: string; ready: boolean; detail: string }]>([
    ['built-in, signed in', BUILTIN_ASR, true, { source: '登录账号', ready: true, detail: '豆包语音 · 登录账号' }],
    ['built-in, signed out', BUILTIN_ASR, false, { source: '登录账号', ready: false, detail: '豆包语音 · 需登录' }],
    ['own credentials', OWN_ASR, false, { source: '自定义配置', ready: true, detail: '豆包语音 · 自定义配置' }],
    ['own credentials, app id of blanks', { ...OWN_ASR, volcAsr: { useBuiltin: false, appId: '   ', accessToken: 'tok' } }, true,
      { source: '自定义配置', ready: false, detail: '豆包语音 · 凭据未填' }],
    ['own credentials, token of zero-width characters', { ...OWN_ASR, volcAsr: { useBuiltin: false, appId: 'a', accessToken: '\u200b\u2060\u0085' } }, true,
      { source: '自定义配置', ready: false, detail: '豆包语音 · 凭据未填' }],
    ['own credentials, token of other characters that show nothing', { ...OWN_ASR, volcAsr: { useBuiltin: false, appId: 'a', accessToken: '\u00ad\u200e\u{e0041}' } }, true,
      { source: '自定义配置', ready: false, detail: '豆包语音 · 凭据未填' }],
    ['own credentials, token missing', { ...OWN_ASR, volcAsr: { useBuiltin: false, appId: 'a', accessToken: '' } }, true,
      { source: '自定义配置', ready: false, detail: '豆包语音 · 凭据未填' }],
    ['local, model downloaded', { stt: { provider: 'local', modelId: 'sensevoice-small' } }, false,
      { source: '本地模型', ready: true, detail: '本地模型 · SenseVoice Small' }],
    ['local, empty model id looks up sensevoice-small', { stt: { provider: 'local', modelId: '' } }, false,
      { source: '本地模型', ready: true, detail: '本地模型 · SenseVoice Small' }],
    ['local, model not downloaded', { stt: { provider: 'whisper', modelId: 'whisper-medium' } }, false,
      { source: '本地模型', ready: false, detail: '本地模型 · Whisper Medium 未下载' }],
    ['local, model not in the list', { stt: { provider: 'local', modelId: 'tiny-x' } }, true,
      { source: '本地模型', ready: false, detail: '本地模型 · tiny-x 未下载' }],
  ])('%s', (_, patch, loggedIn, expected) => {
    expect(asrReadiness(config(patch), loggedIn, MODELS)).toEqual(expected);
  });
});

describe('polishReadiness', () => {
  it.each<[string, Patch, boolean, object]>([
    ['off', { polish: { enabled: false } }, false,
      { state: '未开启', ready: true, neutral: true, detail: '未开启', accountNeeded: false }],
    ['built-in, signed in', { polish: { enabled: true }, ai: { useBuiltin: true } }, true,
      { state: '已开启 · 登录账号', ready: true, neutral: false, detail: '已开启 · 登录账号', accountNeeded: true }],
    ['built-in, signed out', { polish: { enabled: true }, ai: { useBuiltin: true } }, false,
      { state: '已开启 · 未就绪', ready: false, neutral: false, detail: '已开启 · 需登录', accountNeeded: true }],
    ['own service', OWN_AI, false,
      { state: '已开启 · 自定义配置', ready: true, neutral: false, detail: '已开启 · 自定义配置', accountNeeded: false }],
    ['own service without key', { polish: { enabled: true }, ai: { useBuiltin: false, baseUrl: 'http://x', apiKey: ' ' } }, true,
      { state: '已开启 · 未就绪', ready: false, neutral: false, detail: '已开启 · API 未填', accountNeeded: false }],
    ['own service with a key of zero-width characters', { polish: { enabled: true }, ai: { useBuiltin: false, baseUrl: 'http://x', apiKey: '\u200c\u200d ' } }, true,
      { state: '已开启 · 未就绪', ready: false, neutral: false, detail: '已开启 · API 未填', accountNeeded: false }],
    ['own service with a key of a direction mark and a soft hyphen', { polish: { enabled: true }, ai: { useBuiltin: false, baseUrl: 'http://x', apiKey: '\u200e\u00ad' } }, true,
      { state: '已开启 · 未就绪', ready: false, neutral: false, detail: '已开启 · API 未填', accountNeeded: false }],
  ])('%s', (_, patch, loggedIn, expected) => {
    expect(polishReadiness(config(patch), loggedIn)).toEqual(expected);
  });
});

describe('a key left empty because the keyring could not be read', () => {
  const locked = (patch: Patch) => ({ ...config(patch), keyringProblem: '钥匙串已锁定，读不到已保存的密钥；解锁钥匙串后会自动读回' });
  it('is told as unread, not as never typed; a key in the settings is ready whatever the keyring does', () => {
    expect(asrReadiness(locked({ ...OWN_ASR, volcAsr: { useBuiltin: false, appId: 'a', accessToken: '' } }), true, MODELS))
      .toEqual({ source: '自定义配置', ready: false, detail: '豆包语音 · 密钥在钥匙串中读不到' });
    expect(polishReadiness(locked({ polish: { enabled: true }, ai: { useBuiltin: false, baseUrl: 'http://x', apiKey: '' } }), true))
      .toEqual({ state: '已开启 · 未就绪', ready: false, neutral: false, detail: '已开启 · 密钥在钥匙串中读不到', accountNeeded: false });
    expect(asrReadiness(locked(OWN_ASR), true, MODELS).ready).toBe(true);
    expect(polishReadiness(locked(OWN_AI), true).ready).toBe(true);
    // An id missing beside a key that is there is still the user's to fill.
    expect(asrReadiness(locked({ ...OWN_ASR, volcAsr: { useBuiltin: false, appId: '', accessToken: 'tok' } }), true, MODELS).detail)
      .toBe('豆包语音 · 凭据未填');
  });
});

describe('serviceReadiness', () => {
  it('polishing off and the built-in recogniser while signed out lists account, ASR and polish', () => {
    const r = serviceReadiness(config({ ...BUILTIN_ASR, polish: { enabled: false } }), false, MODELS);
    expect(r.ready).toBe(false);
    expect(r.source).toBe('登录账号');
    expect(r.polishState).toBe('未开启');
    expect(r.checks).toEqual([
      { id: 'account', label: '账号', ok: false, detail: '未登录', action: { label: '登录', type: 'login' } },
      { id: 'asr', label: 'ASR 服务', ok: false, detail: '豆包语音 · 需登录', action: { label: '设置', type: 'settings' } },
      { id: 'polish', label: '润色服务', ok: true, neutral: true, detail: '未开启' },
    ]);
  });

  it('own recogniser credentials and own language model, signed out: ready, no account check', () => {
    const r = serviceReadiness(config({ ...OWN_ASR, ...OWN_AI }), false, MODELS);
    expect(r.ready).toBe(true);
    expect(r.checks.map((c) => c.id)).toEqual(['asr', 'polish']);
    expect(r.checks.every((c) => c.action === undefined)).toBe(true);
  });

  it('a signed-in account check carries no action', () => {
    const r = serviceReadiness(config({ ...BUILTIN_ASR, polish: { enabled: false } }), true, MODELS);
    expect(r.ready).toBe(true);
    expect(r.checks[0]).toEqual({ id: 'account', label: '账号', ok: true, detail: '已登录' });
  });

  it('own recogniser but built-in polishing while signed out: the account blocks', () => {
    const r = serviceReadiness(config({ ...OWN_ASR, polish: { enabled: true }, ai: { useBuiltin: true } }), false, MODELS);
    expect(r.ready).toBe(false);
    expect(r.checks.map((c) => [c.id, c.ok])).toEqual([['account', false], ['asr', true], ['polish', false]]);
    expect(r.checks[2].action).toEqual({ label: '设置', type: 'settings' });
  });

  it('a local model not downloaded blocks even with polishing ready', () => {
    const r = serviceReadiness(config({ stt: { provider: 'local', modelId: 'whisper-medium' }, ...OWN_AI }), false, MODELS);
    expect(r.ready).toBe(false);
    expect(r.source).toBe('本地模型');
  });
});

describe('workflow check and checked start', () => {
  let mock: MockTransport;
  const READY_CONFIG = config({ ...OWN_ASR, ...OWN_AI });
  const BLOCKED_CONFIG = config({ ...BUILTIN_ASR });
  const status = (ready: boolean) => ({ ready, checks: [] });

  beforeEach(() => {
    mock = new MockTransport().answer('app_is_ready', true).answer('get_stt_models', MODELS);
    setTransport(mock);
  });
  afterEach(() => setTransport(null));

  it.each<[string, boolean, AppConfig, object]>([
    ['both ready', true, READY_CONFIG, { ready: true, permsReady: true, serviceReady: true }],
    ['service not ready', true, BLOCKED_CONFIG, { ready: false, permsReady: true, serviceReady: false, blockReason: 'service' }],
    ['permissions not ready', false, READY_CONFIG, { ready: false, permsReady: false, serviceReady: true, blockReason: 'permissions' }],
    ['neither ready', false, BLOCKED_CONFIG, { ready: false, permsReady: false, serviceReady: false, blockReason: 'permissions' }],
  ])('%s', async (_, permsReady, cfg, expected) => {
    mock.answer('get_app_status', status(permsReady));
    expect(await workflowReadiness(cfg, false)).toEqual(expected);
  });

  it('a refused start raises WorkflowNotReadyError and never calls start_session', async () => {
    mock.answer('get_app_status', status(false)).answer('start_session', null);
    const err = await startSessionChecked({ mode: 'toggle', enablePolish: true }, { appConfig: READY_CONFIG, isLoggedIn: false })
      .then(() => null, (e: WorkflowNotReadyError) => e);
    expect(err).toBeInstanceOf(WorkflowNotReadyError);
    expect(err!.name).toBe('WorkflowNotReadyError');
    expect(err!.blockReason).toBe('permissions');
    expect(err!.message).toBe('系统权限未就绪，请允许麦克风和辅助功能');
    expect(mock.callsOf('start_session')).toEqual([]);
  });

  it('a service block carries the service message', async () => {
    mock.answer('get_app_status', status(true));
    const err = await startSessionChecked({ mode: 'toggle', enablePolish: true }, { appConfig: BLOCKED_CONFIG, isLoggedIn: false })
      .then(() => null, (e: WorkflowNotReadyError) => e);
    expect(err!.message).toBe('请检查服务是否已就绪');
  });

  it('a ready start sends the session config', async () => {
    mock.answer('get_app_status', status(true)).answer('start_session', null);
    const sessionConfig = { mode: 'push_to_talk' as const, enablePolish: false, enableTranslation: true };
    await startSessionChecked(sessionConfig, { appConfig: READY_CONFIG, isLoggedIn: false });
    expect(mock.callsOf('start_session')).toEqual([{ cmd: 'start_session', args: { config: sessionConfig } }]);
  });

  it('a failing status fetch fails the start with its own error, not WorkflowNotReadyError', async () => {
    mock.fail('get_app_status', 'boom').answer('start_session', null);
    const err = await startSessionChecked({ mode: 'toggle', enablePolish: true }, { appConfig: READY_CONFIG, isLoggedIn: false })
      .then(() => null, (e: WorkflowNotReadyError) => e);
    expect(err).not.toBeInstanceOf(WorkflowNotReadyError);
    expect(err!.message).toBe('boom');
    expect(mock.callsOf('start_session')).toEqual([]);
  });

  it('a failing start_session is passed on unchanged', async () => {
    mock.answer('get_app_status', status(true)).fail('start_session', 'Session error: busy');
    await expect(
      startSessionChecked({ mode: 'toggle', enablePolish: true }, { appConfig: READY_CONFIG, isLoggedIn: false }),
    ).rejects.toThrow('Session error: busy');
  });

  it('permissions are requested only for a permissions block', async () => {
    mock.answer('request_platform_permissions', null);
    await requestPermissionsIfNeeded('service');
    expect(mock.callsOf('request_platform_permissions')).toHaveLength(0);
    await requestPermissionsIfNeeded('permissions');
    expect(mock.callsOf('request_platform_permissions')).toHaveLength(1);
  });
});
