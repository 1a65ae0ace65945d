// The settings panel over the dashboard; a click on the overlay closes it.

import { SettingsPanel } from '../settings/SettingsPanel';

export function SettingsModal({ onClose }: { onClose: () => void }) {
  return (
    <div
      data-testid="settings-modal"
      className="animate-fade-in fixed inset-0 z-30 flex items-center justify-center bg-black/40 backdrop-blur-[2px]"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="animate-panel-in h-[580px] max-h-[calc(100vh-48px)] w-[820px] max-w-[calc(100vw-48px)] overflow-hidden rounded-2xl bg-white shadow-2xl dark:bg-neutral-900">
        <SettingsPanel onClose={onClose} />
      </div>
    </div>
  );
}
