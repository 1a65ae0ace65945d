// The Feishu commands and records the window uses. Every call goes straight
// to the back end; a failure rejects with the back end's text.

import { invoke, listen, type Unlisten } from '../../ipc';

export interface LarkChatSummary {
  chatId: string;
  name: string;
  chatType: string;
  unreadCount: number;
}

export interface LarkMessage {
  messageId: string;
  chatId: string;
  senderId: string;
  senderName: string;
  content: string;
  isMarkdown: boolean;
  timestamp: number;
  chatType: string;
  needsReply: boolean;
}

export interface LarkChatMessages {
  chatId: string;
  chatName: string;
  chatType: string;
  messages: LarkMessage[];
  draft: unknown;
}

export interface ReplyDraft {
  messageId?: string;
  chatId?: string;
  draft: string;
  edited?: boolean;
}

export const NEW_MESSAGE_EVENT = 'feishu:new-message';
export const WATCHER_ERROR_EVENT = 'feishu:watcher-error';
export const WATCHER_RECOVERED_EVENT = 'feishu:watcher-recovered';
export const TERMINAL_DATA_EVENT = 'terminal:data';

export const feishu = {
  authStatus: () => invoke<string>('feishu_auth_status'),
  listChats: () => invoke<LarkChatSummary[]>('feishu_list_chats'),
  fetchMessages: (chatId: string, limit: number, chatName?: string) =>
    invoke<LarkMessage[]>('feishu_fetch_messages', chatName === undefined ? { chatId, limit } : { chatId, limit, chatName }),
  searchContacts: (query: string) => invoke<LarkChatSummary[]>('feishu_search_contacts', { query }),
  sendReply: (chatId: string, text: string) => invoke<null>('feishu_send_reply', { chatId, text }),
  generateReply: (messages: LarkMessage[], userOpenId: string) =>
    invoke<ReplyDraft>('feishu_generate_reply', { messages, userOpenId }),
  fetchInbox: (userOpenId: string) => invoke<LarkChatMessages[]>('feishu_fetch_inbox', { userOpenId }),
  startWatcher: () => invoke<null>('feishu_start_watcher'),
  stopWatcher: () => invoke<null>('feishu_stop_watcher'),
  onNewMessage: (handler: (m: LarkMessage) => void): Promise<Unlisten> => listen<LarkMessage>(NEW_MESSAGE_EVENT, handler),
  onWatcherError: (handler: (text: string) => void): Promise<Unlisten> => listen<string>(WATCHER_ERROR_EVENT, handler),
  onWatcherRecovered: (handler: () => void): Promise<Unlisten> => listen<null>(WATCHER_RECOVERED_EVENT, () => handler()),
};

export const terminal = {
  spawn: () => invoke<null>('terminal_spawn'),
  resize: (cols: number, rows: number) => invoke<null>('terminal_resize', { cols, rows }),
  write: (data: number[]) => invoke<null>('terminal_write', { data }),
  kill: () => invoke<null>('terminal_kill'),
  onData: (handler: (bytes: number[]) => void): Promise<Unlisten> => listen<number[]>(TERMINAL_DATA_EVENT, handler),
};
