// Shown while Feishu's tool is not signed in (or to switch apps): the two
// commands to run, a real shell to run them in, and a check of the sign-in
// every 3 s until it reports a user.

import { useEffect, useRef, useState } from 'react';
import { errorText } from '../../ipc';
import { FailureLines } from '../FailureLines';
import { feishu } from './api';
import { EmbeddedTerminal } from './EmbeddedTerminal';
import { parseAuthStatus, type FeishuAuthStatus } from './format';
import { Icon } from './icons';

export const POLL_INTERVAL_MS = 3000;
// How long "授权成功" shows before the window moves on.
export const SUCCESS_PAUSE_MS = 600;
export const NOT_SIGNED_IN_TEXT = '未检测到授权，请先完成第 1、2 步';

async function readStatus(): Promise<FeishuAuthStatus> {
  return parseAuthStatus(await feishu.authStatus());
}

function Step({ n, text, command }: { n: number; text: string; command: string }) {
  return (
    <div className="flex items-start gap-2">
      <span className="mt-0.5 flex h-5 w-5 shrink-0 items-center justify-center rounded-full bg-indigo-500 text-[11px] text-white">
        {n}
      </span>
      <div className="min-w-0">
        <div className="text-[13px]">{text}</div>
        <code className="mt-1 inline-block rounded bg-neutral-200 px-2 py-0.5 font-mono text-[12px] dark:bg-neutral-800">
          {command}
        </code>
      </div>
    </div>
  );
}

export function FeishuSetupGuide({ onComplete, forced = false }: { onComplete: () => void; forced?: boolean }) {
  const [verifying, setVerifying] = useState(false);
  const [error, setError] = useState('');
  const [succeeded, setSucceeded] = useState(false);
  const [status, setStatus] = useState<FeishuAuthStatus | null>(null);
  const complete = useRef(onComplete);
  complete.current = onComplete;
  const finishTimer = useRef(0);

  const succeed = () => {
    setSucceeded(true);
    if (!finishTimer.current) finishTimer.current = window.setTimeout(() => complete.current(), SUCCESS_PAUSE_MS);
  };

  useEffect(() => () => window.clearTimeout(finishTimer.current), []);

  useEffect(() => {
    if (forced) return;
    let gone = false;
    // A tool slower than the interval is asked once at a time, not once
    // more at every tick.
    let asking = false;
    const timer = window.setInterval(() => {
      if (asking) return;
      asking = true;
      readStatus()
        .then((s) => {
          if (gone) return;
          setStatus(s);
          if (s.logged_in) {
            window.clearInterval(timer);
            succeed();
          }
        })
        .catch(() => {}) // the next tick tries again
        .finally(() => {
          asking = false;
        });
    }, POLL_INTERVAL_MS);
    return () => {
      gone = true;
      window.clearInterval(timer);
    };
  }, [forced]);

  const verify = async () => {
    setVerifying(true);
    setError('');
    try {
      const s = await readStatus();
      setStatus(s);
      if (s.logged_in) succeed();
      else setError(NOT_SIGNED_IN_TEXT);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setVerifying(false);
    }
  };

  if (succeeded) {
    return (
      <div data-testid="setup-succeeded" className="flex h-full flex-col items-center justify-center gap-2">
        <Icon name="checkCircle" size={56} className="text-emerald-500" />
        <div className="text-[16px] font-semibold">授权成功</div>
        <div className="text-[13px] text-neutral-500">正在进入talvo…</div>
      </div>
    );
  }

  return (
    <div data-testid="setup-guide" className="flex h-full min-h-0 flex-col gap-3 p-4">
      <div className="flex gap-4 rounded-lg border border-neutral-200 bg-white/70 p-4 dark:border-neutral-800 dark:bg-neutral-900/70">
        <div className="flex min-w-0 flex-1 flex-col gap-3">
          <div className="text-[14px] font-semibold">在下方窗口依次输入下面的命令并按照指引操作(enter键为确认)</div>
          <Step n={1} text="初始化应用凭证（按提示输入 App ID 和 App Secret）" command="lark-cli config init" />
          <Step
            n={2}
            text="登录授权（申请消息发送权限，至少授权通讯录和消息权限，确认后选择全部权限即可）"
            command="lark-cli auth login"
          />
          {status && (
            <div data-testid="setup-status" className="font-mono text-[11px] text-neutral-500">
              cli: {status.cli || '未找到'} | identity:{' '}
              {status.logged_in ? (
                <span className="text-emerald-500">user ✓</span>
              ) : (
                <span className="text-amber-500">bot（未完成授权）</span>
              )}
            </div>
          )}
        </div>
        <div className="flex w-48 shrink-0 flex-col items-end justify-center gap-1">
          <button
            type="button"
            data-testid="setup-verify"
            disabled={verifying}
            onClick={() => void verify()}
            className="flex items-center gap-1 rounded-md bg-indigo-500 px-3 py-1.5 text-[13px] text-white disabled:opacity-60"
          >
            <Icon name={verifying ? 'loader' : 'checkCircle'} />
            已完成，验证授权
          </button>
          {error && <FailureLines text={error} prefix="" testId="setup-error" className="text-right text-[12px]" />}
        </div>
      </div>
      <EmbeddedTerminal className="min-h-0 flex-1 overflow-hidden rounded-lg bg-[#0d0d11] p-2" />
    </div>
  );
}
