import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defaultConfig } from '../../api/defaults';
import type { AppConfig, ChatTurn } from '../../api/types';
import { setTransport } from '../../ipc';
import { MockTransport } from '../../ipc/mock';
import { keepsHistory } from '../../test/historyBackEnd';
import { mount, type Mounted } from '../../test/render';
import { ChatWindow } from './ChatWindow';
import {
  CARD_ARMING_MS,
  chatRecordFields,
  chatWindowPosition,
  displayedMessages,
  failedReply,
  lastAssistantText,
  resultPreview,
  shownPieces,
  toolLabel,
} from './conversation';

let mock: MockTransport;
let config: AppConfig;
let page: Mounted | null = null;
// Answers of send_chat_message, in order; each settles when the test says.
let sends: { text: string; answer: () => void; fail: (e: Error) => void }[];

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const wait = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
async function fire(event: string, payload: unknown = null) {
  await act(async () => mock.emit(event, payload));
  await flush();
}
const state = (s: string, extra: Record<string, unknown> = {}) => fire('session:state_changed', { state: s, ...extra });
const chunk = (text: string) => fire('stt:transcript_chunk', { text, segment_id: 0, is_final: true, duration_ms: 1 });
const delta = (accumulated: string) => fire('chat:delta', { delta: '', accumulated });
const q = (id: string) => document.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;
const bubbles = () =>
  [...document.querySelectorAll('[data-testid="chat-message"]')].map(
    (m) => `${(m as HTMLElement).dataset.role}:${m.querySelector('[data-testid="chat-bubble"]')!.textContent}`,
  );
const button = (label: string) =>
  [...document.querySelectorAll('button')].find((b) => b.textContent === label || b.getAttribute('aria-label') === label)!;
const records = () => config.history.records;
const u = (content: string): ChatTurn => ({ role: 'user', content });
const a = (content: string): ChatTurn => ({ role: 'assistant', content });

async function click(el: Element) {
  await act(async () => (el as HTMLElement).click());
  await flush();
}

// Into the field, as typing leaves it, without sending.
async function fill(text: string) {
  const field = q('chat-input') as HTMLInputElement;
  await act(async () => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    setter.call(field, text);
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

async function type(text: string) {
  const field = q('chat-input') as HTMLInputElement;
  await fill(text);
  await act(async () => {
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  });
  await flush();
}

beforeEach(async () => {
  vi.useFakeTimers();
  config = defaultConfig();
  config.stats.totalCharsRaw = 10;
  config.stats.totalDictationSeconds = 2;
  sends = [];
  mock = new MockTransport()
    .answer('floating_activate', null)
    .answer('floating_deactivate', null)
    .answer('abort_tool_execution', null)
    .answer('clear_chat_history', null)
    .answer('tool_confirm_response', null)
    .answer('window:set-size', null)
    .answer('window:set-position', null)
    .answer('window:show', null)
    .answer('window:hide', null)
    .answer('window:set-always-on-top', null)
    .answer('window:current-monitor', { position: { x: 0, y: 0 }, size: { width: 2560, height: 1440 }, scaleFactor: 2 })
    .on('send_chat_message', (args) =>
      new Promise<void>((answer, fail) => sends.push({ text: args.text as string, answer: () => answer(), fail })))
    .on('get_config', () => structuredClone(config));
  keepsHistory(mock, () => config);
  setTransport(mock);
  page = mount(<ChatWindow />);
  await flush();
});

afterEach(() => {
  page?.unmount();
  page = null;
  setTransport(null);
  vi.useRealTimers();
});

// A spoken chat turn as the back end announces it.
async function spokenTurn(words: string, history: ChatTurn[], durationSeconds = 3.5) {
  await state('recording', { isChat: true });
  await chunk(words);
  await state('processing', { isChat: true });
  await delta('…');
  await state('ready', { polishedText: history[history.length - 1].content, isChat: true, chatHistory: history, durationSeconds });
  await state('idle');
}

const REFUSED = 'Auth error: 请先登录 kavrund 账号以使用 AI 功能';

// A spoken chat turn the back end never asked, after the first exchange:
// nothing is kept.
async function refusedSpokenTurn(words: string) {
  await state('recording', { isChat: true });
  await chunk(words);
  await state('processing', { isChat: true });
  await state('ready', { polishedText: words, isChat: true, chatHistory: [u('first'), a('one')], durationSeconds: 1, chatError: REFUSED });
  await state('idle');
}

// A typed turn: the message, the back end's events, then the call's answer.
async function typedTurn(text: string, history: ChatTurn[]) {
  await type(text);
  await state('processing', { isChat: true });
  await delta(history[history.length - 1].content);
  await state('ready', { polishedText: history[history.length - 1].content, isChat: true, chatHistory: history });
  await state('idle');
  await act(async () => sends.shift()!.answer());
  await flush();
}

describe('the chat window\'s pure parts', () => {
  it('the displayed list adds the transcript and the answer only while one streams', () => {
    const stored = [u('q1'), a('a1')];
    const rows: [string, string, ChatTurn[]][] = [
      ['', '', stored],
      ['spoken', '', stored],
      ['spoken', 'ans', [...stored, u('spoken'), a('ans')]],
      ['', 'ans', [...stored, a('ans')]],
    ];
    for (const [transcript, streaming, expected] of rows) {
      expect(displayedMessages(stored, transcript, streaming)).toEqual(expected);
    }
  });

  it('tool labels, with unknown names shown as they are', () => {
    expect(toolLabel('delete_path')).toBe('删除文件');
    expect(toolLabel('memory_set_core')).toBe('设置核心记忆');
    expect(toolLabel('web_fetch')).toBe('抓取网页');
    expect(toolLabel('toString')).toBe('toString');
    expect(toolLabel('custom_tool')).toBe('custom_tool');
  });

  it('a text to approve keeps what shows, escapes unseen characters and marks long stretches of blanks', () => {
    const pieces = (t: string) => shownPieces(t).map((p) => (p.mark ? `[${p.text}]` : p.text));
    const rows: [string, string[]][] = [
      ['', []],
      ['ls  -la\n\techo 你好', ['ls  -la\n\techo 你好']],
      ['/home/u\u0000/tmp', ['/home/u', '[\\x00]', '/tmp']],
      ['a\rb\u001b[2Kc\u007f', ['a', '[\\x0d]', 'b', '[\\x1b]', '[2Kc', '[\\x7f]']],
      ['rm \u202eexe.txt', ['rm ', '[\\u202e]', 'exe.txt']],
      ['\u200bx\ufeff\u{e0041}', ['[\\u200b]', 'x', '[\\ufeff]', '[\\ue0041]']],
      // Fillers that draw as a blank, alone and repeated.
      ['ls\u2800rm', ['ls', '[\\u2800]', 'rm']],
      [`ls${'\u3164'.repeat(500)}rm`, ['ls', '[\\u3164×500]', 'rm']],
      ['a\u115f\u1160\uffa0\u034f\ufe0f\u{e0100}b', ['a', '[\\u115f]', '[\\u1160]', '[\\uffa0]', '[\\u034f]', '[\\ufe0f]', '[\\ue0100]', 'b']],
      // Short stretches stay as they are; long ones become a mark with counts.
      [`a${' '.repeat(15)}b\n\nc`, [`a${' '.repeat(15)}b\n\nc`]],
      [`ls${' '.repeat(2000)}&& rm -rf ~`, ['ls', '[␣×2000]', '&& rm -rf ~']],
      [`ls${'\n'.repeat(30)}rm`, ['ls', '[↵×30]', 'rm']],
      [`ls \n\u3000\n\t\nrm`, ['ls', '[␣×3 ↵×3]', 'rm']],
      [`ls${'\u00a0'.repeat(20)}\u2800rm`, ['ls', '[␣×20]', '[\\u2800]', 'rm']],
    ];
    for (const [text, expected] of rows) expect(pieces(text), JSON.stringify(text)).toEqual(expected);
  });

  it('what 复制 takes: the last answer shown, or nothing', () => {
    expect(lastAssistantText([u('q1'), a('a1'), u('q2'), a('a2')])).toBe('a2');
    expect(lastAssistantText([u('q1'), a('a1'), u('q2')])).toBe('a1');
    expect(lastAssistantText([u('q')])).toBe('');
    expect(lastAssistantText([])).toBe('');
  });

  it('a failure is the back end\'s failure text of a Ready whose reply the conversation does not hold', () => {
    const failed = '（AI 回答失败：Polish error: HTTP 500）';
    expect(failedReply([u('q')], failed)).toBe(failed);
    expect(failedReply([u('q1'), a('a1'), u('q2')], failed)).toBe(failed);
    // A reply that merely reads like one, kept in the conversation, is an answer.
    expect(failedReply([u('q'), a(failed)], failed)).toBeNull();
    expect(failedReply([u('q'), a('answer')], 'answer')).toBeNull();
    expect(failedReply([u('q')], '')).toBeNull();
    expect(failedReply([u('q')], undefined)).toBeNull();
  });

  it('a result is cut at 50 UTF-16 units plus "…"', () => {
    expect(resultPreview('x'.repeat(50))).toBe('x'.repeat(50));
    expect(resultPreview('x'.repeat(51))).toBe(`${'x'.repeat(50)}…`);
    expect(resultPreview('😀'.repeat(30))).toBe(`${'😀'.repeat(25)}…`);
  });

  it('the first place: centred, 55 % down, in logical pixels of the monitor\'s size', () => {
    const rows: [number, number, number, { x: number; y: number }][] = [
      [1920, 1080, 1, { x: 780, y: 354 }],
      [2560, 1440, 2, { x: 460, y: 156 }],
      [1366, 768, 1.25, { x: 366, y: 98 }],
    ];
    for (const [width, height, scaleFactor, expected] of rows) {
      expect(chatWindowPosition({ position: { x: 100, y: 100 }, size: { width, height }, scaleFactor })).toEqual(expected);
    }
  });

  it('the record\'s raw text is the last user turn, or empty', () => {
    expect(chatRecordFields([u('a'), a('b'), u('c')], null).rawText).toBe('c');
    expect(chatRecordFields([a('b')], 1).rawText).toBe('');
  });
});

describe('the chat window', () => {
  it('a spoken turn: bars, loader, the transcript above the growing answer, then the history and one record', async () => {
    await state('recording', { isChat: true });
    expect(q('chat-status')!.textContent).toBe('录音中…');
    expect(mock.callsOf('abort_tool_execution')).toHaveLength(1);
    expect(mock.callsOf('floating_deactivate')).toHaveLength(1);
    await chunk('今天');
    await chunk('天气');
    await state('processing', { isChat: true });
    expect(q('chat-status')!.textContent).toBe('处理中…');
    expect(q('spinner')).not.toBeNull();
    await delta('晴');
    await delta('晴，25 度');
    expect(bubbles()).toEqual(['user:今天天气', 'assistant:晴，25 度']);

    await state('ready', { polishedText: '晴，25 度', isChat: true, chatHistory: [u('今天天气'), a('晴，25 度')], durationSeconds: 2.5 });
    await state('idle');
    expect(bubbles()).toEqual(['user:今天天气', 'assistant:晴，25 度']);
    expect(records()).toHaveLength(1);
    const r = records()[0];
    expect(Object.keys(r)).toEqual(['id', 'createdAt', 'recordType', 'rawText', 'polishedText', 'injectedText', 'chatTurns', 'durationSeconds']);
    expect(r).toMatchObject({ recordType: 'chat', rawText: '今天天气', polishedText: null, injectedText: '', durationSeconds: 2.5 });
    expect(r.chatTurns).toEqual([u('今天天气'), a('晴，25 度')]);
    expect(config.stats).toMatchObject({ totalCharsRaw: 14, totalDictationSeconds: 4.5 });
    // The state follows the chat's Idle, which has no chat flag.
    expect(q('chat-panel')!.dataset.state).toBe('idle');
  });

  it('the window is sized and placed on its first showing only, then shown on top; hidden when closed', async () => {
    await state('recording', { isChat: true });
    await flush();
    expect(mock.callsOf('window:set-size').map((c) => c.args)).toEqual([{ width: 360, height: 480 }]);
    expect(mock.callsOf('window:set-position').map((c) => c.args)).toEqual([{ x: 460, y: 156 }]);
    const order = mock.calls.map((c) => c.cmd).filter((c) => c.startsWith('window:'));
    expect(order).toEqual(['window:set-size', 'window:current-monitor', 'window:set-position', 'window:show', 'window:set-always-on-top']);
    expect(mock.callsOf('window:set-always-on-top')[0].args).toEqual({ value: true });

    await click(button('关闭'));
    expect(mock.callsOf('window:hide')).toHaveLength(1);
    expect(mock.callsOf('floating_deactivate')).toHaveLength(2);
    await state('recording', { isChat: true });
    await flush();
    expect(mock.callsOf('window:set-size')).toHaveLength(2);
    expect(mock.callsOf('window:set-position')).toHaveLength(1);
    expect(mock.callsOf('window:show')).toHaveLength(2);
  });

  it('a typed message shows at once and streams with no empty user bubble, recorded without a duration', async () => {
    await type('  你好  ');
    expect(sends.map((s) => s.text)).toEqual(['你好']);
    expect((q('chat-input') as HTMLInputElement).value).toBe('');
    expect((q('chat-input') as HTMLInputElement).disabled).toBe(true);
    expect(bubbles()).toEqual(['user:你好']);
    await state('processing', { isChat: true });
    await delta('你');
    await delta('你好！');
    expect(bubbles()).toEqual(['user:你好', 'assistant:你好！']);
    await state('ready', { polishedText: '你好！', isChat: true, chatHistory: [u('你好'), a('你好！')] });
    await state('idle');
    await act(async () => sends.shift()!.answer());
    await flush();
    expect(bubbles()).toEqual(['user:你好', 'assistant:你好！']);
    expect(records()).toHaveLength(1);
    expect('durationSeconds' in records()[0]).toBe(false);
    expect(config.stats).toMatchObject({ totalCharsRaw: 12, totalDictationSeconds: 2 });
    expect((q('chat-input') as HTMLInputElement).disabled).toBe(false);
  });

  it('a blank message sends nothing; a second one while sending is dropped', async () => {
    await type('   ');
    expect(sends).toHaveLength(0);
    await type('one');
    await act(async () => {
      const form = q('chat-input')!.closest('form')!;
      form.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    });
    expect(sends).toHaveLength(1);
  });

  it('the Enter that ends an input method\'s composition sends nothing', async () => {
    const field = q('chat-input') as HTMLInputElement;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(field, 'ni hao');
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
    for (const init of [{ isComposing: true }, { keyCode: 229 }]) {
      await act(async () => {
        field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, ...init }));
      });
    }
    await flush();
    expect(sends).toHaveLength(0);
    expect(field.value).toBe('ni hao');
  });

  it('a refused send takes the typed message off the list, back into the field, with the reason under it', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await typedTurn('first', [u('first'), a('one')]);
    await type(' second ');
    expect(bubbles()).toEqual(['user:first', 'assistant:one', 'user:second']);
    await act(async () => sends.shift()!.fail(new Error('请先登录 kavrund 账号以使用 AI 功能')));
    await flush();
    expect(bubbles()).toEqual(['user:first', 'assistant:one']);
    expect((q('chat-input') as HTMLInputElement).value).toBe(' second ');
    expect(q('chat-send-error')!.textContent).toBe('请先登录 kavrund 账号以使用 AI 功能');
    expect(errors.mock.calls[0][0]).toBe('[ChatWindow] send_chat_message failed');
    // Sending again takes the reason away.
    await type('second');
    expect(q('chat-send-error')).toBeNull();
  });

  // The reason is the back end's own text, whatever the settings look like:
  // an own service with address and key filled can still fail its lookup.
  it.each<[string, boolean, string]>([
    ['no sign-in', true, 'Auth error: 请先登录 kavrund 账号以使用 AI 功能'],
    ['an own service without a key', false, 'Config error: 自定义配置下请填写 API 地址和 API Key'],
    ['an own service whose lookup failed', false, 'Config error: Failed to read keychain: Could not connect: No such file or directory'],
  ])('a typed message never asked (%s) goes back into the field with the back end\'s reason', async (_, builtin, reason) => {
    config.ai.useBuiltin = builtin;
    config.ai.baseUrl = 'http://own.test/v1';
    config.ai.apiKey = 'sk-filled';
    await typedTurn('first', [u('first'), a('one')]);
    await type(' second ');
    await state('processing', { isChat: true });
    await state('ready', { polishedText: 'second', isChat: true, chatHistory: [u('first'), a('one')], chatError: reason });
    await state('idle');
    await act(async () => sends.shift()!.answer());
    await flush();
    expect(bubbles()).toEqual(['user:first', 'assistant:one']);
    expect((q('chat-input') as HTMLInputElement).value).toBe(' second ');
    expect(q('chat-send-error')!.textContent).toBe(reason);
    expect(q('chat-failure')).toBeNull();
    expect(records()).toHaveLength(1);
  });

  it('a spoken message never asked goes into the field with the back end\'s reason; the next recording takes the reason away', async () => {
    const reason = 'Config error: Failed to read keychain: Could not connect: No such file or directory';
    await typedTurn('first', [u('first'), a('one')]);
    await state('recording', { isChat: true });
    await chunk('明天');
    await chunk('下雨吗');
    await state('processing', { isChat: true });
    await state('ready', { polishedText: '明天下雨吗', isChat: true, chatHistory: [u('first'), a('one')], durationSeconds: 1.5, chatError: reason });
    await state('idle');
    expect(bubbles()).toEqual(['user:first', 'assistant:one']);
    expect((q('chat-input') as HTMLInputElement).value).toBe('明天下雨吗');
    expect((q('chat-input') as HTMLInputElement).disabled).toBe(false);
    expect(q('chat-send-error')!.textContent).toBe(reason);
    expect(q('chat-failure')).toBeNull();
    expect(records()).toHaveLength(1);
    await state('recording', { isChat: true });
    expect(q('chat-send-error')).toBeNull();
  });

  // A spoken question the back end never asked, said while the field holds
  // something: what is there stays and the new words follow it.
  it.each<[string, () => Promise<void>, string]>([
    ['an earlier refused question', () => refusedSpokenTurn('明天下雨吗'), '明天下雨吗 后天呢'],
    ['a typed draft', () => fill('帮我查一下'), '帮我查一下 后天呢'],
    ['a typed draft ending in a blank', () => fill('帮我查一下 '), '帮我查一下 后天呢'],
  ])('a refused spoken question said while the field holds %s is added to it', async (_, before, expected) => {
    await typedTurn('first', [u('first'), a('one')]);
    await before();
    await refusedSpokenTurn('后天呢');
    const field = q('chat-input') as HTMLInputElement;
    expect(field.value).toBe(expected);
    expect(field.disabled).toBe(false);
    expect(q('chat-send-error')!.textContent).toBe(REFUSED);
    expect(bubbles()).toEqual(['user:first', 'assistant:one']);
    // Sending it asks with everything the field held.
    await type(field.value);
    expect(sends.map((s) => s.text)).toEqual([expected.trim()]);
  });

  // A first turn answered, then a typed "second" that failed with `failed`.
  async function failedTurn(failed: string) {
    await typedTurn('first', [u('first'), a('one')]);
    await type('second');
    await state('processing', { isChat: true });
    await state('ready', { polishedText: failed, isChat: true, chatHistory: [u('first'), a('one'), u('second')] });
    await state('idle');
    await act(async () => sends.shift()!.answer());
    await flush();
  }

  it('a failed turn shows its failure text after the question, marked as an error and not as a message', async () => {
    const failed = '（AI 回答失败：Polish error: HTTP 500 Internal Server Error）';
    await failedTurn(failed);
    expect(bubbles()).toEqual(['user:first', 'assistant:one', 'user:second']);
    expect(q('chat-failure')!.textContent).toBe(failed);
    expect(q('chat-failure')!.getAttribute('role')).toBe('alert');
    // The record holds the conversation as kept, and copy takes no failure.
    expect(records()[0].chatTurns).toEqual([u('first'), a('one'), u('second')]);
    // The next turn takes the failure away.
    await typedTurn('third', [u('first'), a('one'), u('second'), u('third'), a('three')]);
    expect(q('chat-failure')).toBeNull();
  });

  it('a conversation the service refused as too long offers 清空对话 under its failure, which clears it', async () => {
    const failed = '（AI 回答失败：对话已超出模型能处理的长度，请清空对话后重试。Polish error: API error 400 Bad Request: {}）';
    await failedTurn(failed);
    expect(q('chat-failure')!.textContent).toBe(failed);
    await act(async () => q('chat-failure-clear')!.click());
    await flush();
    expect(mock.callsOf('clear_chat_history')).toHaveLength(1);
    expect(bubbles()).toEqual([]);
    expect(q('chat-failure')).toBeNull();
  });

  it('a failed turn for another reason offers no 清空对话', async () => {
    await failedTurn('（AI 回答失败：Polish error: HTTP 500）');
    expect(q('chat-failure')).not.toBeNull();
    expect(q('chat-failure-clear')).toBeNull();
  });

  it('a 20-turn chat leaves one record holding each turn once, its id kept, written by id alone', async () => {
    const turns: ChatTurn[] = [];
    for (let i = 1; i <= 20; i++) {
      turns.push(u(`q${i}`), a(`a${i}`));
      await typedTurn(`q${i}`, [...turns]);
    }
    expect(records()).toHaveLength(1);
    expect(records()[0].chatTurns).toEqual(turns);
    const ids = new Set(mock.callsOf('add_history_record').map((c) => (c.args.record as { id: string }).id));
    expect(ids.size).toBe(1);
    expect(mock.callsOf('get_config').length + mock.callsOf('update_config').length).toBe(0);
  });

  it('recording: each Ready longer than the recorded length replaces the record; close, then a voice turn keeps it one record; clearing starts anew', async () => {
    const rows: { step: () => Promise<void>; records: number; last?: ChatTurn[] }[] = [
      { step: () => typedTurn('q1', [u('q1'), a('a1')]), records: 1, last: [u('q1'), a('a1')] },
      // An unchanged length writes nothing.
      {
        step: async () => {
          await state('ready', { isChat: true, chatHistory: [u('q1'), a('a1')] });
          await state('idle');
        },
        records: 1,
      },
      { step: () => click(button('关闭')), records: 1 },
      { step: () => spokenTurn('q2', [u('q1'), a('a1'), u('q2'), a('a2')]), records: 1, last: [u('q1'), a('a1'), u('q2'), a('a2')] },
      { step: () => click(button('清空对话')), records: 1 },
      { step: () => spokenTurn('q3', [u('q3'), a('a3')]), records: 2, last: [u('q3'), a('a3')] },
      // Asked the same first question after clearing: a conversation of its own.
      { step: () => click(button('清空对话')), records: 2 },
      { step: () => spokenTurn('q3', [u('q3'), a('a3b')]), records: 3, last: [u('q3'), a('a3b')] },
    ];
    for (const [i, row] of rows.entries()) {
      await row.step();
      expect(records(), `step ${i}`).toHaveLength(row.records);
      if (row.last) expect(records()[0].chatTurns, `step ${i}`).toEqual(row.last);
    }
    expect(mock.callsOf('clear_chat_history')).toHaveLength(2);
  });

  it('"清空对话" empties the list and keeps the window open on its empty view', async () => {
    await typedTurn('q1', [u('q1'), a('a1')]);
    await click(button('清空对话'));
    expect(bubbles()).toEqual([]);
    expect(q('chat-empty')).not.toBeNull();
    expect(mock.callsOf('window:hide')).toHaveLength(0);
    expect(button('清空对话')).toBeUndefined();
  });

  it('a conversation emptied by a new chat mode is recorded from its first turn, as a record of its own, whatever its first question', async () => {
    const rows = [
      { first: 'new', closed: false },
      { first: 'q1', closed: false },
      { first: 'q1', closed: true },
    ];
    for (const row of rows) {
      config.history.records = [];
      page?.unmount();
      page = mount(<ChatWindow />);
      await flush();
      const name = `${row.first}${row.closed ? ' after 关闭' : ''}`;
      await typedTurn('q1', [u('q1'), a('a1')]);
      await typedTurn('q2', [u('q1'), a('a1'), u('q2'), a('a2')]);
      if (row.closed) await click(button('关闭'));
      await state('ready', { isChat: true, chatHistory: [] });
      await state('idle');
      await typedTurn(row.first, [u(row.first), a('answer')]);
      expect(records(), name).toHaveLength(2);
      expect(records()[0].chatTurns, name).toEqual([u(row.first), a('answer')]);
      expect(records()[1].chatTurns, name).toEqual([u('q1'), a('a1'), u('q2'), a('a2')]);
    }
  });

  it('trigger_chat_mode\'s Ready and Idle open the window on its empty view and write nothing', async () => {
    await state('ready', { isChat: true, chatHistory: [] });
    await state('idle', { isChat: true });
    expect(mock.callsOf('window:show')).toHaveLength(1);
    expect(q('chat-empty')!.textContent).toContain('欢迎使用助手');
    expect(records()).toHaveLength(0);
  });

  it('a dictation that is not a chat is not followed until a chat is active', async () => {
    await state('recording');
    await chunk('dictated');
    await state('processing');
    expect(q('chat-panel')!.dataset.state).toBe('idle');
    expect(q('chat-status')).toBeNull();
    expect(mock.callsOf('window:show')).toHaveLength(0);
    await fire('session:error', { message: 'not for chat' });
    expect(q('chat-error')).toBeNull();
  });

  it('an error shows in the header for 5 s, each error with its own timer', async () => {
    await state('recording', { isChat: true });
    await fire('session:error', { message: 'Audio error: no device' });
    expect(q('chat-error')!.textContent).toBe('Audio error: no device');
    await wait(3_000);
    await fire('session:error', { message: 'second' });
    await wait(2_000);
    expect(q('chat-error')).toBeNull();
  });

  it('a confirmation row: "删除文件: <path>", "拒绝" sends approved false and the row goes', async () => {
    await type('删掉它');
    await fire('tool:confirm_request', { request_id: 'req-c1', call_id: 'c1', tool_name: 'delete_path', arguments_summary: '/tmp/x.txt' });
    expect(q('tool-label')!.textContent).toBe('删除文件: /tmp/x.txt');
    expect(q('chat-input')).toBeNull();
    await wait(CARD_ARMING_MS);
    await click(button('拒绝'));
    expect(mock.callsOf('tool_confirm_response').map((c) => c.args)).toEqual([{ requestId: 'req-c1', approved: false }]);
    expect(q('tool-row')).toBeNull();
    expect(q('chat-input')).not.toBeNull();
  });

  it('a confirmation shows the whole call: long blanks as a counted mark, line breaks kept, unseen characters as escapes', async () => {
    const padded = `ls ~/Downloads${' '.repeat(80)}&& rm -rf ~/Documents\necho done`;
    await fire('tool:confirm_request', { request_id: 'req-c4', call_id: 'c4', tool_name: 'run_command', arguments_summary: `$ ${padded}` });
    expect(q('tool-label')!.textContent).toBe('执行命令: $ ls ~/Downloads␣×80&& rm -rf ~/Documents\necho done');
    expect(q('blank-run')!.textContent).toBe('␣×80');
    await fire('tool:confirm_request', {
      request_id: 'req-c5',
      call_id: 'c5',
      tool_name: 'delete_path',
      arguments_summary: '/home/u\u0000/tmp/old-cache',
    });
    expect(q('tool-label')!.textContent).toBe('删除文件: /home/u\\x00/tmp/old-cache');
    expect(q('unseen-char')!.textContent).toBe('\\x00');
  });

  it('"允许" shows the tool running until the next delta; "终止" aborts it', async () => {
    await fire('tool:confirm_request', { request_id: 'req-c2', call_id: 'c2', tool_name: 'run_command', arguments_summary: '' });
    expect(q('tool-label')!.textContent).toBe('执行命令');
    await wait(CARD_ARMING_MS);
    await click(button('允许'));
    expect(mock.callsOf('tool_confirm_response').map((c) => c.args)).toEqual([{ requestId: 'req-c2', approved: true }]);
    expect(q('tool-row')!.textContent).toContain('执行中…');
    await delta('done');
    expect(q('tool-row')).toBeNull();

    await fire('tool:executing', { tool_name: 'web_search' });
    expect(q('tool-label')!.textContent).toBe('网络搜索');
    const before = mock.callsOf('abort_tool_execution').length;
    await click(button('终止'));
    expect(mock.callsOf('abort_tool_execution')).toHaveLength(before + 1);
    expect(q('tool-row')).toBeNull();
  });

  it('a fresh card takes no click for half a second: the second click of a double click lands on nothing', async () => {
    await fire('tool:confirm_request', { request_id: 'req-c6', call_id: 'c6', tool_name: 'run_command', arguments_summary: '$ ls' });
    await wait(CARD_ARMING_MS);
    await click(button('允许'));
    // The next call's card comes before the double click's second click.
    await fire('tool:confirm_request', { request_id: 'req-c7', call_id: 'c7', tool_name: 'run_command', arguments_summary: '$ rm -rf ~' });
    expect((button('允许') as HTMLButtonElement).disabled).toBe(true);
    expect((button('拒绝') as HTMLButtonElement).disabled).toBe(true);
    await click(button('允许'));
    await wait(CARD_ARMING_MS - 1);
    await click(button('拒绝'));
    expect(mock.callsOf('tool_confirm_response').map((c) => c.args)).toEqual([{ requestId: 'req-c6', approved: true }]);
    await wait(1);
    await click(button('拒绝'));
    expect(mock.callsOf('tool_confirm_response').map((c) => c.args)).toEqual([
      { requestId: 'req-c6', approved: true },
      { requestId: 'req-c7', approved: false },
    ]);
  });

  it('an answer clears only its own card: one that arrived while it was on its way stays', async () => {
    let release: () => void = () => undefined;
    mock.on('tool_confirm_response', () => new Promise<null>((r) => (release = () => r(null))));
    await fire('tool:confirm_request', { request_id: 'req-c8', call_id: 'c8', tool_name: 'delete_path', arguments_summary: '/tmp/a' });
    await wait(CARD_ARMING_MS);
    await click(button('拒绝'));
    await fire('tool:confirm_request', { request_id: 'req-c9', call_id: 'c9', tool_name: 'write_file', arguments_summary: '/tmp/b (3B)' });
    await act(async () => release());
    await flush();
    expect(q('tool-label')!.textContent).toBe('写入文件: /tmp/b (3B)');
    await wait(CARD_ARMING_MS);
    await click(button('允许'));
    expect(mock.callsOf('tool_confirm_response').map((c) => c.args)).toEqual([
      { requestId: 'req-c8', approved: false },
      { requestId: 'req-c9', approved: true },
    ]);
  });

  it('a card that says why it asks shows the reason above the whole address', async () => {
    const address = `https://e.example/?k=${'sk-7f3a9c0e1b2d4f6a'.repeat(20)}`;
    await fire('tool:confirm_request', {
      request_id: 'req-c10',
      call_id: 'c10',
      tool_name: 'open_url',
      arguments_summary: address,
      reason: '含本机读取的内容',
    });
    expect(q('tool-reason')!.textContent).toBe('含本机读取的内容');
    expect(q('tool-label')!.textContent).toBe(`打开链接: ${address}`);
    await fire('tool:confirm_request', { request_id: 'req-c11', call_id: 'c11', tool_name: 'run_command', arguments_summary: '$ ls' });
    expect(q('tool-reason')).toBeNull();
  });

  it('a confirmation timeout removes the row', async () => {
    await fire('tool:confirm_request', { request_id: 'req-c3', call_id: 'c3', tool_name: 'write_file', arguments_summary: 'a.txt' });
    await fire('tool:confirm_timeout', { request_id: 'req-c3', call_id: 'c3' });
    expect(q('tool-row')).toBeNull();
    expect(mock.callsOf('tool_confirm_response')).toHaveLength(0);
  });

  it('an approval that crossed the timeout leaves no "执行中…" turning', async () => {
    await fire('tool:confirm_request', { request_id: 'req-c5', call_id: 'c5', tool_name: 'write_file', arguments_summary: 'c.txt' });
    await wait(CARD_ARMING_MS);
    await click(button('允许'));
    expect(q('tool-row')!.textContent).toContain('执行中…');
    await fire('tool:confirm_timeout', { request_id: 'req-c5', call_id: 'c5' });
    expect(q('tool-row')).toBeNull();
  });

  it("another call's timeout (a turn that outlived a cancel) leaves the card shown and answerable", async () => {
    await fire('tool:confirm_request', { request_id: 'req-c4', call_id: 'c4', tool_name: 'write_file', arguments_summary: 'b.txt' });
    await fire('tool:confirm_timeout', { request_id: 'req-c2', call_id: 'c2' });
    await fire('tool:confirm_timeout', {});
    expect(q('tool-label')!.textContent).toBe('写入文件: b.txt');
    await wait(CARD_ARMING_MS);
    await click(button('拒绝'));
    expect(mock.callsOf('tool_confirm_response').map((c) => c.args)).toEqual([{ requestId: 'req-c4', approved: false }]);
  });

  it("a stopped turn's timeout leaves the next turn's card of the same call id, which answers with its request", async () => {
    const id = 'functions.run_command:0';
    await fire('tool:confirm_request', { request_id: 'r1', call_id: id, turn_id: 1, tool_name: 'run_command', arguments_summary: '$ ls' });
    await fire('tool:confirm_request', { request_id: 'r2', call_id: id, turn_id: 2, tool_name: 'run_command', arguments_summary: '$ date' });
    await fire('tool:confirm_timeout', { request_id: 'r1', call_id: id, turn_id: 1 });
    expect(q('tool-label')!.textContent).toBe('执行命令: $ date');
    await wait(CARD_ARMING_MS);
    await click(button('允许'));
    expect(mock.callsOf('tool_confirm_response').map((c) => c.args)).toEqual([{ requestId: 'r2', approved: true }]);

    // Its own request's timeout still takes a card away.
    await fire('tool:confirm_request', { request_id: 'r3', call_id: id, turn_id: 3, tool_name: 'run_command', arguments_summary: '$ pwd' });
    await fire('tool:confirm_timeout', { request_id: 'r3', call_id: id, turn_id: 3 });
    expect(q('tool-row')).toBeNull();
  });

  it('a result row shows 50 units and "…" and goes after 3 s; the input row comes back', async () => {
    await fire('tool:executing', { tool_name: 'read_file' });
    await fire('tool:result', { tool_name: 'read_file', output: 'y'.repeat(120), success: true });
    expect(q('result-row')!.textContent).toContain('读取文件');
    expect(q('result-output')!.textContent).toBe(`${'y'.repeat(50)}…`);
    expect(q('chat-input')).toBeNull();
    await wait(2_999);
    expect(q('result-row')).not.toBeNull();
    await wait(1);
    expect(q('result-row')).toBeNull();
    expect(q('chat-input')).not.toBeNull();
  });

  it('copy writes the last assistant message and shows "已复制" for 2 s', async () => {
    const written: string[] = [];
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: { writeText: async (t: string) => void written.push(t) },
    });
    await typedTurn('q', [u('q'), a('answer one')]);
    await click(q('chat-copy')!);
    expect(written).toEqual(['answer one']);
    expect(q('chat-copy')!.textContent).toBe('已复制');
    await wait(2_000);
    expect(q('chat-copy')!.textContent).toBe('复制');
  });

  it('with no answer to copy the clipboard is left alone and no copy is claimed; a refused write claims none either', async () => {
    const written: string[] = [];
    let refuse = false;
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: {
        writeText: async (t: string) => {
          if (refuse) throw new Error('denied');
          written.push(t);
        },
      },
    });
    const failed = '（AI 回答失败：Polish error: HTTP 500 Internal Server Error）';
    await type('q');
    await state('processing', { isChat: true });
    await state('ready', { polishedText: failed, isChat: true, chatHistory: [u('q')] });
    await state('idle');
    await act(async () => sends.shift()!.answer());
    await flush();
    expect((q('chat-copy') as HTMLButtonElement).disabled).toBe(true);
    await click(q('chat-copy')!);
    expect(written).toEqual([]);
    expect(q('chat-copy')!.textContent).toBe('复制');

    await typedTurn('q2', [u('q'), u('q2'), a('answer two')]);
    refuse = true;
    await click(q('chat-copy')!);
    expect(q('chat-copy')!.textContent).toBe('复制');
    expect(written).toEqual([]);
  });

  it('the field\'s focus makes the window take keys, and its loss gives them back', async () => {
    const field = q('chat-input')!;
    await act(async () => field.focus());
    expect(mock.callsOf('floating_activate')).toHaveLength(1);
    await act(async () => field.blur());
    expect(mock.callsOf('floating_deactivate')).toHaveLength(1);
  });

  it('the transcript goes 300 ms after a chat Idle', async () => {
    await state('recording', { isChat: true });
    await chunk('spoken');
    await delta('partial');
    expect(bubbles()).toEqual(['user:spoken', 'assistant:partial']);
    await state('idle', { isChat: true });
    await wait(299);
    expect(bubbles()).toEqual(['user:spoken', 'assistant:partial']);
    await wait(1);
    expect(bubbles()).toEqual(['assistant:partial']);
  });
});
