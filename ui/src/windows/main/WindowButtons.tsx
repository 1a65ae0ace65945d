// The main window's minimize, maximize and close buttons (title bar).

import { settingsStore } from '../../stores/settings';
import { closeMainWindow, minimizeMainWindow, toggleMaximizeMainWindow } from './windowActions';

const BUTTON = 'flex h-10 w-10 items-center justify-center text-neutral-500 transition-colors dark:text-neutral-400';

export function WindowButtons({ onAskClose }: { onAskClose: () => void }) {
  return (
    <div className="flex">
      <button
        type="button"
        aria-label="Minimize window"
        className={`${BUTTON} hover:bg-black/5 dark:hover:bg-white/10`}
        onClick={() => minimizeMainWindow(settingsStore.get().config.general)}
      >
        <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
          <path d="M2 6h8" stroke="currentColor" strokeWidth="1.2" />
        </svg>
      </button>
      <button
        type="button"
        aria-label="Toggle maximize window"
        className={`${BUTTON} hover:bg-black/5 dark:hover:bg-white/10`}
        onClick={toggleMaximizeMainWindow}
      >
        <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
          <rect x="2" y="2" width="8" height="8" fill="none" stroke="currentColor" strokeWidth="1.2" />
        </svg>
      </button>
      <button
        type="button"
        aria-label="Close window"
        className={`${BUTTON} hover:bg-red-500 hover:text-white`}
        onClick={() => {
          if (!closeMainWindow(settingsStore.get().config.general)) onAskClose();
        }}
      >
        <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
          <path d="M2.5 2.5l7 7M9.5 2.5l-7 7" stroke="currentColor" strokeWidth="1.2" />
        </svg>
      </button>
    </div>
  );
}
