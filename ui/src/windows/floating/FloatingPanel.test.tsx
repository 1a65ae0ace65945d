import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defaultConfig } from '../../api/defaults';
import type { AppConfig, HistoryRecord } from '../../api/types';
import { setTransport } from '../../ipc';
import { MockTransport } from '../../ipc/mock';
import { keepsHistory } from '../../test/historyBackEnd';
import { mount, type Mounted } from '../../test/render';
import { FloatingPanel } from './FloatingPanel';

let mock: MockTransport;
let config: AppConfig;
let page: Mounted | null = null;
// Answers of inject_text, in order; each resolves when the test says.
let injections: { text: string; answer: (v: unknown) => void; fail: (e: Error) => void }[];

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const wait = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
async function fire(event: string, payload: unknown = null) {
  await act(async () => mock.emit(event, payload));
  await flush();
}
const state = (s: string, extra: Record<string, unknown> = {}) => fire('session:state_changed', { state: s, ...extra });
const chunk = (text: string) => fire('stt:transcript_chunk', { text, segment_id: 0, is_final: true, duration_ms: 1 });
const count = (cmd: string) => mock.callsOf(cmd).length;
const pill = () => document.querySelector('[data-testid="pill"]') as HTMLElement;
const shows = () => (pill().querySelector('[data-testid="pill-bars"]') ? 'bars'
  : pill().querySelector('[data-testid="pill-loader"]') ? 'loader'
    : pill().querySelector('[data-testid="pill-error"]') ? 'error' : 'nothing');

async function answerInjection(success: boolean) {
  const next = injections.shift()!;
  await act(async () => next.answer({ success, method: 'clipboard', error: null }));
  await flush();
  await flush();
}

beforeEach(async () => {
  vi.useFakeTimers();
  config = defaultConfig();
  injections = [];
  mock = new MockTransport()
    .answer('show_floating_noactivate', null)
    .answer('hide_floating', null)
    .answer('floating_deactivate', null)
    .answer('abort_tool_execution', null)
    .answer('cancel_session', null)
    .answer('window:set-size', null)
    .answer('window:start-dragging', null)
    .on('inject_text', (args) =>
      new Promise((answer, fail) => injections.push({ text: args.text as string, answer, fail })))
    .on('get_config', () => structuredClone(config));
  keepsHistory(mock, () => config);
  setTransport(mock);
  page = mount(<FloatingPanel />);
  await flush();
});

afterEach(() => {
  page?.unmount();
  page = null;
  setTransport(null);
  vi.useRealTimers();
});

// One dictation up to Ready, with the chunks and the Ready's extra fields.
async function dictate(chunks: string[], ready: Record<string, unknown> = {}) {
  await state('recording');
  for (const c of chunks) await chunk(c);
  await state('processing');
  await state('ready', ready);
}

describe('the floating pill', () => {
  it('one dictation: bars, loader, one insertion of the polished text, its record, hidden 400 ms later', async () => {
    config.stats.totalCharsRaw = 5;
    config.stats.totalDictationSeconds = 1;
    config.stats.totalSessions = 3;
    await state('recording');
    expect(shows()).toBe('bars');
    expect(count('abort_tool_execution')).toBe(1);
    expect(count('floating_deactivate')).toBe(1);
    expect(mock.callsOf('window:set-size')[0].args).toEqual({ width: 120, height: 40 });
    expect(count('show_floating_noactivate')).toBeGreaterThanOrEqual(1);
    await chunk('你好');
    await chunk('世界');
    await state('processing');
    expect(shows()).toBe('loader');
    await state('ready', { polishedText: '你好，世界。', durationSeconds: 2.5 });
    expect(injections.map((i) => i.text)).toEqual(['你好，世界。']);
    expect(pill().dataset.state).toBe('injecting');
    // The back end reports Idle while the insertion runs: still shown.
    await state('idle');
    await wait(1000);
    expect(count('hide_floating')).toBe(0);
    expect(shows()).toBe('loader');

    await answerInjection(true);
    expect(count('inject_text')).toBe(1);
    const [record] = config.history.records;
    expect(Object.keys(record)).toEqual([
      'id', 'createdAt', 'recordType', 'rawText', 'polishedText', 'injectedText', 'chatTurns', 'durationSeconds',
    ]);
    expect(record).toMatchObject({
      recordType: 'transcription', rawText: '你好世界', polishedText: '你好，世界。', injectedText: '你好，世界。',
      chatTurns: [], durationSeconds: 2.5,
    });
    expect(pill().dataset.state).toBe('idle');
    await wait(399);
    expect(count('hide_floating')).toBe(0);
    await wait(1);
    expect(count('hide_floating')).toBe(1);
  });

  it.each<[string, Record<string, unknown>]>([
    ['no polished text', {}],
    ['an empty polished text', { polishedText: '' }],
  ])('%s: the transcript is inserted; no duration leaves the seconds alone', async (_, ready) => {
    config.history.records = Array.from({ length: 500 }, (_, i) => ({ id: `old-${i}` }) as HistoryRecord);
    await dictate(['a😀', 'b'], ready);
    expect(injections.map((i) => i.text)).toEqual(['a😀b']);
    await answerInjection(true);
    const records = config.history.records;
    expect(records).toHaveLength(501);
    expect(records[0]).toMatchObject({ rawText: 'a😀b', polishedText: null, injectedText: 'a😀b' });
    expect('durationSeconds' in records[0]).toBe(false);
    expect(records[1].id).toBe('old-0');
    expect(records[500].id).toBe('old-499');
  });

  it('a blank text cancels: nothing inserted, nothing recorded', async () => {
    await dictate(['   ']);
    expect(count('inject_text')).toBe(0);
    expect(count('cancel_session')).toBe(1);
    expect(pill().dataset.state).toBe('idle');
    expect(count('get_config')).toBe(0);
    await wait(400);
    expect(count('hide_floating')).toBe(1);
  });

  it.each<[string, () => Promise<void>]>([
    ['answers success false', () => answerInjection(false)],
    ['cannot be invoked', async () => {
      const next = injections.shift()!;
      await act(async () => next.fail(new Error('command inject_text is not available yet in this build')));
      await flush();
    }],
  ])('an insertion that %s still keeps its text in the history and the pill hides', async (_, end) => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await dictate(['x']);
    await end();
    // The text the fallback card shows is kept as a dictation is.
    await vi.waitFor(() => expect(config.history.records.map((r) => r.injectedText)).toEqual(['x']));
    expect(pill().dataset.state).toBe('idle');
    await wait(400);
    expect(count('hide_floating')).toBe(1);
    errors.mockRestore();
  });

  it('a new recording while an insertion waits keeps the bars when the insertion ends (token guard)', async () => {
    await dictate(['one']);
    await state('idle');
    await state('recording');
    await answerInjection(true);
    expect(pill().dataset.state).toBe('recording');
    expect(shows()).toBe('bars');
    expect(config.history.records.map((r) => r.rawText)).toEqual(['one']);
  });

  it('two insertions whose history writes overlap both land', async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    let first = true;
    const add = mock.handlerOf('add_history_record');
    mock.on('add_history_record', async (args) => {
      if (first) {
        first = false;
        await held;
      }
      return add(args);
    });
    await dictate(['first']);
    await answerInjection(true);
    await state('idle');
    await dictate(['second']);
    await answerInjection(true);
    await act(async () => release());
    await flush();
    await flush();
    expect(config.history.records.map((r) => r.rawText)).toEqual(['second', 'first']);
    expect(config.stats.totalCharsRaw).toBe(11);
    // Only the records crossed: the pill read nothing and sent no list.
    expect(count('get_config') + count('update_config')).toBe(0);
  });

  it('shown again within 400 ms: never hidden', async () => {
    await state('recording');
    await state('idle');
    await wait(200);
    await state('recording');
    await wait(1000);
    expect(count('hide_floating')).toBe(0);
    expect(count('show_floating_noactivate')).toBeGreaterThanOrEqual(2);
  });

  it('a pill never shown is never hidden', async () => {
    await state('idle');
    await wait(1000);
    expect(count('hide_floating')).toBe(0);
  });

  it('errors: the red mark for 5 s from the first of two, then hidden', async () => {
    await state('recording');
    await state('idle');
    await fire('session:error', { message: 'Audio error: no sound server' });
    expect(shows()).toBe('error');
    await wait(3000);
    await fire('session:error', { message: 'again' });
    await wait(1999);
    expect(shows()).toBe('error');
    await wait(1);
    expect(shows()).toBe('nothing');
    expect(count('hide_floating')).toBe(0);
    await wait(400);
    expect(count('hide_floating')).toBe(1);
  });

  it('an error told while the text is being pasted shows its 5 s once the paste is over', async () => {
    await state('recording');
    await state('processing');
    await state('ready', { polishedText: 'raw words' });
    await fire('session:error', { message: 'AI 润色未完成，已粘贴识别原文（…）', code: 'polish_failed' });
    await state('idle');
    await wait(6000);  // the paste waits, for held keys say
    expect(shows()).toBe('loader');
    await answerInjection(true);
    expect(shows()).toBe('error');
    await wait(4999);
    expect(shows()).toBe('error');
    await wait(1);
    expect(shows()).toBe('nothing');
  });

  it('an error shows what went wrong in a few words, and its whole message on hover', async () => {
    const rows = [
      { code: 'microphone_lost', headline: '麦克风已断开' },
      { code: 'polish_failed', headline: '润色未完成' },
      { code: 'no_speech', headline: '未识别到语音' },
      { code: undefined, headline: '出错了' },
    ];
    for (const row of rows) {
      await state('recording');
      await state('idle');
      const message = `message of ${row.code}`;
      await fire('session:error', { message, code: row.code });
      expect(shows()).toBe('error');
      const told = pill().querySelector('[role="alert"]') as HTMLElement;
      expect(told.textContent).toBe(row.headline);
      expect(told.title).toBe(message);
      expect(told.getAttribute('aria-label')).toBe(message);
      await wait(5000);
      expect(shows()).toBe('nothing');
    }
  });

  it('a chat session shows nothing and inserts nothing', async () => {
    await state('recording', { isChat: true });
    await chunk('hi');
    await state('processing', { isChat: true });
    await state('ready', { isChat: true, polishedText: 'answer', chatHistory: [] });
    await state('idle', { isChat: true });
    expect(count('inject_text')).toBe(0);
    expect(count('show_floating_noactivate')).toBe(0);
    expect(count('abort_tool_execution')).toBe(0);
    expect(pill().dataset.state).toBe('idle');
  });

  it('a double click cancels and clears the error', async () => {
    await state('recording');
    await act(async () => pill().dispatchEvent(new MouseEvent('dblclick', { bubbles: true })));
    await flush();
    expect(count('cancel_session')).toBe(1);
    expect(pill().dataset.state).toBe('idle');
    expect(pill().title).toBe('双击取消');
  });

  it('the capsule moves the window once the pointer moves with the button down, never for a click', async () => {
    await state('recording');
    const mouse = async (target: EventTarget, type: string, init: MouseEventInit) => {
      await act(async () => target.dispatchEvent(new MouseEvent(type, { bubbles: true, ...init })));
      await flush();
    };
    const drags = () => count('window:start-dragging');
    // A double click: presses and releases without travel.
    await mouse(pill(), 'mousedown', { button: 0, detail: 1, screenX: 100, screenY: 100 });
    await mouse(window, 'mousemove', { buttons: 1, screenX: 102, screenY: 101 });
    await mouse(window, 'mouseup', { button: 0, screenX: 102, screenY: 101 });
    await mouse(pill(), 'mousedown', { button: 0, detail: 2, screenX: 102, screenY: 101 });
    await mouse(window, 'mousemove', { buttons: 1, screenX: 120, screenY: 101 });
    await mouse(window, 'mouseup', { button: 0, screenX: 120, screenY: 101 });
    // After the release the pointer's travel moves nothing.
    await mouse(window, 'mousemove', { buttons: 0, screenX: 160, screenY: 130 });
    expect(drags()).toBe(0);

    // Press and move: one move of the window, however far the pointer goes.
    await mouse(pill(), 'mousedown', { button: 0, detail: 1, screenX: 100, screenY: 100 });
    await mouse(window, 'mousemove', { buttons: 1, screenX: 100, screenY: 103 });
    await mouse(window, 'mousemove', { buttons: 1, screenX: 140, screenY: 120 });
    expect(drags()).toBe(1);
    await mouse(window, 'mouseup', { button: 0 });
    // Another button does not move it.
    await mouse(pill(), 'mousedown', { button: 2, detail: 1, screenX: 100, screenY: 100 });
    await mouse(window, 'mousemove', { buttons: 2, screenX: 150, screenY: 150 });
    expect(drags()).toBe(1);
  });

  it('the displayed transcript goes 300 ms after Idle, the record still has it', async () => {
    await dictate(['你好']);
    await state('idle');
    await wait(300);
    await answerInjection(true);
    expect(config.history.records[0].rawText).toBe('你好');
  });
});
