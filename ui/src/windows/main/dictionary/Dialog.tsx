// A dictionary dialog: a panel over a darkened, blurred overlay that covers
// the dashboard's main column.

import type { ReactNode } from 'react';

export function Dialog({ title, width, children }: { title: string; width: number; children: ReactNode }) {
  return (
    <div className="fixed inset-0 left-[220px] z-30 flex items-center justify-center bg-black/40 backdrop-blur-sm">
      <div
        role="dialog"
        aria-label={title}
        style={{ width }}
        className="animate-dialog-enter rounded-2xl bg-white p-6 shadow-xl dark:bg-neutral-900"
      >
        <h2 className="text-lg font-semibold">{title}</h2>
        {children}
      </div>
    </div>
  );
}

export const inputClass =
  'w-full rounded-lg border border-neutral-200 bg-transparent px-3 py-2 outline-none focus:border-indigo-400 dark:border-neutral-700';

export function DialogButtons({ onCancel, confirm, disabled, onConfirm }: { onCancel: () => void; confirm: string; disabled?: boolean; onConfirm: () => void }) {
  return (
    <div className="mt-5 flex justify-end gap-2">
      <button type="button" onClick={onCancel} className="rounded-lg px-4 py-1.5 hover:bg-neutral-100 dark:hover:bg-neutral-800">
        取消
      </button>
      <button
        type="button"
        disabled={disabled}
        onClick={onConfirm}
        className="rounded-lg bg-indigo-500 px-4 py-1.5 font-medium text-white hover:bg-indigo-600 disabled:opacity-50"
      >
        {confirm}
      </button>
    </div>
  );
}
