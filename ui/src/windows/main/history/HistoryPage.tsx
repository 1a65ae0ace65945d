// The dashboard's history page: the stored records, newest first, with
// copy, the quality flag, delete and clear. The records come a page at a
// time (get_history) and only those on the screen and a margin around them
// are drawn, so a year of history shows as fast as a day of it. Each change
// goes to the back end by id (remove_history_records, set_history_quality)
// and is applied to the records as stored, so records another window added
// meanwhile are kept.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { getHistory, getHistoryIds, removeHistoryRecords, setHistoryQuality } from '../../../api/commands';
import type { ChatTurn, HistoryRecord } from '../../../api/types';
import { errorText } from '../../../ipc';
import { subscribe } from '../../../ipc/subscribe';
import { relativeTime } from '../../../lib/relativeTime';
import { useLater } from '../../../lib/useLater';
import { createFreshWriter } from '../../../stores/freshWrite';
import { useSettings } from '../../../stores/settings';
import { Icon, type IconName } from '../icons';
import { WriteTrouble } from '../WriteTrouble';

// How long "已复制！" stands in for a copied record's text.
export const COPIED_MARK_MS = 1_500;
// Records a get_history asks for at a time.
export const HISTORY_PAGE_SIZE = 50;
// An entry's height before it has been drawn and measured, with the gap.
export const ENTRY_ESTIMATE_PX = 108;
// Drawn beyond the visible part of the list, above and below.
const MARGIN_PX = 800;

// Only its trouble is used: the page's changes go by id, one after another.
const historyWriter = createFreshWriter();
let changes: Promise<unknown> = Promise.resolve();

// Runs one change after those asked for before it; a failure stays shown
// (under the title) until a later change goes through. `done` follows
// either way: the list is read again.
function change(what: string, run: () => Promise<unknown>, done: () => void): void {
  changes = changes
    .catch(() => undefined)
    .then(run)
    .then(
      () => historyWriter.setTrouble(null),
      (e: unknown) => {
        console.error(`[history] ${what} failed:`, e);
        historyWriter.setTrouble(errorText(e));
      },
    )
    .finally(done);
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

// The nearest ancestor that scrolls (the dashboard's content area), else the
// document's own scroller.
function scrollParent(el: HTMLElement | null): HTMLElement {
  for (let p = el?.parentElement; p; p = p.parentElement) {
    const overflow = getComputedStyle(p).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') return p;
  }
  return (document.scrollingElement as HTMLElement | null) ?? document.documentElement;
}

interface ReadPage {
  // The generation of the stored list it was read from.
  generation: number;
  records: HistoryRecord[];
}

// The stored list as far as the page has read it: its length and the pages
// read. Every "config:updated" (or change of the page's own) starts a new
// generation, and the pages on the screen are read again; the others when
// they come into view.
function useStoredHistory(wanted: readonly number[]) {
  const [total, setTotal] = useState<number | null>(null);
  const [pages, setPages] = useState<ReadonlyMap<number, ReadPage>>(() => new Map());
  const [generation, setGeneration] = useState(0);
  const [readError, setReadError] = useState<string | null>(null);
  const asking = useRef(new Map<number, number>());
  const requests = useRef(0);
  const newestTotal = useRef(0);

  useEffect(() => subscribe('config:updated', () => setGeneration((g) => g + 1)), []);
  const refresh = useCallback(() => setGeneration((g) => g + 1), []);

  const key = wanted.join(',');
  useEffect(() => {
    for (const index of wanted) {
      const held = pages.get(index);
      if ((held && held.generation >= generation) || asking.current.get(index) === generation) continue;
      asking.current.set(index, generation);
      const number = ++requests.current;
      const asked = generation;
      getHistory(index * HISTORY_PAGE_SIZE, HISTORY_PAGE_SIZE).then(
        ({ total: stored, records }) => {
          if (asking.current.get(index) === asked) asking.current.delete(index);
          if (number > newestTotal.current) {
            newestTotal.current = number;
            setTotal(stored);
          }
          setReadError(null);
          setPages((now) => {
            if ((now.get(index)?.generation ?? -1) > asked) return now;
            const next = new Map(now);
            next.set(index, { generation: asked, records });
            return next;
          });
        },
        (e: unknown) => {
          if (asking.current.get(index) === asked) asking.current.delete(index);
          console.error('[history] reading the history failed:', e);
          setReadError(errorText(e));
        },
      );
    }
    // `pages` is read, not followed: an answer must not ask again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, generation]);

  const recordAt = useCallback(
    (i: number): HistoryRecord | undefined => pages.get(Math.floor(i / HISTORY_PAGE_SIZE))?.records[i % HISTORY_PAGE_SIZE],
    [pages],
  );
  return { total, recordAt, readError, refresh };
}

// The first index whose entry ends below `y` (offsets: each entry's top,
// and the list's end last).
function firstEndingBelow(offsets: Float64Array, y: number): number {
  let lo = 0;
  let hi = offsets.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] > y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

export function HistoryPage() {
  const { config } = useSettings();
  const [copiedId, setCopiedId] = useState<string | null>(null);
  const [expandedId, setExpandedId] = useState<string | null>(null);
  const later = useLater();
  const listRef = useRef<HTMLUListElement>(null);
  // The part of the list in view, in the list's own pixels.
  const [view, setView] = useState({ top: 0, height: 0 });
  // Heights of the entries drawn so far, by record id.
  const heights = useRef(new Map<string, number>());
  const [measured, setMeasured] = useState(0);
  const [wanted, setWanted] = useState<number[]>([0]);
  const { total, recordAt, readError, refresh } = useStoredHistory(wanted);
  const count = total ?? 0;
  // The quality flags asked for and not yet read back, by record id: a
  // row shows, and its next click turns over, the latest asked for, so two
  // quick clicks ask for a flag and then its removal.
  const [flagsAsked, setFlagsAsked] = useState<ReadonlyMap<string, boolean>>(() => new Map());
  const flagShown = (record: HistoryRecord) => flagsAsked.get(record.id) ?? record.poorQuality;
  const forgetFlag = useCallback((id: string, value: boolean) => {
    setFlagsAsked((now) => {
      if (now.get(id) !== value) return now;
      const next = new Map(now);
      next.delete(id);
      return next;
    });
  }, []);
  const flag = (record: HistoryRecord) => {
    const value = !flagShown(record);
    setFlagsAsked((now) => new Map(now).set(record.id, value));
    change(
      'flagging a record',
      () => setHistoryQuality(record.id, value).catch((e: unknown) => {
        forgetFlag(record.id, value);
        throw e;
      }),
      refresh,
    );
  };

  // Each entry's top: its measured height where it has been drawn.
  const offsets = useMemo(() => {
    const out = new Float64Array(count + 1);
    for (let i = 0; i < count; i++) {
      const r = recordAt(i);
      out[i + 1] = out[i] + ((r && heights.current.get(r.id)) || ENTRY_ESTIMATE_PX);
    }
    return out;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [count, measured, recordAt]);

  const first = count === 0 ? 0 : firstEndingBelow(offsets, Math.max(0, view.top - MARGIN_PX));
  let last = first;
  const bottom = view.top + view.height + MARGIN_PX;
  while (last < count && offsets[last] < bottom) last++;

  // A flag read back as asked for is the stored one again.
  useEffect(() => {
    if (flagsAsked.size === 0) return;
    for (let i = first; i < last; i++) {
      const r = recordAt(i);
      if (r && flagsAsked.get(r.id) === r.poorQuality) forgetFlag(r.id, r.poorQuality);
    }
  }, [flagsAsked, recordAt, first, last, forgetFlag]);

  // The pages that hold what is drawn.
  useEffect(() => {
    const from = Math.floor(first / HISTORY_PAGE_SIZE);
    const to = Math.max(from, Math.floor(Math.max(first, last - 1) / HISTORY_PAGE_SIZE));
    const next = Array.from({ length: to - from + 1 }, (_, k) => from + k);
    setWanted((now) => (now.join(',') === next.join(',') ? now : next));
  }, [first, last]);

  // Follows the scroller: where the list is and how much of it shows.
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    const scroller = scrollParent(list);
    const isDocument = scroller === document.scrollingElement || scroller === document.documentElement;
    const place = () => {
      const listTop =
        list.getBoundingClientRect().top - (isDocument ? 0 : scroller.getBoundingClientRect().top) + scroller.scrollTop;
      const height = scroller.clientHeight || window.innerHeight;
      setView((now) =>
        now.top === scroller.scrollTop - listTop && now.height === height
          ? now
          : { top: scroller.scrollTop - listTop, height },
      );
    };
    place();
    const target: HTMLElement | Window = isDocument ? window : scroller;
    target.addEventListener('scroll', place, { passive: true });
    window.addEventListener('resize', place);
    return () => {
      target.removeEventListener('scroll', place);
      window.removeEventListener('resize', place);
    };
  }, []);

  // Measures what was drawn; a height that differs from the one used moves
  // the entries below it.
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    let changed = false;
    for (const el of list.querySelectorAll<HTMLElement>('li[data-record-id]')) {
      const h = el.getBoundingClientRect().height;
      const id = el.dataset.recordId!;
      if (h > 0 && heights.current.get(id) !== h) {
        heights.current.set(id, h);
        changed = true;
      }
    }
    if (changed) setMeasured((m) => m + 1);
  });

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

  // From the newest record the page has shown on, older ones it never read
  // included; a record added in front since the page last read the list
  // stays.
  const clearAll = () => {
    const shown = new Set<string>();
    for (let i = 0; i < count; i++) {
      const r = recordAt(i);
      if (r) shown.add(r.id);
      else if (i >= HISTORY_PAGE_SIZE) break;
    }
    change(
      'clearing the history',
      async () => {
        const ids = await getHistoryIds();
        const from = ids.findIndex((id) => shown.has(id));
        const gone = from < 0 ? ids : ids.slice(from);
        if (gone.length > 0) await removeHistoryRecords(gone);
      },
      refresh,
    );
  };

  const rows = [];
  for (let i = first; i < last; i++) {
    const record = recordAt(i);
    const style = { position: 'absolute', top: offsets[i], left: 0, right: 0 } as const;
    if (!record) {
      rows.push(
        <li key={`at-${i}`} data-testid="history-placeholder" style={{ ...style, height: offsets[i + 1] - offsets[i] }} className="pb-3">
          <div className="h-full rounded-xl border border-neutral-200 bg-white/40 dark:border-neutral-800 dark:bg-neutral-900/40" />
        </li>,
      );
      continue;
    }
    rows.push(
      <li key={record.id} data-record-id={record.id} data-index={i} style={style} className="pb-3">
        <div data-testid="history-entry" className="rounded-xl border border-neutral-200 bg-white/70 p-4 dark:border-neutral-800 dark:bg-neutral-900/70">
          <div className="flex items-center gap-2 text-xs text-neutral-400">
            {isChat(record) && <Icon name="chat" size={12} className="text-emerald-500" />}
            <span>{relativeTime(record.createdAt)}</span>
            <span className="ml-auto flex gap-1">
              <SmallButton
                title={flagShown(record) ? '取消质量不佳标记' : '反馈质量不佳'}
                icon="thumbsDown"
                active={flagShown(record)}
                onClick={() => flag(record)}
              />
              <SmallButton title="复制" icon="copy" disabled={copiedText(record) === ''} onClick={() => void copy(record)} />
              <SmallButton
                title="删除记录"
                icon="trash"
                onClick={() => change('deleting a record', () => removeHistoryRecords([record.id]), refresh)}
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
        </div>
      </li>,
    );
  }

  return (
    <div data-page="history" className="space-y-6">
      <div className="flex items-center justify-between">
        <h1 className="text-2xl font-semibold">历史记录</h1>
        {count > 0 && (
          <button
            type="button"
            onClick={clearAll}
            className="flex items-center gap-1 rounded-lg border border-neutral-200 px-3 py-1.5 text-sm text-red-500 hover:bg-red-50 dark:border-neutral-700 dark:hover:bg-red-950/30"
          >
            <Icon name="trash" size={14} />
            清空
          </button>
        )}
      </div>
      <WriteTrouble writer={historyWriter} />

      <PrivacyNote syncOn={config.general?.cloudSyncEnabled === true} />

      {readError !== null && (
        <div data-testid="history-read-error" className="text-sm text-red-500">{`读取历史记录失败：${readError}`}</div>
      )}
      {total === 0 && readError === null && (
        <div className="flex flex-col items-center py-16 text-neutral-400">
          <Icon name="audioLines" size={48} />
          <div className="mt-4 font-medium text-neutral-600 dark:text-neutral-300">暂无历史记录</div>
          <div className="mt-1 text-sm">使用语音输入后，记录将在此显示</div>
        </div>
      )}
      <ul ref={listRef} data-testid="history-list" style={{ position: 'relative', height: offsets[count] }}>
        {rows}
      </ul>
    </div>
  );
}
