// The settings window's page: the settings view, whose close hides the window.

import { useEffect } from 'react';
import { currentWindow } from '../../ipc/window';
import { followLostShortcuts } from '../../stores/hotkeys';
import { settingsStore, whenSettingsLoaded } from '../../stores/settings';
import { SettingsPanel } from './SettingsPanel';

export function SettingsWindow() {
  // The shortcuts page tells of a shortcut a keyboard change cost, as the
  // main window does.
  useEffect(() => followLostShortcuts(() => settingsStore.get().config.hotkey, whenSettingsLoaded), []);
  return (
    <div data-page="设置" className="h-full w-full">
      <SettingsPanel onClose={() => currentWindow.hide().catch((e) => console.warn('[settings] hide failed', e))} />
    </div>
  );
}
