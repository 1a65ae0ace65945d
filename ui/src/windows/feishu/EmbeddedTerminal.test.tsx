import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../ipc';
import type { MockTransport } from '../../ipc/mock';
import { mount, settle, type Mounted } from '../../test/render';
import { EmbeddedTerminal } from './EmbeddedTerminal';
import { createFakeWidget, fakeWidgets, FakeResizeObserver, feishuBackEnd, type FakeWidget } from './testing';

// The first render loads React and the Markdown renderer: slow on a busy machine.
vi.setConfig({ testTimeout: 30_000 });

let mock: MockTransport;
let m: Mounted | null = null;
let clipboard: { text: string; readText: () => Promise<string>; writeText: (t: string) => Promise<void> };

beforeEach(() => {
  vi.stubGlobal('ResizeObserver', FakeResizeObserver);
  FakeResizeObserver.all = [];
  fakeWidgets.length = 0;
  clipboard = {
    text: '',
    readText: async () => clipboard.text,
    writeText: async (t: string) => {
      clipboard.text = t;
    },
  };
  vi.stubGlobal('navigator', { ...navigator, clipboard });
  mock = feishuBackEnd();
  setTransport(mock);
});
afterEach(() => {
  m?.unmount();
  m = null;
  setTransport(null);
  vi.unstubAllGlobals();
});

async function frame() {
  await act(async () => {
    await new Promise((r) => requestAnimationFrame(() => r(null)));
  });
  await settle();
  await settle();
}

async function started(onStarted?: () => void): Promise<FakeWidget> {
  m = mount(<EmbeddedTerminal onStarted={onStarted} createWidget={createFakeWidget} />);
  await frame();
  return fakeWidgets.at(-1)!;
}

// A started terminal whose writes answer only when the test says so, one
// answer a write, in order.
async function startedWithHeldWrites() {
  const w = await started();
  const answers: (() => void)[] = [];
  mock.on('terminal_write', () => new Promise<null>((r) => answers.push(() => r(null))));
  const writes = () => mock.callsOf('terminal_write').map((c) => c.args.data);
  return { w, answers, writes };
}

function keydown(init: KeyboardEventInit): KeyboardEvent {
  return new KeyboardEvent('keydown', { cancelable: true, ...init });
}

describe('the embedded terminal', () => {
  it('fits, spawns, then sizes the shell to the widget and reports the start', async () => {
    let starts = 0;
    const w = await started(() => (starts += 1));
    expect(w.container).toBe(m!.container.querySelector('[data-testid="embedded-terminal"]'));
    expect(w.fits).toBeGreaterThan(0);
    const order = mock.calls.filter((c) => c.cmd.startsWith('terminal_')).map((c) => c.cmd);
    expect(order).toEqual(['terminal_spawn', 'terminal_resize']);
    expect(mock.callsOf('terminal_resize')[0].args).toEqual({ cols: 100, rows: 30 });
    expect(starts).toBe(1);
  });

  it('a size change of the container fits again and resizes the shell', async () => {
    const w = await started();
    w.nextSize = { cols: 132, rows: 40 };
    act(() => FakeResizeObserver.all.at(-1)!.fire());
    expect(mock.callsOf('terminal_resize').at(-1)!.args).toEqual({ cols: 132, rows: 40 });
  });

  it('output is written as bytes, input goes out as UTF-8 byte lists', async () => {
    const w = await started();
    const bytes = Array.from(new TextEncoder().encode('你好'));
    act(() => mock.emit('terminal:data', bytes.slice(0, 4)));
    act(() => mock.emit('terminal:data', bytes.slice(4)));
    expect(w.written.map((b) => Array.from(b))).toEqual([bytes.slice(0, 4), bytes.slice(4)]);
    w.input!(new TextEncoder().encode('ls é\r'));
    expect(mock.callsOf('terminal_write').at(-1)!.args).toEqual({ data: [108, 115, 32, 0xc3, 0xa9, 13] });
  });

  it('input typed while a write is under way follows it, in order, in the next write', async () => {
    const { w, answers, writes } = await startedWithHeldWrites();
    w.input!(new TextEncoder().encode('e'));
    w.input!(new TextEncoder().encode('c'));
    w.input!(new TextEncoder().encode('ho'));
    await settle();
    expect(writes()).toEqual([[101]]);
    answers.shift()!();
    await settle();
    expect(writes()).toEqual([[101], [99, 104, 111]]);
  });

  // A paste into a program that reads nothing never finishes its write: the
  // signal keys must not wait behind it.
  it.each([
    { key: 'Ctrl+C', byte: 0x03 },
    { key: 'Ctrl+\\', byte: 0x1c },
    { key: 'Ctrl+Z', byte: 0x1a },
  ])('$key goes out at once while a write is under way, as one byte, and drops what waits', async ({ byte }) => {
    const { w, answers, writes } = await startedWithHeldWrites();
    const paste = Array.from(new TextEncoder().encode('sleep 1\r'.repeat(100)));
    w.input!(Uint8Array.from(paste));
    w.input!(new TextEncoder().encode('ls\r'));
    w.input!(Uint8Array.of(byte));
    await settle();
    expect(writes()).toEqual([paste, [byte]]);
    // What waited is gone, as the terminal drops what it holds.
    answers.shift()!();
    await settle();
    answers.shift()!();
    await settle();
    expect(writes()).toEqual([paste, [byte]]);
    // With nothing under way, the key is ordinary input.
    w.input!(Uint8Array.of(byte));
    w.input!(new TextEncoder().encode('x'));
    await settle();
    expect(writes().slice(-1)).toEqual([[byte]]);
  });

  // Ctrl+D ends the line typed before it: ahead of that line, it would end
  // the program and the line would run in the shell.
  it('Ctrl+D keeps its place after what was typed before it while a write is under way', async () => {
    const { w, answers, writes } = await startedWithHeldWrites();
    const paste = Array.from(new TextEncoder().encode('line\r'.repeat(1000)));
    w.input!(Uint8Array.from(paste));
    w.input!(new TextEncoder().encode('ls\r'));
    w.input!(Uint8Array.of(0x04));
    w.input!(new TextEncoder().encode('pwd'));
    await settle();
    expect(writes()).toEqual([paste]);
    answers.shift()!();
    await settle();
    expect(writes()).toEqual([paste, [108, 115, 13, 0x04, 112, 119, 100]]);
  });

  it('input typed before the shell has started waits for the spawn, then goes out in order', async () => {
    let spawnDone: () => void = () => {};
    mock.on('terminal_spawn', () => new Promise<null>((r) => (spawnDone = () => r(null))));
    const writes = () => mock.callsOf('terminal_write').map((c) => c.args.data);
    const w = await started();
    expect(mock.callsOf('terminal_spawn')).toHaveLength(1);
    w.input!(new TextEncoder().encode('ech'));
    w.input!(new TextEncoder().encode('o'));
    await settle();
    expect(writes()).toEqual([]);
    await act(async () => spawnDone());
    await settle();
    expect(writes()).toEqual([[101, 99, 104, 111]]);
    w.input!(new TextEncoder().encode('!'));
    await settle();
    expect(writes()).toEqual([[101, 99, 104, 111], [33]]);
  });

  it('Ctrl+C copies a selection and keeps it from the shell; without one it passes on', async () => {
    const w = await started();
    w.selection = 'copied text';
    const withSelection = keydown({ key: 'c', ctrlKey: true });
    expect(w.keyHandler!(withSelection)).toBe(false);
    await settle();
    expect(clipboard.text).toBe('copied text');
    w.selection = '';
    expect(w.keyHandler!(keydown({ key: 'c', ctrlKey: true }))).toBe(true);
    expect(w.keyHandler!(keydown({ key: 'C', ctrlKey: true, shiftKey: true }))).toBe(true);
    expect(w.keyHandler!(new KeyboardEvent('keyup', { key: 'v', ctrlKey: true }))).toBe(true);
  });

  it("Ctrl+V hands the clipboard to the widget's own paste, never straight to the shell", async () => {
    const w = await started();
    clipboard.text = 'echo looks-harmless\ntouch FILE';
    const writes = mock.callsOf('terminal_write').length;
    const e = keydown({ key: 'v', ctrlKey: true });
    expect(w.keyHandler!(e)).toBe(false);
    expect(e.defaultPrevented).toBe(true);
    await settle();
    expect(w.pasted).toEqual(['echo looks-harmless\ntouch FILE']);
    expect(mock.callsOf('terminal_write').slice(writes)).toEqual([]);
  });

  it('removal stops listening, kills the shell, stops watching and disposes of the widget', async () => {
    const w = await started();
    m!.unmount();
    m = null;
    expect(mock.listenerCount('terminal:data')).toBe(0);
    expect(mock.callsOf('terminal_kill')).toHaveLength(1);
    expect(FakeResizeObserver.all.at(-1)!.disconnected).toBe(true);
    expect(w.disposed).toBe(true);
  });

  it('removed before its first frame, it never spawns', async () => {
    m = mount(<EmbeddedTerminal createWidget={createFakeWidget} />);
    m.unmount();
    m = null;
    await frame();
    expect(mock.callsOf('terminal_spawn')).toHaveLength(0);
  });
});
