// The main window. For now it shows that the back end answers: the
// dictation shortcut from the loaded settings.

import { formatShortcut } from '../../lib/shortcut';
import { useSettings } from '../../stores/settings';

export function MainWindow() {
  const { config, isLoaded } = useSettings();
  return (
    <div data-page="main" className="flex h-full w-full flex-col items-center justify-center gap-2 bg-white text-neutral-800 dark:bg-neutral-900 dark:text-neutral-100">
      <h1 className="text-xl font-semibold">talvo</h1>
      <p data-testid="settings-state" className="text-neutral-500 dark:text-neutral-400">
        {isLoaded ? '设置已加载' : '正在连接…'}
      </p>
      {isLoaded && (
        <p>
          听写快捷键：<span data-testid="hotkey-toggle" className="font-mono text-indigo-500">{formatShortcut(config.hotkey.toggle)}</span>
        </p>
      )}
    </div>
  );
}
