// The notice after the back end learned dictionary words from the user's
// corrections: which words, what they mean, and an undo.

import { useEffect, useRef, useState } from 'react';
import type { DictionaryWord } from '../../api/types';
import { errorText, invoke } from '../../ipc';
import { inEffectNotSaved } from '../../stores/settings';
import { useEvent } from '../../ipc/subscribe';
import { currentWindow } from '../../ipc/window';
import { descriptionsLine, wordsSummary } from './summary';

export const TOAST_WIDTH = 380;
export const TOAST_HEIGHT = 80;
// Between the toast and the bottom of the monitor.
export const BOTTOM_GAP = 96;
export const SHOWN_MS = 5_000;
export const SHOWN_AFTER_UNDO_MS = 1_800;
export const FADE_MS = 180;
export const UNDO_FAILED_TEXT = '撤销失败，词汇仍在词典中';
// The words left the dictionary, but the data folder took no write.
export const UNDO_NOT_SAVED_TEXT = '已从词典移除，但未能保存：talvo 退出后这些词会回到词典';

export function toastPlacement(monitor: { size: { width: number; height: number }; scaleFactor: number }) {
  const width = monitor.size.width / monitor.scaleFactor;
  const height = monitor.size.height / monitor.scaleFactor;
  return { x: Math.round((width - TOAST_WIDTH) / 2), y: Math.round(height - TOAST_HEIGHT - BOTTOM_GAP) };
}

async function placeAndShow(): Promise<void> {
  try {
    const monitor = await currentWindow.currentMonitor();
    if (monitor) {
      const { x, y } = toastPlacement(monitor);
      await currentWindow.setSize(TOAST_WIDTH, TOAST_HEIGHT);
      await currentWindow.setPosition(x, y);
    }
  } catch {
    // Shown at the window's previous size and place.
  }
  await currentWindow.show().catch((e) => console.warn('[DictionaryToast] show failed', e));
  await currentWindow.setAlwaysOnTop(true).catch(() => undefined);
}

export function DictionaryToast() {
  const [words, setWords] = useState<DictionaryWord[]>([]);
  const [visible, setVisible] = useState(false);
  const [undone, setUndone] = useState(false);
  // Why the last undo failed: the words are still in the dictionary.
  const [undoFailure, setUndoFailure] = useState<string | null>(null);
  // Why the undo that took effect was not saved.
  const [undoNotSaved, setUndoNotSaved] = useState<string | null>(null);
  const shownOnce = useRef(false);
  // At most one automatic close is pending: every new one cancels the old.
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const cancelHide = () => {
    if (hideTimer.current !== null) clearTimeout(hideTimer.current);
    hideTimer.current = null;
  };
  const closeIn = (ms: number) => {
    cancelHide();
    hideTimer.current = setTimeout(() => {
      hideTimer.current = null;
      setVisible(false);
    }, ms);
  };
  useEffect(() => cancelHide, []);

  // The pointer over the card holds it. Native listeners: React's leave is
  // lost when the element under the pointer goes away (the undo button,
  // once the undo succeeded).
  const card = useRef<HTMLDivElement>(null);
  const latest = useRef({ cancelHide, closeIn });
  latest.current = { cancelHide, closeIn };
  useEffect(() => {
    const el = card.current;
    if (!el) return;
    const enter = () => latest.current.cancelHide();
    const leave = () => latest.current.closeIn(SHOWN_MS);
    el.addEventListener('mouseenter', enter);
    el.addEventListener('mouseleave', leave);
    return () => {
      el.removeEventListener('mouseenter', enter);
      el.removeEventListener('mouseleave', leave);
    };
  }, []);

  useEvent<{ words?: DictionaryWord[] | null }>('dictionary:auto-added', (p) => {
    if (!Array.isArray(p.words) || p.words.length === 0) return;
    setWords(p.words);
    setUndone(false);
    setUndoFailure(null);
    setUndoNotSaved(null);
    shownOnce.current = true;
    setVisible(true);
    closeIn(SHOWN_MS);
    void placeAndShow();
  });

  // Faded out: the window goes and the toast forgets the words.
  useEffect(() => {
    if (visible || !shownOnce.current) return;
    const t = setTimeout(() => {
      currentWindow.hide().catch((e) => console.warn('[DictionaryToast] hide failed', e));
      setUndone(false);
      setUndoFailure(null);
      setUndoNotSaved(null);
      setWords([]);
    }, FADE_MS);
    return () => clearTimeout(t);
  }, [visible]);

  const undo = async () => {
    if (words.length === 0) return;
    try {
      await invoke('undo_auto_dictionary', { ids: words.map((w) => w.id) });
      setUndone(true);
      setUndoFailure(null);
    } catch (e) {
      console.error('[DictionaryToast] undo failed', e);
      // Removed all the same, until talvo quits: told, with the full 5 s to read it.
      if (inEffectNotSaved(errorText(e))) {
        setUndone(true);
        setUndoFailure(null);
        setUndoNotSaved(errorText(e));
        closeIn(SHOWN_MS);
        return;
      }
      // Told on the toast, which stays its full time so the undo can be tried again.
      setUndoFailure(`${UNDO_FAILED_TEXT}：${errorText(e)}`);
      closeIn(SHOWN_MS);
      return;
    }
    closeIn(SHOWN_AFTER_UNDO_MS);
  };

  // One undo at a time: a second press while the first runs would be
  // answered with a failure after the first one succeeded.
  const undoing = useRef(false);
  const [undoRunning, setUndoRunning] = useState(false);
  const undoOnce = async () => {
    if (undoing.current) return;
    undoing.current = true;
    setUndoRunning(true);
    try {
      await undo();
    } finally {
      undoing.current = false;
      setUndoRunning(false);
    }
  };

  return (
    <div data-page="词典提示" className="h-full w-full p-2">
      <div
        data-testid="toast"
        data-visible={visible}
        className={`flex h-full w-full items-center gap-3 rounded-2xl bg-neutral-900/95 px-4 text-sm text-white shadow-2xl ring-1 ring-white/10 backdrop-blur transition-all duration-[180ms] ease-out ${
          visible ? 'animate-toast-in translate-y-0 opacity-100' : 'pointer-events-none translate-y-3 opacity-0'
        }`}
        ref={card}
      >
        <span className="flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-green-500/20 text-green-400">
          <svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
            <path d="M4 19.5A2.5 2.5 0 0 1 6.5 17H20V3H6.5A2.5 2.5 0 0 0 4 5.5z" />
            <path d="M12 7v6M9 10h6" />
          </svg>
        </span>
        <div className="min-w-0 flex-1">
          {undone ? (
            <>
              <p data-testid="toast-title" className="truncate">已撤销自动添加</p>
              {undoNotSaved !== null && (
                <p data-testid="toast-undo-unsaved" role="alert" title={undoNotSaved} className="truncate text-[11px] text-amber-400">
                  {UNDO_NOT_SAVED_TEXT}
                </p>
              )}
            </>
          ) : (
            <>
              <p data-testid="toast-title" className="truncate">
                {'已自动添加 '}
                <strong>{wordsSummary(words)}</strong>
                {' 到词典'}
              </p>
              {undoFailure === null ? (
                <p data-testid="toast-descriptions" className="truncate text-[11px] text-white/55">
                  {descriptionsLine(words)}
                </p>
              ) : (
                <p data-testid="toast-undo-failed" role="alert" title={undoFailure} className="truncate text-[11px] text-red-400">
                  {undoFailure}
                </p>
              )}
            </>
          )}
        </div>
        {!undone && (
          <button type="button" data-testid="toast-undo" disabled={undoRunning} className="flex shrink-0 items-center rounded px-2 py-1 text-xs hover:bg-white/10 disabled:opacity-50" onClick={() => void undoOnce()}>
            <svg width="13" height="13" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
              <path d="M9 14L4 9l5-5" />
              <path d="M4 9h11a5 5 0 0 1 0 10h-3" />
            </svg>
            {' 撤销'}
          </button>
        )}
        <button
          type="button"
          aria-label="关闭"
          className="shrink-0 rounded p-1 text-white/60 hover:bg-white/10 hover:text-white"
          onClick={() => {
            cancelHide();
            setVisible(false);
          }}
        >
          <svg width="14" height="14" viewBox="0 0 12 12" aria-hidden="true">
            <path d="M2.5 2.5l7 7M9.5 2.5l-7 7" stroke="currentColor" strokeWidth="1.3" />
          </svg>
        </button>
      </div>
    </div>
  );
}
