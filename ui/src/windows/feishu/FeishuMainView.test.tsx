import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../ipc';
import type { MockTransport } from '../../ipc/mock';
import { mount, settle, type Mounted } from '../../test/render';
import { FeishuMainView, MESSAGE_LIMIT } from './FeishuMainView';
import { OWN_ID, chat, createFakeWidget, FakeResizeObserver, feishuBackEnd, message } from './testing';

// The first render loads React and the Markdown renderer: slow on a busy machine.
vi.setConfig({ testTimeout: 30_000 });

vi.mock('./terminalWidget', () => ({ createXtermWidget: () => createFakeWidget() }));

let mock: MockTransport;
let m: Mounted | null = null;

beforeEach(() => {
  mock = feishuBackEnd();
  setTransport(mock);
  vi.stubGlobal('ResizeObserver', FakeResizeObserver);
});
afterEach(async () => {
  m?.unmount();
  m = null;
  // The watcher's stop goes out after the unmount, in its turn.
  await settle();
  setTransport(null);
  vi.unstubAllGlobals();
});

async function start() {
  m = mount(<FeishuMainView onSwitchApp={() => {}} />);
  await settle();
  await settle();
  return m.container;
}

const q = (sel: string) => m!.container.querySelector(sel) as HTMLElement | null;
const all = (sel: string) => [...m!.container.querySelectorAll(sel)] as HTMLElement[];

async function click(el: HTMLElement | null) {
  expect(el).not.toBeNull();
  act(() => el!.click());
  await settle();
  await settle();
}

async function type(el: HTMLElement | null, value: string) {
  const input = el as HTMLInputElement | HTMLTextAreaElement;
  const proto = Object.getPrototypeOf(input);
  act(() => {
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await settle();
}

async function key(el: HTMLElement | null, init: KeyboardEventInit) {
  act(() => {
    el!.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, ...init }));
  });
  await settle();
  await settle();
}

describe('starting', () => {
  it('loads the chats, selects the first, loads its 20 newest messages by name, starts the watcher and learns the own id', async () => {
    await start();
    expect(all('[data-testid="chat-item"]').map((e) => e.dataset.chatId)).toEqual(['oc_1', 'oc_2', 'oc_3']);
    expect(q('[aria-current="true"]')?.dataset.chatId).toBe('oc_1');
    const fetches = mock.callsOf('feishu_fetch_messages').map((c) => c.args);
    expect(fetches.length).toBeGreaterThan(0);
    for (const a of fetches) expect(a).toEqual({ chatId: 'oc_1', limit: MESSAGE_LIMIT, chatName: '飞书群' });
    expect(mock.callsOf('feishu_start_watcher').length).toBeGreaterThan(0);
    // The own message is captioned 我, the other with its sender and the time.
    expect(all('[data-testid="message-caption"]').map((e) => e.textContent)).toEqual(['Li · 09:30', '我 · 09:30']);
  });

  it('each selection restarts: chats again, watcher stopped and started, the new chat loaded', async () => {
    await start();
    const before = {
      list: mock.callsOf('feishu_list_chats').length,
      start: mock.callsOf('feishu_start_watcher').length,
      stop: mock.callsOf('feishu_stop_watcher').length,
    };
    await click(all('[data-testid="chat-item"]')[1]);
    expect(mock.callsOf('feishu_list_chats').length).toBe(before.list + 1);
    expect(mock.callsOf('feishu_stop_watcher').length).toBe(before.stop + 1);
    expect(mock.callsOf('feishu_start_watcher').length).toBe(before.start + 1);
    expect(mock.callsOf('feishu_fetch_messages').at(-1)!.args).toEqual({ chatId: 'oc_2', limit: 20, chatName: 'Wang' });
    expect(q('[data-testid="conversation-name"]')?.textContent).toBe('Wang');
    expect(mock.listenerCount('feishu:new-message')).toBe(1);
  });

  it('the view going away stops listening and stops the watcher', async () => {
    await start();
    const stops = mock.callsOf('feishu_stop_watcher').length;
    m!.unmount();
    m = null;
    await settle();
    expect(mock.callsOf('feishu_stop_watcher').length).toBe(stops + 1);
    expect(mock.listenerCount('feishu:new-message')).toBe(0);
  });
});

describe('the watcher', () => {
  it('keeps a message once per id; one of another chat is held but not shown until that chat is loaded', async () => {
    await start();
    const shown = () => all('[data-testid="message"]').length;
    expect(shown()).toBe(2);
    act(() => mock.emit('feishu:new-message', message({ messageId: 'new-1', chatId: 'oc_1' })));
    act(() => mock.emit('feishu:new-message', message({ messageId: 'new-1', chatId: 'oc_1' })));
    act(() => mock.emit('feishu:new-message', message({ messageId: 'oc_1-2', chatId: 'oc_1' })));
    expect(shown()).toBe(3);
    act(() => mock.emit('feishu:new-message', message({ messageId: 'elsewhere', chatId: 'oc_3', content: 'held' })));
    expect(shown()).toBe(3);
    await click(all('[data-testid="chat-item"]')[2]);
    expect(m!.container.textContent).not.toContain('held');
    expect(shown()).toBe(2);
  });
});

describe('a message reported while the conversation is fetched', () => {
  it('is kept when the fetch answers without it, and "AI 生成" drafts with it', async () => {
    mock.answer('feishu_generate_reply', { draft: '好' });
    await start();
    const answers: ((v: unknown) => void)[] = [];
    mock.on('feishu_fetch_messages', () => new Promise((r) => answers.push(r)));
    await click(q('[data-testid="messages-refresh"]'));
    const late = new Date(2025, 5, 10, 9, 40).getTime();
    act(() => mock.emit('feishu:new-message', message({ messageId: 'during', content: '在吗', timestamp: late })));
    // The fetch was answered from before the message.
    act(() => answers[0]([message({ messageId: 'oc_1-2' }), message({ messageId: 'oc_1-1', senderId: OWN_ID })]));
    await settle();
    await settle();
    const ids = () => all('[data-testid="message"]').map((e) => e.textContent);
    expect(ids()).toHaveLength(3);
    expect(ids()[0]).toContain('在吗');
    await click(q('[data-testid="generate"]'));
    const sent = mock.callsOf('feishu_generate_reply')[0].args.messages as { messageId: string }[];
    expect(sent.map((x) => x.messageId)).toEqual(['during', 'oc_1-2', 'oc_1-1']);
  });
});

describe('the watcher across switches and failures', () => {
  // A back end that takes the calls on its way in any order: of the calls
  // waiting at a flush, the last sent is taken first.
  function reorderingBackEnd() {
    let running = false;
    let most = 0;
    const waiting: (() => void)[] = [];
    const held = (effect: () => void) => () =>
      new Promise((resolve) => {
        waiting.push(() => {
          effect();
          resolve(null);
        });
        most = Math.max(most, waiting.length);
      });
    mock.on('feishu_start_watcher', held(() => (running = true))).on('feishu_stop_watcher', held(() => (running = false)));
    return {
      running: () => running,
      most: () => most,
      async flush() {
        while (waiting.length > 0) {
          act(() => waiting.splice(0).reverse().forEach((take) => take()));
          await settle();
          await settle();
        }
      },
    };
  }

  it('after any switches exactly one watcher runs, and no start or stop overtakes another', async () => {
    const back = reorderingBackEnd();
    await start();
    await back.flush();
    expect(back.running()).toBe(true);
    for (const i of [1, 2, 0, 1]) await click(all('[data-testid="chat-item"]')[i]);
    await back.flush();
    expect(back.running()).toBe(true);
    expect(back.most()).toBe(1);
    expect(mock.callsOf('feishu_start_watcher').length).toBe(mock.callsOf('feishu_stop_watcher').length + 1);
  });

  it('a failed cycle is shown until a cycle lists the chats again', async () => {
    await start();
    expect(q('[data-testid="watcher-error"]')).toBeNull();
    act(() => mock.emit('feishu:watcher-error', 'Feishu error: lark-cli not found'));
    expect(q('[data-testid="watcher-error"]')?.textContent).toBe('新消息提醒已中断：Feishu error: lark-cli not found');
    await click(all('[data-testid="chat-item"]')[1]);
    expect(q('[data-testid="watcher-error"]')).not.toBeNull();
    act(() => mock.emit('feishu:watcher-recovered', null));
    expect(q('[data-testid="watcher-error"]')).toBeNull();
  });
});

describe('the conversation order', () => {
  it('a message reported after the own reply is the newest the reply assistant reads', async () => {
    const at = (min: number) => new Date(2025, 5, 10, 9, min).getTime();
    mock
      .on('feishu_fetch_messages', () => [
        message({ messageId: 'own-reply', senderId: OWN_ID, timestamp: at(31) }),
        message({ messageId: 'question', timestamp: at(30) }),
      ])
      .answer('feishu_generate_reply', { draft: '好' });
    await start();
    act(() => mock.emit('feishu:new-message', message({ messageId: 'answer', content: '那就明天', timestamp: at(32) })));
    // A late report of an older one goes where its time puts it.
    act(() => mock.emit('feishu:new-message', message({ messageId: 'between', timestamp: at(30) })));
    await settle();
    await click(q('[data-testid="generate"]'));
    const sent = mock.callsOf('feishu_generate_reply')[0].args.messages as { messageId: string }[];
    expect(sent.map((x) => x.messageId)).toEqual(['answer', 'own-reply', 'between', 'question']);
    expect(all('[data-testid="message"]')[0].textContent).toContain('那就明天');
  });
});

describe('the reply box', () => {
  it('Ctrl+Enter sends the text as typed and reloads the conversation', async () => {
    mock.answer('feishu_send_reply', null);
    await start();
    await type(q('[data-testid="reply-input"]'), ' 好的\n明天见 ');
    const loads = mock.callsOf('feishu_fetch_messages').length;
    await key(q('[data-testid="reply-input"]'), { key: 'Enter', ctrlKey: true });
    expect(mock.callsOf('feishu_send_reply').map((c) => c.args)).toEqual([{ chatId: 'oc_1', text: ' 好的\n明天见 ' }]);
    expect(mock.callsOf('feishu_fetch_messages').length).toBe(loads + 1);
    expect((q('[data-testid="reply-input"]') as HTMLTextAreaElement).value).toBe('');
  });

  it('a reply on its way is sent once, however often Ctrl+Enter or "发送" is pressed meanwhile', async () => {
    const held: (() => void)[] = [];
    mock.on('feishu_send_reply', () => new Promise((r) => held.push(() => r(null))));
    await start();
    const box = q('[data-testid="reply-input"]');
    await type(box, '好的');
    // Two presses before React renders again, one after, then the button.
    act(() => {
      for (let i = 0; i < 2; i++) box!.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, key: 'Enter', ctrlKey: true }));
    });
    await key(box, { key: 'Enter', ctrlKey: true });
    act(() => q('[data-testid="send"]')!.dispatchEvent(new MouseEvent('click', { bubbles: true })));
    await settle();
    expect(mock.callsOf('feishu_send_reply')).toHaveLength(1);
    act(() => held.splice(0).forEach((release) => release()));
    await settle();
    await settle();
    expect((q('[data-testid="reply-input"]') as HTMLTextAreaElement).value).toBe('');
    expect(mock.callsOf('feishu_send_reply')).toHaveLength(1);
  });

  it('"发送" stays disabled while the reply is blank', async () => {
    await start();
    await type(q('[data-testid="reply-input"]'), '   ');
    expect((q('[data-testid="send"]') as HTMLButtonElement).disabled).toBe(true);
  });

  it('"AI 生成" puts a draft in the box; a blank draft changes nothing', async () => {
    const drafts = ['  ', '收到，马上处理'];
    mock.on('feishu_generate_reply', () => ({ messageId: 'm', chatId: 'oc_1', draft: drafts.shift(), edited: false }));
    await start();
    await type(q('[data-testid="reply-input"]'), 'mine');
    await click(q('[data-testid="generate"]'));
    expect((q('[data-testid="reply-input"]') as HTMLTextAreaElement).value).toBe('mine');
    const call = mock.callsOf('feishu_generate_reply')[0].args;
    expect(call.userOpenId).toBe(OWN_ID);
    expect((call.messages as { messageId: string }[]).map((x) => x.messageId)).toEqual(['oc_1-2', 'oc_1-1']);
    await click(q('[data-testid="generate"]'));
    expect((q('[data-testid="reply-input"]') as HTMLTextAreaElement).value).toBe('收到，马上处理');
  });
});

describe('a draft that arrives', () => {
  it('leaves what was typed while it was being written', async () => {
    const held: (() => void)[] = [];
    mock.on('feishu_generate_reply', () => new Promise((r) => held.push(() => r({ draft: '收到' }))));
    await start();
    await click(q('[data-testid="generate"]'));
    await type(q('[data-testid="reply-input"]'), '我自己写');
    act(() => held.splice(0).forEach((release) => release()));
    await settle();
    expect((q('[data-testid="reply-input"]') as HTMLTextAreaElement).value).toBe('我自己写');
  });
});

describe('the reply box keeps what was typed while the chat list reloads', () => {
  // The list answer is held until the test lets it go, as a slow lark-cli would.
  function holdListAnswers() {
    const waiting: (() => void)[] = [];
    mock.on('feishu_list_chats', () => new Promise((r) => waiting.push(() => r([chat('oc_1', '飞书群'), chat('oc_2', 'Wang', 'p2p')]))));
    return async () => {
      act(() => waiting.splice(0).forEach((release) => release()));
      await settle();
      await settle();
    };
  }
  const replyBox = () => q('[data-testid="reply-input"]') as HTMLTextAreaElement;

  it.each<[string, () => Promise<void>, string]>([
    ['a chat was picked', () => click(all('[data-testid="chat-item"]')[1]), 'oc_2'],
    ['"刷新" was pressed', () => click(q('[data-testid="chats-refresh"]')), 'oc_1'],
  ])('text typed after %s stays when the list lands', async (_, reload, chatId) => {
    await start();
    const release = holdListAnswers();
    await reload();
    await type(replyBox(), '马上到');
    await release();
    expect(mock.callsOf('feishu_fetch_messages').at(-1)!.args.chatId).toBe(chatId);
    expect(replyBox().value).toBe('马上到');
  });

  it('a draft generated right after picking a chat stays; picking another chat empties the box', async () => {
    mock.on('feishu_generate_reply', () => ({ messageId: 'm', chatId: 'oc_2', draft: '收到', edited: false }));
    await start();
    const release = holdListAnswers();
    await click(all('[data-testid="chat-item"]')[1]);
    await click(q('[data-testid="generate"]'));
    expect(replyBox().value).toBe('收到');
    await release();
    expect(replyBox().value).toBe('收到');
    await click(all('[data-testid="chat-item"]')[0]);
    await release();
    expect(replyBox().value).toBe('');
  });
});

describe('search', () => {
  it('an open id opens a one-to-one chat without a call', async () => {
    await start();
    await type(q('[data-testid="search-input"]'), '  ou_abc ');
    await key(q('[data-testid="search-input"]'), { key: 'Enter' });
    expect(mock.callsOf('feishu_search_contacts')).toHaveLength(0);
    const item = q('[data-chat-id="ou_abc"]');
    expect(item?.getAttribute('aria-current')).toBe('true');
    expect(item?.textContent).toContain('单聊');
    expect(mock.callsOf('feishu_fetch_messages').at(-1)!.args).toEqual({ chatId: 'ou_abc', limit: 20, chatName: 'ou_abc' });
  });

  it('a name searches; adding a result selects it once', async () => {
    mock.answer('feishu_search_contacts', [chat('oc_9', '赵六', 'p2p'), chat('oc_2', 'Wang', 'p2p')]);
    await start();
    await type(q('[data-testid="search-input"]'), '赵');
    await click(q('[data-testid="search-button"]'));
    expect(mock.callsOf('feishu_search_contacts').map((c) => c.args)).toEqual([{ query: '赵' }]);
    await click(all('[data-testid="search-add"]')[1]);
    expect(all('[data-testid="chat-item"]').filter((e) => e.dataset.chatId === 'oc_2')).toHaveLength(1);
    expect(q('[aria-current="true"]')?.dataset.chatId).toBe('oc_2');
    expect(q('[data-testid="search-results"]')).toBeNull();
  });

  it('Escape empties the text and the results', async () => {
    mock.answer('feishu_search_contacts', [chat('oc_9', '赵六', 'p2p')]);
    await start();
    await type(q('[data-testid="search-input"]'), '赵');
    await key(q('[data-testid="search-input"]'), { key: 'Enter' });
    expect(q('[data-testid="search-results"]')).not.toBeNull();
    await key(q('[data-testid="search-input"]'), { key: 'Escape' });
    expect(q('[data-testid="search-results"]')).toBeNull();
    expect((q('[data-testid="search-input"]') as HTMLInputElement).value).toBe('');
  });
});

describe('an input method composing', () => {
  it('the Enter that ends a composition neither searches nor sends', async () => {
    mock.answer('feishu_search_contacts', [chat('oc_9', '赵六', 'p2p')]).answer('feishu_send_reply', null);
    await start();
    await type(q('[data-testid="search-input"]'), 'zhao');
    await type(q('[data-testid="reply-input"]'), 'hao de');
    for (const init of [{ isComposing: true }, { keyCode: 229 }]) {
      await key(q('[data-testid="search-input"]'), { key: 'Enter', ...init });
      await key(q('[data-testid="reply-input"]'), { key: 'Enter', ctrlKey: true, ...init });
    }
    expect(mock.callsOf('feishu_search_contacts')).toHaveLength(0);
    expect(mock.callsOf('feishu_send_reply')).toHaveLength(0);
    expect((q('[data-testid="reply-input"]') as HTMLTextAreaElement).value).toBe('hao de');
  });
});

describe('errors, diagnostics and the terminal', () => {
  it('a missing_scope failure shows the re-login hint under the error', async () => {
    mock.fail('feishu_send_reply', 'lark-cli(lark-cli) exit 1: {"error":"missing_scope im:message.send_as_user"}');
    await start();
    await type(q('[data-testid="reply-input"]'), 'hi');
    await click(q('[data-testid="send"]'));
    expect(q('[data-testid="error-bar"]')?.textContent).toContain('missing_scope');
    expect(q('[data-testid="scope-hint"]')?.textContent).toBe(
      '权限不足：请在终端运行 lark-cli auth login --scope "im:message.send_as_user" 重新授权，然后刷新页面。',
    );
  });

  it('another failure shows no hint', async () => {
    mock.fail('feishu_list_chats', 'lark-cli not found');
    await start();
    expect(q('[data-testid="error-bar"]')?.textContent).toBe('lark-cli not found');
    expect(q('[data-testid="scope-hint"]')).toBeNull();
  });

  it('"诊断信息" shows the status over the conversation', async () => {
    mock.answer('feishu_auth_status', JSON.stringify({ logged_in: false, user_open_id: '', cli: '', raw: 'bot only' }));
    await start();
    await click(q('[data-testid="diagnostics"]'));
    expect(q('[data-testid="diagnostics-strip"]')?.textContent).toContain('cli: 未找到');
    expect(q('[data-testid="diagnostics-strip"]')?.textContent).toContain('bot ✗（需要重新 lark-cli auth login）');
    expect(q('[data-testid="diagnostics-strip"]')?.textContent).toContain('raw: bot only');
  });

  it('"终端" shows a 192 px terminal and hides it again, which ends its shell', async () => {
    await start();
    await click(q('[data-testid="terminal-toggle"]'));
    expect(q('[data-testid="embedded-terminal"]')?.style.height).toBe('192px');
    await click(q('[data-testid="terminal-toggle"]'));
    expect(q('[data-testid="embedded-terminal"]')).toBeNull();
    expect(mock.callsOf('terminal_kill')).toHaveLength(1);
  });
});
