// The home page's status: the account's error and sign-in wait, the system
// permissions that are missing, the global shortcuts that could not be
// registered, and whether the dictation services are usable, with the
// actions that fix them.

import { useEffect, useId, useState } from 'react';
import { getAppStatus, getSttModels, openPrivacySettings } from '../../../api/commands';
import type { AppStatus, ModelInfo, PermissionCheck } from '../../../api/types';
import { subscribe } from '../../../ipc/subscribe';
import { FOCUS_CHANGED_EVENT } from '../../../ipc/window';
import { SOURCE_ACCOUNT, SOURCE_LOCAL, serviceReadiness, type ReadinessCheck } from '../../../lib/readiness';
import { formatShortcut } from '../../../lib/shortcut';
import { accountStore, login } from '../../../stores/account';
import { hotkeyStatusStore, standingFailures, type HotkeyFailure, type HotkeyField } from '../../../stores/hotkeys';
import { subscribeAppStatus } from '../../../stores/appStatus';
import { useSettings } from '../../../stores/settings';
import { useStore } from '../../../stores/store';
import { Icon, type IconName } from '../icons';

// How often a status that is not ready is read again.
export const STATUS_POLL_MS = 2_000;

const logFailure = (what: string) => (e: unknown) => console.error(`[home] ${what} failed:`, e);

// The status and model list, kept fresh while the home page is shown.
function useAppStatus(): { status: AppStatus | null; models: ModelInfo[] } {
  const [status, setStatus] = useState<AppStatus | null>(null);
  const [models, setModels] = useState<ModelInfo[]>([]);

  useEffect(() => {
    let live = true;
    const readStatus = () => getAppStatus().then((s) => live && setStatus(s), logFailure('status read'));
    const readModels = () => getSttModels().then((m) => live && setModels(m), logFailure('model list read'));
    void readStatus();
    void readModels();

    let stopStatus: (() => void) | null = null;
    subscribeAppStatus((s) => live && setStatus(s)).then(
      (stop) => (live ? (stopStatus = stop) : stop()),
      logFailure('status subscription'),
    );
    const stopFocus = subscribe<boolean>(FOCUS_CHANGED_EVENT, (focused) => {
      if (!focused) return;
      void readStatus();
      void readModels();
    });
    return () => {
      live = false;
      stopStatus?.();
      stopFocus();
    };
  }, []);

  const waiting = status !== null && !status.ready;
  useEffect(() => {
    if (!waiting) return;
    const timer = setInterval(() => {
      getAppStatus().then(setStatus, logFailure('status read'));
    }, STATUS_POLL_MS);
    return () => clearInterval(timer);
  }, [waiting]);

  return { status, models };
}

function PermissionsCard({ failed, dictationShortcut }: { failed: PermissionCheck[]; dictationShortcut: string }) {
  const shortcut = dictationShortcut.trim() === '' ? '语音输入快捷键' : formatShortcut(dictationShortcut);
  return (
    <div data-testid="permissions-card" className="rounded-xl border border-amber-300 bg-amber-50 p-4 dark:border-amber-700/60 dark:bg-amber-900/20">
      <div className="flex items-center gap-2">
        <span className="h-2 w-2 rounded-full bg-amber-500" />
        <span className="font-medium text-amber-800 dark:text-amber-200">权限未就绪</span>
        <span className="text-sm text-amber-700/80 dark:text-amber-300/80">录音与文字注入需要以下系统权限</span>
      </div>
      <div className="mt-3 flex flex-wrap gap-2">
        {failed.map((check) => (
          <span key={check.id} className="flex items-center gap-1 rounded-full bg-white px-3 py-1 text-sm text-amber-800 dark:bg-amber-950/40 dark:text-amber-200">
            {check.label}未授权
            {check.settingsPanel && (
              <button
                type="button"
                aria-label={`打开${check.label}设置`}
                onClick={() => {
                  openPrivacySettings(check.settingsPanel!).catch(logFailure('opening the privacy settings'));
                }}
                className="rounded p-0.5 hover:bg-amber-100 dark:hover:bg-amber-900/40"
              >
                <Icon name="gear" size={12} />
              </button>
            )}
          </span>
        ))}
      </div>
      <p className="mt-2 text-xs text-amber-700/80 dark:text-amber-300/80">{`提示：按下${shortcut}也可快速申请权限`}</p>
    </div>
  );
}

const SHORTCUT_LABELS: Record<HotkeyField, string> = { toggle: '语音输入', toggleTranslate: '翻译输入', toggleChat: '随便说' };

// Shortcuts another application holds (or the desktop refused): each with
// the back end's reason, and the way to the settings to choose another.
function ShortcutsCard({ failures, onOpenSettings }: { failures: HotkeyFailure[]; onOpenSettings: () => void }) {
  const title = useId();
  return (
    <section
      aria-labelledby={title}
      data-testid="shortcuts-card"
      className="rounded-xl border border-amber-300 bg-amber-50 p-4 dark:border-amber-700/60 dark:bg-amber-900/20"
    >
      <div className="flex items-center gap-2">
        <span className="h-2 w-2 rounded-full bg-amber-500" />
        <span id={title} className="font-medium text-amber-800 dark:text-amber-200">快捷键未生效</span>
        <span className="text-sm text-amber-700/80 dark:text-amber-300/80">以下快捷键未能注册，按下它们不会有反应</span>
        <button
          type="button"
          onClick={onOpenSettings}
          className="ml-auto flex items-center gap-1 rounded-md border border-amber-300 px-2 py-0.5 text-sm text-amber-800 hover:bg-amber-100 dark:border-amber-700/60 dark:text-amber-200 dark:hover:bg-amber-900/40"
        >
          <Icon name="gear" size={12} />
          更换快捷键
        </button>
      </div>
      <ul className="mt-3 space-y-1">
        {failures.map((f) => (
          <li key={f.field} data-testid={`shortcut-failure-${f.field}`} className="text-sm text-amber-800 dark:text-amber-200">
            <span className="font-medium">{SHORTCUT_LABELS[f.field]}</span>
            <span className="ml-2 rounded bg-white px-1.5 font-mono text-xs dark:bg-amber-950/40">{formatShortcut(f.shortcut)}</span>
            <span className="ml-2 text-xs text-amber-700/80 dark:text-amber-300/80">{f.text}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}

const SOURCE_ICONS: Record<string, IconName> = { [SOURCE_ACCOUNT]: 'cloud', [SOURCE_LOCAL]: 'hardDrive' };

function CheckRow({ check, signingIn, onOpenSettings }: { check: ReadinessCheck; signingIn: boolean; onOpenSettings: () => void }) {
  const tone = check.neutral ? 'text-neutral-400' : check.ok ? 'text-emerald-500' : 'text-amber-500';
  return (
    <li data-testid={`check-${check.id}`} className="flex items-center gap-3 py-1.5">
      {check.ok && !check.neutral ? (
        <Icon name="check" size={14} className={tone} />
      ) : (
        <span className={`mx-[3px] h-2 w-2 rounded-full ${check.neutral ? 'bg-neutral-400' : 'bg-amber-500'}`} />
      )}
      <span className={`font-medium ${tone}`}>{check.label}</span>
      <span className="text-sm text-neutral-500">{check.detail}</span>
      {check.action && (
        <button
          type="button"
          disabled={check.action.type === 'login' && signingIn}
          onClick={() => {
            if (check.action!.type === 'login') login().catch(() => undefined);
            else onOpenSettings();
          }}
          className="ml-auto flex items-center gap-1 rounded-md border border-neutral-200 px-2 py-0.5 text-sm hover:bg-neutral-100 disabled:opacity-50 dark:border-neutral-700 dark:hover:bg-neutral-800"
        >
          <Icon name={check.action.type === 'login' ? 'logIn' : 'gear'} size={12} />
          {check.action.label}
        </button>
      )}
    </li>
  );
}

export function ServiceStatus({ onOpenSettings }: { onOpenSettings: () => void }) {
  const { config } = useSettings();
  const accountStatus = useStore(accountStore, (s) => s.status);
  const accountError = useStore(accountStore, (s) => s.error);
  const signingIn = useStore(accountStore, (s) => s.loading);
  const { status, models } = useAppStatus();
  const shortcutFailures = standingFailures(useStore(hotkeyStatusStore, (s) => s.failures), config.hotkey);
  const [expanded, setExpanded] = useState(false);

  const service = serviceReadiness(config, accountStatus?.isLoggedIn ?? false, models);
  const failedPermissions = status?.checks.filter((c) => !c.ok) ?? [];
  const notReady = service.checks.filter((c) => !c.ok && !c.neutral).length;
  const headline = service.ready ? '服务可用' : `服务不可用${notReady > 0 ? ` · ${notReady} 项未就绪` : ''}`;

  return (
    <div className="space-y-3">
      {accountError && (
        <div role="alert" className="rounded-lg border border-red-300 bg-red-50 px-4 py-2 text-sm text-red-700 dark:border-red-800 dark:bg-red-950/40 dark:text-red-300">
          {accountError}
        </div>
      )}
      {signingIn && <div className="text-sm text-neutral-500">等待浏览器授权…</div>}
      {failedPermissions.length > 0 && <PermissionsCard failed={failedPermissions} dictationShortcut={config.hotkey.toggle} />}
      {shortcutFailures.length > 0 && <ShortcutsCard failures={shortcutFailures} onOpenSettings={onOpenSettings} />}
      <div data-testid="service-card" className="rounded-xl border border-neutral-200 bg-white/70 dark:border-neutral-800 dark:bg-neutral-900/70">
        <button
          type="button"
          aria-expanded={expanded}
          onClick={() => setExpanded((e) => !e)}
          className="flex w-full items-center gap-2 px-4 py-3 text-left text-sm"
        >
          <span className={`h-2 w-2 rounded-full ${service.ready ? 'bg-emerald-500' : 'bg-amber-500'}`} />
          <span data-testid="service-headline" className="font-medium">{headline}</span>
          <span className="text-neutral-400">·</span>
          <span className="flex items-center gap-1 text-neutral-500">
            <Icon name={SOURCE_ICONS[service.source] ?? 'key'} size={12} />
            {service.source}
          </span>
          <span className="text-neutral-400">·</span>
          <span className="text-neutral-500">{service.polishState}</span>
          <Icon name="chevronDown" size={14} className={`ml-auto text-neutral-400 transition-transform ${expanded ? 'rotate-180' : ''}`} />
        </button>
        {expanded && (
          <ul data-testid="service-details" className="border-t border-neutral-200 px-4 py-2 dark:border-neutral-800">
            {service.checks.map((check) => (
              <CheckRow key={check.id} check={check} signingIn={signingIn} onOpenSettings={onOpenSettings} />
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}
