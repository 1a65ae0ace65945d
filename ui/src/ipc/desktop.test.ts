import { describe, expect, it, vi } from 'vitest';
import {
  DESKTOP_CALL_FAILED_TEXT,
  DESKTOP_RECEIVER,
  DesktopTransport,
  desktopHandler,
  type MessageHandler,
} from './desktop';
import { installDragRegions } from './dragRegions';
import { CommandError } from './transport';
import { MALFORMED_ANSWER_TEXT } from './wire';

// Stands in for WebKit's script message handler: records the posted texts
// and replies through a scripted back end.
function fakeShell(reply: (call: { id: number; cmd: string; args: unknown }) => unknown) {
  const posted: string[] = [];
  const handler: MessageHandler = {
    postMessage: async (text: string) => {
      posted.push(text);
      return reply(JSON.parse(text));
    },
  };
  const target: Record<string, unknown> = {};
  const transport = new DesktopTransport(handler, target);
  const push = (text: string) => (target[DESKTOP_RECEIVER] as (t: string) => void)(text);
  return { transport, posted, push };
}

describe('desktopHandler', () => {
  it.each<[string, unknown, boolean]>([
    ['the shell registered "talvo"', { webkit: { messageHandlers: { talvo: { postMessage: () => {} } } } }, true],
    ['a browser without WebKit handlers', {}, false],
    ['another handler only', { webkit: { messageHandlers: { other: { postMessage: () => {} } } } }, false],
    ['a "talvo" that cannot post', { webkit: { messageHandlers: { talvo: {} } } }, false],
  ])('%s → %s', (_, target, found) => {
    expect(desktopHandler(target) !== null).toBe(found);
  });
});

describe('DesktopTransport', () => {
  it('posts the call text and resolves with the answer the reply carries', async () => {
    const { transport, posted } = fakeShell(({ id, cmd, args }) =>
      JSON.stringify({ id, ok: true, value: { cmd, args } }),
    );
    await expect(transport.invoke('get_config', {})).resolves.toEqual({ cmd: 'get_config', args: {} });
    await expect(transport.invoke('set_audio_device', { deviceId: '麦克风' })).resolves.toEqual({
      cmd: 'set_audio_device',
      args: { deviceId: '麦克风' },
    });
    expect(posted.map((t) => JSON.parse(t))).toEqual([
      { id: 1, cmd: 'get_config', args: {} },
      { id: 2, cmd: 'set_audio_device', args: { deviceId: '麦克风' } },
    ]);
  });

  it.each<[string, (id: number) => unknown, string]>([
    ['an error answer rejects with the back end text', (id) => JSON.stringify({ id, ok: false, error: 'Command nope not found' }), 'Command nope not found'],
    ['an answer to another call is never a result', (id) => JSON.stringify({ id: id + 1, ok: true, value: 1 }), MALFORMED_ANSWER_TEXT],
    ['an event is never an answer', () => JSON.stringify({ event: 'x', payload: 1 }), MALFORMED_ANSWER_TEXT],
    ['a reply that is no text of ours', () => undefined, MALFORMED_ANSWER_TEXT],
    ['ok given as a string', (id) => JSON.stringify({ id, ok: 'true', value: 1 }), MALFORMED_ANSWER_TEXT],
  ])('%s', async (_, reply, text) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { transport } = fakeShell(({ id }) => reply(id));
    const err = await transport.invoke('x', {}).then(() => null, (e: Error) => e);
    expect(err).toBeInstanceOf(CommandError);
    expect(err?.message).toBe(text);
    warn.mockRestore();
  });

  it('a post the shell refuses fails the call with a text of its own', async () => {
    const handler: MessageHandler = { postMessage: () => Promise.reject(new Error('a call must be a text')) };
    const transport = new DesktopTransport(handler, {});
    await expect(transport.invoke('x', {})).rejects.toThrow(DESKTOP_CALL_FAILED_TEXT);
  });

  it('delivers pushed events to every registration until it is released, and nothing else', async () => {
    const { transport, push } = fakeShell(() => null);
    const got: unknown[] = [];
    const stopA = await transport.listen('config:updated', (p) => got.push(['a', p]));
    const stopB = await transport.listen('config:updated', (p) => got.push(['b', p]));
    push(JSON.stringify({ event: 'config:updated', payload: null }));
    push(JSON.stringify({ event: 'app:status', payload: { ready: true } }));
    push(JSON.stringify({ id: 1, ok: true, value: 1 }));
    stopA();
    push(JSON.stringify({ event: 'config:updated' }));
    stopB();
    push(JSON.stringify({ event: 'config:updated' }));
    expect(got).toEqual([['a', null], ['b', null], ['b', null]]);
    expect(transport.listenerCount('config:updated')).toBe(0);
  });
});

describe('installDragRegions', () => {
  function press(el: Element, init: MouseEventInit) {
    el.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true, ...init }));
  }

  it.each<[string, string, MouseEventInit, string[]]>([
    ['a press on a drag region moves the window', 'region', { button: 0, detail: 1 }, ['window:start-dragging']],
    ['a double click on it toggles maximise', 'region', { button: 0, detail: 2 }, ['window:internal-toggle-maximize']],
    ['the right button does nothing', 'region', { button: 2, detail: 1 }, []],
    ['a button inside the region keeps its click', 'button', { button: 0, detail: 1 }, []],
    ['elsewhere nothing happens', 'other', { button: 0, detail: 1 }, []],
  ])('%s', (_, which, init, expected) => {
    document.body.innerHTML =
      '<div id="region" data-drag-region><button id="button">x</button></div><div id="other"></div>';
    const calls: string[] = [];
    const remove = installDragRegions(document, async (cmd) => calls.push(cmd));
    press(document.getElementById(which)!, init);
    remove();
    press(document.getElementById(which)!, init);
    expect(calls).toEqual(expected);
  });
});
