// The settings view, shown in the settings window and as the main window's
// modal: a sidebar of seven pages and the current page's controls. Every
// control writes its whole settings section.

import { useState, type ComponentType } from 'react';
import { useSettings } from '../../stores/settings';
import { UNSAVED_STRIP_TEXT, useUnsavedSettings } from '../../stores/unsaved';
import { saveTypedSecrets } from './controls';
import { GeneralPage } from './GeneralPage';
import { PAGE_ICONS, CrossIcon } from './icons';
import { AboutPage, PrivacyPage, TranslationPage } from './InfoPages';
import { PolishPage } from './PolishPage';
import { RecognitionPage } from './RecognitionPage';
import { SettingsPageLabel, usePanelOnScreen, useRefusalsElsewhere } from './refusals';
import { ShortcutsPage } from './ShortcutsPage';
import './settings.css';

type PageId = 'general' | 'shortcuts' | 'recognition' | 'polish' | 'translation' | 'privacy' | 'about';

const PAGES: { id: PageId; label: string; view: ComponentType }[] = [
  { id: 'general', label: '通用', view: GeneralPage },
  { id: 'shortcuts', label: '快捷键', view: ShortcutsPage },
  { id: 'recognition', label: '语音识别', view: RecognitionPage },
  { id: 'polish', label: 'AI 润色', view: PolishPage },
  { id: 'translation', label: '翻译', view: TranslationPage },
  { id: 'privacy', label: '隐私', view: PrivacyPage },
  { id: 'about', label: '关于', view: AboutPage },
];

export function SettingsPanel({ onClose }: { onClose: () => void }) {
  const [pageId, setPageId] = useState<PageId>('general');
  const page = PAGES.find((p) => p.id === pageId)!;
  const View = page.view;
  usePanelOnScreen();
  const refusedElsewhere = useRefusalsElsewhere();
  const { isLoaded, loadError } = useSettings();
  // Followed so that a note of a change running unsaved goes once any save
  // (another window's, a dictation's record) has written it; shown here
  // too, so a window opened afresh says what runs unsaved.
  const unsaved = useUnsavedSettings();
  return (
    <div
      data-page="设置面板"
      data-testid="settings-panel"
      className="animate-settings-in relative flex h-full w-full overflow-hidden bg-white text-neutral-800 dark:bg-neutral-900 dark:text-neutral-100"
    >
      <div className="pointer-events-none absolute -top-24 -left-24 h-72 w-72 rounded-full bg-indigo-500 opacity-10 blur-3xl" />
      <div className="pointer-events-none absolute -right-24 -bottom-24 h-72 w-72 rounded-full bg-purple-500 opacity-10 blur-3xl" />
      <nav className="relative w-[220px] shrink-0 space-y-1 border-r border-neutral-200 p-3 dark:border-white/10">
        {PAGES.map((p) => (
          <button
            key={p.id}
            type="button"
            data-page-id={p.id}
            aria-current={p.id === pageId ? 'page' : undefined}
            onClick={() => setPageId(p.id)}
            className={`flex w-full items-center gap-2 rounded-lg px-3 py-2 text-left text-sm ${
              p.id === pageId
                ? 'bg-indigo-50 text-indigo-600 dark:bg-indigo-500/15 dark:text-indigo-300'
                : 'text-neutral-600 hover:bg-neutral-100 dark:text-neutral-300 dark:hover:bg-white/5'
            }`}
          >
            {PAGE_ICONS[p.id]}
            {p.label}
          </button>
        ))}
      </nav>
      <div className="relative flex min-w-0 flex-1 flex-col">
        <div data-drag-region className="flex h-10 shrink-0 items-center justify-end px-2">
          <button
            type="button"
            aria-label="Close window"
            onClick={() => {
              saveTypedSecrets();
              onClose();
            }}
            className="rounded-lg p-1.5 text-neutral-500 hover:bg-neutral-100 dark:hover:bg-white/10"
          >
            <CrossIcon />
          </button>
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto px-8 pb-8">
          <header className="mb-6">
            <h2 data-testid="settings-title" className="text-[24px] font-bold">{page.label}</h2>
            <p className="text-sm text-neutral-500 dark:text-neutral-400">调整 talvo 行为与偏好</p>
            {/* A refused key or id whose field is not on this page. */}
            {unsaved !== null && (
              <p role="status" data-testid="settings-unsaved" className="mt-2 text-xs text-amber-600 dark:text-amber-400">
                {`${UNSAVED_STRIP_TEXT}${unsaved}`}
              </p>
            )}
            {refusedElsewhere && (
              <p role="alert" data-testid="settings-refusals" className="mt-2 text-xs whitespace-pre-line text-red-500">
                {refusedElsewhere}
              </p>
            )}
          </header>
          {/* No control shows defaults the settings have not replaced yet. */}
          {isLoaded ? (
            <div key={page.id} className="animate-settings-page-in">
              <SettingsPageLabel.Provider value={page.label}>
                <View />
              </SettingsPageLabel.Provider>
            </div>
          ) : loadError !== null ? (
            <p role="alert" data-testid="settings-load-error" className="text-sm text-red-500">
              读取设置失败：{loadError}
            </p>
          ) : (
            <p data-testid="settings-loading" className="text-sm text-neutral-500 dark:text-neutral-400">正在读取设置…</p>
          )}
        </div>
      </div>
    </div>
  );
}
