// Shortcuts the back end replaced at registration because they did not parse.

import type { HotkeyMigration } from '../../api/types';

export function HotkeyBanner({ migrations, onDismiss }: { migrations: HotkeyMigration[]; onDismiss: () => void }) {
  if (migrations.length === 0) return null;
  return (
    <div data-testid="hotkey-banner" className="fixed inset-x-0 top-0 z-40 flex items-center gap-2 bg-amber-500 px-4 py-2 text-sm text-white">
      <span aria-hidden="true">⚠</span>
      {/* A paragraph, so a screen reader reads the sentence; WebKit leaves a
          bare span beside a button out of the page's accessible text. */}
      <p className="flex-1">
        {'检测到 ' + migrations.length + ' 个无效热键已自动修正：'}
        {migrations.map((m) => (
          <span key={m.field}>
            <span className="font-mono">{m.field}</span>
            {'（' + m.oldValue + ' → ' + m.newValue + '）'}
          </span>
        ))}
        {'，请前往设置确认。'}
      </p>
      <button type="button" aria-label="关闭提示" onClick={onDismiss}>
        ✕
      </button>
    </div>
  );
}
