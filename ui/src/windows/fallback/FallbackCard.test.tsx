import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../ipc';
import { MockTransport } from '../../ipc/mock';
import type { Monitor } from '../../ipc/window';
import { mount, type Mounted } from '../../test/render';
import { COPY_FAILED_TEXT, FallbackCard } from './FallbackCard';
import { cardPlacement, firstCardHeight, fittedHeight, maxContentHeight } from './layout';

const monitor = (width: number, height: number, scaleFactor: number): Monitor => ({
  position: { x: 0, y: 0 },
  size: { width, height },
  scaleFactor,
});

describe('the card layout', () => {
  it.each<[number, number]>([
    [0, 110],
    [10, 110],
    [28, 110],
    [29, 126],
    [100, 162],
    [1000, 280],
  ])('%i units: first height %i', (length, height) => {
    expect(firstCardHeight(length)).toBe(height);
  });

  it.each<[string, Monitor, number, { x: number; y: number; height: number }]>([
    ['scale 1, 10 units', monitor(1920, 1080, 1), 10, { x: 780, y: 723, height: 110 }],
    ['scale 1, 100 units', monitor(1920, 1080, 1), 100, { x: 780, y: 697, height: 162 }],
    ['scale 1, 1,000 units', monitor(1920, 1080, 1), 1000, { x: 780, y: 638, height: 280 }],
    ['scale 1.5, 10 units', monitor(1920, 1080, 1.5), 10, { x: 460, y: 463, height: 110 }],
    ['scale 1.5, 100 units', monitor(1920, 1080, 1.5), 100, { x: 460, y: 437, height: 162 }],
    ['scale 1.5, 1,000 units', monitor(1920, 1080, 1.5), 1000, { x: 460, y: 378, height: 280 }],
  ])('placement at %s', (_, m, length, expected) => {
    expect(cardPlacement(m, length)).toEqual({ width: 360, ...expected });
  });

  it('the fit: the laid-out text up to half the monitor, never under 110', () => {
    expect(maxContentHeight(null)).toBe(360);
    expect(maxContentHeight(monitor(1920, 1080, 1))).toBe(540 - 88);
    expect(maxContentHeight(monitor(1920, 1080, 1.5))).toBe(360 - 88);
    expect(maxContentHeight(monitor(800, 300, 1))).toBe(80);
    expect(fittedHeight(0, 360)).toBe(110);
    expect(fittedHeight(100.4, 360)).toBe(189);
    expect(fittedHeight(5000, 452)).toBe(540);
  });
});

describe('FallbackCard', () => {
  let mock: MockTransport;
  let page: Mounted | null = null;
  let clipboard: string[];

  const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
  const wait = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
  async function fire(event: string, payload: unknown) {
    await act(async () => mock.emit(event, payload));
    await flush();
    await flush();
  }
  const card = () => document.querySelector('[data-testid="fallback-card"]') as HTMLElement;
  const shownTexts = () => [...document.querySelectorAll('[data-testid="fallback-text"]')].map((p) => p.textContent);
  const copyButtons = () => [...document.querySelectorAll<HTMLButtonElement>('[data-testid="fallback-copy"]')];
  const copyLabels = () => copyButtons().map((b) => b.textContent);
  const lastShowOrHide = () => mock.calls.filter((c) => c.cmd === 'window:show' || c.cmd === 'window:hide').at(-1)?.cmd;
  const ops = () => mock.calls.filter((c) => c.cmd.startsWith('window:')).map((c) => [c.cmd, c.args]);

  beforeEach(async () => {
    vi.useFakeTimers();
    clipboard = [];
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: { writeText: async (t: string) => void clipboard.push(t) },
    });
    mock = new MockTransport().answer('window:current-monitor', monitor(1920, 1080, 1.5));
    for (const op of ['window:set-size', 'window:set-position', 'window:show', 'window:hide', 'window:set-always-on-top', 'window:start-resize-dragging', 'window:start-dragging']) {
      mock.answer(op, null);
    }
    setTransport(mock);
    page = mount(<FallbackCard />);
    await flush();
  });

  afterEach(() => {
    page?.unmount();
    page = null;
    setTransport(null);
    vi.useRealTimers();
  });

  it('a failed insertion places the card, shows it on top, then fits it to the text', async () => {
    await fire('injection:result', { success: false, method: 'clipboard', error: 'no focus', text: 'x'.repeat(100) });
    expect(ops()).toEqual([
      ['window:current-monitor', {}],
      ['window:set-size', { width: 360, height: 162 }],
      ['window:set-position', { x: 460, y: 437 }],
      ['window:show', {}],
      ['window:set-always-on-top', { value: true }],
    ]);
    expect(card().dataset.visible).toBe('true');
    expect(document.querySelector('[data-testid="fallback-text"]')?.textContent).toBe('x'.repeat(100));
    expect(card().textContent).toContain('请手动粘贴');
    expect(card().textContent).toContain('未检测到文本框，识别结果已保存：');
    const content = document.querySelector('[data-testid="fallback-content"]')!;
    Object.defineProperty(content, 'scrollHeight', { configurable: true, value: 64 });
    mock.calls.length = 0;
    await wait(50);
    await flush();
    expect(mock.callsOf('window:set-size').map((c) => c.args)).toEqual([{ width: 360, height: 152 }]);
  });

  it.each<[string, unknown]>([
    ['a successful insertion, text and all', { success: true, text: 'inserted' }],
    ['only spaces and line breaks', { success: false, text: '  \n \n' }],
    ['no text', { success: false }],
  ])('%s shows nothing', async (_, payload) => {
    await fire('injection:result', payload);
    expect(ops()).toEqual([]);
    expect(card().dataset.visible).toBe('false');
  });

  it('a late failure never covers the next recording; it shows once that one is over, and that one\'s own failure beside it', async () => {
    await fire('session:state_changed', { state: 'idle' });
    await fire('session:state_changed', { state: 'recording' });
    await fire('injection:result', { success: false, superseded: true, method: 'clipboard', error: 'late', text: '第一次' });
    await wait(1000);
    await fire('session:state_changed', { state: 'processing' });
    await fire('session:state_changed', { state: 'ready' });
    expect(ops()).toEqual([]);
    expect(card().dataset.visible).toBe('false');
    await fire('session:state_changed', { state: 'idle' });
    expect(card().dataset.visible).toBe('true');
    expect(shownTexts()).toEqual(['第一次']);
    await fire('injection:result', { success: false, superseded: false, method: 'clipboard', error: 'x', text: '第二次' });
    expect(card().dataset.visible).toBe('true');
    expect(shownTexts()).toEqual(['第一次', '第二次']);
  });

  // Two failed pastes in a row: the second dictation starts before the
  // first paste's failure is known (an application that never fetches it).
  it('two failed pastes in a row both stay: each text with its own copy, "已复制" on the one copied', async () => {
    for (const state of ['recording', 'processing', 'ready', 'idle', 'recording']) {
      await fire('session:state_changed', { state });
    }
    await fire('injection:result', { success: false, superseded: true, error: 'not fetched', text: '第一段' });
    for (const state of ['processing', 'ready']) await fire('session:state_changed', { state });
    expect(card().dataset.visible).toBe('false');
    await fire('session:state_changed', { state: 'idle' });
    await fire('injection:result', { success: false, superseded: false, error: 'not fetched', text: '第二段' });
    expect(card().dataset.visible).toBe('true');
    expect(shownTexts()).toEqual(['第一段', '第二段']);
    expect(copyLabels()).toEqual(['复制', '复制']);

    await act(async () => copyButtons()[0].click());
    await flush();
    expect(clipboard).toEqual(['第一段']);
    expect(copyLabels()).toEqual(['已复制', '复制']);
    // A text not yet copied keeps the card up.
    await wait(2000 + 120);
    expect(card().dataset.visible).toBe('true');
    await act(async () => copyButtons()[1].click());
    await flush();
    expect(clipboard).toEqual(['第一段', '第二段']);
    expect(copyLabels()).toEqual(['已复制', '已复制']);
    await wait(1999);
    expect(card().dataset.visible).toBe('true');
    await wait(1 + 120);
    expect(card().dataset.visible).toBe('false');
    expect(shownTexts()).toEqual([]);
  });

  type Step = string | { text: string; superseded: boolean };
  it.each<[string, Step[], string[]]>([
    ['both failures known while a later dictation records', ['recording', { text: 'A', superseded: true }, { text: 'B', superseded: true }, 'processing', 'ready', 'idle'], ['A', 'B']],
    ['a late failure while already idle', ['recording', 'idle', { text: 'A', superseded: true }], ['A']],
    ['a text already shown goes with the next recording, a later one shows after it', [{ text: 'A', superseded: false }, 'recording', { text: 'B', superseded: true }, 'ready', 'idle'], ['B']],
    ['a late failure while the card shows another', [{ text: 'A', superseded: false }, { text: 'B', superseded: true }], ['A', 'B']],
  ])('%s', async (_, steps, expected) => {
    for (const step of steps) {
      if (typeof step === 'string') await fire('session:state_changed', { state: step });
      else await fire('injection:result', { success: false, superseded: step.superseded, error: 'x', text: step.text });
      await wait(50);
    }
    expect(card().dataset.visible).toBe('true');
    expect(shownTexts()).toEqual(expected);
    expect(copyButtons()).toHaveLength(expected.length);
  });

  // Each window call of the opening, answered only when the test lets it: a
  // recording that comes meanwhile wins, and the text shows once it is over.
  it.each(['window:current-monitor', 'window:set-size', 'window:set-position', 'window:show', 'window:set-always-on-top'])(
    'a recording while the card waits for %s keeps it hidden; the text shows after that dictation',
    async (op) => {
      let release = () => {};
      const gate = new Promise<void>((r) => (release = r));
      let held = true;
      const answer = op === 'window:current-monitor' ? monitor(1920, 1080, 1.5) : null;
      mock.on(op, async () => {
        if (held) {
          held = false;
          await gate;
        }
        return answer;
      });
      await fire('injection:result', { success: false, error: 'x', text: '开着的卡片' });
      expect(mock.callsOf(op)).toHaveLength(1);
      await fire('session:state_changed', { state: 'recording' });
      release();
      await flush();
      await wait(1000);
      expect(card().dataset.visible).toBe('false');
      // The window ends hidden: any show that went out is followed by a hide.
      expect(lastShowOrHide() ?? 'window:hide').toBe('window:hide');

      await fire('session:state_changed', { state: 'processing' });
      await fire('session:state_changed', { state: 'idle' });
      expect(card().dataset.visible).toBe('true');
      expect(shownTexts()).toEqual(['开着的卡片']);
      expect(lastShowOrHide()).toBe('window:show');
    },
  );

  it('"复制" fills the clipboard, reads "已复制", and the card goes 2 s later, text and all', async () => {
    await fire('injection:result', { success: false, text: '请粘贴我' });
    const copy = document.querySelector('[data-testid="fallback-copy"]') as HTMLButtonElement;
    expect(copy.textContent).toBe('复制');
    await act(async () => copy.click());
    await flush();
    expect(clipboard).toEqual(['请粘贴我']);
    expect(copy.textContent).toBe('已复制');
    await wait(1999);
    expect(card().dataset.visible).toBe('true');
    await wait(1);
    expect(card().dataset.visible).toBe('false');
    await wait(120);
    expect(mock.callsOf('window:hide')).toHaveLength(1);
    expect(shownTexts()).toEqual([]);
  });

  // The card may hold the only copy of the dictation: a copy the clipboard
  // refused is never told as done, and the card stays with its text.
  it('a copy the clipboard refuses says so on the card, which stays with its text; a copy that then goes through closes it', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    let refuse = true;
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: {
        writeText: async (t: string) => {
          if (refuse) throw new DOMException('Write permission denied.', 'NotAllowedError');
          clipboard.push(t);
        },
      },
    });
    await fire('injection:result', { success: false, text: '唯一的一份' });
    await act(async () => copyButtons()[0].click());
    await flush();
    const failedNote = () => document.querySelector('[data-testid="fallback-copy-failed"]')?.textContent ?? null;
    expect(failedNote()).toBe(COPY_FAILED_TEXT);
    expect(copyLabels()).toEqual(['复制']);
    await wait(10_000);
    expect(card().dataset.visible).toBe('true');
    expect(shownTexts()).toEqual(['唯一的一份']);
    expect(mock.callsOf('window:hide')).toHaveLength(0);

    refuse = false;
    await act(async () => copyButtons()[0].click());
    await flush();
    expect(clipboard).toEqual(['唯一的一份']);
    expect(failedNote()).toBeNull();
    expect(copyLabels()).toEqual(['已复制']);
    await wait(2000);
    expect(card().dataset.visible).toBe('false');
    warn.mockRestore();
  });

  it('a new failure within 2 s of a copy is not closed by the old copy', async () => {
    await fire('injection:result', { success: false, text: 'first' });
    await act(async () => (document.querySelector('[data-testid="fallback-copy"]') as HTMLButtonElement).click());
    await wait(1000);
    await fire('injection:result', { success: false, text: 'second' });
    await wait(1500);
    expect(card().dataset.visible).toBe('true');
    expect(shownTexts()).toEqual(['first', 'second']);
    expect(copyLabels()).toEqual(['已复制', '复制']);
  });

  it('the next recording closes the card; the close button too', async () => {
    await fire('injection:result', { success: false, text: 'a' });
    await fire('session:state_changed', { state: 'recording', isChat: true });
    expect(card().dataset.visible).toBe('false');
    await fire('injection:result', { success: false, text: 'b' });
    await act(async () => (document.querySelector('button[title="关闭"]') as HTMLButtonElement).click());
    expect(card().dataset.visible).toBe('false');
  });

  it('after a resize drag the card no longer fits itself until the next text', async () => {
    await fire('injection:result', { success: false, text: 'a' });
    const corner = document.querySelector('[data-resize="SouthEast"]')!;
    expect(document.querySelectorAll('[data-resize]')).toHaveLength(8);
    await act(async () => corner.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 })));
    expect(mock.callsOf('window:start-resize-dragging').map((c) => c.args)).toEqual([{ direction: 'SouthEast' }]);
    expect(mock.callsOf('window:start-dragging')).toHaveLength(0);
    await act(async () => window.dispatchEvent(new MouseEvent('mouseup')));
    mock.calls.length = 0;
    await wait(100);
    expect(mock.callsOf('window:set-size')).toHaveLength(0);
    await fire('injection:result', { success: false, text: 'b' });
    await wait(100);
    expect(mock.callsOf('window:set-size').length).toBeGreaterThanOrEqual(2);
  });

  it('a drag whose release the page never sees still lets the card fit a longer text, or a change after the pointer moves', async () => {
    const content = () => document.querySelector('[data-testid="fallback-content"]')!;
    const header = document.querySelector('[data-testid="fallback-header"]')!;
    await fire('injection:result', { success: false, text: 'short' });
    await wait(100);
    // The window manager moves the window and keeps the release.
    await act(async () => header.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, buttons: 1 })));
    expect(mock.callsOf('window:start-dragging')).toHaveLength(1);
    mock.calls.length = 0;
    Object.defineProperty(content(), 'scrollHeight', { configurable: true, value: 200 });
    await fire('injection:result', { success: false, text: 'a longer failure text '.repeat(10) });
    await wait(50);
    await flush();
    expect(mock.callsOf('window:set-size').at(-1)!.args).toEqual({ width: 360, height: 288 });

    await act(async () => header.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, buttons: 1 })));
    mock.calls.length = 0;
    await act(async () => window.dispatchEvent(new MouseEvent('mousemove', { buttons: 0 })));
    Object.defineProperty(content(), 'scrollHeight', { configurable: true, value: 100 });
    await act(async () => content().appendChild(document.createElement('span')));
    await wait(50);
    await flush();
    expect(mock.callsOf('window:set-size').map((c) => c.args)).toEqual([{ width: 360, height: 188 }]);
  });

  it('without a monitor the card still shows, where the window was', async () => {
    mock.answer('window:current-monitor', null);
    await fire('injection:result', { success: false, text: 'a' });
    expect(ops()).toEqual([
      ['window:current-monitor', {}],
      ['window:show', {}],
      ['window:set-always-on-top', { value: true }],
    ]);
    expect(card().dataset.visible).toBe('true');
  });
});
