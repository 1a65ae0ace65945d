// The pieces every onboarding step shares: its heading and the navigation bar.

import type { ReactNode } from 'react';

export function StepHeading({ title, text }: { title: string; text: string }) {
  return (
    <>
      <h1 className="mb-2 text-xl font-semibold">{title}</h1>
      <p className="mb-6 text-sm text-neutral-500 dark:text-neutral-400">{text}</p>
    </>
  );
}

export interface NavBarProps {
  onBack: () => void;
  onSkip?: () => void;
  mainLabel?: string;
  onMain: () => void;
  busy?: boolean;
}

export function NavBar({ onBack, onSkip, mainLabel = '下一步', onMain, busy = false }: NavBarProps) {
  return (
    <div className="mt-8 flex items-center justify-between">
      {/* Not while the step saves: the save's end would bring it back. */}
      <button type="button" onClick={onBack} disabled={busy} className="rounded-lg px-3 py-2 text-sm text-neutral-500 hover:bg-neutral-100 disabled:opacity-60 dark:hover:bg-neutral-700">
        上一步
      </button>
      <div className="flex items-center gap-2">
        {onSkip && (
          <button type="button" onClick={onSkip} disabled={busy} className="rounded-lg px-3 py-2 text-sm text-neutral-500 hover:bg-neutral-100 dark:hover:bg-neutral-700">
            跳过
          </button>
        )}
        <button
          type="button"
          onClick={onMain}
          disabled={busy}
          className="rounded-lg bg-blue-500 px-4 py-2 text-sm font-medium text-white hover:bg-blue-600 disabled:opacity-60"
        >
          {mainLabel}
        </button>
      </div>
    </div>
  );
}

export function ErrorBox({ children, testId }: { children: ReactNode; testId?: string }) {
  return (
    <div role="alert" data-testid={testId} className="mb-4 rounded-lg border border-red-200 bg-red-50 px-3 py-2 text-sm text-red-600 dark:border-red-500/30 dark:bg-red-500/10 dark:text-red-400">
      {children}
    </div>
  );
}

// Why a save was refused, under the field it names.
export function FieldTrouble({ children, testId }: { children: ReactNode; testId: string }) {
  return (
    <span role="alert" data-testid={testId} className="mt-1 block text-xs text-red-500 dark:text-red-400">
      {children}
    </span>
  );
}
