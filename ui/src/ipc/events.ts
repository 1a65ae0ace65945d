// The page-side registry of event handlers behind a transport.

import type { EventHandler, Unlisten } from './transport';

export class EventHub {
  private readonly handlers = new Map<string, Set<EventHandler>>();

  // Each registration is its own entry, so one handler registered twice is
  // released one registration at a time.
  add(event: string, handler: EventHandler): Unlisten {
    const entry: EventHandler = (p) => handler(p);
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    set.add(entry);
    return () => {
      set!.delete(entry);
    };
  }

  // A failing handler is reported and does not keep the others from running.
  dispatch(event: string, payload: unknown): void {
    for (const handler of [...(this.handlers.get(event) ?? [])]) {
      try {
        handler(payload);
      } catch (e) {
        console.error(`[ipc] handler of ${event} failed:`, e);
      }
    }
  }

  count(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }
}
