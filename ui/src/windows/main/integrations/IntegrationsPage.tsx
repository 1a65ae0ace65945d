// "集成": the Feishu card, which installs, checks and removes Feishu's
// command-line tool and opens the Feishu window (the one place that does).

import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../../../ipc';
import { FailureLines } from '../../FailureLines';
import { Icon } from '../icons';
import {
  cardFromStatus,
  clearInstallFailure,
  installLarkCli,
  larkCli,
  stageLabel,
  useLarkInstall,
  type CardState,
} from './larkCli';

export function IntegrationsPage() {
  return (
    <div data-page="integrations" className="mx-auto max-w-3xl">
      <h1 className="text-2xl font-semibold">集成</h1>
      <p className="mt-1 mb-6 text-sm text-neutral-500">连接外部服务，扩展 talvo 的能力</p>
      <div className="grid grid-cols-2 gap-4">
        <FeishuCard />
      </div>
    </div>
  );
}

const BADGES: Record<CardState['kind'], [text: string, colour: string]> = {
  loading: ['...', 'bg-neutral-200 text-neutral-600 dark:bg-neutral-800 dark:text-neutral-400'],
  'not-installed': ['未安装', 'bg-amber-100 text-amber-700 dark:bg-amber-500/15 dark:text-amber-400'],
  installing: ['安装中', 'bg-indigo-100 text-indigo-700 dark:bg-indigo-500/15 dark:text-indigo-400'],
  'installed-managed': ['可用', 'bg-green-100 text-green-700 dark:bg-green-500/15 dark:text-green-400'],
  'installed-system': ['可用（系统）', 'bg-green-100 text-green-700 dark:bg-green-500/15 dark:text-green-400'],
  error: ['出错', 'bg-red-100 text-red-700 dark:bg-red-500/15 dark:text-red-400'],
};

const BUTTON = 'flex items-center gap-1.5 rounded-lg px-3 py-1.5 text-sm disabled:opacity-60';
const PRIMARY = `${BUTTON} bg-indigo-500 text-white hover:bg-indigo-600`;
const PLAIN = `${BUTTON} border border-neutral-200 hover:bg-neutral-50 dark:border-neutral-700 dark:hover:bg-neutral-800`;

function Spinner() {
  return <span aria-hidden="true" className="h-3.5 w-3.5 animate-spin rounded-full border-2 border-current border-t-transparent" />;
}

function FeishuCard() {
  const [status, setStatus] = useState<CardState>({ kind: 'loading' });
  const alive = useRef(true);
  const show = (next: CardState) => {
    if (alive.current) setStatus(next);
  };

  const readStatus = useCallback(() => {
    show({ kind: 'loading' });
    larkCli.status().then(
      (status) => show(cardFromStatus(status)),
      (e) => {
        console.error('[feishu] lark-cli status failed:', e);
        show({ kind: 'error', step: '读取 lark-cli 状态失败：', text: errorText(e) });
      },
    );
  }, []);

  useEffect(() => {
    alive.current = true;
    readStatus();
    return () => {
      alive.current = false;
    };
  }, [readStatus]);

  // The install lives in the window's store: one that runs shows here after
  // a page switch, and its end reads the status again.
  const onInstallEnd = useCallback((ok: boolean) => ok && readStatus(), [readStatus]);
  const install = useLarkInstall(onInstallEnd);
  const state: CardState =
    install.stage !== null
      ? { kind: 'installing', stage: install.stage }
      : install.failure !== null
        ? { kind: 'error', step: '安装失败：', text: install.failure }
        : status;

  const retry = () => {
    clearInstallFailure();
    readStatus();
  };
  // One removal at a time: a second press while the first runs would show
  // an error after the first one succeeded.
  const removing = useRef(false);
  const [removeRunning, setRemoveRunning] = useState(false);
  const uninstall = () => {
    if (removing.current) return;
    removing.current = true;
    setRemoveRunning(true);
    larkCli
      .uninstall()
      .then(readStatus, (e) => {
        console.error('[feishu] uninstall failed:', e);
        show({ kind: 'error', step: '卸载失败：', text: errorText(e) });
      })
      .finally(() => {
        removing.current = false;
        setRemoveRunning(false);
      });
  };
  const open = () => larkCli.openWindow().catch((e) => console.error('Failed to open feishu window', e));

  const [badge, colour] = BADGES[state.kind];
  const version = state.kind === 'installed-managed' ? state.version : null;
  const openButton = (
    <button type="button" onClick={() => void open()} className={PRIMARY}>
      打开
      <Icon name="arrowRight" size={14} />
    </button>
  );

  return (
    <div data-testid="feishu-card" data-state={state.kind} className="rounded-xl border border-neutral-200 bg-white p-5 dark:border-neutral-800 dark:bg-neutral-900">
      <div className="mb-2 flex items-center gap-2">
        <span className="text-2xl" aria-hidden="true">💬</span>
        <span className="font-medium">飞书</span>
        <span data-testid="feishu-badge" className={`ml-auto rounded-full px-2 py-0.5 text-xs ${colour}`}>
          {badge}
        </span>
      </div>
      <p className="text-sm text-neutral-500">监听消息，AI 生成回复草稿，批量确认发送</p>
      {version && (
        <p data-testid="feishu-note" className="mt-2 text-xs text-neutral-500">{`${version} · 已添加到 PATH（重启终端生效）`}</p>
      )}
      {state.kind === 'installed-system' && (
        <p data-testid="feishu-note" className="mt-2 text-xs text-neutral-500">已检测到系统安装的 lark-cli，talvo 直接使用它</p>
      )}
      {state.kind === 'error' && <FailureLines text={state.text} prefix={state.step} testId="feishu-error" className="mt-2" />}
      <div className="mt-4 flex gap-2">
        {state.kind === 'loading' && (
          <button type="button" disabled className={PLAIN}>
            <Spinner />
            检查中…
          </button>
        )}
        {state.kind === 'not-installed' && (
          <button type="button" onClick={() => void installLarkCli()} className={PRIMARY}>
            <Icon name="download" size={14} />
            安装 lark-cli
          </button>
        )}
        {state.kind === 'installing' && (
          <button type="button" disabled className={PLAIN}>
            <Spinner />
            {stageLabel(state.stage)}
          </button>
        )}
        {state.kind === 'installed-managed' && (
          <>
            <button type="button" title="卸载 lark-cli" disabled={removeRunning} onClick={uninstall} className={PLAIN}>
              <Icon name="trash" size={14} />
              卸载
            </button>
            {openButton}
          </>
        )}
        {state.kind === 'installed-system' && openButton}
        {state.kind === 'error' && (
          <button type="button" onClick={retry} className={PLAIN}>
            重试
          </button>
        )}
      </div>
    </div>
  );
}
