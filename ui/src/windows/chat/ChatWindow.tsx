// The chat window: the conversation with the assistant, its streamed answer,
// the tool that runs or waits for the user's consent, and a field for typed
// messages. It follows the session only while a chat is active, and writes
// a history record of kind "chat" each time the conversation grew.

import { useEffect, useMemo, useRef, useState } from 'react';
import type { ChatTurn } from '../../api/types';
import { invoke } from '../../ipc';
import { useEvent } from '../../ipc/subscribe';
import { currentWindow } from '../../ipc/window';
import { buildHistoryRecord, saveHistoryRecord } from '../../lib/history';
import { isSubmitEnter } from '../../lib/keys';
import { useLater } from '../../lib/useLater';
import { Bars } from '../floating/FloatingPanel';
import {
  CHAT_HEIGHT,
  CHAT_WIDTH,
  chatRecordFields,
  chatWindowPosition,
  displayedMessages,
  lastAssistantText,
  resultPreview,
  shownPieces,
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
  isChat?: boolean;
  chatHistory?: ChatTurn[];
  durationSeconds?: number;
}

interface PendingConfirmation {
  callId: string;
  toolName: string;
  args: string;
}

interface ToolResult {
  name: string;
  output: string;
}

const ignore = () => undefined;

export function ChatWindow() {
  const [state, setState] = useState('idle');
  const [error, setError] = useState<string | null>(null);
  const [transcript, setTranscript] = useState('');
  const [messages, setMessages] = useState<ChatTurn[]>([]);
  const [streaming, setStreaming] = useState('');
  const [pending, setPending] = useState<PendingConfirmation | null>(null);
  const [executing, setExecuting] = useState<string | null>(null);
  const [lastResult, setLastResult] = useState<ToolResult | null>(null);
  const [input, setInput] = useState('');
  const [sending, setSending] = useState(false);
  const [open, setOpen] = useState(false);
  const [copied, setCopied] = useState(false);

  // Read synchronously by the event handlers.
  const chatActive = useRef(false);
  const recordedLength = useRef(0);
  const duration = useRef<number | null>(null);
  const sendingRef = useRef(false);
  const placed = useRef(false);
  const listRef = useRef<HTMLDivElement>(null);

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
        if (history.length > recordedLength.current) {
          recordedLength.current = history.length;
          saveHistoryRecord(buildHistoryRecord(chatRecordFields(history, duration.current))).catch((e) =>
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

  useEvent<{ call_id?: string; tool_name?: string; arguments_summary?: string }>('tool:confirm_request', (p) => {
    setExecuting(null);
    setPending({ callId: p.call_id ?? '', toolName: p.tool_name ?? '', args: p.arguments_summary ?? '' });
  });

  useEvent('tool:confirm_timeout', () => {
    setPending(null);
    setExecuting(null);
  });

  useEvent<{ tool_name?: string }>('tool:executing', (p) => {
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
  }, [transcript, messages, streaming]);

  const send = async () => {
    const text = input.trim();
    if (text === '' || sendingRef.current) return;
    sendingRef.current = true;
    setSending(true);
    setInput('');
    setTranscript('');
    const turn: ChatTurn = { role: 'user', content: text };
    setMessages((m) => [...m, turn]);
    chatActive.current = true;
    setOpen(true);
    try {
      await invoke('send_chat_message', { text });
    } catch (e) {
      console.error('[ChatWindow] send_chat_message failed', e);
      // Unless a Ready has replaced the list meanwhile, the typed message goes.
      setMessages((m) => (m.length > 0 && m[m.length - 1] === turn ? m.slice(0, -1) : m));
    } finally {
      sendingRef.current = false;
      setSending(false);
    }
  };

  const answer = async (approved: boolean) => {
    const c = pending;
    if (!c) return;
    setExecuting(c.toolName);
    await invoke('tool_confirm_response', { callId: c.callId, approved }).catch(ignore);
    setPending(null);
    if (!approved) setExecuting(null);
  };

  const abort = async () => {
    await invoke('abort_tool_execution').catch(ignore);
    setExecuting(null);
    setPending(null);
  };

  const clear = () => {
    invoke('clear_chat_history').catch(ignore);
    setMessages([]);
    setStreaming('');
    recordedLength.current = 0;
    chatActive.current = true;
    setOpen(true);
  };

  const close = () => {
    setMessages([]);
    setOpen(false);
    setStreaming('');
    recordedLength.current = 0;
    chatActive.current = false;
    invoke('floating_deactivate').catch(ignore);
  };

  const copy = () => {
    const text = lastAssistantText(shownList);
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(text))
      .catch(ignore);
    setCopied(true);
    later(COPIED_SHOWN_MS, () => setCopied(false));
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
            shownList.map((m, i) => (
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
            ))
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
              pending && (
                <>
                  <ShieldIcon />
                  {/* Everything that will run, whole: blanks and line breaks
                      as they are, wrapped anywhere and scrolled inside the
                      card, unseen characters as escapes. */}
                  <span
                    data-testid="tool-label"
                    className="max-h-32 min-w-0 flex-1 overflow-y-auto whitespace-break-spaces wrap-anywhere"
                  >
                    {toolLabel(pending.toolName)}
                    {pending.args !== '' && ': '}
                    {shownPieces(pending.args).map((piece, i) =>
                      piece.escaped ? (
                        <span key={i} data-testid="unseen-char" className="rounded bg-red-500/40 px-0.5 font-mono">
                          {piece.text}
                        </span>
                      ) : (
                        piece.text
                      ),
                    )}
                  </span>
                  <button
                    type="button"
                    onClick={() => void answer(true)}
                    className="rounded bg-green-600 px-2 py-0.5 text-white hover:bg-green-500"
                  >
                    允许
                  </button>
                  <button
                    type="button"
                    onClick={() => void answer(false)}
                    className="rounded bg-red-600 px-2 py-0.5 text-white hover:bg-red-500"
                  >
                    拒绝
                  </button>
                </>
              )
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

        {hasList && (
          <div className="flex justify-end px-3 pb-2">
            <button
              type="button"
              data-testid="chat-copy"
              onClick={copy}
              className="flex items-center gap-1 rounded px-2 py-0.5 text-[11px] text-white/50 hover:bg-white/10 hover:text-white"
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
