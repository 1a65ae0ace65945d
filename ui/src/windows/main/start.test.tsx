// The main page at launch, on the desktop shell's own transport: the
// hotkeys work before the page's code has loaded, and the page, once it
// mounts, takes that start over.

import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defaultConfig } from '../../api/defaults';
import type { AppConfig } from '../../api/types';
import { setTransport } from '../../ipc';
import { DESKTOP_RECEIVER, DesktopTransport } from '../../ipc/desktop';
import { renderPage } from '../../pages/render';
import '../../test/render';
import { accountStore } from '../../stores/account';
import { hotkeyMigrationsStore } from '../../stores/hotkeys';
import { resetSession } from '../../stores/session';
import { settingsStore } from '../../stores/settings';
import { viewStore } from '../../stores/view';
import { App } from './App';
import { PAGE_CODE_WAITS_AT_MOST_MS, startMainPageEarly, takeMainPageStart } from './start';

type Answer = (args: Record<string, unknown>) => unknown;

let calls: { cmd: string; args: Record<string, unknown> }[];
let push: (event: string, payload?: unknown) => void;
let root: Root | null = null;

const signedOut = { isRegistered: false, isLoggedIn: false, user: null, expiresAt: null, serverUrl: '' };
const MODELS = [{ id: 'sensevoice-small', name: 'SenseVoice', description: '', size: 1, languages: [], downloaded: true }];

function storedConfig(): AppConfig {
  const c = defaultConfig();
  c.general.onboardingCompleted = true;
  c.stt.provider = 'local';
  c.polish.enabled = false;
  c.hotkey = { toggle: 'Ctrl+Alt+K', toggleTranslate: 'Alt+Slash', toggleChat: 'Alt+Space' };
  return c;
}

// The desktop shell as the page meets it: it holds the page's events until
// the page says it listens, and answers each call from `answers`.
function shell(answers: Record<string, Answer>) {
  calls = [];
  const target: Record<string, unknown> = {};
  const transport = new DesktopTransport(
    {
      postMessage: async (text: string) => {
        const { id, cmd, args } = JSON.parse(text) as { id: number; cmd: string; args: Record<string, unknown> };
        calls.push({ cmd, args });
        const answer = answers[cmd];
        if (!answer) return JSON.stringify({ id, ok: false, error: `Command ${cmd} not found` });
        try {
          return JSON.stringify({ id, ok: true, value: (await answer(args)) ?? null });
        } catch (e) {
          return JSON.stringify({ id, ok: false, error: String((e as Error).message) });
        }
      },
    },
    target,
    { holdUntilListening: true },
  );
  push = (event, payload = null) =>
    (target[DESKTOP_RECEIVER] as (t: string) => void)(JSON.stringify({ event, payload }));
  setTransport(transport);
}

const answers = (config: AppConfig): Record<string, Answer> => ({
  app_is_ready: () => true,
  get_config: () => config,
  register_hotkeys: () => [],
  get_app_status: () => ({ checks: [], ready: true }),
  get_stt_models: () => MODELS,
  auth_get_status: () => signedOut,
  auth_refresh_if_needed: () => null,
  start_session: () => null,
  stop_session: () => '',
  get_tray_shown: () => true,
  get_lost_hotkeys: () => ({ lost: [] }),
  get_config_notice: () => null,
  get_settings_unsaved: () => null,
  'window:show': () => null,
});

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const sent = (cmd: string) => calls.filter((c) => c.cmd === cmd);

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  document.body.innerHTML = '<div id="root"></div>';
  settingsStore.set({ config: defaultConfig(), isLoaded: false, loadError: null });
  accountStore.set({ status: null, loading: false, error: null, feishuAvailable: false });
  viewStore.set({ activeView: 'main' });
  hotkeyMigrationsStore.set({ migrations: [] });
  resetSession();
});

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  takeMainPageStart().stop();
  setTransport(null);
  vi.useRealTimers();
});

describe('the main page at launch', () => {
  it('a press before the page has mounted starts a recording on the stored settings; the page then takes over', async () => {
    shell(answers(storedConfig()));
    let codeMayLoad = false;
    void startMainPageEarly().then(() => (codeMayLoad = true));
    await settle();
    // Asked for with the stored shortcuts, and without waiting out the bound.
    expect(sent('register_hotkeys')).toEqual([{ cmd: 'register_hotkeys', args: { config: storedConfig().hotkey } }]);
    expect(codeMayLoad).toBe(true);

    push('hotkey:toggle_pressed');
    await settle();
    expect(sent('start_session').map((c) => c.args)).toEqual([
      { config: { mode: 'toggle', enablePolish: false, enableTranslation: false } },
    ]);
    push('session:state_changed', { state: 'recording' });
    // Held for the page's own parts until it listens.
    viewStore.set({ activeView: 'onboarding' });
    push('tray:show_window');

    await act(async () => {
      root = renderPage(App);
    });
    await settle();
    expect(viewStore.get().activeView).toBe('main');
    // The dictation goes to the application the user is in: the window
    // does not come up over it.
    expect(sent('window:show')).toEqual([]);
    // The press after the mount is the same driver's: it knows the recording.
    push('hotkey:toggle_pressed');
    await settle();
    expect(sent('stop_session')).toHaveLength(1);
    expect(sent('start_session')).toHaveLength(1);
    expect(sent('register_hotkeys')).toHaveLength(1);
  });

  it('the page mounting without an early start starts it itself and shows its window', async () => {
    shell(answers(storedConfig()));
    await act(async () => {
      root = renderPage(App);
    });
    await settle();
    expect(sent('register_hotkeys')).toHaveLength(1);
    expect(sent('window:show').length).toBeGreaterThan(0);
    push('hotkey:toggle_pressed');
    await settle();
    expect(sent('start_session')).toHaveLength(1);
  });

  it.each<[string, Answer, number]>([
    ['a read of the settings that failed', () => Promise.reject(new Error('IO error: Permission denied (os error 13)')), 0],
    ['a read the back end has not answered', () => new Promise(() => undefined), PAGE_CODE_WAITS_AT_MOST_MS],
  ])('%s lets the page code load (the last case: its read stays unanswered)', async (_, getConfig, after) => {
    shell({ ...answers(storedConfig()), get_config: getConfig });
    let codeMayLoad = false;
    void startMainPageEarly().then(() => (codeMayLoad = true));
    await settle();
    if (after > 0) {
      await act(() => vi.advanceTimersByTimeAsync(after - 1));
      expect(codeMayLoad).toBe(false);
      await act(() => vi.advanceTimersByTimeAsync(1));
    }
    expect(codeMayLoad).toBe(true);
    expect(sent('register_hotkeys')).toEqual([]);
  });
});
