// The settings window's page: the settings view, whose close hides the window.

import { currentWindow } from '../../ipc/window';
import { SettingsPanel } from './SettingsPanel';

export function SettingsWindow() {
  return (
    <div data-page="设置" className="h-full w-full">
      <SettingsPanel onClose={() => currentWindow.hide().catch((e) => console.warn('[settings] hide failed', e))} />
    </div>
  );
}
