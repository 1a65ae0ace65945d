import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../ipc';
import type { MockTransport } from '../../ipc/mock';
import { mount, settle, type Mounted } from '../../test/render';
import type { LarkChatMessages } from './api';
import { FeishuInbox } from './FeishuInbox';
import { OWN_ID, feishuBackEnd, message } from './testing';

// The first render loads React and the Markdown renderer: slow on a busy machine.
vi.setConfig({ testTimeout: 30_000 });

let mock: MockTransport;
let m: Mounted | null = null;

const at = (h: number, min: number) => new Date(2025, 5, 10, h, min).getTime();

function entry(chatId: string, chatName: string): LarkChatMessages {
  return {
    chatId,
    chatName,
    chatType: 'group',
    // newest first
    messages: [
      message({ messageId: `${chatId}-4`, chatId, content: 'fourth', timestamp: at(6, 13) }),
      message({ messageId: `${chatId}-3`, chatId, content: 'third', senderId: OWN_ID, timestamp: at(6, 12) }),
      message({ messageId: `${chatId}-2`, chatId, content: 'second', timestamp: at(6, 11) }),
      message({ messageId: `${chatId}-1`, chatId, content: 'first', timestamp: at(6, 10) }),
    ],
    draft: null,
  };
}

beforeEach(() => {
  mock = feishuBackEnd().answer('feishu_fetch_inbox', [entry('oc_1', '飞书群'), entry('oc_2', 'Wang')]);
  setTransport(mock);
});
afterEach(() => {
  m?.unmount();
  m = null;
  setTransport(null);
});

async function show(ownOpenId = OWN_ID) {
  m = mount(<FeishuInbox ownOpenId={ownOpenId} />);
  await settle();
  await settle();
}

const q = (sel: string, root: ParentNode = m!.container) => root.querySelector(sel) as HTMLElement | null;
const card = (chatId: string) => q(`[data-testid="inbox-card"][data-chat-id="${chatId}"]`)!;

async function click(el: HTMLElement | null) {
  expect(el).not.toBeNull();
  act(() => el!.click());
  await settle();
  await settle();
}

async function type(el: HTMLElement | null, value: string) {
  const input = el as HTMLTextAreaElement;
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await settle();
}

describe('loading', () => {
  it('waits for the own open id, then loads once per id', async () => {
    await show('');
    expect(mock.callsOf('feishu_fetch_inbox')).toHaveLength(0);
    m!.unmount();
    await show();
    expect(mock.callsOf('feishu_fetch_inbox').map((c) => c.args)).toEqual([{ userOpenId: OWN_ID }]);
    expect(q('[data-testid="inbox"]')?.textContent).toContain('待回复 (2)');
  });

  it('an empty inbox says so', async () => {
    mock.answer('feishu_fetch_inbox', []);
    await show();
    expect(q('[data-testid="inbox-empty"]')?.textContent).toBe('暂无待回复消息48 小时内对方发送的未回复消息会显示在这里');
  });

  it('a card shows the newest time and the newest three messages, oldest first', async () => {
    await show();
    const c = card('oc_1');
    expect(q('[data-testid="inbox-card-time"]', c)?.textContent).toBe('6/10 06:13');
    const bubbles = [...c.querySelectorAll('[data-testid="inbox-bubble"]')].map((b) => b.textContent);
    expect(bubbles).toEqual(['Li:second', 'third', 'Li:fourth']);
  });
});

describe('card states', () => {
  it('a blank draft advises no reply; "手动填写" opens an empty editor whose "发送" waits for text', async () => {
    mock.answer('feishu_generate_reply', { draft: '  ' });
    await show();
    await click(q('[data-testid="inbox-generate"]', card('oc_1')));
    expect(q('[data-testid="inbox-no-reply"]', card('oc_1'))?.textContent).toBe('AI 建议无需回复');
    await click(q('[data-testid="inbox-manual"]', card('oc_1')));
    const draft = q('[data-testid="inbox-draft"]', card('oc_1')) as HTMLTextAreaElement;
    expect(draft.value).toBe('');
    const send = q('[data-testid="inbox-send"]', card('oc_1')) as HTMLButtonElement;
    expect(send.disabled).toBe(true);
    await type(draft, '好');
    expect(send.disabled).toBe(false);
  });

  it('a generated draft is editable, cancellable and sent as edited; a sent card leaves the list', async () => {
    mock.answer('feishu_generate_reply', { draft: '收到' }).answer('feishu_send_reply', null);
    await show();
    await click(q('[data-testid="inbox-generate"]', card('oc_2')));
    const generated = mock.callsOf('feishu_generate_reply')[0].args;
    expect(generated.userOpenId).toBe(OWN_ID);
    expect((generated.messages as unknown[]).length).toBe(4);
    expect((q('[data-testid="inbox-draft"]', card('oc_2')) as HTMLTextAreaElement).value).toBe('收到');
    await click(q('[data-testid="inbox-cancel"]', card('oc_2')));
    expect(q('[data-testid="inbox-draft"]', card('oc_2'))).toBeNull();
    expect(q('[data-testid="inbox-generate"]', card('oc_2'))).not.toBeNull();

    await click(q('[data-testid="inbox-manual"]', card('oc_2')));
    await type(q('[data-testid="inbox-draft"]', card('oc_2')), '马上来');
    await click(q('[data-testid="inbox-send"]', card('oc_2')));
    expect(mock.callsOf('feishu_send_reply').map((c) => c.args)).toEqual([{ chatId: 'oc_2', text: '马上来' }]);
    expect(q('[data-testid="inbox-card"][data-chat-id="oc_2"]')).toBeNull();
    expect(q('[data-testid="inbox"]')?.textContent).toContain('待回复 (1)');
  });

  it('a reply on its way is sent once, however often "发送" is pressed meanwhile', async () => {
    const held: (() => void)[] = [];
    mock.on('feishu_send_reply', () => new Promise((r) => held.push(() => r(null))));
    await show();
    await click(q('[data-testid="inbox-manual"]', card('oc_1')));
    await type(q('[data-testid="inbox-draft"]', card('oc_1')), '好');
    const send = q('[data-testid="inbox-send"]', card('oc_1'))!;
    act(() => {
      send.click();
      send.click();
    });
    await settle();
    expect(mock.callsOf('feishu_send_reply')).toHaveLength(1);
    act(() => held.splice(0).forEach((release) => release()));
    await settle();
    expect(q('[data-testid="inbox-card"][data-chat-id="oc_1"]')).toBeNull();
    expect(mock.callsOf('feishu_send_reply')).toHaveLength(1);
  });

  it('a draft that arrives leaves what was typed in "手动回复" meanwhile', async () => {
    const held: (() => void)[] = [];
    mock.on('feishu_generate_reply', () => new Promise((r) => held.push(() => r({ draft: '收到' }))));
    await show();
    await click(q('[data-testid="inbox-generate"]', card('oc_1')));
    await click(q('[data-testid="inbox-manual"]', card('oc_1')));
    await type(q('[data-testid="inbox-draft"]', card('oc_1')), '自己写');
    act(() => held.splice(0).forEach((release) => release()));
    await settle();
    expect((q('[data-testid="inbox-draft"]', card('oc_1')) as HTMLTextAreaElement).value).toBe('自己写');
  });

  it('a failed send keeps the card and shows the error', async () => {
    mock.fail('feishu_send_reply', 'lark-cli not found');
    await show();
    await click(q('[data-testid="inbox-manual"]', card('oc_1')));
    await type(q('[data-testid="inbox-draft"]', card('oc_1')), 'x');
    await click(q('[data-testid="inbox-send"]', card('oc_1')));
    expect(q('[data-testid="inbox-card"][data-chat-id="oc_1"]')).not.toBeNull();
    expect(q('[data-testid="inbox-error"]')?.textContent).toBe('lark-cli not found');
  });
});

describe('answers that cross', () => {
  // Each call of the command waits until the test answers it.
  function heldCalls(cmd: string) {
    const answers: ((v: unknown) => void)[] = [];
    mock.on(cmd, () => new Promise((r) => answers.push(r)));
    return async (index: number, value: unknown) => {
      act(() => answers[index](value));
      await settle();
      await settle();
    };
  }
  const shownChats = () => [...m!.container.querySelectorAll<HTMLElement>('[data-testid="inbox-card"]')].map((c) => c.dataset.chatId);

  it('a refresh that crosses a send does not bring the answered chat back', async () => {
    await show();
    const answerSend = heldCalls('feishu_send_reply');
    const answerLoad = heldCalls('feishu_fetch_inbox');
    await click(q('[data-testid="inbox-manual"]', card('oc_1')));
    await type(q('[data-testid="inbox-draft"]', card('oc_1')), '好');
    await click(q('[data-testid="inbox-send"]', card('oc_1')));
    await click(q('[data-testid="inbox-refresh"]'));
    await answerSend(0, null);
    // The refresh was answered from before the reply.
    await answerLoad(0, [entry('oc_1', '飞书群'), entry('oc_2', 'Wang')]);
    expect(shownChats()).toEqual(['oc_2']);
  });

  it('of two refreshes that cross, the later one wins', async () => {
    await show();
    const answerLoad = heldCalls('feishu_fetch_inbox');
    await click(q('[data-testid="inbox-refresh"]'));
    await click(q('[data-testid="inbox-refresh"]'));
    await answerLoad(1, [entry('oc_2', 'Wang')]);
    await answerLoad(0, [entry('oc_1', '飞书群'), entry('oc_2', 'Wang')]);
    expect(shownChats()).toEqual(['oc_2']);
    expect(q('[data-testid="inbox"]')?.textContent).toContain('待回复 (1)');
  });

  it('text typed into the card while its reply goes out stays, with the card', async () => {
    await show();
    const answerSend = heldCalls('feishu_send_reply');
    await click(q('[data-testid="inbox-manual"]', card('oc_1')));
    await type(q('[data-testid="inbox-draft"]', card('oc_1')), '好');
    await click(q('[data-testid="inbox-send"]', card('oc_1')));
    await type(q('[data-testid="inbox-draft"]', card('oc_1')), '好，还有一件事');
    await answerSend(0, null);
    expect(shownChats()).toEqual(['oc_1', 'oc_2']);
    expect((q('[data-testid="inbox-draft"]', card('oc_1')) as HTMLTextAreaElement).value).toBe('好，还有一件事');
  });

  it('a draft that arrives into a "手动回复" box opened but left empty fills it', async () => {
    await show();
    const answerDraft = heldCalls('feishu_generate_reply');
    await click(q('[data-testid="inbox-generate"]', card('oc_1')));
    await click(q('[data-testid="inbox-manual"]', card('oc_1')));
    await answerDraft(0, { draft: '收到' });
    expect((q('[data-testid="inbox-draft"]', card('oc_1')) as HTMLTextAreaElement).value).toBe('收到');
  });
});

describe('bulk generation', () => {
  it('select all, then "批量 AI 生成 (2)" asks for every selected chat at once', async () => {
    const pending: { chatId: string; resolve: (v: unknown) => void }[] = [];
    mock.on(
      'feishu_generate_reply',
      (a) =>
        new Promise((resolve) =>
          pending.push({ chatId: (a.messages as { chatId: string }[])[0].chatId, resolve }),
        ),
    );
    await show();
    await click(q('[data-testid="inbox-select-all"]'));
    const bulk = q('[data-testid="inbox-bulk"]')!;
    expect(bulk.textContent).toBe('批量 AI 生成 (2)');
    await click(bulk);
    // Both asked before either answered.
    expect(pending.map((p) => p.chatId)).toEqual(['oc_1', 'oc_2']);
    expect(card('oc_1').textContent).toContain('生成中…');
    pending[1].resolve({ draft: '' });
    pending[0].resolve({ draft: '好的' });
    await settle();
    await settle();
    expect((q('[data-testid="inbox-draft"]', card('oc_1')) as HTMLTextAreaElement).value).toBe('好的');
    expect(q('[data-testid="inbox-no-reply"]', card('oc_2'))).not.toBeNull();

    await click(q('[data-testid="inbox-select-all"]'));
    expect(q('[data-testid="inbox-bulk"]')).toBeNull();
  });
});
