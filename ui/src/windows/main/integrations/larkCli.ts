// The Feishu card's view of Feishu's command-line tool: the commands, and
// the card's states with how a status or an install stage moves them.

import { useEffect } from 'react';
import { errorText, invoke } from '../../../ipc';
import { subscribe } from '../../../ipc/subscribe';
import { createStore, useStore } from '../../../stores/store';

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

// The install outlives the page that started it: the stage it is at (none
// when no install runs) and why the last one failed, in the window's store,
// fed by the stage events while the card follows and read back with
// `feishu_lark_cli_install_stage` whenever a card starts to.
export interface InstallState {
  stage: string | null;
  failure: string | null;
}

export const larkInstallStore = createStore<InstallState>({ stage: null, failure: null });

type InstallEndListener = (ok: boolean) => void;
const installEndListeners = new Set<InstallEndListener>();
let installAsked = false;

function installEnded(failure: string | null): void {
  larkInstallStore.set({ stage: null, failure });
  for (const listener of [...installEndListeners]) listener(failure === null);
}

export async function installLarkCli(): Promise<void> {
  if (installAsked || larkInstallStore.get().stage !== null) return;
  installAsked = true;
  larkInstallStore.set({ stage: 'downloading', failure: null });
  try {
    await larkCli.install();
    // The "done" event has ended it already, unless the events were missed.
    if (larkInstallStore.get().stage !== null) installEnded(null);
  } catch (e) {
    console.error('[feishu] install failed:', e);
    installEnded(errorText(e));
  } finally {
    installAsked = false;
  }
}

export function clearInstallFailure(): void {
  larkInstallStore.set({ failure: null });
}

async function readInstallStage(): Promise<void> {
  let stage: string | null;
  try {
    stage = await invoke<string | null>('feishu_lark_cli_install_stage');
  } catch (e) {
    console.warn('[feishu] install stage unavailable:', e);
    return;
  }
  if (stage !== null) larkInstallStore.set({ stage });
  // Ended while no card followed.
  else if (larkInstallStore.get().stage !== null && !installAsked) installEnded(null);
}

// Follows the install while the calling card is mounted; `onEnd` hears of
// every end (the status changed).
export function useLarkInstall(onEnd: InstallEndListener): InstallState {
  useEffect(() => {
    installEndListeners.add(onEnd);
    const stop = subscribe<{ stage: string }>(INSTALL_STATUS_EVENT, ({ stage }) => {
      if (stage === INSTALL_DONE) {
        if (larkInstallStore.get().stage !== null) installEnded(null);
      } else larkInstallStore.set({ stage });
    });
    void readInstallStage();
    return () => {
      installEndListeners.delete(onEnd);
      stop();
    };
  }, [onEnd]);
  const stage = useStore(larkInstallStore, (s) => s.stage);
  const failure = useStore(larkInstallStore, (s) => s.failure);
  return { stage, failure };
}

// For tests: a window's start.
export function resetLarkInstall(): void {
  larkInstallStore.set({ stage: null, failure: null });
  installAsked = false;
}
