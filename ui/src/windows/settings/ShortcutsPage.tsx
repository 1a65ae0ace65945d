// Shortcuts: three fields that capture a key combination and commit it on
// the first release; none takes the shortcut of another. A shortcut that
// could not be registered (another application holds it) says so under its
// own field, whichever field's change asked for the registration.

import type { HotkeyConfig } from '../../api/types';
import { useHotkeyFailure } from '../../stores/hotkeys';
import { tookEffect, useSettings } from '../../stores/settings';
import { noteAnswer, useOnScreen, usePageLabel, useRefusal } from './refusals';
import { useShortcutCapture, type OtherShortcut } from '../shortcutCapture';
import { writeSection } from './write';

const FIELDS: { key: keyof HotkeyConfig; title: string; line: string; optional: boolean }[] = [
  { key: 'toggle', title: '语音输入（切换）', line: '按一次开始，再按一次停止', optional: false },
  { key: 'toggleTranslate', title: '翻译输入（切换）', line: '按一次开始，再按一次停止，自动翻译', optional: true },
  { key: 'toggleChat', title: '随便说（切换）', line: '按一次开始提问，再按一次停止，AI 回答显示在悬浮窗', optional: true },
];

export function ShortcutsPage() {
  const { config } = useSettings();
  return (
    <div className="space-y-3">
      {FIELDS.map((f) => (
        <ShortcutField
          key={f.key}
          field={f}
          current={config.hotkey[f.key]}
          others={FIELDS.filter((o) => o.key !== f.key).map((o) => ({ title: o.title, value: config.hotkey[o.key] }))}
        />
      ))}
    </div>
  );
}

function ShortcutField({
  field,
  current,
  others,
}: {
  field: (typeof FIELDS)[number];
  current: string;
  others: OtherShortcut[];
}) {
  // A change that runs all the same (unsaved) is noted beyond the page, as
  // any control's: it still shows after 快捷键 was left.
  const name = `hotkey.${field.key}`;
  const page = usePageLabel();
  useOnScreen(name);
  const note = useRefusal(name);
  const { capturing, refusal, input } = useShortcutCapture(
    current,
    async (value) => {
      const answer = await writeSection('hotkey', { [field.key]: value });
      if (answer !== null && !tookEffect(answer)) return answer;
      noteAnswer(name, value, answer, page);
      return null;
    },
    others,
  );
  const failure = useHotkeyFailure(field.key, current);

  return (
    <div className="rounded-xl bg-neutral-50 px-4 py-3 dark:bg-white/5">
      <div className="flex items-center gap-3">
        <div className="min-w-0 flex-1">
          <div className="text-sm font-medium">{field.title}</div>
          <div className="text-xs text-neutral-500 dark:text-neutral-400">{field.line}</div>
        </div>
        <input
          {...input}
          aria-label={`${field.title} shortcut`}
          placeholder={field.optional ? '未设置（可选）' : '按下快捷键'}
          className={`w-[180px] rounded-lg border px-3 py-1.5 text-center font-mono text-sm outline-none ${
            capturing
              ? 'border-indigo-500 bg-indigo-50 ring-2 ring-indigo-500/30 dark:bg-indigo-500/15'
              : 'border-neutral-200 bg-white dark:border-white/10 dark:bg-neutral-800'
          }`}
        />
      </div>
      {/* Always takes its space, so nothing moves when a line shows. */}
      <p className="mt-1 h-4 truncate text-right text-[11px]">
        {refusal ? (
          <span data-testid="shortcut-reserved" title={refusal} className="text-red-500">{refusal}</span>
        ) : capturing ? (
          <span className="text-indigo-500">请按下想修改的按键组合</span>
        ) : note ? (
          <span data-testid="shortcut-note" title={note.reason} className="text-red-500">{note.reason}</span>
        ) : failure ? (
          <span data-testid="shortcut-failed" title={failure} className="text-red-500">{failure}</span>
        ) : null}
      </p>
    </div>
  );
}
