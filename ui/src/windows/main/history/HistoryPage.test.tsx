import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defaultConfig } from '../../../api/defaults';
import type { HistoryRecord } from '../../../api/types';
import { setTransport } from '../../../ipc';
import { click, dataFolderFull, flush, pageBackEnd, record, UNSAVED_TEXT, type PageBackEnd } from '../../../test/pageBackEnd';
import { mount, type Mounted } from '../../../test/render';
import { COPIED_MARK_MS, ENTRY_ESTIMATE_PX, HISTORY_PAGE_SIZE, HistoryPage, UNANSWERED } from './HistoryPage';

let backEnd: PageBackEnd;
let page: Mounted | null = null;
const writeText = vi.fn<(text: string) => Promise<void>>();

async function show(records: HistoryRecord[], cloudSync = false) {
  const config = defaultConfig();
  config.history.records = records;
  config.general.cloudSyncEnabled = cloudSync;
  backEnd = pageBackEnd(config);
  page = mount(<HistoryPage />);
  await flush();
}

const $ = (s: string) => page!.container.querySelector(s);
const entries = () => [...page!.container.querySelectorAll('[data-testid="history-entry"]')];
const entryButton = (i: number, title: string) => entries()[i].querySelector(`button[title="${title}"]`);
const storedIds = () => backEnd.stored.history.records.map((r) => r.id);

beforeEach(() => {
  writeText.mockReset().mockResolvedValue(undefined);
  Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
});
afterEach(() => {
  page?.unmount();
  page = null;
  setTransport(null);
  vi.useRealTimers();
});

const chat = (id: string, turns: HistoryRecord['chatTurns']) => record(id, { recordType: 'chat', rawText: `asked ${id}`, chatTurns: turns });

describe('the history page', () => {
  it('"清空" on three records removes them by id at once and shows the empty texts', async () => {
    await show([record('a'), record('b'), record('c')]);
    await click([...page!.container.querySelectorAll('button')].find((b) => b.textContent === '清空'));
    expect(backEnd.patches()).toEqual([]);
    expect(backEnd.mock.callsOf('remove_history_records').map((c) => c.args)).toEqual([{ ids: ['a', 'b', 'c'] }]);
    expect(storedIds()).toEqual([]);
    expect(page!.container.textContent).toContain('暂无历史记录');
    expect(page!.container.textContent).toContain('使用语音输入后，记录将在此显示');
    expect(page!.container.textContent).not.toContain('清空');
  });

  it('a delete while the data folder cannot be written shows, with the reason, until a later change is saved', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await show([record('a'), record('b'), record('c')]);
    dataFolderFull(backEnd);
    await click(entryButton(1, '删除记录'));
    expect(storedIds()).toEqual(['a', 'c']);
    expect($('[data-testid="write-trouble"]')?.textContent).toBe(UNSAVED_TEXT);
    dataFolderFull(backEnd, false);
    await click(entryButton(0, '删除记录'));
    expect($('[data-testid="write-trouble"]')).toBeNull();
  });

  it('delete sends that record\'s id alone', async () => {
    await show([record('a'), record('b'), record('c')]);
    await click(entryButton(1, '删除记录'));
    expect(backEnd.patches()).toEqual([]);
    expect(backEnd.mock.callsOf('remove_history_records').map((c) => c.args)).toEqual([{ ids: ['b'] }]);
    expect(storedIds()).toEqual(['a', 'c']);
    expect(entries()).toHaveLength(2);
  });

  it('flagging twice sets poorQuality, then clears it; the title follows', async () => {
    await show([record('a')]);
    await click(entryButton(0, '反馈质量不佳'));
    expect(backEnd.stored.history.records[0].poorQuality).toBe(true);
    expect(entryButton(0, '取消质量不佳标记')).not.toBeNull();
    await click(entryButton(0, '取消质量不佳标记'));
    expect(backEnd.stored.history.records[0].poorQuality).toBe(false);
    expect(entryButton(0, '反馈质量不佳')).not.toBeNull();
  });

  it.each([
    [2, [true, false], '反馈质量不佳'],
    [3, [true, false, true], '取消质量不佳标记'],
  ])('%i quick clicks on the flag, before the back end answers, ask %j in turn; the title follows the last', async (clicks, asked, title) => {
    await show([record('a')]);
    const answers: (() => void)[] = [];
    const kept = backEnd.mock.handlerOf('set_history_quality');
    backEnd.mock.on('set_history_quality', (args) => new Promise((resolve) => answers.push(() => resolve(kept(args)))));
    const flagButton = entries()[0].querySelector('button')!;
    const titles: string[] = [];
    for (let i = 0; i < clicks; i++) {
      await act(async () => flagButton.click());
      titles.push(flagButton.title);
    }
    for (let n = 0; n < 10 * clicks && (answers.length > 0 || backEnd.mock.callsOf('set_history_quality').length < clicks); n++) {
      answers.shift()?.();
      await flush();
    }
    expect(titles).toEqual(asked.map((flagged) => (flagged ? '取消质量不佳标记' : '反馈质量不佳')));
    expect(backEnd.mock.callsOf('set_history_quality').map((c) => c.args.poorQuality)).toEqual(asked);
    expect(backEnd.stored.history.records[0].poorQuality).toBe(asked[asked.length - 1]);
    expect(entryButton(0, title)).not.toBeNull();
  });

  describe('writes build on the records as stored, not on the page copy', () => {
    it('a record another window added meanwhile survives a delete, a flag and "清空"', async () => {
      await show([record('a'), record('b')]);
      backEnd.stored.history.records.unshift(record('new'));
      await click(entryButton(1, '删除记录'));
      expect(storedIds()).toEqual(['new', 'a']);
      backEnd.stored.history.records.unshift(record('newer'));
      await click(entryButton(0, '反馈质量不佳'));
      expect(storedIds()).toEqual(['newer', 'new', 'a']);
      backEnd.stored.history.records.unshift(record('newest'));
      // The page has read the list again after each change; only what it
      // showed is cleared.
      await click([...page!.container.querySelectorAll('button')].find((b) => b.textContent === '清空'));
      expect(storedIds()).toEqual(['newest']);
    });

    it('a record already gone is not written again', async () => {
      await show([record('a'), record('b')]);
      backEnd.stored.history.records = [record('b')];
      await click(entryButton(0, '反馈质量不佳'));
      // The page now shows what is stored.
      expect(entries()).toHaveLength(1);
      backEnd.stored.history.records = [];
      await click(entryButton(0, '删除记录'));
      expect(backEnd.mock.callsOf('remove_history_records')).toHaveLength(1);
      expect(entries()).toHaveLength(0);
    });

    it('quick changes run one after another, each by id', async () => {
      await show([record('a'), record('b'), record('c')]);
      await act(async () => {
        (entryButton(0, '删除记录') as HTMLElement).click();
        (entryButton(2, '删除记录') as HTMLElement).click();
      });
      await flush();
      expect(backEnd.mock.callsOf('remove_history_records').map((c) => c.args)).toEqual([{ ids: ['a'] }, { ids: ['c'] }]);
      expect(storedIds()).toEqual(['b']);
    });
  });

  it('copy puts the text on the clipboard and shows "已复制！" for 1,500 ms, a timer per copy', async () => {
    vi.useFakeTimers();
    await show([record('a'), record('b')]);
    await click(entryButton(0, '复制'));
    expect(writeText).toHaveBeenLastCalledWith('text a');
    expect(entries()[0].textContent).toContain('已复制！');
    await act(() => vi.advanceTimersByTimeAsync(1000));
    await click(entryButton(1, '复制'));
    expect(entries()[1].textContent).toContain('已复制！');
    expect(entries()[0].textContent).not.toContain('已复制！');
    // The first copy's timer clears the second copy's mark.
    await act(() => vi.advanceTimersByTimeAsync(COPIED_MARK_MS - 1000));
    expect(page!.container.textContent).not.toContain('已复制！');
  });

  it('a failed clipboard write shows nothing', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    writeText.mockRejectedValue(new Error('denied'));
    await show([record('a')]);
    await click(entryButton(0, '复制'));
    expect(page!.container.textContent).not.toContain('已复制！');
  });

  it('a conversation: collapsed to question, last answer and count; one open at a time; copy takes the last answer', async () => {
    await show([
      chat('c1', [
        { role: 'user', content: 'q1' },
        { role: 'assistant', content: 'first answer' },
        { role: 'user', content: 'q2' },
        { role: 'assistant', content: 'last\nanswer' },
      ]),
      chat('c2', [{ role: 'user', content: 'only a question' }]),
    ]);
    expect(entries()[0].textContent).toContain('asked c1last\nanswer点击查看完整对话 (4 条)');
    expect(entries()[1].textContent).toContain(`asked c2${UNANSWERED}点击查看完整对话 (1 条)`);

    await click(entries()[0].querySelector('button:not([title])'));
    expect(entries()[0].textContent).toContain('你q1AIfirst answer你q2AIlast\nanswer收起');
    await click(entries()[1].querySelector('button:not([title])'));
    expect(entries()[0].textContent).toContain('点击查看完整对话 (4 条)');
    expect(entries()[1].textContent).toContain(`你only a questionAI${UNANSWERED}收起`);

    await click(entryButton(0, '复制'));
    expect(writeText).toHaveBeenLastCalledWith('last\nanswer');
    // A question without an answer: nothing to copy, and no copy claimed.
    await click(entryButton(1, '复制'));
    expect(writeText).toHaveBeenCalledTimes(1);
    expect(entries()[1].textContent).not.toContain('已复制！');
  });

  it('a conversation whose last question failed says so, copies nothing and never the answer before; the clipboard is left alone', async () => {
    await show([
      chat('c1', [
        { role: 'user', content: 'q1' },
        { role: 'assistant', content: 'first answer' },
        { role: 'user', content: 'q2' },
      ]),
      record('d', { injectedText: '' }),
    ]);
    expect(entries()[0].textContent).toContain(`asked c1${UNANSWERED}点击查看完整对话 (3 条)`);
    expect(entries()[0].textContent).not.toContain('first answer');
    await click(entries()[0].querySelector('button:not([title])'));
    expect(entries()[0].textContent).toContain(`你q1AIfirst answer你q2AI${UNANSWERED}收起`);
    for (const i of [0, 1]) {
      expect((entryButton(i, '复制') as HTMLButtonElement).disabled).toBe(true);
      await act(async () => (entryButton(i, '复制') as HTMLButtonElement).dispatchEvent(new MouseEvent('click', { bubbles: true })));
      await flush();
      expect(entries()[i].textContent).not.toContain('已复制！');
    }
    expect(writeText).not.toHaveBeenCalled();
  });

  it('draws only what is on the screen, shows record 19,999 after a scroll there and deletes it', async () => {
    const many = Array.from({ length: 20_000 }, (_, i) => record(`r${i}`));
    const config = defaultConfig();
    config.history.records = many;
    backEnd = pageBackEnd(config);
    page = mount(
      <div data-testid="scroller" style={{ overflowY: 'auto' }}>
        <HistoryPage />
      </div>,
    );
    await flush();
    const scroller = $('[data-testid="scroller"]') as HTMLElement;
    const list = $('[data-testid="history-list"]') as HTMLElement;
    // No layout in this DOM: the scroller's position and the list's place
    // in it, as a browser gives them.
    let top = 0;
    Object.defineProperty(scroller, 'scrollTop', { get: () => top, configurable: true });
    Object.defineProperty(scroller, 'clientHeight', { value: 600, configurable: true });
    list.getBoundingClientRect = () => ({ top: -top, bottom: 0, left: 0, right: 0, width: 0, height: 0, x: 0, y: -top, toJSON: () => '' });
    expect(entries().length).toBeGreaterThan(0);
    expect(entries().length).toBeLessThan(40);
    expect(backEnd.mock.callsOf('get_history').map((c) => c.args)).toEqual([{ offset: 0, limit: HISTORY_PAGE_SIZE }]);
    expect(backEnd.mock.callsOf('get_config').every((c) => c.args.withHistory === false)).toBe(true);

    top = 19_999 * ENTRY_ESTIMATE_PX;
    await act(async () => scroller.dispatchEvent(new Event('scroll')));
    await flush();
    const last = entries().find((e) => e.textContent?.includes('text r19999'));
    expect(last).toBeDefined();
    expect(entries().length).toBeLessThan(40);
    expect(backEnd.mock.callsOf('get_history').length).toBeLessThan(5);
    await click(last!.querySelector('button[title="删除记录"]'));
    expect(backEnd.mock.callsOf('remove_history_records').map((c) => c.args)).toEqual([{ ids: ['r19999'] }]);
    expect(backEnd.stored.history.records).toHaveLength(19_999);
    expect(entries().some((e) => e.textContent?.includes('text r19999'))).toBe(false);
    expect(entries().some((e) => e.textContent?.includes('text r19998'))).toBe(true);
  });

  it('a history that cannot be read says so and is not taken for an empty one', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    backEnd = pageBackEnd(defaultConfig());
    backEnd.mock.fail('get_history', 'Config error: busy');
    page = mount(<HistoryPage />);
    await flush();
    expect($('[data-testid="history-read-error"]')?.textContent).toBe('读取历史记录失败：Config error: busy');
    expect(page!.container.textContent).not.toContain('暂无历史记录');
  });

  it.each<[boolean, string]>([
    [false, '历史记录与使用数据仅保存在这台设备上。使用云端识别或 AI 润色时，语音和文字会发送给相应服务。'],
    [true, '已开启云端同步：历史记录与使用数据会同步到您的 kavrund 账号。使用云端识别或 AI 润色时，语音和文字会发送给相应服务。'],
  ])('the privacy note with cloud sync %s', async (sync, text) => {
    await show([], sync);
    expect($('[data-testid="privacy-note"]')?.textContent).toBe(` 数据与隐私${text}`);
  });
});
