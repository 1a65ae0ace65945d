// The back end's WebSocket bridge: one socket per window carries commands,
// their answers and the back end's events.
//
//   call    {"id":n,"cmd":"name","args":{...}}
//   answer  {"id":n,"ok":true,"value":...} | {"id":n,"ok":false,"error":"text"}
//   event   {"event":"name","payload":...}

import { EventHub } from './events';
import { callText, MALFORMED_ANSWER_TEXT, readIncoming } from './wire';
import {
  CommandError,
  type CommandArgs,
  type EventHandler,
  type Transport,
  type Unlisten,
} from './transport';

// The part of the browser's WebSocket the bridge uses, so tests can hand in
// a scripted socket.
export interface SocketLike {
  readonly readyState: number;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  send(data: string): void;
  close(): void;
}

export type SocketFactory = (url: string) => SocketLike;

export const CONNECT_FAILED_TEXT = 'bridge connection failed';
export const CONNECTION_CLOSED_TEXT = 'bridge connection closed';
export { MALFORMED_ANSWER_TEXT };

// ws://<host>/ipc?window=<label>&token=<token>, on the host that served the page.
export function bridgeSocketUrl(host: string, label: string, token: string): string {
  const q = new URLSearchParams({ window: label, token });
  return `ws://${host}/ipc?${q.toString()}`;
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
}

export class BridgeTransport implements Transport {
  private socket: SocketLike | null = null;
  private opening: Promise<SocketLike> | null = null;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly hub = new EventHub();

  constructor(
    private readonly url: string,
    private readonly factory: SocketFactory = (u) => new WebSocket(u) as unknown as SocketLike,
  ) {}

  async invoke(cmd: string, args: CommandArgs): Promise<unknown> {
    const socket = await this.connect();
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      try {
        socket.send(callText(id, cmd, args));
      } catch (e) {
        this.pending.delete(id);
        reject(new CommandError(CONNECTION_CLOSED_TEXT));
      }
    });
  }

  async listen(event: string, handler: EventHandler): Promise<Unlisten> {
    await this.connect();
    return this.hub.add(event, handler);
  }

  listenerCount(event: string): number {
    return this.hub.count(event);
  }

  // One socket at a time; a closed socket is replaced on the next use.
  private connect(): Promise<SocketLike> {
    if (this.opening) return this.opening;
    this.opening = new Promise<SocketLike>((resolve, reject) => {
      let socket: SocketLike;
      try {
        socket = this.factory(this.url);
      } catch {
        this.opening = null;
        reject(new CommandError(CONNECT_FAILED_TEXT));
        return;
      }
      let open = false;
      socket.onopen = () => {
        open = true;
        this.socket = socket;
        resolve(socket);
      };
      socket.onmessage = (ev) => this.receive(ev.data);
      socket.onerror = () => {
        // A close follows every error; the close handler does the work.
      };
      socket.onclose = () => {
        if (this.socket === socket) this.socket = null;
        this.opening = null;
        if (!open) {
          reject(new CommandError(CONNECT_FAILED_TEXT));
          return;
        }
        this.failPending(CONNECTION_CLOSED_TEXT);
      };
    });
    return this.opening;
  }

  private failPending(text: string): void {
    const waiting = [...this.pending.values()];
    this.pending.clear();
    for (const p of waiting) p.reject(new CommandError(text));
  }

  private receive(data: unknown): void {
    const m = readIncoming(data);
    if (!m) return;
    if (m.kind === 'event') {
      this.hub.dispatch(m.event, m.payload);
      return;
    }
    const p = this.pending.get(m.id);
    if (!p) return;
    this.pending.delete(m.id);
    if (m.ok) p.resolve(m.value);
    else p.reject(new CommandError(m.error));
  }
}
