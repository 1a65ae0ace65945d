// General: theme, language, start at login and the tray.

import { useEffect, useState } from 'react';
import { errorText, invoke } from '../../ipc';
import { useSettings } from '../../stores/settings';
import { useStore } from '../../stores/store';
import { setTheme, viewStore } from '../../stores/view';
import { ControlNote, Heading, Select, SwitchRow, useNotedWrite } from './controls';
import { shownLanguage } from './engines';
import { writeSection } from './write';

const LANGUAGES = [
  ['en-US', 'English'],
  ['zh-CN', '中文（简体）'],
  ['ja-JP', '日本語'],
] as const;

// Turned on here, yet the session's entry starts nothing at login.
export const AUTOSTART_STALE_TEXT =
  '登录时不会启动 talvo：登录启动项已被移除或停用，或它指向的程序已不在。重新打开开关即可恢复。';

export function GeneralPage() {
  const { config } = useSettings();
  const theme = useStore(viewStore, (s) => s.theme);
  const [autostartError, setAutostartError] = useState<string | null>(null);
  const [switching, setSwitching] = useState(false);
  const languageWrite = useNotedWrite('general.language');
  const trayWrite = useNotedWrite('general.minimizeToTray');
  const autostartWrite = useNotedWrite('general.autoStart');

  // What the entry on disk says: the desktop's own start-up tool may have
  // removed it behind talvo's back. Until it is read, the setting stands in.
  const [entry, setEntry] = useState<boolean | null>(null);

  useEffect(() => {
    let gone = false;
    invoke<boolean>('get_autostart').then(
      (on) => {
        if (!gone) setEntry(on);
      },
      (e) => {
        if (!gone) setAutostartError(`无法读取登录启动项：${errorText(e)}`);
      },
    );
    return () => {
      gone = true;
    };
  }, []);

  // The system's entry first; the setting only records what took effect.
  const switchAutostart = async (enabled: boolean) => {
    setAutostartError(null);
    setSwitching(true);
    try {
      await invoke('set_autostart', { enabled });
      setEntry(enabled);
      // The system's entry is made; the setting's own answer shows beside the switch.
      await autostartWrite(enabled, () => writeSection('general', { autoStart: enabled }));
    } catch (e) {
      setAutostartError(errorText(e));
    } finally {
      setSwitching(false);
    }
  };

  return (
    <div className="space-y-6">
      <section>
        <Heading>外观主题</Heading>
        <div className="flex gap-2">
          {(
            [
              ['light', '浅色'],
              ['dark', '深色'],
            ] as const
          ).map(([value, label]) => (
            <button
              key={value}
              type="button"
              aria-pressed={theme === value}
              onClick={() => setTheme(value)}
              className={`flex-1 rounded-lg border px-3 py-2 text-sm ${
                theme === value
                  ? 'border-indigo-500 bg-indigo-50 text-indigo-600 dark:bg-indigo-500/15 dark:text-indigo-300'
                  : 'border-neutral-200 dark:border-white/10'
              }`}
            >
              {label}
            </button>
          ))}
        </div>
      </section>
      <section>
        <Heading>界面语言</Heading>
        <Select
          label="界面语言"
          value={shownLanguage(config.general.language)}
          options={LANGUAGES}
          onChange={(language) => void languageWrite(language, () => writeSection('general', { language }))}
        />
        <ControlNote name="general.language" />
      </section>
      <section>
        <Heading>开机启动</Heading>
        <SwitchRow
          title="登录时启动"
          line="开机后自动启动 talvo"
          on={entry ?? config.general.autoStart}
          disabled={switching}
          onChange={(on) => void switchAutostart(on)}
        >
          <ControlNote name="general.autoStart" />
          {entry === false && config.general.autoStart && (
            <p data-testid="autostart-stale" className="mt-2 text-xs text-amber-600">
              {AUTOSTART_STALE_TEXT}
            </p>
          )}
          {autostartError !== null && (
            <p data-testid="autostart-error" className="mt-2 text-xs text-red-500">
              {autostartError}
            </p>
          )}
        </SwitchRow>
      </section>
      <section>
        <Heading>托盘</Heading>
        <SwitchRow
          title="最小化到托盘"
          line="关闭窗口时保持 talvo 在系统托盘运行"
          on={config.general.minimizeToTray}
          onChange={(minimizeToTray) => void trayWrite(minimizeToTray, () => writeSection('general', { minimizeToTray }))}
        >
          <ControlNote name="general.minimizeToTray" />
        </SwitchRow>
      </section>
    </div>
  );
}
