// Asked when the main window is closed without a stored close action.

import { useRef, useState } from 'react';
import { updateConfig } from '../../stores/settings';
import { useStore } from '../../stores/store';
import { trayStore } from '../../stores/tray';
import { confirmClose, type CloseChoice } from './windowActions';

const CHOICES: { value: CloseChoice; title: string; detail: string }[] = [
  { value: 'minimize', title: '最小化到托盘', detail: '保持后台运行' },
  { value: 'quit', title: '退出程序', detail: '完全关闭 talvo' },
];

export function CloseDialog({ onDismiss }: { onDismiss: () => void }) {
  const [choice, setChoice] = useState<CloseChoice>('minimize');
  const [remember, setRemember] = useState(false);
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const trayShown = useStore(trayStore, (s) => s.shown);
  // 取消 while the choice is being written calls the close off: the write
  // goes on, the quit or the minimise does not follow it.
  const calledOff = useRef(false);
  const cancel = () => {
    calledOff.current = true;
    onDismiss();
  };
  return (
    // A click outside the panel does nothing.
    <div data-testid="close-dialog" className="fixed inset-0 z-50 flex items-center justify-center bg-black/50 backdrop-blur-sm">
      <div role="dialog" aria-label="关闭 talvo" className="w-[300px] rounded-xl bg-white p-5 text-neutral-800 shadow-xl dark:bg-neutral-800 dark:text-neutral-100">
        <h2 className="text-base font-semibold">关闭 talvo</h2>
        <p className="mt-1 text-xs text-neutral-500 dark:text-neutral-400">选择关闭窗口时的行为</p>
        {!trayShown && (
          <p data-testid="no-tray" className="mt-2 text-xs text-amber-600 dark:text-amber-400">
            桌面上没有显示托盘图标的地方，最小化会收到任务栏，而不是托盘
          </p>
        )}
        <div className="mt-4 flex flex-col gap-2">
          {CHOICES.map((c) => (
            <label
              key={c.value}
              className={`flex cursor-pointer items-center gap-3 rounded-lg border p-3 ${
                choice === c.value ? 'border-indigo-500 bg-indigo-500/10' : 'border-neutral-200 dark:border-neutral-700'
              }`}
            >
              <input
                type="radio"
                name="close-choice"
                value={c.value}
                checked={choice === c.value}
                onChange={() => setChoice(c.value)}
              />
              <span>
                <span className="block text-sm font-medium">{c.title}</span>
                <span className="block text-xs text-neutral-500 dark:text-neutral-400">{c.detail}</span>
              </span>
            </label>
          ))}
        </div>
        <label className="mt-3 flex items-center gap-2 text-xs">
          <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
          不再提示
        </label>
        {failure && (
          <p data-testid="close-failure" role="alert" className="mt-2 text-xs text-red-600 dark:text-red-400">
            {failure}
          </p>
        )}
        <div className="mt-4 flex justify-end gap-2">
          <button type="button" className="rounded-md px-3 py-1.5 text-sm hover:bg-black/5 dark:hover:bg-white/10" onClick={cancel}>
            取消
          </button>
          <button
            type="button"
            className="rounded-md bg-indigo-500 px-3 py-1.5 text-sm text-white hover:bg-indigo-600 disabled:opacity-50"
            disabled={saving}
            onClick={async () => {
              setSaving(true);
              setFailure(null);
              const failed = await confirmClose(choice, remember, updateConfig, () => !calledOff.current);
              if (calledOff.current) return;
              setSaving(false);
              if (failed) setFailure(failed);
              else onDismiss();
            }}
          >
            {saving ? '正在保存…' : '确认'}
          </button>
        </div>
      </div>
    </div>
  );
}
