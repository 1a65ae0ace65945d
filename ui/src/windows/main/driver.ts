// The dictation driver: the one place that turns the global hotkeys into
// session commands. It decides on the last session state this window was
// told of, not on the back end's current one.

import { stopSession } from '../../api/commands';
import type { AppConfig, SessionConfig } from '../../api/types';
import { requestPermissionsIfNeeded, startSessionChecked, WorkflowNotReadyError } from '../../lib/readiness';
import { errorText } from '../../ipc';
import { currentWindow } from '../../ipc/window';
import { accountStore } from '../../stores/account';
import { sessionStateStore, setSessionError } from '../../stores/session';
import { settingsStore, whenSettingsLoaded } from '../../stores/settings';
import { setActiveView } from '../../stores/view';

// A release this long after the press that asked for the start stops the
// session (hold to talk); a shorter one leaves it recording (toggle use).
export const PUSH_TO_TALK_THRESHOLD_MS = 300;
// How long a refused start's reason stays in the dashboard's strip (a
// session's error stays until the next recording, see stores/session).
export const ERROR_DISPLAY_MS = 5_000;

export type HotkeyKind = 'toggle' | 'translate' | 'chat';

export const HOTKEY_EVENTS: Record<HotkeyKind, { pressed: string; released: string }> = {
  toggle: { pressed: 'hotkey:toggle_pressed', released: 'hotkey:toggle_released' },
  translate: { pressed: 'hotkey:toggle_translate_pressed', released: 'hotkey:toggle_translate_released' },
  chat: { pressed: 'hotkey:toggle_chat_pressed', released: 'hotkey:toggle_chat_released' },
};

// The name each hotkey's console lines use.
const LOG_NAME: Record<HotkeyKind, string> = { toggle: 'toggle', translate: 'toggle-translate', chat: 'chat' };

export function startOptions(kind: HotkeyKind, config: AppConfig): SessionConfig {
  if (kind === 'chat') return { mode: 'toggle', enablePolish: false, enableTranslation: false, enableChat: true };
  return { mode: 'toggle', enablePolish: config.polish.enabled, enableTranslation: kind === 'translate' };
}

export interface DictationDriver {
  press(kind: HotkeyKind): Promise<void>;
  release(kind: HotkeyKind): void;
  // Shows why a start was refused for ERROR_DISPLAY_MS; each clears on its
  // own timer, unless another error took its place meanwhile.
  showError(message: string): void;
  // Whether a press has asked for a dictation that has not ended.
  busy(): boolean;
  // Cancels the pending clearings.
  dispose(): void;
}

export function createDictationDriver(now: () => number = Date.now): DictationDriver {
  // Shared by the three hotkeys: set by the press that asks for a start,
  // cleared by the stop that a press or a long release causes.
  let pressTime: number | null = null;
  const timers = new Set<ReturnType<typeof setTimeout>>();

  const showError = (message: string) => {
    setSessionError(message);
    const t = setTimeout(() => {
      timers.delete(t);
      if (sessionStateStore.get().error === message) setSessionError(null);
    }, ERROR_DISPLAY_MS);
    timers.add(t);
  };

  const stop = (what: string) => {
    pressTime = null;
    stopSession().catch((e) => console.error(`Failed to ${what} session`, e));
  };

  return {
    async press(kind) {
      const { state } = sessionStateStore.get();
      if (state === 'recording') {
        stop(`stop ${LOG_NAME[kind]}`);
        return;
      }
      if (state !== 'idle') return;
      pressTime = now();
      // A press while the page starts (held for it until it listens) is
      // decided on the stored settings, not on the defaults shown until then.
      if (!settingsStore.get().isLoaded) {
        try {
          await whenSettingsLoaded();
        } catch (e) {
          pressTime = null;
          showError(`读取设置失败：${errorText(e)}`);
          return;
        }
      }
      const appConfig = settingsStore.get().config;
      const isLoggedIn = accountStore.get().status?.isLoggedIn ?? false;
      try {
        await startSessionChecked(startOptions(kind, appConfig), { appConfig, isLoggedIn });
      } catch (e) {
        if (!(e instanceof WorkflowNotReadyError)) {
          console.error(`Failed to start ${LOG_NAME[kind]} session`, e);
          return;
        }
        pressTime = null;
        setActiveView('main');
        currentWindow.show().catch((err) => console.error('Failed to show window', err));
        showError(e.message);
        await requestPermissionsIfNeeded(e.blockReason).catch((err) =>
          console.error('Failed to request permissions', err),
        );
      }
    },

    release(kind) {
      if (sessionStateStore.get().state !== 'recording') return;
      const held = pressTime === null ? 0 : now() - pressTime;
      if (held >= PUSH_TO_TALK_THRESHOLD_MS) stop(`PTT-stop ${LOG_NAME[kind]}`);
    },

    showError,

    busy() {
      return pressTime !== null || sessionStateStore.get().state !== 'idle';
    },

    dispose() {
      for (const t of timers) clearTimeout(t);
      timers.clear();
    },
  };
}
