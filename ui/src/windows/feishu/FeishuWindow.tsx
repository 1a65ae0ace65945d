// The Feishu window's page: the sign-in check, then the setup guide or the
// main view, inside edges that resize the frameless window.

import { useEffect, useState } from 'react';
import { ResizeEdges } from '../ResizeEdges';
import { feishu } from './api';
import { FeishuMainView, TitleBar } from './FeishuMainView';
import { FeishuSetupGuide } from './FeishuSetupGuide';
import { parseAuthStatus } from './format';

export type FeishuView = 'checking' | 'need-setup' | 'switch-app' | 'ready';

export function FeishuWindow() {
  const [view, setView] = useState<FeishuView>('checking');

  useEffect(() => {
    let gone = false;
    feishu
      .authStatus()
      .then((text) => (parseAuthStatus(text).logged_in ? 'ready' : 'need-setup'))
      .catch(() => 'need-setup' as const)
      .then((next) => {
        if (!gone) setView(next);
      });
    return () => {
      gone = true;
    };
  }, []);

  return (
    <div
      data-page="飞书"
      data-view={view}
      className="relative flex h-full w-full flex-col overflow-hidden bg-neutral-100 text-neutral-900 dark:bg-[#0f0f13] dark:text-neutral-100"
    >
      <div className="pointer-events-none absolute -top-24 -left-24 h-80 w-80 rounded-full bg-blue-500/10 blur-3xl" />
      <div className="pointer-events-none absolute -right-24 -bottom-24 h-80 w-80 rounded-full bg-indigo-500/10 blur-3xl" />
      <div className="relative flex min-h-0 flex-1 flex-col">
        <TitleBar />
        {view === 'checking' && (
          <div className="flex flex-1 items-center justify-center text-neutral-500">正在检查飞书 CLI…</div>
        )}
        {(view === 'need-setup' || view === 'switch-app') && (
          <div className="min-h-0 flex-1">
            <FeishuSetupGuide forced={view === 'switch-app'} onComplete={() => setView('ready')} />
          </div>
        )}
        {view === 'ready' && <FeishuMainView onSwitchApp={() => setView('switch-app')} />}
      </div>
      {/* No frame around the window: its edges resize it. */}
      <ResizeEdges />
    </div>
  );
}
