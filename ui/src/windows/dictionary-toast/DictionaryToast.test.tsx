import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DictionaryWord } from '../../api/types';
import { setTransport } from '../../ipc';
import { MockTransport } from '../../ipc/mock';
import { mount, type Mounted } from '../../test/render';
import { DictionaryToast, toastPlacement, UNDO_FAILED_TEXT, UNDO_NOT_SAVED_TEXT } from './DictionaryToast';
import { descriptionsLine, NO_DESCRIPTION_LINE, wordsSummary } from './summary';

const word = (text: string, description: string | null = null, id = `id-${text}`): DictionaryWord => ({
  id, text, description, source: 'auto', frequency: 0,
});

describe('the toast lines', () => {
  it.each<[string, DictionaryWord[], string]>([
    ['none', [], ''],
    ['one', [word('甲')], '甲'],
    ['three', [word('甲'), word('乙'), word('丙')], '甲、乙、丙'],
    ['five', ['甲', '乙', '丙', '丁', '戊'].map((t) => word(t)), '甲、乙 等 5 个'],
  ])('summary of %s', (_, words, expected) => {
    expect(wordsSummary(words)).toBe(expected);
  });

  it.each<[string, DictionaryWord[], string]>([
    ['one described', [word('飞会', '会议系统')], '飞会: 会议系统'],
    ['some described', [word('a', 'x'), word('b'), word('c', ''), word('d', 'y')], 'a: x；d: y'],
    ['none described', [word('a'), word('b', '')], NO_DESCRIPTION_LINE],
  ])('descriptions: %s', (_, words, expected) => {
    expect(descriptionsLine(words)).toBe(expected);
  });

  it.each<[number, number, number, { x: number; y: number }]>([
    [1920, 1080, 1, { x: 770, y: 904 }],
    [1920, 1080, 1.5, { x: 450, y: 544 }],
  ])('placed at the bottom centre of %ix%i at scale %f', (width, height, scaleFactor, expected) => {
    expect(toastPlacement({ size: { width, height }, scaleFactor })).toEqual(expected);
  });
});

describe('DictionaryToast', () => {
  let mock: MockTransport;
  let page: Mounted | null = null;
  const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
  const wait = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
  const toast = () => document.querySelector('[data-testid="toast"]') as HTMLElement;
  const shown = () => toast().dataset.visible === 'true';
  async function announce(words: DictionaryWord[] | null) {
    await act(async () => mock.emit('dictionary:auto-added', { words }));
    await flush();
    await flush();
  }
  const pointer = (type: 'mouseenter' | 'mouseleave') => act(async () => toast().dispatchEvent(new MouseEvent(type)));

  beforeEach(async () => {
    vi.useFakeTimers();
    mock = new MockTransport()
      .answer('window:current-monitor', { position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 })
      .answer('undo_auto_dictionary', null);
    for (const op of ['window:set-size', 'window:set-position', 'window:show', 'window:hide', 'window:set-always-on-top']) {
      mock.answer(op, null);
    }
    setTransport(mock);
    page = mount(<DictionaryToast />);
    await flush();
  });

  afterEach(() => {
    page?.unmount();
    page = null;
    setTransport(null);
    vi.useRealTimers();
  });

  it('an announcement places and shows the toast for 5 s, then the window hides', async () => {
    await announce(['甲', '乙', '丙', '丁', '戊'].map((t) => word(t)));
    expect(mock.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['window:current-monitor', {}],
      ['window:set-size', { width: 380, height: 80 }],
      ['window:set-position', { x: 770, y: 904 }],
      ['window:show', {}],
      ['window:set-always-on-top', { value: true }],
    ]);
    expect(document.querySelector('[data-testid="toast-title"]')?.textContent).toBe('已自动添加 甲、乙 等 5 个 到词典');
    expect(document.querySelector('[data-testid="toast-descriptions"]')?.textContent).toBe(NO_DESCRIPTION_LINE);
    await wait(4999);
    expect(shown()).toBe(true);
    await wait(1);
    expect(shown()).toBe(false);
    await wait(180);
    expect(mock.callsOf('window:hide')).toHaveLength(1);
  });

  it.each<[string, DictionaryWord[] | null]>([
    ['an empty list', []],
    ['no list', null],
  ])('%s shows nothing', async (_, words) => {
    await announce(words);
    expect(mock.calls).toEqual([]);
    expect(shown()).toBe(false);
  });

  it('held while the pointer rests on it; leaving restarts the full 5 s', async () => {
    await announce([word('甲')]);
    await wait(4000);
    await pointer('mouseenter');
    await wait(20_000);
    expect(shown()).toBe(true);
    await pointer('mouseleave');
    await wait(4999);
    expect(shown()).toBe(true);
    await wait(1);
    expect(shown()).toBe(false);
  });

  it('a second announcement replaces the words and restarts the 5 s', async () => {
    await announce([word('甲')]);
    await wait(4000);
    await announce([word('乙', '说明')]);
    expect(document.querySelector('[data-testid="toast-descriptions"]')?.textContent).toBe('乙: 说明');
    await wait(4000);
    expect(shown()).toBe(true);
    await wait(1000);
    expect(shown()).toBe(false);
  });

  it('" 撤销" sends every id in order, reads "已撤销自动添加" and closes 1.8 s later', async () => {
    await announce([word('甲', null, 'a'), word('乙', null, 'b'), word('丙', null, 'c')]);
    const undo = document.querySelector('[data-testid="toast-undo"]') as HTMLButtonElement;
    expect(undo.textContent).toBe(' 撤销');
    await act(async () => undo.click());
    await flush();
    expect(mock.callsOf('undo_auto_dictionary').map((c) => c.args)).toEqual([{ ids: ['a', 'b', 'c'] }]);
    expect(document.querySelector('[data-testid="toast-title"]')?.textContent).toBe('已撤销自动添加');
    expect(document.querySelector('[data-testid="toast-undo"]')).toBeNull();
    await wait(1799);
    expect(shown()).toBe(true);
    await wait(1);
    expect(shown()).toBe(false);
  });

  it('a failed undo keeps the words and says why on the toast, which stays its full 5 s with the undo offered again', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    mock.fail('undo_auto_dictionary', 'IO error: Not a directory (os error 20)');
    await announce([word('甲')]);
    await act(async () => (document.querySelector('[data-testid="toast-undo"]') as HTMLButtonElement).click());
    await flush();
    expect(errors).toHaveBeenCalledWith('[DictionaryToast] undo failed', expect.anything());
    expect(document.querySelector('[data-testid="toast-undo-failed"]')?.textContent).toBe(
      `${UNDO_FAILED_TEXT}：IO error: Not a directory (os error 20)`,
    );
    expect(document.querySelector('[data-testid="toast-title"]')?.textContent).toBe('已自动添加 甲 到词典');
    expect(document.querySelector('[data-testid="toast-undo"]')).not.toBeNull();
    await wait(1800);
    expect(shown()).toBe(true);
    // Tried again, it goes through: the failure ends with it.
    mock.answer('undo_auto_dictionary', null);
    await act(async () => (document.querySelector('[data-testid="toast-undo"]') as HTMLButtonElement).click());
    await flush();
    expect(document.querySelector('[data-testid="toast-undo-failed"]')).toBeNull();
    expect(document.querySelector('[data-testid="toast-title"]')?.textContent).toBe('已撤销自动添加');
    await wait(1800);
    expect(shown()).toBe(false);
  });

  it('an undo that took effect but could not be saved says the words left and are not saved, and offers no undo', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    // The back end's own answer with the data folder unwritable.
    mock.fail('undo_auto_dictionary', 'IO error: Not a directory (os error 20)；更改已生效，但未能保存，退出 talvo 后将丢失');
    await announce([word('甲')]);
    await act(async () => (document.querySelector('[data-testid="toast-undo"]') as HTMLButtonElement).click());
    await flush();
    expect(document.querySelector('[data-testid="toast-undo-failed"]')).toBeNull();
    expect(document.querySelector('[data-testid="toast-title"]')?.textContent).toBe('已撤销自动添加');
    const note = document.querySelector('[data-testid="toast-undo-unsaved"]')!;
    expect(note.textContent).toBe(UNDO_NOT_SAVED_TEXT);
    expect(note.getAttribute('title')).toContain('Not a directory');
    expect(document.querySelector('[data-testid="toast-undo"]')).toBeNull();
    await wait(4999);
    expect(shown()).toBe(true);
    await wait(1);
    expect(shown()).toBe(false);
  });

  it('an undo on its way is sent once, however often " 撤销" is pressed meanwhile', async () => {
    let answer!: () => void;
    mock.on('undo_auto_dictionary', () => new Promise<null>((r) => (answer = () => r(null))));
    await announce([word('甲', null, 'a')]);
    const undo = document.querySelector('[data-testid="toast-undo"]') as HTMLButtonElement;
    await act(async () => {
      undo.click();
      undo.click();
    });
    await flush();
    expect(undo.disabled).toBe(true);
    await act(async () => undo.click());
    expect(mock.callsOf('undo_auto_dictionary')).toHaveLength(1);
    await act(async () => answer());
    await flush();
    expect(document.querySelector('[data-testid="toast-title"]')?.textContent).toBe('已撤销自动添加');
    expect(document.querySelector('[data-testid="toast-undo-failed"]')).toBeNull();
    expect(mock.callsOf('undo_auto_dictionary')).toHaveLength(1);
  });

  it('leaving after an undo replaces the 1.8 s close by a full 5 s', async () => {
    await announce([word('甲')]);
    await pointer('mouseenter');
    await act(async () => (document.querySelector('[data-testid="toast-undo"]') as HTMLButtonElement).click());
    await flush();
    await wait(500);
    await pointer('mouseleave');
    await wait(4999);
    expect(shown()).toBe(true);
    await wait(1);
    expect(shown()).toBe(false);
  });

  it('the close button closes at once', async () => {
    await announce([word('甲')]);
    await act(async () => (document.querySelector('button[aria-label="关闭"]') as HTMLButtonElement).click());
    expect(shown()).toBe(false);
  });
});
