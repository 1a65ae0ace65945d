// The desktop shell's road: the page posts each call text to the script
// message handler "talvo" and the reply is the answer text; the shell hands
// every event text to window.__talvoReceive. The shell knows which window
// posted a call by its web view, whatever the page says of itself.

import { EventHub } from './events';
import { CommandError, type CommandArgs, type EventHandler, type Transport, type Unlisten } from './transport';
import { callText, MALFORMED_ANSWER_TEXT, readIncoming } from './wire';

export const DESKTOP_HANDLER = 'talvo';
export const DESKTOP_RECEIVER = '__talvoReceive';
export const DESKTOP_CALL_FAILED_TEXT = 'the desktop shell did not take the call';

export interface MessageHandler {
  postMessage(text: string): Promise<unknown>;
}

interface DesktopGlobal {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  [DESKTOP_RECEIVER]?: (text: string) => void;
}

// The shell's handler when the page runs in the desktop shell, else null.
export function desktopHandler(target: unknown = globalThis): MessageHandler | null {
  const handler = (target as DesktopGlobal).webkit?.messageHandlers?.[DESKTOP_HANDLER];
  return handler && typeof handler.postMessage === 'function' ? handler : null;
}

export class DesktopTransport implements Transport {
  private nextId = 1;
  private readonly hub = new EventHub();

  constructor(
    private readonly handler: MessageHandler,
    target: unknown = globalThis,
  ) {
    (target as DesktopGlobal)[DESKTOP_RECEIVER] = (text: string) => this.receive(text);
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

  listenerCount(event: string): number {
    return this.hub.count(event);
  }

  private receive(text: string): void {
    const m = readIncoming(text);
    if (m?.kind === 'event') this.hub.dispatch(m.event, m.payload);
  }
}
