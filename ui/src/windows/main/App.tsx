// The main window's root: the onboarding or the dashboard with the settings
// modal, and the dictation driver, which alone turns the global hotkeys into
// session commands. It also shows its window at start, re-registers the
// hotkeys once the settings have loaded and keeps the sign-in fresh.

import { useEffect, useRef, useState } from 'react';
import { authRefreshIfNeeded, registerHotkeys } from '../../api/commands';
import type { HotkeyMigration } from '../../api/types';
import { listen, type Unlisten } from '../../ipc';
import { currentWindow } from '../../ipc/window';
import { refreshAccount } from '../../stores/account';
import { registerShortcuts, RepairedButNotRegisteredError } from '../../stores/hotkeys';
import { setSessionError, setSessionState, type SessionStateName } from '../../stores/session';
import { useSettings } from '../../stores/settings';
import { useStore } from '../../stores/store';
import { loadConfigNotice } from '../../stores/configNotice';
import { followTray } from '../../stores/tray';
import { setActiveView, viewStore } from '../../stores/view';
import { Dashboard, isPageId, type PageId } from './dashboard/Dashboard';
import { createDictationDriver, HOTKEY_EVENTS, type HotkeyKind } from './driver';
import { HotkeyBanner } from './HotkeyBanner';
import { Onboarding } from './onboarding/Onboarding';
import { SettingsModal } from './SettingsModal';

export const KEEP_ALIVE_INTERVAL_MS = 10 * 60 * 1000;

type Listener = [event: string, handler: (payload: unknown) => void];

// Registers a group of listeners; when the page goes before the group is in
// place, each one is removed as soon as its registration completes.
function listenGroup(listeners: Listener[], failure: string): () => void {
  let disposed = false;
  const removers: Unlisten[] = [];
  for (const [event, handler] of listeners) {
    listen(event, handler).then(
      (unlisten) => {
        if (disposed) unlisten();
        else removers.push(unlisten);
      },
      (e) => console.error(failure, e),
    );
  }
  return () => {
    disposed = true;
    for (const r of removers.splice(0)) r();
  };
}

// `&page=<id>` in the page address opens the dashboard on that page; it is
// how the integrations page, which the sidebar does not list, is reached.
function pageFromAddress(): PageId | undefined {
  const id = typeof location === 'undefined' ? null : new URLSearchParams(location.search).get('page');
  return isPageId(id) ? id : undefined;
}

function keepSignInFresh(): void {
  authRefreshIfNeeded()
    .catch(() => undefined)
    .finally(() => void refreshAccount());
}

export function App() {
  const { config, isLoaded } = useSettings();
  const activeView = useStore(viewStore, (s) => s.activeView);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [migrations, setMigrations] = useState<HotkeyMigration[]>([]);
  const registered = useRef(false);

  useEffect(() => {
    currentWindow.show().catch((e) => console.error('Failed to show window', e));
    const driver = createDictationDriver();
    const hotkeys: Listener[] = [];
    for (const kind of Object.keys(HOTKEY_EVENTS) as HotkeyKind[]) {
      hotkeys.push([HOTKEY_EVENTS[kind].pressed, () => void driver.press(kind)]);
      hotkeys.push([HOTKEY_EVENTS[kind].released, () => driver.release(kind)]);
    }
    const stops = [
      listenGroup(hotkeys, 'Failed to bind hotkey events'),
      listenGroup(
        [
          ['session:state_changed', (p) => setSessionState((p as { state: SessionStateName }).state)],
          // Shown until the next recording starts.
          ['session:error', (p) => setSessionError((p as { message: string }).message)],
        ],
        'Failed to bind backend session events',
      ),
      listenGroup(
        [
          ['config:updated', () => void refreshAccount()],
          ['tray:show_window', () => setActiveView('main')],
        ],
        'Failed to bind window events',
      ),
    ];
    const stopFollowingTray = followTray();
    void loadConfigNotice();
    keepSignInFresh();
    const keepAlive = setInterval(keepSignInFresh, KEEP_ALIVE_INTERVAL_MS);
    return () => {
      stopFollowingTray();
      clearInterval(keepAlive);
      driver.dispose();
      for (const stop of stops) stop();
    };
  }, []);

  // Once in the life of the page, when the settings have loaded. A repair
  // was saved whatever became of the registration, so it is always shown.
  useEffect(() => {
    if (!isLoaded || registered.current) return;
    registered.current = true;
    const shortcuts = { ...config.hotkey };
    const announce = (replaced: HotkeyMigration[]) => {
      if (replaced.length === 0) return;
      console.info('[hotkey] auto-migrated invalid keys:', replaced);
      setMigrations(replaced);
    };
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
  }, [isLoaded, config.hotkey]);

  const onboardingCompleted = config.general.onboardingCompleted;
  useEffect(() => {
    if (isLoaded && !onboardingCompleted) setActiveView('onboarding');
  }, [isLoaded, onboardingCompleted]);

  if (activeView === 'onboarding') return <Onboarding />;
  return (
    <>
      <Dashboard onOpenSettings={() => setSettingsOpen(true)} initialPage={pageFromAddress()} />
      <HotkeyBanner migrations={migrations} onDismiss={() => setMigrations([])} />
      {settingsOpen && <SettingsModal onClose={() => setSettingsOpen(false)} />}
    </>
  );
}
