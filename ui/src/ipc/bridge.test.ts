import { afterEach, describe, expect, it, vi } from 'vitest';
import { WebSocket as WsClient, WebSocketServer, type WebSocket as ServerSocket } from 'ws';
import {
  BridgeTransport,
  bridgeSocketUrl,
  CONNECT_FAILED_TEXT,
  CONNECTION_CLOSED_TEXT,
  MALFORMED_ANSWER_TEXT,
  type SocketLike,
} from './bridge';
import { CommandError } from './transport';

// A socket the test drives by hand.
class ScriptedSocket implements SocketLike {
  readyState = 0;
  sent: unknown[] = [];
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  constructor(readonly url: string) {}
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  close() {
    this.readyState = 3;
    this.onclose?.({});
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  reply(msg: unknown) {
    this.onmessage?.({ data: typeof msg === 'string' ? msg : JSON.stringify(msg) });
  }
}

function scripted() {
  const sockets: ScriptedSocket[] = [];
  const bridge = new BridgeTransport('ws://test/ipc', (url) => {
    const s = new ScriptedSocket(url);
    sockets.push(s);
    return s;
  });
  return { bridge, sockets };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('bridgeSocketUrl', () => {
  it('puts the label and the token in the query, escaped', () => {
    expect(bridgeSocketUrl('127.0.0.1:4321', 'dictionary-toast', 'a+b/c=')).toBe(
      'ws://127.0.0.1:4321/ipc?window=dictionary-toast&token=a%2Bb%2Fc%3D',
    );
  });
});

describe('BridgeTransport with a scripted socket', () => {
  it('sends calls once the socket is open, with increasing ids', async () => {
    const { bridge, sockets } = scripted();
    const a = bridge.invoke('get_config', {});
    const b = bridge.invoke('set_audio_device', { deviceId: 'mic' });
    await flush();
    expect(sockets).toHaveLength(1);
    expect(sockets[0].sent).toEqual([]);
    sockets[0].open();
    await flush();
    expect(sockets[0].sent).toEqual([
      { id: 1, cmd: 'get_config', args: {} },
      { id: 2, cmd: 'set_audio_device', args: { deviceId: 'mic' } },
    ]);
    sockets[0].reply({ id: 2, ok: true, value: null });
    sockets[0].reply({ id: 1, ok: true, value: { general: {} } });
    await expect(a).resolves.toEqual({ general: {} });
    await expect(b).resolves.toBeNull();
  });

  it.each<[string, unknown, string]>([
    ['an error answer rejects with the back end text', { id: 1, ok: false, error: 'Command nope not found' }, 'Command nope not found'],
    ['an answer without ok is never a result', { id: 1, value: 42 }, MALFORMED_ANSWER_TEXT],
    ['ok given as a string is never a result', { id: 1, ok: 'true', value: 42 }, MALFORMED_ANSWER_TEXT],
    ['an error answer without text is never a result', { id: 1, ok: false }, MALFORMED_ANSWER_TEXT],
  ])('%s', async (_, answer, text) => {
    const { bridge, sockets } = scripted();
    const call = bridge.invoke('x', {});
    await flush();
    sockets[0].open();
    await flush();
    sockets[0].reply(answer);
    const err = await call.then(() => null, (e: Error) => e);
    expect(err).toBeInstanceOf(CommandError);
    expect(err?.message).toBe(text);
  });

  it('an ok answer without a value resolves to null', async () => {
    const { bridge, sockets } = scripted();
    const call = bridge.invoke('x', {});
    await flush();
    sockets[0].open();
    await flush();
    sockets[0].reply({ id: 1, ok: true });
    await expect(call).resolves.toBeNull();
  });

  it('ignores unreadable messages and answers of unknown ids', async () => {
    const { bridge, sockets } = scripted();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const call = bridge.invoke('x', {});
    await flush();
    sockets[0].open();
    await flush();
    sockets[0].reply('not json');
    sockets[0].reply({ id: 99, ok: true, value: 1 });
    sockets[0].reply({ id: 1, ok: true, value: 7 });
    await expect(call).resolves.toBe(7);
    expect(warn).toHaveBeenCalled();
  });

  it('delivers events to every registration until it is released', async () => {
    const { bridge, sockets } = scripted();
    const got: unknown[] = [];
    const pending = bridge.listen('config:updated', (p) => got.push(['a', p]));
    await flush();
    sockets[0].open();
    const stopA = await pending;
    const stopB = await bridge.listen('config:updated', (p) => got.push(['b', p]));
    sockets[0].reply({ event: 'config:updated', payload: null });
    sockets[0].reply({ event: 'app:status', payload: { ready: true } });
    stopA();
    sockets[0].reply({ event: 'config:updated' });
    stopB();
    sockets[0].reply({ event: 'config:updated' });
    expect(got).toEqual([['a', null], ['b', null], ['b', null]]);
    expect(bridge.listenerCount('config:updated')).toBe(0);
  });

  it('a throwing handler does not keep the others from their event', async () => {
    const { bridge, sockets } = scripted();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const got: unknown[] = [];
    const pending = bridge.listen('e', () => {
      throw new Error('bad handler');
    });
    await flush();
    sockets[0].open();
    await pending;
    await bridge.listen('e', (p) => got.push(p));
    sockets[0].reply({ event: 'e', payload: 1 });
    expect(got).toEqual([1]);
    expect(error).toHaveBeenCalled();
  });

  it('a socket that never opens fails the calls and the registrations', async () => {
    const { bridge, sockets } = scripted();
    const call = bridge.invoke('x', {});
    const reg = bridge.listen('app:ready', () => {});
    await flush();
    sockets[0].close();
    await expect(call).rejects.toThrow(CONNECT_FAILED_TEXT);
    await expect(reg).rejects.toThrow(CONNECT_FAILED_TEXT);
  });

  it('a closing socket fails the calls in flight; the next call opens a new socket', async () => {
    const { bridge, sockets } = scripted();
    const call = bridge.invoke('stop_session', {});
    await flush();
    sockets[0].open();
    await flush();
    sockets[0].close();
    await expect(call).rejects.toThrow(CONNECTION_CLOSED_TEXT);

    const again = bridge.invoke('get_config', {});
    await flush();
    expect(sockets).toHaveLength(2);
    sockets[1].open();
    await flush();
    expect(sockets[1].sent).toEqual([{ id: 2, cmd: 'get_config', args: {} }]);
    sockets[1].reply({ id: 2, ok: true, value: 'v' });
    await expect(again).resolves.toBe('v');
  });
});

describe('BridgeTransport over a real WebSocket on loopback', () => {
  let server: WebSocketServer | null = null;
  afterEach(async () => {
    await new Promise((r) => server?.close(r) ?? r(null));
    server = null;
  });

  it('a command and an event round-trip', async () => {
    const requests: string[] = [];
    server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
    server.on('connection', (sock: ServerSocket, req) => {
      requests.push(req.url ?? '');
      sock.on('message', (raw) => {
        const { id, cmd, args } = JSON.parse(String(raw));
        if (cmd === 'echo') sock.send(JSON.stringify({ id, ok: true, value: args }));
        else sock.send(JSON.stringify({ id, ok: false, error: `Command ${cmd} not found` }));
        sock.send(JSON.stringify({ event: 'app:status', payload: { after: cmd } }));
      });
    });
    await new Promise((r) => server!.on('listening', r));
    const { port } = server.address() as { port: number };

    // jsdom's own WebSocket cannot run under the test environment; ws speaks the same protocol.
    const bridge = new BridgeTransport(
      bridgeSocketUrl(`127.0.0.1:${port}`, 'floating', 'secret'),
      (url) => new WsClient(url) as unknown as SocketLike,
    );
    const events: unknown[] = [];
    await bridge.listen('app:status', (p) => events.push(p));
    await expect(bridge.invoke('echo', { text: '你好' })).resolves.toEqual({ text: '你好' });
    await expect(bridge.invoke('nope', {})).rejects.toThrow('Command nope not found');
    await vi.waitFor(() => expect(events).toEqual([{ after: 'echo' }, { after: 'nope' }]));
    expect(requests).toEqual(['/ipc?window=floating&token=secret']);
  });
});
