// The chat window: the conversation with the assistant, its streamed answer,
// the tool that runs or waits for the user's consent, and a field for typed
// messages. It follows the session only while a chat is active, and writes
// a history record of kind "chat" each time the conversation grew.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { ChatTurn } from '../../api/types';
import { errorText, invoke } from '../../ipc';
import { useEvent } from '../../ipc/subscribe';
import { currentWindow } from '../../ipc/window';
import { buildHistoryRecord, saveHistoryRecord } from '../../lib/history';
import { isSubmitEnter } from '../../lib/keys';
import { useLater } from '../../lib/useLater';
import { Bars } from '../floating/FloatingPanel';
import {
  CARD_ARMING_MS,
  CHAT_HEIGHT,
  CHAT_WIDTH,
  chatRecordFields,
  chatWindowPosition,
  conversationRecord,
  type ConversationRecord,
  displayedMessages,
  failedReply,
  fieldWithMessage,
  lastAssistantText,
  MORE_BELOW,
  resultPreview,
  shownPieces,
  TOO_LONG_TEXT,
  toolLabel,
} from './conversation';
import {
  BinIcon,
  BubbleIcon,
  CheckIcon,
  CopyIcon,
  CrossIcon,
  PlaneIcon,
  ShieldIcon,
  Spinner,
  SquareIcon,
} from './icons';

export const ERROR_SHOWN_MS = 5_000;
export const RESULT_SHOWN_MS = 3_000;
export const COPIED_SHOWN_MS = 2_000;
// The transcript stays a moment after the chat's Idle, so it does not vanish mid-fade.
export const IDLE_CLEAR_MS = 300;

interface StateChanged {
  state: string;
  polishedText?: string;
  isChat?: boolean;
  chatHistory?: ChatTurn[];
  durationSeconds?: number;
  // Why a chat turn was never asked (no service to ask), in the back end's words.
  chatError?: string;
}

interface PendingConfirmation {
  // The back end's own id of this request: the answer names it, so it can
  // never reach another card, even one of the same call id.
  requestId: string;
  toolName: string;
  args: string;
  // Why a tool that runs without a card asks this time; empty when it always asks.
  reason: string;
  // Tells apart two cards, even of one call id: each showing is a new card.
  shownAs: number;
}

interface ToolResult {
  name: string;
  output: string;
}

const ignore = () => undefined;

// The card of a call waiting for consent. Everything that will run shows,
// wrapped anywhere and scrolled inside the card: long stretches of blanks
// and line feeds as marks with their counts, unseen characters as escapes.
// While the text overflows the card, a line says there is more, and "允许"
// waits until the end has been in view. Neither button takes a click or a
// key in the card's first half second.
function ConfirmCard({
  card,
  onAnswer,
}: {
  card: PendingConfirmation;
  onAnswer: (c: PendingConfirmation, approved: boolean) => Promise<void>;
}) {
  const [armed, setArmed] = useState(false);
  const [endSeen, setEndSeen] = useState(false);
  const [endInView, setEndInView] = useState(true);
  const boxRef = useRef<HTMLSpanElement>(null);
  const later = useLater();

  useEffect(() => later(CARD_ARMING_MS, () => setArmed(true)), [later]);

  const look = useCallback(() => {
    const box = boxRef.current;
    if (!box) return;
    // A pixel of slack for fractional layout.
    const atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 1;
    setEndInView(atEnd);
    if (atEnd) setEndSeen(true);
  }, []);

  useEffect(() => {
    look();
    const box = boxRef.current;
    if (!box || typeof ResizeObserver === 'undefined') return;
    const watcher = new ResizeObserver(look);
    watcher.observe(box);
    return () => watcher.disconnect();
  }, [look]);

  const pieces = useMemo(() => shownPieces(card.args), [card.args]);
  const answer = (approved: boolean) => {
    if (!armed || (approved && !endSeen)) return;
    void onAnswer(card, approved);
  };

  return (
    <>
      <ShieldIcon />
      <div className="flex min-w-0 flex-1 flex-col">
        {card.reason !== '' && (
          <span data-testid="tool-reason" className="pb-1 text-[11px] font-medium text-yellow-200 wrap-anywhere">
            {card.reason}
          </span>
        )}
        <span
          ref={boxRef}
          data-testid="tool-label"
          onScroll={look}
          className="max-h-32 overflow-y-auto whitespace-break-spaces wrap-anywhere"
        >
          {toolLabel(card.toolName)}
          {card.args !== '' && ': '}
          {pieces.map((piece, i) =>
            piece.mark === 'unseen' ? (
              <span key={i} data-testid="unseen-char" className="rounded bg-red-500/40 px-0.5 font-mono">
                {piece.text}
              </span>
            ) : piece.mark === 'blanks' ? (
              <span key={i} data-testid="blank-run" className="rounded bg-white/15 px-0.5 font-mono">
                {piece.text}
              </span>
            ) : (
              piece.text
            ),
          )}
        </span>
        {!endInView && (
          <span data-testid="tool-more" className="pt-1 text-[11px] text-yellow-100/60">
            {MORE_BELOW}
          </span>
        )}
      </div>
      <button
        type="button"
        disabled={!armed || !endSeen}
        onClick={() => answer(true)}
        className="rounded bg-green-600 px-2 py-0.5 text-white hover:bg-green-500 disabled:opacity-40"
      >
        允许
      </button>
      <button
        type="button"
        disabled={!armed}
        onClick={() => answer(false)}
        className="rounded bg-red-600 px-2 py-0.5 text-white hover:bg-red-500 disabled:opacity-40"
      >
        拒绝
      </button>
    </>
  );
}

export function ChatWindow() {
  const [state, setState] = useState('idle');
  const [error, setError] = useState<string | null>(null);
  const [transcript, setTranscript] = useState('');
  const [messages, setMessages] = useState<ChatTurn[]>([]);
  const [streaming, setStreaming] = useState('');
  const [pending, setPending] = useState<PendingConfirmation | null>(null);
  const [executing, setExecuting] = useState<string | null>(null);
  // The card last approved, until its tool is reported running.
  const approvedCard = useRef<PendingConfirmation | null>(null);
  const [lastResult, setLastResult] = useState<ToolResult | null>(null);
  const [input, setInput] = useState('');
  const [sending, setSending] = useState(false);
  const [open, setOpen] = useState(false);
  const [copied, setCopied] = useState(false);
  // The failure text of the last turn: shown under the conversation, never
  // part of it.
  const [failure, setFailure] = useState<string | null>(null);
  // Why the last typed message was refused, shown under the field.
  const [sendError, setSendError] = useState<string | null>(null);

  // Read synchronously by the event handlers.
  const chatActive = useRef(false);
  const recordedLength = useRef(0);
  // The conversation's record, replaced after each answered turn.
  const recorded = useRef<ConversationRecord | null>(null);
  const duration = useRef<number | null>(null);
  const sendingRef = useRef(false);
  const placed = useRef(false);
  const listRef = useRef<HTMLDivElement>(null);
  const cardsShown = useRef(0);
  // The typed message on its way, as it was in the field.
  const asking = useRef<string | null>(null);

  const later = useLater();

  useEvent<StateChanged>('session:state_changed', (p) => {
    const next = p.state;
    const isChat = p.isChat === true;
    if (next === 'ready' && isChat) {
      duration.current = typeof p.durationSeconds === 'number' ? p.durationSeconds : null;
      chatActive.current = true;
      setOpen(true);
      if (Array.isArray(p.chatHistory)) {
        const history = p.chatHistory;
        setMessages(history);
        setStreaming('');
        const refusal = typeof p.chatError === 'string' ? p.chatError : null;
        setFailure(refusal === null ? failedReply(history, p.polishedText) : null);
        if (refusal !== null) {
          // Never asked: the message, typed or spoken, goes into the field
          // after what it holds, with why under it.
          const words = asking.current ?? p.polishedText ?? '';
          setInput((now) => fieldWithMessage(now, words));
          setSendError(refusal);
        }
        // A conversation emptied elsewhere (a new chat mode) starts again, as
        // a record of its own even when its first question is the same.
        if (history.length === 0 || history.length < recordedLength.current) {
          recordedLength.current = history.length;
          recorded.current = null;
        }
        if (history.length > recordedLength.current) {
          recordedLength.current = history.length;
          recorded.current = conversationRecord(recorded.current, history);
          const fields = chatRecordFields(history, duration.current);
          saveHistoryRecord(buildHistoryRecord(fields, new Date(), recorded.current.id)).catch((e) =>
            console.error('[ChatWindow] failed to save history record', e),
          );
        }
      }
    }
    if (isChat && next === 'recording') {
      chatActive.current = true;
      setOpen(true);
      duration.current = null;
      setTranscript('');
      setStreaming('');
      setFailure(null);
      setSendError(null);
      setExecuting(null);
      setLastResult(null);
      setPending(null);
      invoke('abort_tool_execution').catch(ignore);
      invoke('floating_deactivate').catch(ignore);
    }
    // The back end ends a chat turn with an Idle that carries no chat flag.
    if (isChat || chatActive.current) setState(next);
    if (next === 'idle' && isChat) later(IDLE_CLEAR_MS, () => setTranscript(''));
  });

  useEvent<{ text?: string }>('stt:transcript_chunk', (p) => {
    if (!chatActive.current) return;
    const text = p.text ?? '';
    setTranscript((t) => t + text);
  });

  useEvent<{ accumulated?: string }>('chat:delta', (p) => {
    setStreaming(p.accumulated ?? '');
    setExecuting(null);
  });

  useEvent<{ message?: string }>('session:error', (p) => {
    if (!chatActive.current) return;
    setError(p.message ?? '');
    later(ERROR_SHOWN_MS, () => setError(null));
  });

  useEvent<{ request_id?: string; tool_name?: string; arguments_summary?: string; reason?: string }>(
    'tool:confirm_request',
    (p) => {
      setExecuting(null);
      cardsShown.current += 1;
      setPending({
        requestId: p.request_id ?? '',
        toolName: p.tool_name ?? '',
        args: p.arguments_summary ?? '',
        reason: p.reason ?? '',
        shownAs: cardsShown.current,
      });
    },
  );

  // Only its own card goes: a turn that outlived a cancel may time out while
  // the next one's card is shown, under the same call id too.
  useEvent<{ request_id?: string }>('tool:confirm_timeout', (p) => {
    setPending((card) => (card && p.request_id !== undefined && card.requestId === p.request_id ? null : card));
    // An approval that came too late runs nothing: its "执行中…" goes too.
    const late = approvedCard.current;
    if (late && p.request_id !== undefined && late.requestId === p.request_id) {
      approvedCard.current = null;
      setExecuting((e) => (e === late.toolName ? null : e));
    }
  });

  useEvent<{ tool_name?: string }>('tool:executing', (p) => {
    approvedCard.current = null;
    setExecuting(p.tool_name ?? '');
    setPending(null);
    setLastResult(null);
  });

  useEvent<{ tool_name?: string; output?: string }>('tool:result', (p) => {
    setExecuting(null);
    const result = { name: p.tool_name ?? '', output: p.output ?? '' };
    setLastResult(result);
    // Only this result goes; a newer one keeps its own 3 s.
    later(RESULT_SHOWN_MS, () => setLastResult((r) => (r === result ? null : r)));
  });

  const shownList = useMemo(() => displayedMessages(messages, transcript, streaming), [messages, transcript, streaming]);
  const shown = open || shownList.length > 0;

  // Sized on every showing; placed from the monitor the first time only.
  const wasShown = useRef(false);
  useEffect(() => {
    if (!shown) {
      if (wasShown.current) currentWindow.hide().catch(ignore);
      wasShown.current = false;
      return;
    }
    wasShown.current = true;
    void (async () => {
      await currentWindow.setSize(CHAT_WIDTH, CHAT_HEIGHT).catch(ignore);
      if (!placed.current) {
        placed.current = true;
        try {
          const monitor = await currentWindow.currentMonitor();
          if (monitor) {
            const { x, y } = chatWindowPosition(monitor);
            await currentWindow.setPosition(x, y);
          }
        } catch {
          // Left where the shell put it.
        }
      }
      await currentWindow.show().catch(ignore);
      await currentWindow.setAlwaysOnTop(true).catch(ignore);
    })();
  }, [shown]);

  useEffect(() => {
    const list = listRef.current;
    if (list) list.scrollTop = list.scrollHeight;
  }, [transcript, messages, streaming, failure]);

  const send = async () => {
    const typed = input;
    const text = typed.trim();
    if (text === '' || sendingRef.current) return;
    sendingRef.current = true;
    asking.current = typed;
    setSending(true);
    setInput('');
    setSendError(null);
    setFailure(null);
    setTranscript('');
    const turn: ChatTurn = { role: 'user', content: text };
    setMessages((m) => [...m, turn]);
    chatActive.current = true;
    setOpen(true);
    try {
      await invoke('send_chat_message', { text });
    } catch (e) {
      console.error('[ChatWindow] send_chat_message failed', e);
      // The typed message leaves the list (unless a Ready has replaced it
      // meanwhile) and goes back into the field, with the reason under it.
      setMessages((m) => (m.length > 0 && m[m.length - 1] === turn ? m.slice(0, -1) : m));
      setInput((now) => (now === '' ? typed : now));
      setSendError(errorText(e));
    } finally {
      sendingRef.current = false;
      asking.current = null;
      setSending(false);
    }
  };

  // The answer belongs to the card it was given on: a card that arrived
  // while it was on its way stays.
  const answer = useCallback(async (c: PendingConfirmation, approved: boolean) => {
    setExecuting(c.toolName);
    approvedCard.current = approved ? c : null;
    await invoke('tool_confirm_response', { requestId: c.requestId, approved }).catch(ignore);
    setPending((p) => (p?.shownAs === c.shownAs ? null : p));
    if (!approved) setExecuting((e) => (e === c.toolName ? null : e));
  }, []);

  const abort = async () => {
    await invoke('abort_tool_execution').catch(ignore);
    setExecuting(null);
    setPending(null);
  };

  const clear = () => {
    invoke('clear_chat_history').catch(ignore);
    recorded.current = null;
    setMessages([]);
    setStreaming('');
    setFailure(null);
    recordedLength.current = 0;
    chatActive.current = true;
    setOpen(true);
  };

  const close = () => {
    setMessages([]);
    setOpen(false);
    setStreaming('');
    setFailure(null);
    setSendError(null);
    recordedLength.current = 0;
    chatActive.current = false;
    invoke('floating_deactivate').catch(ignore);
  };

  // Without an answer to copy the clipboard keeps what it holds, and only a
  // write that succeeded says "已复制".
  const copyText = lastAssistantText(shownList);
  const copy = () => {
    if (copyText === '') return;
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(copyText))
      .then(() => {
        setCopied(true);
        later(COPIED_SHOWN_MS, () => setCopied(false));
      })
      .catch(ignore);
  };

  const busy = state === 'recording' || state === 'processing';
  const toolRow = executing !== null || pending !== null;
  const resultRow = lastResult !== null && !toolRow;
  const hasList = shownList.length > 0;

  return (
    <div data-page="对话" className="h-full w-full p-0">
      <div
        data-testid="chat-panel"
        data-state={state}
        className={`flex h-full w-full flex-col overflow-hidden rounded-2xl bg-[#1a1a1a] text-white ring-1 ring-white/10 transition-opacity duration-[120ms] ${
          shown ? 'opacity-100' : 'opacity-0'
        }`}
      >
        <div data-drag-region className="flex min-h-10 cursor-move items-center gap-2 px-3">
          <BubbleIcon className="pointer-events-none shrink-0 text-green-400" />
          <span className="pointer-events-none shrink-0 text-[11px] text-white/60">随便说</span>
          {error !== null && (
            <span data-testid="chat-error" className="pointer-events-none min-w-0 flex-1 truncate text-[11px] text-red-400">
              {error}
            </span>
          )}
          <span className="pointer-events-none flex-1" />
          {hasList && (
            <button
              type="button"
              title="清空对话"
              aria-label="清空对话"
              onClick={clear}
              className="rounded p-1 text-white/50 hover:bg-white/10 hover:text-white"
            >
              <BinIcon />
            </button>
          )}
          <button
            type="button"
            title="关闭"
            aria-label="关闭"
            onClick={close}
            className="rounded p-1 text-white/50 hover:bg-white/10 hover:text-white"
          >
            <CrossIcon />
          </button>
        </div>

        <div ref={listRef} data-testid="chat-messages" className="min-h-0 [scrollbar-width:thin] flex-1 overflow-y-auto px-3 py-2">
          {hasList ? (
            <>
            {shownList.map((m, i) => (
              <div
                key={i}
                data-testid="chat-message"
                data-role={m.role}
                className={`mb-2 flex flex-col ${m.role === 'user' ? 'items-end' : 'items-start'}`}
              >
                <span className="mb-0.5 text-[10px] text-white/25">{m.role === 'user' ? '你' : 'AI'}</span>
                <div
                  data-testid="chat-bubble"
                  className={`max-w-[90%] whitespace-pre-wrap break-words rounded-xl px-3 py-2 text-[12px] leading-relaxed ${
                    m.role === 'user' ? 'bg-green-500/20' : 'bg-white/5'
                  }`}
                >
                  {m.content}
                </div>
              </div>
            ))}
            {failure !== null && (
              // The turn's failure, in the conversation but not of it.
              <div className="mb-2 flex flex-col items-start">
                <span className="mb-0.5 text-[10px] text-white/25">AI</span>
                <div
                  data-testid="chat-failure"
                  role="alert"
                  className="max-w-[90%] whitespace-pre-wrap break-words rounded-xl bg-red-500/15 px-3 py-2 text-[12px] leading-relaxed text-red-300"
                >
                  {failure}
                </div>
                {failure.includes(TOO_LONG_TEXT) && (
                  // The way out of a conversation the model cannot take.
                  <button
                    type="button"
                    data-testid="chat-failure-clear"
                    onClick={clear}
                    className="mt-1 rounded-md bg-white/10 px-2 py-1 text-[11px] text-white hover:bg-white/20"
                  >
                    清空对话
                  </button>
                )}
              </div>
            )}
            </>
          ) : (
            <div data-testid="chat-empty" className="flex min-h-[280px] flex-col items-center justify-center gap-1 text-center">
              <span className="text-[22px] font-semibold">talvo</span>
              <span className="text-[13px] text-white/70">欢迎使用助手</span>
              <span className="max-w-[220px] text-[11px] text-white/40">可以用文本或快捷键语音交流</span>
            </div>
          )}
        </div>

        {state === 'recording' && (
          <div data-testid="chat-status" className="flex items-center gap-2 px-3 py-1 text-[11px] text-white/50">
            <Bars />
            <span>录音中…</span>
          </div>
        )}
        {state === 'processing' && (
          <div data-testid="chat-status" className="flex items-center gap-2 px-3 py-1 text-[11px] text-white/50">
            <Spinner />
            <span>处理中…</span>
          </div>
        )}

        {toolRow && (
          <div data-testid="tool-row" className="mx-3 mb-2 flex items-center gap-2 rounded-lg bg-yellow-500/15 px-3 py-2 text-[12px] text-yellow-100">
            {executing !== null ? (
              <>
                <Spinner />
                <span data-testid="tool-label">{toolLabel(executing)}</span>
                <span className="text-yellow-100/50">执行中…</span>
                <span className="flex-1" />
                <button
                  type="button"
                  onClick={() => void abort()}
                  className="flex items-center gap-1 rounded bg-red-500/80 px-2 py-0.5 text-white hover:bg-red-500"
                >
                  <SquareIcon />
                  终止
                </button>
              </>
            ) : (
              pending && <ConfirmCard key={pending.shownAs} card={pending} onAnswer={answer} />
            )}
          </div>
        )}

        {resultRow && lastResult && (
          <div data-testid="result-row" className="mx-3 mb-2 flex items-center gap-2 rounded-lg bg-green-500/15 px-3 py-2 text-[12px] text-green-100">
            <CheckIcon />
            <span className="shrink-0">{toolLabel(lastResult.name)}</span>
            <span data-testid="result-output" className="min-w-0 truncate text-green-100/70">
              {resultPreview(lastResult.output)}
            </span>
          </div>
        )}

        {!toolRow && !resultRow && (
          <form
            className="flex items-center gap-2 px-3 pb-3 pt-1"
            onSubmit={(e) => {
              e.preventDefault();
              void send();
            }}
          >
            <input
              data-testid="chat-input"
              value={input}
              placeholder="输入消息或使用快捷键语音…"
              disabled={sending || busy}
              onChange={(e) => setInput(e.target.value)}
              onKeyDown={(e) => {
                if (isSubmitEnter(e) && !e.shiftKey) {
                  e.preventDefault();
                  void send();
                }
              }}
              onFocus={() => invoke('floating_activate').catch(ignore)}
              onBlur={() => invoke('floating_deactivate').catch(ignore)}
              className="min-w-0 flex-1 rounded-lg bg-white/5 px-3 py-2 text-[12px] text-white outline-none placeholder:text-white/30 focus:ring-1 focus:ring-green-500/50 disabled:opacity-50"
            />
            <button
              type="submit"
              aria-label="发送"
              disabled={input.trim() === '' || sending}
              className="flex h-8 w-8 items-center justify-center rounded-lg bg-green-600 text-white hover:bg-green-500 disabled:opacity-40"
            >
              {sending ? <Spinner /> : <PlaneIcon />}
            </button>
          </form>
        )}
        {!toolRow && !resultRow && sendError !== null && (
          <div data-testid="chat-send-error" role="alert" className="-mt-2 break-words px-3 pb-2 text-[11px] text-red-400">
            {sendError}
          </div>
        )}

        {hasList && (
          <div className="flex justify-end px-3 pb-2">
            <button
              type="button"
              data-testid="chat-copy"
              onClick={copy}
              disabled={copyText === ''}
              className="flex items-center gap-1 rounded px-2 py-0.5 text-[11px] text-white/50 hover:bg-white/10 hover:text-white disabled:opacity-40 disabled:hover:bg-transparent disabled:hover:text-white/50"
            >
              {copied ? (
                <>
                  <span className="text-green-400">
                    <CheckIcon size={12} />
                  </span>
                  已复制
                </>
              ) : (
                <>
                  <CopyIcon />
                  复制
                </>
              )}
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
