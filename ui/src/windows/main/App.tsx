// The main window's root: the onboarding or the dashboard with the settings
// modal. It takes over the page's start (./start: the dictation driver, which
// alone turns the global hotkeys into session commands, and the hotkeys'
// registration), shows its window at start and keeps the sign-in fresh.

import { useEffect, useState } from 'react';
import { authRefreshIfNeeded } from '../../api/commands';
import { currentWindow } from '../../ipc/window';
import { refreshAccount } from '../../stores/account';
import { followLostShortcuts, hotkeyMigrationsStore } from '../../stores/hotkeys';
import { settingsStore, useSettings, whenSettingsLoaded } from '../../stores/settings';
import { useStore } from '../../stores/store';
import { loadConfigNotice } from '../../stores/configNotice';
import { followTray } from '../../stores/tray';
import { setActiveView, viewStore } from '../../stores/view';
import { Dashboard, isPageId, type PageId } from './dashboard/Dashboard';
import { HotkeyBanner } from './HotkeyBanner';
import { Onboarding } from './onboarding/Onboarding';
import { SettingsModal } from './SettingsModal';
import { listenGroup, takeMainPageStart } from './start';

export const KEEP_ALIVE_INTERVAL_MS = 10 * 60 * 1000;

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
  const migrations = useStore(hotkeyMigrationsStore, (s) => s.migrations);

  useEffect(() => {
    const started = takeMainPageStart();
    // The hotkeys work before the page has drawn: a dictation begun by then
    // goes to the application the user is in, which the window would take
    // the focus from.
    if (!started.dictating()) currentWindow.show().catch((e) => console.error('Failed to show window', e));
    const stopWindowEvents = listenGroup(
      [
        ['config:updated', () => void refreshAccount()],
        ['tray:show_window', () => setActiveView('main')],
      ],
      'Failed to bind window events',
    );
    const stopFollowingTray = followTray();
    const stopFollowingLostShortcuts = followLostShortcuts(() => settingsStore.get().config.hotkey, whenSettingsLoaded);
    void loadConfigNotice();
    keepSignInFresh();
    const keepAlive = setInterval(keepSignInFresh, KEEP_ALIVE_INTERVAL_MS);
    return () => {
      stopFollowingTray();
      stopFollowingLostShortcuts();
      clearInterval(keepAlive);
      stopWindowEvents();
      started.stop();
    };
  }, []);

  const onboardingCompleted = config.general.onboardingCompleted;
  useEffect(() => {
    if (isLoaded && !onboardingCompleted) setActiveView('onboarding');
  }, [isLoaded, onboardingCompleted]);

  if (activeView === 'onboarding') return <Onboarding />;
  return (
    <>
      <Dashboard onOpenSettings={() => setSettingsOpen(true)} initialPage={pageFromAddress()} />
      <HotkeyBanner migrations={migrations} onDismiss={() => hotkeyMigrationsStore.set({ migrations: [] })} />
      {settingsOpen && <SettingsModal onClose={() => setSettingsOpen(false)} />}
    </>
  );
}
