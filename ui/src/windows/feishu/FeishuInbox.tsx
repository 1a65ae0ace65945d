// The chats that wait for the user's reply, with drafts the language model
// writes (one by one or for every selected chat at once) and sends.

import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../../ipc';
import { feishu, type LarkChatMessages } from './api';
import { dayTimeCaption, initial, isOwnMessage } from './format';
import { Icon } from './icons';
import { MessageContent } from './MessageContent';

// How many of a chat's newest messages its card shows.
const CARD_MESSAGES = 3;

function withItem(set: Set<string>, id: string): Set<string> {
  return new Set(set).add(id);
}

function withoutItem(set: Set<string>, id: string): Set<string> {
  const next = new Set(set);
  next.delete(id);
  return next;
}

export function FeishuInbox({ ownOpenId }: { ownOpenId: string }) {
  const [entries, setEntries] = useState<LarkChatMessages[]>([]);
  const [loading, setLoading] = useState(false);
  const [drafts, setDrafts] = useState<Record<string, string>>({});
  const [noReply, setNoReply] = useState<Set<string>>(new Set());
  const [generating, setGenerating] = useState<Set<string>>(new Set());
  const [sending, setSending] = useState<Set<string>>(new Set());
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [error, setError] = useState('');

  const draftsRef = useRef(drafts);
  draftsRef.current = drafts;

  // Loads are numbered: of two that cross, the later one's answer is shown.
  // A chat answered while a load ran may still be in that load's answer: it
  // stays out, or it would invite a second reply.
  const latestLoad = useRef(0);
  const sentCount = useRef(0);
  const answeredAt = useRef(new Map<string, number>());
  const load = useCallback(async () => {
    if (!ownOpenId) return;
    const number = ++latestLoad.current;
    const sentBefore = sentCount.current;
    setLoading(true);
    setError('');
    try {
      const loaded = await feishu.fetchInbox(ownOpenId);
      if (number !== latestLoad.current) return;
      setEntries(
        loaded.filter(
          (e) => (answeredAt.current.get(e.chatId) ?? 0) <= sentBefore || !!draftsRef.current[e.chatId]?.trim(),
        ),
      );
    } catch (e) {
      if (number === latestLoad.current) setError(errorText(e));
    } finally {
      if (number === latestLoad.current) setLoading(false);
    }
  }, [ownOpenId]);

  useEffect(() => {
    void load();
  }, [load]);

  const setDraft = (chatId: string, text: string | null) =>
    setDrafts((d) => {
      const next = { ...d };
      if (text === null) delete next[chatId];
      else next[chatId] = text;
      return next;
    });

  // A draft that arrives leaves what the user typed meanwhile alone.
  const generate = async (entry: LarkChatMessages) => {
    const id = entry.chatId;
    const asked = draftsRef.current[id];
    setGenerating((s) => withItem(s, id));
    setNoReply((s) => withoutItem(s, id));
    setError('');
    try {
      const reply = await feishu.generateReply(entry.messages, ownOpenId);
      // An editor opened meanwhile but left empty takes the draft too.
      if (reply.draft.trim()) {
        setDrafts((d) => (d[id] === asked || !d[id]?.trim() ? { ...d, [id]: reply.draft } : d));
      }
      else if (draftsRef.current[id] === asked) setNoReply((s) => withItem(s, id));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setGenerating((s) => withoutItem(s, id));
    }
  };

  // The chats whose reply is on its way, known before the next render.
  const sendingIds = useRef(new Set<string>());
  const send = async (entry: LarkChatMessages) => {
    const id = entry.chatId;
    const text = drafts[id] ?? '';
    if (!text.trim() || sendingIds.current.has(id)) return;
    sendingIds.current.add(id);
    setSending((s) => withItem(s, id));
    try {
      await feishu.sendReply(id, text);
      answeredAt.current.set(id, ++sentCount.current);
      // Text typed into the card while the reply went out is kept, card and all.
      if ((draftsRef.current[id] ?? '') !== text) return;
      setDraft(id, null);
      setEntries((list) => list.filter((e) => e.chatId !== id));
      setSelected((s) => withoutItem(s, id));
    } catch (e) {
      setError(errorText(e));
    } finally {
      sendingIds.current.delete(id);
      setSending((s) => withoutItem(s, id));
    }
  };

  const allSelected = entries.length > 0 && entries.every((e) => selected.has(e.chatId));
  const chosen = entries.filter((e) => selected.has(e.chatId));

  return (
    <div data-testid="inbox" className="flex h-full min-h-0 flex-col">
      <div className="flex items-center gap-2 border-b border-neutral-200 px-4 py-2 dark:border-neutral-800">
        <button
          type="button"
          data-testid="inbox-select-all"
          aria-pressed={allSelected}
          onClick={() => setSelected(allSelected ? new Set() : new Set(entries.map((e) => e.chatId)))}
        >
          <Icon name={allSelected ? 'checkSquare' : 'square'} />
        </button>
        <span className="text-[13px] font-semibold">
          待回复 {entries.length > 0 && `(${entries.length})`}
        </span>
        <div className="flex-1" />
        {chosen.length > 0 && (
          <button
            type="button"
            data-testid="inbox-bulk"
            onClick={() => void Promise.all(chosen.map((e) => generate(e)))}
            className="flex items-center gap-1 rounded-md bg-indigo-500 px-2 py-1 text-[12px] text-white"
          >
            <Icon name="sparkles" />
            批量 AI 生成 ({chosen.length})
          </button>
        )}
        <button type="button" data-testid="inbox-refresh" title="刷新" onClick={() => void load()}>
          <Icon name="refresh" />
        </button>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto p-4">
        {loading ? (
          <div className="flex justify-center py-8 text-neutral-400">
            <Icon name="loader" size={20} />
          </div>
        ) : entries.length === 0 ? (
          <div data-testid="inbox-empty" className="py-8 text-center text-neutral-500">
            <div>暂无待回复消息</div>
            <div className="text-[12px]">48 小时内对方发送的未回复消息会显示在这里</div>
          </div>
        ) : (
          <div className="flex flex-col gap-3">
            {entries.map((entry) => (
              <InboxCard
                key={entry.chatId}
                entry={entry}
                ownOpenId={ownOpenId}
                selected={selected.has(entry.chatId)}
                onToggle={() =>
                  setSelected((s) => (s.has(entry.chatId) ? withoutItem(s, entry.chatId) : withItem(s, entry.chatId)))
                }
                draft={drafts[entry.chatId]}
                onDraft={(text) => setDraft(entry.chatId, text)}
                noReply={noReply.has(entry.chatId)}
                onManual={() => {
                  setNoReply((s) => withoutItem(s, entry.chatId));
                  setDraft(entry.chatId, '');
                }}
                generating={generating.has(entry.chatId)}
                sending={sending.has(entry.chatId)}
                onGenerate={() => void generate(entry)}
                onSend={() => void send(entry)}
              />
            ))}
          </div>
        )}
      </div>
      {error && (
        <div data-testid="inbox-error" className="border-t border-red-200 bg-red-50 px-4 py-2 text-[12px] text-red-600 dark:border-red-900 dark:bg-red-950/40">
          {error}
        </div>
      )}
    </div>
  );
}

function InboxCard(props: {
  entry: LarkChatMessages;
  ownOpenId: string;
  selected: boolean;
  onToggle: () => void;
  draft: string | undefined;
  onDraft: (text: string | null) => void;
  noReply: boolean;
  onManual: () => void;
  generating: boolean;
  sending: boolean;
  onGenerate: () => void;
  onSend: () => void;
}) {
  const { entry, ownOpenId, draft, generating, sending } = props;
  const newest = entry.messages[0];
  const shown = entry.messages.slice(0, CARD_MESSAGES).reverse();
  return (
    <div
      data-testid="inbox-card"
      data-chat-id={entry.chatId}
      className={`rounded-lg border p-3 ${props.selected ? 'border-indigo-300 bg-indigo-50 dark:border-indigo-700 dark:bg-indigo-950/30' : 'border-neutral-200 bg-white/70 dark:border-neutral-800 dark:bg-neutral-900/70'}`}
    >
      <div className="mb-2 flex items-center gap-2">
        <button type="button" data-testid="inbox-card-select" aria-pressed={props.selected} onClick={props.onToggle}>
          <Icon name={props.selected ? 'checkSquare' : 'square'} />
        </button>
        <span className="flex h-6 w-6 items-center justify-center rounded-full bg-indigo-500 text-[12px] text-white">
          {initial(entry.chatName)}
        </span>
        <span className="font-semibold">{entry.chatName}</span>
        <div className="flex-1" />
        {newest && (
          <span data-testid="inbox-card-time" className="text-[12px] text-neutral-500">
            {dayTimeCaption(newest.timestamp)}
          </span>
        )}
      </div>
      <div className="flex flex-col gap-1">
        {shown.map((m) => {
          const own = isOwnMessage(m.senderId, ownOpenId);
          return (
            <div key={m.messageId} data-testid="inbox-bubble" className={`flex ${own ? 'justify-end' : 'justify-start'}`}>
              <div
                className={`max-w-[85%] rounded-lg px-2 py-1 text-[13px] ${own ? 'bg-indigo-500 text-white' : 'bg-neutral-100 dark:bg-neutral-800'}`}
              >
                {!own && <span className="mr-1 font-semibold">{m.senderName}:</span>}
                <MessageContent content={m.content} isMarkdown={m.isMarkdown} style={{ display: 'inline' }} />
              </div>
            </div>
          );
        })}
      </div>
      <div className="mt-2">
        {draft !== undefined ? (
          <div className="flex flex-col gap-2">
            <textarea
              data-testid="inbox-draft"
              rows={3}
              value={draft}
              placeholder="编辑回复..."
              onChange={(e) => props.onDraft(e.target.value)}
              className="w-full resize-none rounded-md border border-neutral-300 bg-transparent p-2 text-[13px] dark:border-neutral-700"
            />
            <div className="flex justify-end gap-2">
              <button type="button" data-testid="inbox-regenerate" disabled={generating} onClick={props.onGenerate} className="flex items-center gap-1 text-[12px]">
                <Icon name={generating ? 'loader' : 'sparkles'} />
                重新生成
              </button>
              <button type="button" data-testid="inbox-cancel" onClick={() => props.onDraft(null)} className="text-[12px]">
                取消
              </button>
              <button
                type="button"
                data-testid="inbox-send"
                disabled={sending || !draft.trim()}
                onClick={props.onSend}
                className="flex items-center gap-1 rounded-md bg-indigo-500 px-2 py-1 text-[12px] text-white disabled:opacity-50"
              >
                <Icon name={sending ? 'loader' : 'send'} />
                发送
              </button>
            </div>
          </div>
        ) : props.noReply ? (
          <div className="flex items-center gap-2">
            <span data-testid="inbox-no-reply" className="flex items-center gap-1 rounded-full bg-neutral-200 px-2 py-0.5 text-[12px] text-neutral-600 dark:bg-neutral-800 dark:text-neutral-300">
              <Icon name="minusCircle" size={12} />
              AI 建议无需回复
            </span>
            <button type="button" data-testid="inbox-regenerate" onClick={props.onGenerate} className="flex items-center gap-1 text-[12px]">
              {generating && <Icon name="loader" />}
              重新生成
            </button>
            <button type="button" data-testid="inbox-manual" onClick={props.onManual} className="text-[12px]">
              手动填写
            </button>
          </div>
        ) : (
          <div className="flex items-center gap-2">
            <button type="button" data-testid="inbox-generate" disabled={generating} onClick={props.onGenerate} className="flex items-center gap-1 rounded-md bg-indigo-500 px-2 py-1 text-[12px] text-white disabled:opacity-60">
              <Icon name={generating ? 'loader' : 'sparkles'} />
              {generating ? '生成中…' : 'AI 生成回复'}
            </button>
            <button type="button" data-testid="inbox-manual" onClick={() => props.onDraft('')} className="text-[12px]">
              手动回复
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
