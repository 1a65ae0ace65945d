// The Feishu card's view of Feishu's command-line tool: the commands, and
// the card's states with how a status or an install stage moves them.

import { invoke, listen, type Unlisten } from '../../../ipc';

export interface LarkCliStatus {
  installed: boolean;
  managed: boolean;
  path: string | null;
  version: string | null;
}

export const INSTALL_STATUS_EVENT = 'feishu:install-status';

export const larkCli = {
  status: () => invoke<LarkCliStatus>('feishu_lark_cli_status'),
  install: () => invoke<null>('feishu_install_lark_cli'),
  uninstall: () => invoke<null>('feishu_uninstall_lark_cli'),
  openWindow: () => invoke<null>('feishu_open_window'),
  onInstallStatus: (handler: (stage: string) => void): Promise<Unlisten> =>
    listen<{ stage: string }>(INSTALL_STATUS_EVENT, (p) => handler(p.stage)),
};

export type CardState =
  | { kind: 'loading' }
  | { kind: 'not-installed' }
  | { kind: 'installed-managed'; version: string | null }
  | { kind: 'installed-system'; version: string | null }
  | { kind: 'installing'; stage: string }
  // `step` names the call that failed, `text` is its error.
  | { kind: 'error'; step: string; text: string };

export function cardFromStatus(status: LarkCliStatus): CardState {
  if (!status.installed) return { kind: 'not-installed' };
  return status.managed
    ? { kind: 'installed-managed', version: status.version }
    : { kind: 'installed-system', version: status.version };
}

const STAGE_LABELS: Record<string, string> = {
  downloading: '下载中…',
  extracting: '解压中…',
  'configuring-path': '配置 PATH…',
  done: '完成',
};

export const stageLabel = (stage: string) => (Object.hasOwn(STAGE_LABELS, stage) ? STAGE_LABELS[stage] : stage);

export const INSTALL_DONE = 'done';
