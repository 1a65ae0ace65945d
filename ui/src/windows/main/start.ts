// What the main page runs before it draws anything: the dictation driver
// with the hotkeys' and the session's events, the stored settings and the
// hotkeys' registration once they are read. Drawing the page in software
// takes long enough that a press at launch would otherwise wait for it; the
// page script runs this as soon as it loads and the page's root takes it
// over when it mounts.

import { registerHotkeys } from '../../api/commands';
import type { HotkeyMigration } from '../../api/types';
import { listen, listenAtOnce, transport, type Unlisten } from '../../ipc';
import { hotkeyMigrationsStore, registerShortcuts, RepairedButNotRegisteredError } from '../../stores/hotkeys';
import { setSessionError, setSessionState, type SessionStateName } from '../../stores/session';
import { followSettings, settingsStore } from '../../stores/settings';
import { createDictationDriver, HOTKEY_EVENTS, type HotkeyKind } from './driver';

export interface MainPageStart {
  // Settles once the registration has been asked for, or the first read of
  // the settings failed.
  asked: Promise<void>;
  // Whether a hotkey has started a dictation that has not ended.
  dictating(): boolean;
  stop(): void;
}

export type Listener = [event: string, handler: (payload: unknown) => void];

// Registers a group of listeners; when they are released before the group is
// in place, each one is removed as soon as its registration completes.
export function listenGroup(listeners: Listener[], failure: string, register = listen): () => void {
  let released = false;
  const removers: Unlisten[] = [];
  for (const [event, handler] of listeners) {
    register(event, handler).then(
      (unlisten) => {
        if (released) unlisten();
        else removers.push(unlisten);
      },
      (e) => console.error(failure, e),
    );
  }
  return () => {
    released = true;
    for (const r of removers.splice(0)) r();
  };
}

function announce(replaced: HotkeyMigration[]): void {
  if (replaced.length === 0) return;
  console.info('[hotkey] auto-migrated invalid keys:', replaced);
  hotkeyMigrationsStore.set({ migrations: replaced });
}

// The pages, by their transport, whose registration was asked for: a start
// taken over again (React's strict mode mounts twice) asks no second time.
const registeredPages = new WeakSet<object>();

// Once in the life of the page, with the first settings read. A repair was
// saved whatever became of the registration, so it is always announced.
function registerOnceLoaded(asked: () => void): () => void {
  let registered = false;
  const check = () => {
    const { isLoaded, loadError } = settingsStore.get();
    if (!isLoaded && loadError) asked();
    if (registered || !isLoaded) return;
    registered = true;
    stop();
    asked();
    const page = transport();
    if (registeredPages.has(page)) return;
    registeredPages.add(page);
    const shortcuts = { ...settingsStore.get().config.hotkey };
    registerShortcuts(shortcuts, registerHotkeys).then(
      (replaced) => {
        console.info('[hotkey] registered:', shortcuts);
        announce(replaced);
      },
      (e) => {
        console.error('[hotkey] register failed:', e);
        if (e instanceof RepairedButNotRegisteredError) announce(e.repaired);
      },
    );
  };
  const stop = settingsStore.subscribe(check);
  check();
  return stop;
}

export function startMainPage(): MainPageStart {
  const driver = createDictationDriver();
  const listeners: Listener[] = [
    // Told in the order they came, so a press is decided on the state before it.
    ['session:state_changed', (p) => setSessionState((p as { state: SessionStateName }).state)],
    // Shown until the next recording starts.
    ['session:error', (p) => setSessionError((p as { message: string }).message)],
  ];
  for (const kind of Object.keys(HOTKEY_EVENTS) as HotkeyKind[]) {
    listeners.push([HOTKEY_EVENTS[kind].pressed, () => void driver.press(kind)]);
    listeners.push([HOTKEY_EVENTS[kind].released, () => driver.release(kind)]);
  }
  const stopListening = listenGroup(listeners, 'Failed to bind hotkey and session events', listenAtOnce);
  const releaseSettings = followSettings();
  let asked = () => {};
  const askedPromise = new Promise<void>((resolve) => (asked = resolve));
  const stopRegistering = registerOnceLoaded(asked);
  return {
    asked: askedPromise,
    dictating: () => driver.busy(),
    stop() {
      stopListening();
      stopRegistering();
      releaseSettings();
      driver.dispose();
    },
  };
}

// How long the page's code waits for the registration to be asked for: a
// back end slow to answer must not keep the page from drawing.
export const PAGE_CODE_WAITS_AT_MOST_MS = 150;

let early: MainPageStart | null = null;

// Run by the page script before the page's code has loaded; settles when
// that code may load. Its parsing would hold the answers the registration
// waits for, while the registration asked first costs the page a few
// milliseconds.
export function startMainPageEarly(): Promise<void> {
  early ??= startMainPage();
  const waited = new Promise<void>((resolve) => setTimeout(resolve, PAGE_CODE_WAITS_AT_MOST_MS));
  return Promise.race([early.asked, waited]);
}

// The start run early, or a new one when none was.
export function takeMainPageStart(): MainPageStart {
  const taken = early ?? startMainPage();
  early = null;
  return taken;
}
