// Where the dashboard will sit: its title bar (drag region and window
// buttons), the error strip and the close dialog, over a page that shows
// that the back end answers (the dictation shortcut from the settings).

import { useState } from 'react';
import { DRAG_REGION_ATTRIBUTE } from '../../ipc/dragRegions';
import { formatShortcut } from '../../lib/shortcut';
import { settingsStore } from '../../stores/settings';
import { useStore } from '../../stores/store';
import { CloseDialog } from './CloseDialog';
import { ErrorStrip } from './ErrorStrip';
import { WindowButtons } from './WindowButtons';

export function DashboardPlaceholder({ onOpenSettings }: { onOpenSettings: () => void }) {
  const config = useStore(settingsStore, (s) => s.config);
  const isLoaded = useStore(settingsStore, (s) => s.isLoaded);
  const [closeDialog, setCloseDialog] = useState(false);
  return (
    <div data-page="main" className="flex h-full w-full flex-col bg-neutral-100 text-neutral-800 dark:bg-neutral-950 dark:text-neutral-100">
      <div className="flex h-10 shrink-0 items-center">
        <div {...{ [DRAG_REGION_ATTRIBUTE]: '' }} className="h-full flex-1" />
        <WindowButtons onAskClose={() => setCloseDialog(true)} />
      </div>
      <ErrorStrip />
      <div className="flex flex-1 flex-col items-center justify-center gap-2">
        <h1 className="text-xl font-semibold">talvo</h1>
        <p data-testid="settings-state" className="text-neutral-500 dark:text-neutral-400">
          {isLoaded ? '设置已加载' : '正在连接…'}
        </p>
        {isLoaded && (
          <p>
            听写快捷键：<span data-testid="hotkey-toggle" className="font-mono text-indigo-500">{formatShortcut(config.hotkey.toggle)}</span>
          </p>
        )}
        <button type="button" className="mt-2 rounded-md px-3 py-1 text-sm text-indigo-500 hover:bg-indigo-500/10" onClick={onOpenSettings}>
          设置
        </button>
      </div>
      {closeDialog && <CloseDialog onDismiss={() => setCloseDialog(false)} />}
    </div>
  );
}
