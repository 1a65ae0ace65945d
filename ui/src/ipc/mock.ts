// A scripted back end for tests: records every call, answers from scripted
// handlers, emits events on demand and can hold listener registrations back.

import { EventHub } from './events';
import {
  CommandError,
  errorText,
  type CommandArgs,
  type EventHandler,
  type Transport,
  type Unlisten,
} from './transport';

export interface RecordedCall {
  cmd: string;
  args: CommandArgs;
}

export type MockHandler = (args: CommandArgs) => unknown;

export class MockTransport implements Transport {
  readonly calls: RecordedCall[] = [];
  private readonly handlers = new Map<string, MockHandler>();
  private readonly hub = new EventHub();
  private held: (() => void)[] | null = null;
  private listenFailure: string | null = null;

  // Scripts a command. The handler's return value (or what its promise
  // resolves to) is the answer; a throw or rejection becomes the error text.
  on(cmd: string, handler: MockHandler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  answer(cmd: string, value: unknown): this {
    return this.on(cmd, () => value);
  }

  fail(cmd: string, text: string): this {
    return this.on(cmd, () => {
      throw new CommandError(text);
    });
  }

  // The handler scripted for `cmd`, to wrap it.
  handlerOf(cmd: string): MockHandler {
    const handler = this.handlers.get(cmd);
    if (!handler) throw new Error(`no handler for ${cmd}`);
    return handler;
  }

  callsOf(cmd: string): RecordedCall[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  async invoke(cmd: string, args: CommandArgs): Promise<unknown> {
    this.calls.push({ cmd, args });
    const handler = this.handlers.get(cmd);
    // The dispatcher's own answer to a name it does not know.
    if (!handler) throw new CommandError(`Command ${cmd} not found`);
    try {
      return (await handler(args)) ?? null;
    } catch (e) {
      throw e instanceof CommandError ? e : new CommandError(errorText(e));
    }
  }

  listen(event: string, handler: EventHandler): Promise<Unlisten> {
    if (this.listenFailure !== null) return Promise.reject(new CommandError(this.listenFailure));
    const register = (): Unlisten => this.hub.add(event, handler);
    if (this.held) {
      const queue = this.held;
      return new Promise((resolve) => queue.push(() => resolve(register())));
    }
    return Promise.resolve(register());
  }

  // Registrations made from now on stay pending until `releaseListens`.
  holdListens(): void {
    this.held ??= [];
  }

  releaseListens(): void {
    const queue = this.held ?? [];
    this.held = null;
    for (const done of queue) done();
  }

  // Registrations made from now on fail with this text (null: succeed again).
  failListens(text: string | null): void {
    this.listenFailure = text;
  }

  emit(event: string, payload: unknown = null): void {
    this.hub.dispatch(event, payload);
  }

  listenerCount(event: string): number {
    return this.hub.count(event);
  }
}
