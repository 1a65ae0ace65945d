// The two things a page can do with the back end: call a named command and
// listen for a named event. The bridge and the test mock both provide them.

export type Unlisten = () => void;
export type EventHandler = (payload: unknown) => void;
export type CommandArgs = Record<string, unknown>;

export interface Transport {
  // Resolves with the command's value; rejects with a CommandError carrying
  // the back end's error text.
  invoke(cmd: string, args: CommandArgs): Promise<unknown>;
  // Resolves once the handler is in place and events can reach it.
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
}

// A failed command. The message is the back end's text, unchanged, so pages
// can show it and match on it.
export class CommandError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'CommandError';
  }
}

// The text of any rejection: an Error's message, or the value as text.
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : String(e);
}
