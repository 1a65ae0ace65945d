// Whether the services a dictation needs are usable, from the settings, the
// sign-in state and the local model list; and the checked session start.

import { getAppStatus, getSttModels, requestPlatformPermissions } from '../api/commands';
import { invoke } from '../ipc';
import type { AppConfig, KeyringNote, ModelInfo, SessionConfig } from '../api/types';

export const DEFAULT_LOCAL_MODEL = 'sensevoice-small';

export const SOURCE_ACCOUNT = '登录账号';
export const SOURCE_CUSTOM = '自定义配置';
export const SOURCE_LOCAL = '本地模型';

export interface CheckAction {
  label: string;
  type: 'login' | 'settings';
}

export interface ReadinessCheck {
  id: 'account' | 'asr' | 'polish';
  label: string;
  ok: boolean;
  neutral?: boolean;
  detail: string;
  action?: CheckAction;
}

export interface ServiceReadiness {
  ready: boolean;
  source: string;
  polishState: string;
  checks: ReadinessCheck[];
}

export interface AsrReadiness {
  source: string;
  ready: boolean;
  detail: string;
}

export interface PolishReadiness {
  state: string;
  ready: boolean;
  neutral: boolean;
  detail: string;
  accountNeeded: boolean;
}

export type BlockReason = 'permissions' | 'service';

export interface WorkflowReadiness {
  ready: boolean;
  permsReady: boolean;
  serviceReady: boolean;
  blockReason?: BlockReason;
}

const BLOCK_MESSAGES: Record<BlockReason, string> = {
  permissions: '系统权限未就绪，请允许麦克风和辅助功能',
  service: '请检查服务是否已就绪',
};

export class WorkflowNotReadyError extends Error {
  readonly blockReason: BlockReason;
  constructor(blockReason: BlockReason) {
    super(BLOCK_MESSAGES[blockReason]);
    this.name = 'WorkflowNotReadyError';
    this.blockReason = blockReason;
  }
}

// As the back end reads a key or id where it uses it: White_Space and the
// characters that show nothing (format characters, the zero-width ones a copy
// from a web page carries along among them) count as blank.
const BLANK = /^[\s\u0085\p{Cf}]*$/u;
const filled = (s: string | null | undefined) => !BLANK.test(s ?? '');

// A key left empty because the keyring could not be read was typed all the
// same: the status says where it is, not that it is missing.
const KEY_UNREAD = '密钥在钥匙串中读不到';
const keyringUnread = (config: AppConfig) => Boolean((config as AppConfig & KeyringNote).keyringProblem);

export function asrReadiness(config: AppConfig, isLoggedIn: boolean, models: ModelInfo[]): AsrReadiness {
  if (config.stt.provider === 'volc') {
    if (config.volcAsr.useBuiltin) {
      return {
        source: SOURCE_ACCOUNT,
        ready: isLoggedIn,
        detail: isLoggedIn ? '豆包语音 · 登录账号' : '豆包语音 · 需登录',
      };
    }
    const ready = filled(config.volcAsr.appId) && filled(config.volcAsr.accessToken);
    const unread = !filled(config.volcAsr.accessToken) && keyringUnread(config);
    return {
      source: SOURCE_CUSTOM,
      ready,
      detail: ready ? '豆包语音 · 自定义配置' : unread ? `豆包语音 · ${KEY_UNREAD}` : '豆包语音 · 凭据未填',
    };
  }
  const modelId = config.stt.modelId || DEFAULT_LOCAL_MODEL;
  const entry = models.find((m) => m.id === modelId);
  const ready = entry?.downloaded === true;
  const detail = `本地模型 · ${entry ? entry.name : modelId}${ready ? '' : ' 未下载'}`;
  return { source: SOURCE_LOCAL, ready, detail };
}

export function polishReadiness(config: AppConfig, isLoggedIn: boolean): PolishReadiness {
  if (!config.polish.enabled) {
    return { state: '未开启', ready: true, neutral: true, detail: '未开启', accountNeeded: false };
  }
  if (config.ai.useBuiltin) {
    return isLoggedIn
      ? { state: '已开启 · 登录账号', ready: true, neutral: false, detail: '已开启 · 登录账号', accountNeeded: true }
      : { state: '已开启 · 未就绪', ready: false, neutral: false, detail: '已开启 · 需登录', accountNeeded: true };
  }
  const ready = filled(config.ai.baseUrl) && filled(config.ai.apiKey);
  if (!ready && !filled(config.ai.apiKey) && keyringUnread(config)) {
    return { state: '已开启 · 未就绪', ready, neutral: false, detail: `已开启 · ${KEY_UNREAD}`, accountNeeded: false };
  }
  return ready
    ? { state: '已开启 · 自定义配置', ready, neutral: false, detail: '已开启 · 自定义配置', accountNeeded: false }
    : { state: '已开启 · 未就绪', ready, neutral: false, detail: '已开启 · API 未填', accountNeeded: false };
}

export function serviceReadiness(config: AppConfig, isLoggedIn: boolean, models: ModelInfo[]): ServiceReadiness {
  const asr = asrReadiness(config, isLoggedIn, models);
  const polish = polishReadiness(config, isLoggedIn);
  const accountNeeded = asr.source === SOURCE_ACCOUNT || polish.accountNeeded;
  const accountOk = !accountNeeded || isLoggedIn;
  const polishOk = polish.neutral || polish.ready;

  const checks: ReadinessCheck[] = [];
  if (accountNeeded) {
    checks.push({
      id: 'account',
      label: '账号',
      ok: isLoggedIn,
      detail: isLoggedIn ? '已登录' : '未登录',
      ...(isLoggedIn ? {} : { action: { label: '登录', type: 'login' as const } }),
    });
  }
  checks.push({
    id: 'asr',
    label: 'ASR 服务',
    ok: asr.ready,
    detail: asr.detail,
    ...(asr.ready ? {} : { action: { label: '设置', type: 'settings' as const } }),
  });
  checks.push({
    id: 'polish',
    label: '润色服务',
    ok: polishOk,
    neutral: polish.neutral,
    detail: polish.detail,
    ...(polishOk ? {} : { action: { label: '设置', type: 'settings' as const } }),
  });

  return {
    ready: asr.ready && polishOk && accountOk,
    source: asr.source,
    polishState: polish.state,
    checks,
  };
}

export async function workflowReadiness(config: AppConfig, isLoggedIn: boolean): Promise<WorkflowReadiness> {
  const [status, models] = await Promise.all([getAppStatus(), getSttModels()]);
  const permsReady = status.ready;
  const serviceReady = serviceReadiness(config, isLoggedIn, models).ready;
  if (permsReady && serviceReady) return { ready: true, permsReady, serviceReady };
  return { ready: false, permsReady, serviceReady, blockReason: permsReady ? 'service' : 'permissions' };
}

export async function startSessionChecked(
  sessionConfig: SessionConfig,
  ctx: { appConfig: AppConfig; isLoggedIn: boolean },
): Promise<unknown> {
  const w = await workflowReadiness(ctx.appConfig, ctx.isLoggedIn);
  if (!w.ready) throw new WorkflowNotReadyError(w.blockReason ?? 'service');
  return invoke('start_session', { config: sessionConfig });
}

export async function requestPermissionsIfNeeded(blockReason: BlockReason): Promise<void> {
  if (blockReason === 'permissions') await requestPlatformPermissions();
}
