// The back end a dashboard page test talks to: a mock whose `get_config`
// answers the stored settings and whose `update_config` merges its patch
// into them, as the back end does (lists replaced whole); the history's
// commands change the stored records by id (historyBackEnd.ts).

import { act } from 'react';
import { vi } from 'vitest';
import { defaultConfig } from '../api/defaults';
import type { AppConfig } from '../api/types';
import { setTransport } from '../ipc';
import { MockTransport } from '../ipc/mock';
import { accountStore } from '../stores/account';
import { keepsHistory } from './historyBackEnd';
import { settingsStore } from '../stores/settings';

export interface PageBackEnd {
  mock: MockTransport;
  // What the back end holds; a test may change it behind the page's back.
  stored: AppConfig;
  // The `partial` of every update_config, in order.
  patches(): Record<string, unknown>[];
}

export function pageBackEnd(config: AppConfig = defaultConfig()): PageBackEnd {
  const backEnd: PageBackEnd = {
    mock: new MockTransport(),
    stored: structuredClone(config),
    patches: () => backEnd.mock.callsOf('update_config').map((c) => c.args.partial as Record<string, unknown>),
  };
  backEnd.mock
    .answer('app_is_ready', true)
    .on('get_config', ({ withHistory }) => answered(backEnd.stored, withHistory))
    .on('update_config', ({ partial, withHistory }) => answered(merged(backEnd, partial), withHistory))
    .answer('auth_get_status', { isRegistered: false, isLoggedIn: false, user: null, expiresAt: null, serverUrl: '' })
    .answer('get_app_status', { checks: [], ready: true })
    .answer('get_stt_models', []);
  keepsHistory(backEnd.mock, () => backEnd.stored);
  setTransport(backEnd.mock);
  settingsStore.set({ config: structuredClone(config), isLoaded: true });
  accountStore.set({ status: null, loading: false, error: null, feishuAvailable: false });
  return backEnd;
}

// As the back end answers: without the history when a window asks so.
function answered(config: AppConfig, withHistory: unknown): AppConfig {
  const copy = structuredClone(config) as Partial<AppConfig>;
  if (withHistory === false) delete copy.history;
  return copy as AppConfig;
}

function merged(backEnd: PageBackEnd, partial: unknown): AppConfig {
  const patch = partial as Record<string, Record<string, unknown>>;
  const next = structuredClone(backEnd.stored) as unknown as Record<string, Record<string, unknown>>;
  for (const [section, fields] of Object.entries(patch)) next[section] = { ...next[section], ...fields };
  backEnd.stored = next as unknown as AppConfig;
  return structuredClone(backEnd.stored);
}

export const UNSAVED_TEXT = 'IO error: No space left on device (os error 28)；更改已生效，但未能保存，退出 talvo 后将丢失';

// The data folder cannot be written (`unsaved`): every change runs and is
// answered with `UNSAVED_TEXT`; else written again.
export function dataFolderFull(backEnd: PageBackEnd, unsaved = true): void {
  backEnd.mock.on('update_config', ({ partial, withHistory }) => {
    const next = answered(merged(backEnd, partial), withHistory);
    if (unsaved) throw new Error(UNSAVED_TEXT);
    return next;
  });
  keepsHistory(backEnd.mock, () => backEnd.stored);
  for (const cmd of ['add_history_record', 'remove_history_records', 'set_history_quality']) {
    const kept = backEnd.mock.handlerOf(cmd);
    backEnd.mock.on(cmd, (args) => {
      const answer = kept(args);
      if (unsaved) throw new Error(UNSAVED_TEXT);
      return answer;
    });
  }
}

// Lets pending promise callbacks run, under real or fake timers.
export async function flush(): Promise<void> {
  for (let i = 0; i < 5; i++) {
    await act(async () => {
      if (vi.isFakeTimers()) await vi.advanceTimersByTimeAsync(0);
      else await new Promise((r) => setTimeout(r, 0));
    });
  }
}

export async function click(el: Element | null | undefined): Promise<void> {
  if (!el) throw new Error('nothing to click');
  await act(async () => (el as HTMLElement).click());
  await flush();
}

export function byText(root: ParentNode, selector: string, text: string): HTMLElement | undefined {
  return [...root.querySelectorAll<HTMLElement>(selector)].find((e) => e.textContent?.trim() === text.trim());
}

// An Enter while an input method composes, in both forms engines report it:
// isComposing set, or the composition key code 229.
export async function composingEnters(el: Element | null | undefined): Promise<void> {
  for (const init of [{ isComposing: true }, { keyCode: 229 }]) {
    await act(async () => {
      el!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true, ...init }));
    });
    await flush();
  }
}

// Types into a React-controlled input or text area.
export async function typeInto(el: Element | null | undefined, value: string): Promise<void> {
  const field = el as HTMLInputElement | HTMLTextAreaElement;
  const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(field, value);
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

export const record = (id: string, extra: Partial<AppConfig['history']['records'][number]> = {}) => ({
  id,
  createdAt: new Date().toISOString(),
  recordType: 'transcription' as const,
  rawText: `raw ${id}`,
  polishedText: null,
  injectedText: `text ${id}`,
  chatTurns: [],
  poorQuality: false,
  ...extra,
});

export const word = (id: string, text: string, source = 'manual', description?: string) => ({
  id,
  text,
  source,
  frequency: 0,
  ...(description ? { description } : {}),
});
