// The main window's dashboard: the sidebar of pages, the title bar with the
// account button and the window buttons (and their close dialog), the
// session error strip and the selected page. The settings modal belongs to
// the main window's root, which passes in the action that opens it.

import { useEffect, useState, type ReactNode } from 'react';
import { listen } from '../../../ipc';
import { DRAG_REGION_ATTRIBUTE } from '../../../ipc/dragRegions';
import { useSettings } from '../../../stores/settings';
import { CloseDialog } from '../CloseDialog';
import { ErrorStrip } from '../ErrorStrip';
import { DictionaryPage } from '../dictionary/DictionaryPage';
import { HistoryPage } from '../history/HistoryPage';
import { HomePage } from '../home/HomePage';
import { Icon, type IconName } from '../icons';
import { IntegrationsPage } from '../integrations/IntegrationsPage';
import { ProfilePage } from '../profile/ProfilePage';
import { WindowButtons } from '../WindowButtons';
import { AccountButton } from './AccountButton';
import { UsageGuide } from './UsageGuide';

// What the back end sends when the window manager closes the main window
// and the user must be asked.
export const CLOSE_REQUESTED_EVENT = 'main:close_requested';

export type PageId = 'home' | 'history' | 'dictionary' | 'profile' | 'integrations';

export interface DashboardProps {
  onOpenSettings: () => void;
  // Pages built elsewhere, in place of the dashboard's own.
  pages?: Partial<Record<PageId, ReactNode>>;
  // The page shown first; the home page by default.
  initialPage?: PageId;
}

const PAGES: readonly { id: PageId; label: string; icon: IconName }[] = [
  { id: 'home', label: '总览', icon: 'layout' },
  { id: 'history', label: '历史记录', icon: 'audioLines' },
  { id: 'dictionary', label: '词典', icon: 'book' },
  { id: 'profile', label: '账号与个性化', icon: 'user' },
  { id: 'integrations', label: '集成', icon: 'puzzle' },
];

// The integrations page is reached from elsewhere, never from the sidebar.
const SIDEBAR = PAGES.filter((p) => p.id !== 'integrations');

const dragRegion = { [DRAG_REGION_ATTRIBUTE]: '' };

export const isPageId = (id: string | null): id is PageId => PAGES.some((p) => p.id === id);

export function Dashboard({ onOpenSettings, pages, initialPage = 'home' }: DashboardProps) {
  const { isLoaded } = useSettings();
  const [page, setPage] = useState<PageId>(initialPage);
  const [guideOpen, setGuideOpen] = useState(false);
  const [closeDialogOpen, setCloseDialogOpen] = useState(false);

  // A close from the window manager without a stored close action asks, as
  // the close button does.
  useEffect(() => {
    let disposed = false;
    let unlisten: (() => void) | undefined;
    listen(CLOSE_REQUESTED_EVENT, () => setCloseDialogOpen(true)).then(
      (u) => {
        if (disposed) u();
        else unlisten = u;
      },
      (e) => console.error('Failed to bind the close request', e),
    );
    return () => {
      disposed = true;
      unlisten?.();
    };
  }, []);

  const content = (id: PageId): ReactNode => {
    if (pages?.[id]) return pages[id];
    switch (id) {
      case 'home':
        return <HomePage onOpenSettings={onOpenSettings} onOpenGuide={() => setGuideOpen(true)} />;
      case 'history':
        return <HistoryPage />;
      case 'dictionary':
        return <DictionaryPage />;
      case 'profile':
        return <ProfilePage />;
      case 'integrations':
        return <IntegrationsPage />;
    }
  };

  return (
    <div
      data-page="main"
      className="animate-dashboard-enter relative flex h-full w-full overflow-hidden bg-neutral-100 text-neutral-800 dark:bg-neutral-950 dark:text-neutral-100"
    >
      <div className="pointer-events-none absolute -top-32 -left-32 h-96 w-96 rounded-full bg-indigo-500/20 blur-3xl" />
      <div className="pointer-events-none absolute -right-32 -bottom-32 h-96 w-96 rounded-full bg-purple-500/20 blur-3xl" />

      <nav aria-label="页面" className="relative z-10 flex w-[220px] shrink-0 flex-col border-r border-neutral-200/70 p-4 dark:border-neutral-800">
        <div className="mb-6 flex items-center gap-2 px-2" {...dragRegion}>
          <div className="flex h-8 w-8 items-center justify-center rounded-lg bg-gradient-to-br from-indigo-500 to-purple-500 text-white">
            <Icon name="mic" size={16} />
          </div>
          <span className="text-base font-semibold">talvo</span>
          <span className="rounded bg-gradient-to-r from-indigo-500 to-purple-500 px-1.5 text-[10px] font-semibold text-white">Pro</span>
        </div>
        <ul className="flex flex-col gap-1">
          {SIDEBAR.map((p) => (
            <li key={p.id}>
              <button
                type="button"
                aria-current={page === p.id ? 'page' : undefined}
                onClick={() => setPage(p.id)}
                className={`flex w-full items-center gap-3 rounded-lg px-3 py-2 text-left ${
                  page === p.id
                    ? 'bg-indigo-500/10 font-medium text-indigo-600 dark:text-indigo-400'
                    : 'text-neutral-600 hover:bg-neutral-200/60 dark:text-neutral-400 dark:hover:bg-neutral-800/60'
                }`}
              >
                <Icon name={p.icon} />
                {p.label}
              </button>
            </li>
          ))}
        </ul>
        <button
          type="button"
          onClick={onOpenSettings}
          className="mt-auto flex w-full items-center gap-3 rounded-lg px-3 py-2 text-left text-neutral-600 hover:bg-neutral-200/60 dark:text-neutral-400 dark:hover:bg-neutral-800/60"
        >
          <Icon name="gear" />
          设置
        </button>
      </nav>

      <div className="relative z-10 flex min-w-0 flex-1 flex-col">
        <header className="flex h-10 shrink-0 items-center">
          <div className="h-full flex-1" data-testid="title-drag-region" {...dragRegion} />
          <AccountButton onOpenSettings={onOpenSettings} />
          <WindowButtons onAskClose={() => setCloseDialogOpen(true)} />
        </header>
        <ErrorStrip />
        <main className="thin-scrollbar min-h-0 flex-1 overflow-y-auto p-8">
          {isLoaded ? (
            <div key={page} className="animate-page-enter">
              {content(page)}
            </div>
          ) : (
            <p data-testid="settings-state" className="text-neutral-500">
              正在连接…
            </p>
          )}
        </main>
      </div>

      {guideOpen && <UsageGuide onClose={() => setGuideOpen(false)} />}
      {closeDialogOpen && <CloseDialog onDismiss={() => setCloseDialogOpen(false)} />}
    </div>
  );
}
