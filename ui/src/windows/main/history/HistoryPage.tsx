// The dashboard's history page: every stored record, newest first, with
// copy, the quality flag, delete and clear. Each change is applied to the
// records as stored at the moment of writing, so records another window
// added meanwhile are kept.

import { useState } from 'react';
import type { ChatTurn, HistoryRecord } from '../../../api/types';
import { relativeTime } from '../../../lib/relativeTime';
import { useLater } from '../../../lib/useLater';
import { createFreshWriter, writeInBackground, type Compose } from '../../../stores/freshWrite';
import { useSettings } from '../../../stores/settings';
import { Icon, type IconName } from '../icons';
import { WriteTrouble } from '../WriteTrouble';

// How long "已复制！" stands in for a copied record's text.
export const COPIED_MARK_MS = 1_500;

const historyWriter = createFreshWriter();

function writeRecords(what: string, change: (records: HistoryRecord[]) => HistoryRecord[] | null): void {
  const compose: Compose = (fresh) => {
    const records = change(fresh.history?.records ?? []);
    return records === null ? null : { history: { records } };
  };
  writeInBackground(historyWriter, compose, what);
}

// Removes the given ids; null when none of them is stored any more.
function without(ids: ReadonlySet<string>) {
  return (records: HistoryRecord[]) => {
    const kept = records.filter((r) => !ids.has(r.id));
    return kept.length === records.length ? null : kept;
  };
}

function toggleQuality(id: string) {
  return (records: HistoryRecord[]) =>
    records.some((r) => r.id === id) ? records.map((r) => (r.id === id ? { ...r, poorQuality: !r.poorQuality } : r)) : null;
}

// The answer to the record's question: the reply after the last user turn.
// A failed turn keeps its question without a reply, and then the record has
// no answer; an earlier turn's reply is never shown as its answer.
function lastAnswer(turns: readonly ChatTurn[] | undefined): string {
  const list = turns ?? [];
  for (let i = list.length - 1; i >= 0; i--) {
    if (list[i].role === 'assistant') return list[i].content;
    if (list[i].role === 'user') return '';
  }
  return '';
}

// Where a failed turn's answer would be.
export const UNANSWERED = '（未得到回答）';

// The last question got no answer: the turn failed or was stopped.
function unanswered(turns: readonly ChatTurn[]): boolean {
  return turns.length > 0 && turns[turns.length - 1].role === 'user';
}

const isChat = (r: HistoryRecord) => r.recordType === 'chat';

// Empty when there is nothing to copy.
export const copiedText = (r: HistoryRecord) => (isChat(r) ? lastAnswer(r.chatTurns) : r.injectedText);

function PrivacyNote({ syncOn }: { syncOn: boolean }) {
  return (
    <div data-testid="privacy-note" className="flex gap-3 rounded-xl border border-neutral-200 bg-white/70 p-4 dark:border-neutral-800 dark:bg-neutral-900/70">
      <Icon name="shield" size={18} className="mt-0.5 shrink-0 text-emerald-500" />
      <div>
        <div className="font-medium"> 数据与隐私</div>
        <div className="mt-1 text-sm text-neutral-500">
          {syncOn
            ? '已开启云端同步：历史记录与使用数据会同步到您的 kavrund 账号。使用云端识别或 AI 润色时，语音和文字会发送给相应服务。'
            : '历史记录与使用数据仅保存在这台设备上。使用云端识别或 AI 润色时，语音和文字会发送给相应服务。'}
        </div>
      </div>
    </div>
  );
}

function SmallButton({
  title,
  icon,
  onClick,
  active,
  disabled,
}: {
  title: string;
  icon: IconName;
  onClick: () => void;
  active?: boolean;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      title={title}
      aria-label={title}
      onClick={onClick}
      disabled={disabled}
      className={`rounded-md p-1.5 hover:bg-neutral-100 disabled:opacity-40 disabled:hover:bg-transparent dark:hover:bg-neutral-800 ${active ? 'text-orange-500' : 'text-neutral-400'}`}
    >
      <Icon name={icon} size={14} filled={active} />
    </button>
  );
}

function Conversation({ record, expanded, onToggle }: { record: HistoryRecord; expanded: boolean; onToggle: () => void }) {
  const turns = record.chatTurns ?? [];
  if (!expanded) {
    return (
      <button type="button" onClick={onToggle} className="block w-full text-left">
        <div className="text-xs text-neutral-400">{record.rawText}</div>
        {unanswered(turns) ? (
          <div data-testid="history-unanswered" className="mt-1 text-red-500">
            {UNANSWERED}
          </div>
        ) : (
          <div className="mt-1 line-clamp-2">{lastAnswer(turns)}</div>
        )}
        <div className="mt-1 text-xs text-indigo-500">{`点击查看完整对话 (${turns.length} 条)`}</div>
      </button>
    );
  }
  return (
    <div className="space-y-2">
      {turns.map((turn, i) => {
        const mine = turn.role === 'user';
        return (
          <div key={i} className={`flex flex-col ${mine ? 'items-end' : 'items-start'}`}>
            <span className="text-xs text-neutral-400">{mine ? '你' : 'AI'}</span>
            <div
              className={`max-w-[85%] rounded-xl px-3 py-2 whitespace-pre-wrap ${
                mine ? 'bg-emerald-500/10' : 'bg-neutral-100 dark:bg-neutral-800'
              }`}
            >
              {turn.content}
            </div>
          </div>
        );
      })}
      {unanswered(turns) && (
        <div data-testid="history-unanswered" className="flex flex-col items-start">
          <span className="text-xs text-neutral-400">AI</span>
          <div className="rounded-xl bg-red-500/10 px-3 py-2 text-red-500">{UNANSWERED}</div>
        </div>
      )}
      <button type="button" onClick={onToggle} className="text-xs text-indigo-500">
        收起
      </button>
    </div>
  );
}

export function HistoryPage() {
  const { config } = useSettings();
  const records = config.history?.records ?? [];
  const [copiedId, setCopiedId] = useState<string | null>(null);
  const [expandedId, setExpandedId] = useState<string | null>(null);
  const later = useLater();

  const copy = async (record: HistoryRecord) => {
    const text = copiedText(record);
    // Nothing to copy: the clipboard keeps what it holds.
    if (text === '') return;
    try {
      await navigator.clipboard.writeText(text);
    } catch (e) {
      console.warn('[history] copy failed:', e);
      return;
    }
    setCopiedId(record.id);
    // Every copy has its own timer: an earlier one may clear a later mark.
    later(COPIED_MARK_MS, () => setCopiedId(null));
  };

  return (
    <div data-page="history" className="space-y-6">
      <div className="flex items-center justify-between">
        <h1 className="text-2xl font-semibold">历史记录</h1>
        {records.length > 0 && (
          <button
            type="button"
            onClick={() => writeRecords('clearing the history', without(new Set(records.map((r) => r.id))))}
            className="flex items-center gap-1 rounded-lg border border-neutral-200 px-3 py-1.5 text-sm text-red-500 hover:bg-red-50 dark:border-neutral-700 dark:hover:bg-red-950/30"
          >
            <Icon name="trash" size={14} />
            清空
          </button>
        )}
      </div>
      <WriteTrouble writer={historyWriter} />

      <PrivacyNote syncOn={config.general?.cloudSyncEnabled === true} />

      {records.length === 0 ? (
        <div className="flex flex-col items-center py-16 text-neutral-400">
          <Icon name="audioLines" size={48} />
          <div className="mt-4 font-medium text-neutral-600 dark:text-neutral-300">暂无历史记录</div>
          <div className="mt-1 text-sm">使用语音输入后，记录将在此显示</div>
        </div>
      ) : (
        <ul className="space-y-3">
          {records.map((record) => (
            // Entries out of view are neither laid out nor painted.
            <li key={record.id} data-testid="history-entry" className="[contain-intrinsic-size:auto_96px] [content-visibility:auto] rounded-xl border border-neutral-200 bg-white/70 p-4 dark:border-neutral-800 dark:bg-neutral-900/70">
              <div className="flex items-center gap-2 text-xs text-neutral-400">
                {isChat(record) && <Icon name="chat" size={12} className="text-emerald-500" />}
                <span>{relativeTime(record.createdAt)}</span>
                <span className="ml-auto flex gap-1">
                  <SmallButton
                    title={record.poorQuality ? '取消质量不佳标记' : '反馈质量不佳'}
                    icon="thumbsDown"
                    active={record.poorQuality}
                    onClick={() => writeRecords('flagging a record', toggleQuality(record.id))}
                  />
                  <SmallButton
                    title="复制"
                    icon="copy"
                    disabled={copiedText(record) === ''}
                    onClick={() => void copy(record)}
                  />
                  <SmallButton
                    title="删除记录"
                    icon="trash"
                    onClick={() => writeRecords('deleting a record', without(new Set([record.id])))}
                  />
                </span>
              </div>
              <div className="mt-2">
                {copiedId === record.id ? (
                  <span className="text-emerald-500">已复制！</span>
                ) : isChat(record) ? (
                  <Conversation
                    record={record}
                    expanded={expandedId === record.id}
                    onToggle={() => setExpandedId((open) => (open === record.id ? null : record.id))}
                  />
                ) : (
                  <div className="whitespace-pre-wrap">{record.injectedText}</div>
                )}
              </div>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
