// The desktop shell's road: the page posts each call text to the script
// message handler "talvo" and the reply is the answer text; the shell hands
// every event text to window.__talvoReceive. The shell knows which window
// posted a call by its web view, whatever the page says of itself.

import { EventHub } from './events';
import { CommandError, type CommandArgs, type EventHandler, type Transport, type Unlisten } from './transport';
import { callText, MALFORMED_ANSWER_TEXT, readIncoming } from './wire';

export const DESKTOP_HANDLER = 'talvo';
export const DESKTOP_RECEIVER = '__talvoReceive';
// Where the shell leaves the texts that came before the receiver was in place.
export const DESKTOP_PENDING = '__talvoPending';
export const DESKTOP_CALL_FAILED_TEXT = 'the desktop shell did not take the call';
// Events a page holds before its parts listen: far more than a page hears
// while it starts, and a page that never starts holds no more.
export const HELD_EVENTS_LIMIT = 1024;

export interface MessageHandler {
  postMessage(text: string): Promise<unknown>;
}

interface DesktopGlobal {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  [DESKTOP_RECEIVER]?: (text: string) => void;
  [DESKTOP_PENDING]?: unknown;
}

// The shell's handler when the page runs in the desktop shell, else null.
export function desktopHandler(target: unknown = globalThis): MessageHandler | null {
  const handler = (target as DesktopGlobal).webkit?.messageHandlers?.[DESKTOP_HANDLER];
  return handler && typeof handler.postMessage === 'function' ? handler : null;
}

export interface DesktopTransportOptions {
  // Events that arrive before the page has mounted wait for `pageListening`.
  // A window's page may load while a session runs (the shell loads some only
  // when they are first needed, holding what comes meanwhile); its first
  // events must reach the listeners its parts register when they mount.
  holdUntilListening?: boolean;
}

export class DesktopTransport implements Transport {
  private nextId = 1;
  private readonly hub = new EventHub();
  // Handlers that hear every event as it comes, held or not.
  private readonly atOnce = new EventHub();
  private held: { event: string; payload: unknown }[] | null;

  constructor(
    private readonly handler: MessageHandler,
    target: unknown = globalThis,
    options: DesktopTransportOptions = {},
  ) {
    this.held = options.holdUntilListening ? [] : null;
    const global = target as DesktopGlobal;
    global[DESKTOP_RECEIVER] = (text: string) => this.receive(text);
    const pending = global[DESKTOP_PENDING];
    delete global[DESKTOP_PENDING];
    if (Array.isArray(pending)) for (const text of pending) this.receive(String(text));
  }

  // The page has mounted: what was held reaches the listeners in order, after
  // the registrations its parts started while mounting have completed.
  pageListening(): void {
    if (this.held === null) return;
    setTimeout(() => {
      const held = this.held ?? [];
      this.held = null;
      for (const { event, payload } of held) this.hub.dispatch(event, payload);
    }, 0);
  }

  async invoke(cmd: string, args: CommandArgs): Promise<unknown> {
    const id = this.nextId++;
    let reply: unknown;
    try {
      reply = await this.handler.postMessage(callText(id, cmd, args));
    } catch {
      throw new CommandError(DESKTOP_CALL_FAILED_TEXT);
    }
    const m = readIncoming(reply);
    if (!m || m.kind !== 'answer' || m.id !== id) throw new CommandError(MALFORMED_ANSWER_TEXT);
    if (!m.ok) throw new CommandError(m.error);
    return m.value;
  }

  // Events arrive once the receiver is in place, which the constructor did.
  listen(event: string, handler: EventHandler): Promise<Unlisten> {
    return Promise.resolve(this.hub.add(event, handler));
  }

  // For a part that is in place before the page mounts (the main page's
  // hotkeys): it hears each event at once, while the page's other parts
  // still get the held ones when they listen.
  listenAtOnce(event: string, handler: EventHandler): Promise<Unlisten> {
    return Promise.resolve(this.atOnce.add(event, handler));
  }

  listenerCount(event: string): number {
    return this.hub.count(event) + this.atOnce.count(event);
  }

  private receive(text: string): void {
    const m = readIncoming(text);
    if (m?.kind !== 'event') return;
    this.atOnce.dispatch(m.event, m.payload);
    if (this.held === null) this.hub.dispatch(m.event, m.payload);
    else if (this.held.length < HELD_EVENTS_LIMIT) this.held.push({ event: m.event, payload: m.payload });
  }
}
