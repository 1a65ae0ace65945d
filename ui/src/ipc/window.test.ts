import { afterEach, describe, expect, it } from 'vitest';
import { setTransport } from './index';
import { MockTransport } from './mock';
import { currentWindow, FOCUS_CHANGED_EVENT } from './window';

describe('currentWindow', () => {
  afterEach(() => setTransport(null));

  it('names each operation as the permission set does, with its arguments', async () => {
    const mock = new MockTransport();
    for (const cmd of [
      'window:show', 'window:hide', 'window:minimize', 'window:toggle-maximize', 'window:set-size',
      'window:set-position', 'window:set-always-on-top', 'window:start-dragging', 'window:start-resize-dragging',
    ]) {
      mock.answer(cmd, null);
    }
    mock.answer('window:current-monitor', { position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 2 });
    mock.answer('window:scale-factor', 2);
    setTransport(mock);

    await currentWindow.show();
    await currentWindow.hide();
    await currentWindow.minimize();
    await currentWindow.toggleMaximize();
    await currentWindow.setSize(360, 160);
    await currentWindow.setPosition(780, 458);
    await currentWindow.setAlwaysOnTop(true);
    await currentWindow.startDragging();
    await currentWindow.startResizeDragging('SouthEast');
    await expect(currentWindow.currentMonitor()).resolves.toEqual({
      position: { x: 0, y: 0 },
      size: { width: 1920, height: 1080 },
      scaleFactor: 2,
    });
    await expect(currentWindow.scaleFactor()).resolves.toBe(2);
    expect(mock.calls).toEqual([
      { cmd: 'window:show', args: {} },
      { cmd: 'window:hide', args: {} },
      { cmd: 'window:minimize', args: {} },
      { cmd: 'window:toggle-maximize', args: {} },
      { cmd: 'window:set-size', args: { width: 360, height: 160 } },
      { cmd: 'window:set-position', args: { x: 780, y: 458 } },
      { cmd: 'window:set-always-on-top', args: { value: true } },
      { cmd: 'window:start-dragging', args: {} },
      { cmd: 'window:start-resize-dragging', args: { direction: 'SouthEast' } },
      { cmd: 'window:current-monitor', args: {} },
      { cmd: 'window:scale-factor', args: {} },
    ]);
  });

  it('a refused operation rejects with the shell text', async () => {
    setTransport(new MockTransport().fail('window:show', 'operation `window:show` is not allowed for window `x`'));
    await expect(currentWindow.show()).rejects.toThrow('operation `window:show` is not allowed for window `x`');
  });

  it('hears its own focus changes', async () => {
    const mock = new MockTransport();
    setTransport(mock);
    const seen: boolean[] = [];
    const stop = await currentWindow.onFocusChanged((f) => seen.push(f));
    mock.emit(FOCUS_CHANGED_EVENT, true);
    mock.emit(FOCUS_CHANGED_EVENT, false);
    stop();
    mock.emit(FOCUS_CHANGED_EVENT, true);
    expect(seen).toEqual([true, false]);
  });
});
