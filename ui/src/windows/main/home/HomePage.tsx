// The dashboard's first page: service status, the two main modes with
// their shortcuts, and the usage counters.

import type { ReactNode } from 'react';
import { invoke } from '../../../ipc';
import { formatShortcut } from '../../../lib/shortcut';
import { usageTiles, type UsageIcon } from '../../../lib/usage';
import { useSettings } from '../../../stores/settings';
import { Icon, type IconName } from '../icons';
import { ServiceStatus } from './ServiceStatus';

const TILE_ICONS: Record<UsageIcon, IconName> = { clock: 'clock', mic: 'mic', hourglass: 'hourglass', zap: 'zap' };

export function SectionTitle({ children }: { children: ReactNode }) {
  return (
    <div className="mb-3 flex items-center gap-3">
      <span className="text-xs font-semibold tracking-widest text-neutral-500 uppercase">{children}</span>
      <span className="h-px flex-1 bg-neutral-200 dark:bg-neutral-800" />
    </div>
  );
}

function FeatureCard(props: { title: string; icon: IconName; shortcut: string; description: string; testId: string; onClick?: () => void }) {
  const blank = props.shortcut.trim() === '';
  const body = (
    <>
      <div className="flex items-center justify-between">
        <span className="flex h-9 w-9 items-center justify-center rounded-lg bg-indigo-500/10 text-indigo-500">
          <Icon name={props.icon} size={18} />
        </span>
        <span data-testid={props.testId} className="rounded-md bg-neutral-100 px-2 py-0.5 font-mono text-xs text-neutral-600 dark:bg-neutral-800 dark:text-neutral-300">
          {blank ? '未设置' : formatShortcut(props.shortcut)}
        </span>
      </div>
      <div className="mt-3 font-semibold">{props.title}</div>
      <div className="mt-1 text-sm text-neutral-500">{props.description}</div>
    </>
  );
  const frame = 'rounded-xl border border-neutral-200 bg-white/70 p-4 text-left dark:border-neutral-800 dark:bg-neutral-900/70';
  return props.onClick ? (
    <button type="button" onClick={props.onClick} className={`${frame} hover:border-indigo-400`}>
      {body}
    </button>
  ) : (
    <div className={frame}>{body}</div>
  );
}

function triggerChatMode(): void {
  invoke('trigger_chat_mode').catch((e: unknown) => console.error('Failed to trigger chat mode', e));
}

export function HomePage({ onOpenSettings, onOpenGuide }: { onOpenSettings: () => void; onOpenGuide: () => void }) {
  const { config } = useSettings();
  return (
    <div data-page="home" className="space-y-8">
      <ServiceStatus onOpenSettings={onOpenSettings} />

      <div className="flex items-start justify-between gap-4">
        <div>
          <h1 className="text-2xl font-semibold">Hi，欢迎使用 talvo</h1>
          <p className="mt-1 text-neutral-500">您的桌面 AI 语音中枢。随时随地通过语音输入文字、唤起助手。</p>
        </div>
        <button
          type="button"
          onClick={onOpenGuide}
          className="flex shrink-0 items-center gap-1 rounded-lg border border-neutral-200 px-3 py-1.5 text-sm hover:bg-white dark:border-neutral-700 dark:hover:bg-neutral-800"
        >
          使用指南 <Icon name="arrowRight" size={14} />
        </button>
      </div>

      <section>
        <SectionTitle>核心功能</SectionTitle>
        <div className="grid grid-cols-2 gap-4">
          <FeatureCard
            title="语音输入"
            icon="mic"
            shortcut={config.hotkey.toggle}
            testId="hotkey-toggle"
            description="长按快捷键说话，松手即刻转化为文字，无缝注入光标位置。"
          />
          <FeatureCard
            title="语音助手"
            icon="chat"
            shortcut={config.hotkey.toggleChat}
            testId="hotkey-chat"
            description="随时唤起的 AI 助手，用语音下达指令，获得即时智能回应。"
            onClick={triggerChatMode}
          />
        </div>
      </section>

      <section>
        <SectionTitle>使用统计</SectionTitle>
        <div className="grid grid-cols-4 gap-4">
          {usageTiles(config.stats).map((tile) => (
            <div key={tile.label} data-testid="usage-tile" className="rounded-xl border border-neutral-200 bg-white/70 p-4 dark:border-neutral-800 dark:bg-neutral-900/70">
              <Icon name={TILE_ICONS[tile.icon]} size={18} className="text-indigo-500" />
              <div className="mt-2 flex items-baseline gap-1">
                <span data-testid="usage-value" className="text-2xl font-semibold">{tile.value}</span>
                {tile.unit && <span className="text-sm text-neutral-500">{tile.unit}</span>}
              </div>
              <div className="mt-1 text-sm text-neutral-500">{tile.label}</div>
            </div>
          ))}
        </div>
      </section>
    </div>
  );
}
