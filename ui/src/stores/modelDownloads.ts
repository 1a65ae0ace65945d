// The model downloads running in the back end, kept beyond the page that
// shows them: a page switch, a reopened panel or another window shows the
// progress and 取消 of a download it did not start, and hears of its end.
// Fed by "stt:download_progress" and "stt:download_ended" while a page
// follows, and read back with `get_stt_downloads` whenever one starts to.

import { useEffect } from 'react';
import { errorText, invoke } from '../ipc';
import { subscribe } from '../ipc/subscribe';
import { createStore, useStore } from './store';

export interface DownloadsState {
  // Model id → percent of every download running.
  running: Readonly<Record<string, number>>;
  // Model id → why its last download failed (none after a success or 取消).
  errors: Readonly<Record<string, string>>;
}

export const modelDownloadsStore = createStore<DownloadsState>({ running: {}, errors: {} });

// `ok` is null when the end was missed (no page followed) and how it went is not known.
type EndListener = (modelId: string, ok: boolean | null) => void;
const endListeners = new Set<EndListener>();
// The downloads this window asked for and whose answer has not come yet.
const asked = new Set<string>();
// The downloads this window cancelled: their failure is no failure to show.
const cancelled = new Set<string>();

function setRunning(id: string, percent: number | null): void {
  const { [id]: _, ...rest } = modelDownloadsStore.get().running;
  modelDownloadsStore.set({ running: percent === null ? rest : { ...rest, [id]: percent } });
}

function setError(id: string, text: string | null): void {
  const { [id]: _, ...rest } = modelDownloadsStore.get().errors;
  modelDownloadsStore.set({ errors: text === null ? rest : { ...rest, [id]: text } });
}

// A download ended, whichever way this window learnt it first; told once.
// `error` undefined: ended unseen.
function ended(id: string, error: string | null | undefined, wasCancelled: boolean): void {
  if (!(id in modelDownloadsStore.get().running)) return;
  setRunning(id, null);
  const cancelledHere = cancelled.delete(id);
  setError(id, error && !wasCancelled && !cancelledHere ? error : null);
  for (const listener of [...endListeners]) listener(id, error === undefined ? null : error === null);
}

export async function downloadModel(id: string): Promise<void> {
  if (asked.has(id)) return;
  asked.add(id);
  cancelled.delete(id);
  setError(id, null);
  setRunning(id, 0);
  try {
    await invoke('download_stt_model', { modelId: id });
    ended(id, null, false);
  } catch (e) {
    ended(id, errorText(e), false);
  } finally {
    asked.delete(id);
  }
}

// The download's own answer (cancelled) follows within a second.
export function cancelModelDownload(id: string): void {
  cancelled.add(id);
  invoke('cancel_stt_download', { modelId: id }).catch((e) => console.warn('[settings] cancel_stt_download failed:', e));
}

interface Progress {
  modelId: string;
  percent: number;
}

interface Ended {
  modelId: string;
  error: string | null;
  cancelled: boolean;
}

async function readRunning(): Promise<void> {
  let list: Progress[];
  try {
    list = await invoke<Progress[]>('get_stt_downloads');
  } catch (e) {
    console.warn('[settings] get_stt_downloads failed:', e);
    return;
  }
  const now = new Set(list.map((p) => p.modelId));
  // Ended while no page followed: nothing more will tell of it.
  for (const id of Object.keys(modelDownloadsStore.get().running)) {
    if (!now.has(id) && !asked.has(id)) ended(id, undefined, false);
  }
  for (const p of list) setRunning(p.modelId, p.percent);
}

// Follows the downloads while the calling page is mounted; `onEnd` hears of
// every end (the model list changed).
export function useModelDownloads(onEnd: EndListener): DownloadsState {
  useEffect(() => {
    endListeners.add(onEnd);
    const stopProgress = subscribe<Progress>('stt:download_progress', (p) => {
      // The 100 of a finished download comes just before its answer.
      if (p.percent >= 100) ended(p.modelId, null, false);
      else setRunning(p.modelId, p.percent);
    });
    const stopEnded = subscribe<Ended>('stt:download_ended', (e) => ended(e.modelId, e.error, e.cancelled));
    void readRunning();
    return () => {
      endListeners.delete(onEnd);
      stopProgress();
      stopEnded();
    };
  }, [onEnd]);
  const running = useStore(modelDownloadsStore, (s) => s.running);
  const errors = useStore(modelDownloadsStore, (s) => s.errors);
  return { running, errors };
}

// For tests: a window's start.
export function resetModelDownloads(): void {
  modelDownloadsStore.set({ running: {}, errors: {} });
  asked.clear();
  cancelled.clear();
}
