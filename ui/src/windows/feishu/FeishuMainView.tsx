// The chats tab (chat list, contact search, conversation and reply box) and
// the inbox tab. While the view exists it runs the back end's watcher and
// keeps the messages it announces.

import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { errorText, type Unlisten } from '../../ipc';
import { currentWindow } from '../../ipc/window';
import { isSubmitEnter } from '../../lib/keys';
import { feishu, type LarkChatSummary, type LarkMessage } from './api';
import { EmbeddedTerminal } from './EmbeddedTerminal';
import { FeishuInbox } from './FeishuInbox';
import { MISSING_SCOPE, initial, isOwnMessage, parseAuthStatus, timeCaption, type FeishuAuthStatus } from './format';
import { Icon } from './icons';
import { MessageContent } from './MessageContent';

// How many of a chat's newest messages the conversation loads.
export const MESSAGE_LIMIT = 20;
export const TERMINAL_HEIGHT_PX = 192;
export const SCOPE_LOGIN_COMMAND = 'lark-cli auth login --scope "im:message.send_as_user"';

type Tab = 'chats' | 'inbox';

function logFailure(what: string) {
  return (e: unknown) => console.error(`[feishu] ${what} failed:`, e);
}

// The conversation is held newest first, as it is loaded and as the reply
// assistant reads it: a reported message takes the place its time gives it.
export function withMessage(held: LarkMessage[], m: LarkMessage): LarkMessage[] {
  if (held.some((x) => x.messageId === m.messageId)) return held;
  const at = held.findIndex((x) => x.timestamp <= m.timestamp);
  return at < 0 ? [...held, m] : [...held.slice(0, at), m, ...held.slice(at)];
}

export function TitleBar() {
  return (
    <div data-drag-region className="flex h-10 shrink-0 items-center px-4 select-none">
      <span className="text-[13px] font-semibold">talvo</span>
      <div className="flex-1" />
      <button type="button" title="最小化" onClick={() => void currentWindow.minimize().catch(logFailure('minimize'))} className="p-1.5">
        <Icon name="minus" />
      </button>
      <button type="button" title="关闭" onClick={() => void currentWindow.hide().catch(logFailure('hide'))} className="p-1.5">
        <Icon name="x" />
      </button>
    </div>
  );
}

export function FeishuMainView({ onSwitchApp }: { onSwitchApp: () => void }) {
  const [tab, setTab] = useState<Tab>('chats');
  const [chats, setChats] = useState<LarkChatSummary[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [messages, setMessages] = useState<LarkMessage[]>([]);
  const [loadingChats, setLoadingChats] = useState(true);
  const [loadingMessages, setLoadingMessages] = useState(false);
  const [error, setError] = useState('');
  const [terminalOpen, setTerminalOpen] = useState(false);
  const [diagnostics, setDiagnostics] = useState<FeishuAuthStatus | null>(null);
  const [diagnosticsOpen, setDiagnosticsOpen] = useState(false);
  const [searchText, setSearchText] = useState('');
  const [searchResults, setSearchResults] = useState<LarkChatSummary[]>([]);
  const [searching, setSearching] = useState(false);
  const [ownOpenId, setOwnOpenId] = useState('');
  const [reply, setReply] = useState('');
  const [generating, setGenerating] = useState(false);
  const [sending, setSending] = useState(false);
  // Bumped at every successful load of the chat list: the messages follow.
  const [chatsLoaded, setChatsLoaded] = useState(0);

  // What the watcher's last cycle failed with, until a cycle lists the chats again.
  const [watcherError, setWatcherError] = useState('');

  const chatsRef = useRef(chats);
  chatsRef.current = chats;
  const selectedRef = useRef(selectedId);
  selectedRef.current = selectedId;
  const replyRef = useRef(reply);
  replyRef.current = reply;
  // The messages reported while each read of the conversation runs, by read.
  const reportedDuringReads = useRef(new Map<number, LarkMessage[]>());

  const loadChats = useCallback(async () => {
    setLoadingChats(true);
    setError('');
    try {
      const list = await feishu.listChats();
      // A chat opened from the search stays listed while it is selected.
      setChats((held) => {
        const open = held.find((c) => c.chatId === selectedRef.current);
        return open && !list.some((c) => c.chatId === open.chatId) ? [...list, open] : list;
      });
      if (list.length > 0) setSelectedId((id) => id ?? list[0].chatId);
      setChatsLoaded((n) => n + 1);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setLoadingChats(false);
    }
  }, []);

  // The watcher's starts and stops go out one after the other: sent together,
  // the back end could take a start before the stop sent ahead of it.
  const watcherTurn = useRef<Promise<void>>(Promise.resolve());
  const inWatcherTurn = useCallback((call: () => Promise<unknown>, what: string) => {
    watcherTurn.current = watcherTurn.current.then(call).then(() => {}, logFailure(what));
  }, []);

  useEffect(() => {
    const unlistens = [
      feishu.onWatcherError((text) => setWatcherError(text)),
      feishu.onWatcherRecovered(() => setWatcherError('')),
    ];
    return () => {
      for (const u of unlistens) void u.then((unlisten) => unlisten(), () => {});
    };
  }, []);

  // Start at creation and again at every change of the selected chat.
  useEffect(() => {
    let gone = false;
    let unlisten: Unlisten | null = null;
    void feishu
      .onNewMessage((m) => {
        for (const arrived of reportedDuringReads.current.values()) arrived.push(m);
        setMessages((held) => withMessage(held, m));
      })
      .then((u) => {
        if (gone) u();
        else unlisten = u;
      })
      .catch(logFailure('listening for new messages'));

    void loadChats();
    inWatcherTurn(feishu.startWatcher, 'starting the watcher');
    void feishu
      .authStatus()
      .then((text) => {
        const id = parseAuthStatus(text).user_open_id;
        if (id) setOwnOpenId(id);
      })
      .catch(() => {});

    return () => {
      gone = true;
      (unlisten as Unlisten | null)?.();
      inWatcherTurn(feishu.stopWatcher, 'stopping the watcher');
    };
  }, [selectedId, loadChats, inWatcherTurn]);

  // Reads of the conversation are numbered: only the latest one's answer is
  // shown, and only while its chat is still the selected one.
  // A message the watcher reports while a read runs may be missing from the
  // read's answer: it is put into the answer, not lost with what was held.
  const latestRead = useRef(0);
  const loadMessages = useCallback(async (chatId: string) => {
    const read = ++latestRead.current;
    const stillWanted = () => read === latestRead.current && selectedRef.current === chatId;
    const arrived: LarkMessage[] = [];
    reportedDuringReads.current.set(read, arrived);
    setLoadingMessages(true);
    try {
      const name = chatsRef.current.find((c) => c.chatId === chatId)?.name;
      const loaded = await feishu.fetchMessages(chatId, MESSAGE_LIMIT, name);
      if (stillWanted()) setMessages(arrived.reduce(withMessage, loaded));
    } catch (e) {
      if (stillWanted()) setError(errorText(e));
    } finally {
      reportedDuringReads.current.delete(read);
      if (read === latestRead.current) setLoadingMessages(false);
    }
  }, []);

  // The box belongs to the chat: emptied when another chat is picked, never
  // because a list answer arrived (one comes seconds after every pick).
  useEffect(() => {
    setReply('');
  }, [selectedId]);

  useEffect(() => {
    if (selectedId === null) return;
    void loadMessages(selectedId);
  }, [selectedId, chatsLoaded, loadMessages]);

  const shown = messages.filter((m) => m.chatId === selectedId);
  const selectedChat = chats.find((c) => c.chatId === selectedId);

  const openChat = (entry: LarkChatSummary) => {
    setChats((list) => (list.some((c) => c.chatId === entry.chatId) ? list : [...list, entry]));
    setSelectedId(entry.chatId);
    setSearchResults([]);
    setSearchText('');
    setTab('chats');
  };

  const search = async () => {
    const query = searchText.trim();
    if (!query) return;
    if (query.startsWith('ou_')) {
      openChat({ chatId: query, name: query, chatType: 'p2p', unreadCount: 0 });
      return;
    }
    setSearching(true);
    setError('');
    try {
      setSearchResults(await feishu.searchContacts(query));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSearching(false);
    }
  };

  // A draft or a sent reply belongs to the chat it was asked for: after the
  // user moved to another chat it must not land in that chat's reply box.
  // Nor does a draft replace what the user typed while it was being written.
  const generate = async () => {
    if (!selectedId || shown.length === 0) return;
    const chatId = selectedId;
    const asked = replyRef.current;
    setGenerating(true);
    setError('');
    try {
      const draft = await feishu.generateReply(shown, ownOpenId);
      if (draft.draft.trim() && selectedRef.current === chatId) setReply((now) => (now === asked ? draft.draft : now));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setGenerating(false);
    }
  };

  // Held synchronously: Ctrl+Enter pressed again before the next render
  // must not send the same reply twice.
  const sendingRef = useRef(false);
  const send = async () => {
    if (!selectedId || !reply.trim() || sendingRef.current) return;
    const chatId = selectedId;
    const text = reply;
    sendingRef.current = true;
    setSending(true);
    setError('');
    try {
      await feishu.sendReply(chatId, text);
      if (selectedRef.current === chatId) {
        // What was typed since the send started stays.
        setReply((now) => (now === text ? '' : now));
        await loadMessages(chatId);
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      sendingRef.current = false;
      setSending(false);
    }
  };

  const showDiagnostics = async () => {
    let text: string;
    try {
      text = await feishu.authStatus();
    } catch (e) {
      setError(errorText(e));
      return;
    }
    try {
      setDiagnostics(parseAuthStatus(text));
      setDiagnosticsOpen(true);
    } catch {
      // an unreadable status changes nothing here
    }
  };

  const onReplyKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (isSubmitEnter(e) && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      void send();
    }
  };

  const onSearchKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (isSubmitEnter(e)) void search();
    else if (e.key === 'Escape') {
      setSearchText('');
      setSearchResults([]);
    }
  };

  const tabButton = (key: Tab, label: string) => (
    <button
      type="button"
      data-testid={`tab-${key}`}
      onClick={() => setTab(key)}
      className={`border-b-2 px-1 pb-1 text-[13px] ${tab === key ? 'border-indigo-500 text-indigo-600 dark:text-indigo-400' : 'border-transparent text-neutral-500'}`}
    >
      {label}
    </button>
  );

  return (
    <div data-testid="feishu-main" className="flex min-h-0 flex-1 flex-col">
      <div className="flex items-center gap-4 border-b border-neutral-200 px-4 dark:border-neutral-800">
        {tabButton('chats', '会话')}
        {tabButton('inbox', '待回复')}
        <div className="flex-1" />
        <button type="button" data-testid="switch-app" title="切换应用" onClick={onSwitchApp} className="p-1.5">
          <Icon name="logOut" />
        </button>
        <button type="button" data-testid="diagnostics" title="诊断信息" onClick={() => void showDiagnostics()} className="p-1.5">
          <Icon name="bug" />
        </button>
        <button
          type="button"
          data-testid="terminal-toggle"
          title="终端"
          aria-pressed={terminalOpen}
          onClick={() => setTerminalOpen((o) => !o)}
          className={`rounded p-1.5 ${terminalOpen ? 'bg-indigo-100 text-indigo-600 dark:bg-indigo-950 dark:text-indigo-300' : ''}`}
        >
          <Icon name="terminal" />
        </button>
      </div>

      <div className={`min-h-0 flex-1 flex-col ${tab === 'chats' ? 'flex' : 'hidden'}`}>
        <div className="flex min-h-0 flex-1">
          <div className="flex w-[220px] shrink-0 flex-col border-r border-neutral-200 dark:border-neutral-800">
            <div className="flex items-center px-3 py-2">
              <span className="text-[13px] font-semibold">会话</span>
              <div className="flex-1" />
              <button type="button" data-testid="chats-refresh" title="刷新" onClick={() => void loadChats()}>
                <Icon name="refresh" />
              </button>
            </div>
            <div className="flex items-center gap-1 px-3 pb-2">
              <Icon name="search" className="text-neutral-400" />
              <input
                data-testid="search-input"
                value={searchText}
                placeholder="搜索联系人 / ou_..."
                onChange={(e) => setSearchText(e.target.value)}
                onKeyDown={onSearchKey}
                className="min-w-0 flex-1 rounded border border-neutral-300 bg-transparent px-2 py-1 text-[12px] dark:border-neutral-700"
              />
              <button type="button" data-testid="search-button" onClick={() => void search()}>
                <Icon name={searching ? 'loader' : 'search'} />
              </button>
            </div>
            {searchResults.length > 0 && (
              <div data-testid="search-results" className="border-b border-neutral-200 px-3 pb-2 dark:border-neutral-800">
                {searchResults.map((r) => (
                  <div key={r.chatId} className="flex items-center gap-2 py-1">
                    <span className="flex h-6 w-6 items-center justify-center rounded-full bg-blue-500 text-[11px] text-white">
                      {initial(r.name)}
                    </span>
                    <span className="min-w-0 flex-1 truncate text-[13px]">{r.name}</span>
                    <button type="button" data-testid="search-add" title="添加" onClick={() => openChat(r)}>
                      <Icon name="userPlus" />
                    </button>
                  </div>
                ))}
              </div>
            )}
            <div className="min-h-0 flex-1 overflow-y-auto">
              {loadingChats ? (
                <div className="flex justify-center py-6 text-neutral-400">
                  <Icon name="loader" size={18} />
                </div>
              ) : chats.length === 0 ? (
                <div className="py-6 text-center text-[13px] text-neutral-500">暂无会话</div>
              ) : (
                chats.map((c) => (
                  <button
                    type="button"
                    key={c.chatId}
                    data-testid="chat-item"
                    data-chat-id={c.chatId}
                    aria-current={c.chatId === selectedId}
                    onClick={() => setSelectedId(c.chatId)}
                    className={`flex w-full items-center gap-2 px-3 py-2 text-left ${c.chatId === selectedId ? 'bg-indigo-50 dark:bg-indigo-950/40' : ''}`}
                  >
                    <span className="flex h-7 w-7 shrink-0 items-center justify-center rounded-full bg-indigo-500 text-[12px] text-white">
                      {initial(c.name)}
                    </span>
                    <span className="min-w-0 flex-1">
                      <span className="block truncate text-[13px]">{c.name}</span>
                      <span className="block text-[11px] text-neutral-500">{c.chatType === 'p2p' ? '单聊' : '群聊'}</span>
                    </span>
                  </button>
                ))
              )}
            </div>
          </div>

          <div className="flex min-w-0 flex-1 flex-col">
            {selectedId === null ? (
              <div className="flex flex-1 items-center justify-center text-neutral-500">选择一个会话</div>
            ) : (
              <>
                <div className="flex items-center border-b border-neutral-200 px-4 py-2 dark:border-neutral-800">
                  <span data-testid="conversation-name" className="font-semibold">
                    {selectedChat?.name ?? selectedId}
                  </span>
                  <div className="flex-1" />
                  <button type="button" data-testid="messages-refresh" title="刷新" onClick={() => void loadMessages(selectedId)}>
                    <Icon name="refresh" />
                  </button>
                </div>
                {diagnosticsOpen && diagnostics && (
                  <div data-testid="diagnostics-strip" className="flex items-start gap-2 border-b border-neutral-200 px-4 py-2 font-mono text-[11px] dark:border-neutral-800">
                    <div className="min-w-0 flex-1 break-all">
                      <div>cli: {diagnostics.cli || '未找到'}</div>
                      <div>
                        identity:{' '}
                        {diagnostics.logged_in ? (
                          <span className="text-emerald-500">user ✓</span>
                        ) : (
                          <span className="text-red-500">bot ✗（需要重新 lark-cli auth login）</span>
                        )}
                      </div>
                      <div className="whitespace-pre-wrap">raw: {diagnostics.raw}</div>
                    </div>
                    <button type="button" onClick={() => setDiagnosticsOpen(false)}>
                      关闭
                    </button>
                  </div>
                )}
                <div data-testid="conversation" className="flex min-h-0 flex-1 flex-col gap-2 overflow-y-auto px-4 py-3">
                  {loadingMessages ? (
                    <div className="flex justify-center py-6 text-neutral-400">
                      <Icon name="loader" size={18} />
                    </div>
                  ) : shown.length === 0 ? (
                    <div className="py-6 text-center text-[13px] text-neutral-500">暂无消息</div>
                  ) : (
                    shown.map((m) => {
                      const own = isOwnMessage(m.senderId, ownOpenId);
                      return (
                        <div key={m.messageId} data-testid="message" className={`flex flex-col ${own ? 'items-end' : 'items-start'}`}>
                          <div data-testid="message-caption" className="text-[11px] text-neutral-500">
                            {own ? '我' : m.senderName} · {timeCaption(m.timestamp)}
                          </div>
                          <div
                            className={`max-w-[72%] rounded-lg px-3 py-1.5 text-[13px] ${own ? 'bg-indigo-500 text-white' : 'bg-neutral-100 dark:bg-neutral-800'}`}
                          >
                            <MessageContent content={m.content} isMarkdown={m.isMarkdown} />
                          </div>
                        </div>
                      );
                    })
                  )}
                </div>
                <div className="border-t border-neutral-200 p-3 dark:border-neutral-800">
                  <textarea
                    data-testid="reply-input"
                    rows={3}
                    value={reply}
                    placeholder="写回复… (Ctrl+Enter 发送)"
                    onChange={(e) => setReply(e.target.value)}
                    onKeyDown={onReplyKey}
                    className="w-full resize-none rounded-md border border-neutral-300 bg-transparent p-2 text-[13px] dark:border-neutral-700"
                  />
                  <div className="mt-1 flex justify-end gap-2">
                    <button
                      type="button"
                      data-testid="generate"
                      disabled={generating || selectedId === null}
                      onClick={() => void generate()}
                      className="flex items-center gap-1 rounded-md border border-indigo-300 px-2 py-1 text-[12px] text-indigo-600 disabled:opacity-50 dark:text-indigo-300"
                    >
                      <Icon name={generating ? 'loader' : 'sparkles'} />
                      AI 生成
                    </button>
                    <button
                      type="button"
                      data-testid="send"
                      disabled={sending || !reply.trim()}
                      onClick={() => void send()}
                      className="flex items-center gap-1 rounded-md bg-indigo-500 px-2 py-1 text-[12px] text-white disabled:opacity-50"
                    >
                      <Icon name={sending ? 'loader' : 'send'} />
                      发送
                    </button>
                  </div>
                </div>
              </>
            )}
          </div>
        </div>
        {terminalOpen && (
          <EmbeddedTerminal
            className="shrink-0 overflow-hidden bg-[#0d0d11] p-1"
            style={{ height: TERMINAL_HEIGHT_PX }}
          />
        )}
        {watcherError && (
          <div data-testid="watcher-error" className="border-t border-amber-200 bg-amber-50 px-4 py-2 text-[12px] text-amber-700 dark:border-amber-900 dark:bg-amber-950/40">
            新消息提醒已中断：{watcherError}
          </div>
        )}
        {error && (
          <div data-testid="error-bar" className="border-t border-red-200 bg-red-50 px-4 py-2 text-[12px] dark:border-red-900 dark:bg-red-950/40">
            <div className="text-red-600">{error}</div>
            {error.includes(MISSING_SCOPE) && (
              <div data-testid="scope-hint" className="text-amber-600">
                权限不足：请在终端运行 <code className="font-mono">{SCOPE_LOGIN_COMMAND}</code> 重新授权，然后刷新页面。
              </div>
            )}
          </div>
        )}
      </div>

      <div className={`min-h-0 flex-1 flex-col ${tab === 'inbox' ? 'flex' : 'hidden'}`}>
        <FeishuInbox ownOpenId={ownOpenId} />
      </div>
    </div>
  );
}
