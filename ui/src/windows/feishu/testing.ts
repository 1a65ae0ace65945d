// Shared pieces of the Feishu window's tests: records, a scripted back end
// with a signed-in tool, and a fake terminal widget.

import { MockTransport } from '../../ipc/mock';
import type { LarkChatSummary, LarkMessage } from './api';
import type { TerminalWidget } from './terminalWidget';

export const OWN_ID = 'ou_me';

export function message(over: Partial<LarkMessage> & { messageId: string }): LarkMessage {
  return {
    chatId: 'oc_1',
    senderId: 'ou_other',
    senderName: 'Li',
    content: `text of ${over.messageId}`,
    isMarkdown: false,
    timestamp: new Date(2025, 5, 10, 9, 30).getTime(),
    chatType: 'group',
    needsReply: false,
    ...over,
  };
}

export function chat(chatId: string, name: string, chatType = 'group'): LarkChatSummary {
  return { chatId, name, chatType, unreadCount: 0 };
}

export function authText(loggedIn: boolean, openId = OWN_ID, cli = '/usr/bin/lark-cli'): string {
  return JSON.stringify({ logged_in: loggedIn, user_open_id: loggedIn ? openId : '', cli, raw: '{"identity":"user"}' });
}

// A back end with a signed-in tool, three chats, two messages per chat and
// an empty inbox; tests override what they look at.
export function feishuBackEnd(): MockTransport {
  return new MockTransport()
    .answer('feishu_auth_status', authText(true))
    .answer('feishu_list_chats', [chat('oc_1', '飞书群'), chat('oc_2', 'Wang', 'p2p'), chat('oc_3', '项目组')])
    .on('feishu_fetch_messages', (a) => [
      message({ messageId: `${a.chatId}-2`, chatId: String(a.chatId) }),
      message({ messageId: `${a.chatId}-1`, chatId: String(a.chatId), senderId: OWN_ID }),
    ])
    .answer('feishu_start_watcher', null)
    .answer('feishu_stop_watcher', null)
    .answer('feishu_fetch_inbox', [])
    .answer('terminal_spawn', null)
    .answer('terminal_resize', null)
    .answer('terminal_write', null)
    .answer('terminal_kill', null);
}

export class FakeWidget implements TerminalWidget {
  cols = 80;
  rows = 24;
  container: HTMLElement | null = null;
  fits = 0;
  written: Uint8Array[] = [];
  disposed = false;
  selection = '';
  input: ((bytes: Uint8Array) => void) | null = null;
  keyHandler: ((e: KeyboardEvent) => boolean) | null = null;
  pasted: string[] = [];
  // The grid a fit gives.
  nextSize = { cols: 100, rows: 30 };

  open(container: HTMLElement) {
    this.container = container;
  }
  fit() {
    this.fits += 1;
    this.cols = this.nextSize.cols;
    this.rows = this.nextSize.rows;
  }
  write(bytes: Uint8Array) {
    this.written.push(bytes);
  }
  onInput(handler: (bytes: Uint8Array) => void) {
    this.input = handler;
  }
  paste(text: string) {
    this.pasted.push(text);
  }
  setKeyHandler(handler: (e: KeyboardEvent) => boolean) {
    this.keyHandler = handler;
  }
  hasSelection() {
    return this.selection !== '';
  }
  getSelection() {
    return this.selection;
  }
  dispose() {
    this.disposed = true;
  }
}

// Every widget the component under test made, newest last.
export const fakeWidgets: FakeWidget[] = [];
export function createFakeWidget(): TerminalWidget {
  const w = new FakeWidget();
  fakeWidgets.push(w);
  return w;
}

// ResizeObserver for jsdom, which has none: the test fires it.
export class FakeResizeObserver {
  static all: FakeResizeObserver[] = [];
  observed: Element[] = [];
  disconnected = false;
  constructor(private readonly callback: () => void) {
    FakeResizeObserver.all.push(this);
  }
  observe(el: Element) {
    this.observed.push(el);
  }
  unobserve() {}
  disconnect() {
    this.disconnected = true;
  }
  fire() {
    this.callback();
  }
}
