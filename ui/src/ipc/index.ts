// The page's one road to the back end, picked at start: the desktop shell's
// message handler when the page runs in it, else the bridge named by the
// page address. Tests install a MockTransport with setTransport.

import { BridgeTransport, bridgeSocketUrl } from './bridge';
import { currentPageAddress } from './address';
import { DesktopTransport, desktopHandler } from './desktop';
import { installDragRegions } from './dragRegions';
import {
  CommandError,
  type CommandArgs,
  type Transport,
  type Unlisten,
} from './transport';

export { CommandError, errorText } from './transport';
export type { Transport, Unlisten, CommandArgs } from './transport';

export const NO_TOKEN_TEXT = 'the page address carries no bridge token';

let current: Transport | null = null;

// Refuses every call when the page was opened without a token, so a page
// opened by hand gets nothing instead of a confusing socket failure.
class UnconnectedTransport implements Transport {
  invoke(): Promise<unknown> {
    return Promise.reject(new CommandError(NO_TOKEN_TEXT));
  }
  listen(): Promise<Unlisten> {
    return Promise.reject(new CommandError(NO_TOKEN_TEXT));
  }
}

function defaultTransport(): Transport {
  const handler = desktopHandler();
  if (handler) {
    const desktop = new DesktopTransport(handler, globalThis, { holdUntilListening: true });
    if (typeof document !== 'undefined') installDragRegions(document, (cmd) => desktop.invoke(cmd, {}));
    return desktop;
  }
  const { label, token } = currentPageAddress();
  if (!token) return new UnconnectedTransport();
  return new BridgeTransport(bridgeSocketUrl(location.host, label, token));
}

export function setTransport(t: Transport | null): void {
  current = t;
}

// Picks the transport now rather than at the first call, so the desktop
// shell's events reach the page from its start.
export function startTransport(): void {
  transport();
}

// Registrations not yet in place, so the page can tell when its parts hear
// every event sent from now on.
const registering = new Set<Promise<unknown>>();

async function registrationsSettled(): Promise<void> {
  while (registering.size > 0) await Promise.allSettled([...registering]);
}

// The page's parts have mounted and listen: events held until now reach them.
// Once the registrations they made are in place, the page says so on its
// root element (`data-ready`), which is what anything driving it waits for.
export function pageListening(): void {
  const t = transport();
  if (t instanceof DesktopTransport) t.pageListening();
  void registrationsSettled().then(() => {
    if (typeof document !== 'undefined') document.documentElement.dataset.ready = 'true';
  });
}

export function transport(): Transport {
  current ??= defaultTransport();
  return current;
}

// Whether the page is served to a browser by the bridge, where no native
// dialog can be shown.
export function inBrowserBridge(): boolean {
  return transport() instanceof BridgeTransport;
}

export function invoke<T = unknown>(cmd: string, args: CommandArgs = {}): Promise<T> {
  return transport().invoke(cmd, args) as Promise<T>;
}

export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return track(transport().listen(event, handler as (payload: unknown) => void));
}

// Like `listen`, for a part that runs before the page mounts: the events the
// desktop shell holds for the page until it listens reach it at once.
export function listenAtOnce<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const t = transport();
  const h = handler as (payload: unknown) => void;
  return track(t instanceof DesktopTransport ? t.listenAtOnce(event, h) : t.listen(event, h));
}

function track(registration: Promise<Unlisten>): Promise<Unlisten> {
  registering.add(registration);
  const settled = () => void registering.delete(registration);
  registration.then(settled, settled);
  return registration;
}
