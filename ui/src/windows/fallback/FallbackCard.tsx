// The paste-it-yourself card: when an insertion fails, the text is shown
// with a copy button so that it is never lost.

import { useEffect, useRef, useState } from 'react';
import { useEvent } from '../../ipc/subscribe';
import { currentWindow, type Monitor } from '../../ipc/window';
import { ResizeEdges } from '../ResizeEdges';
import { CARD_WIDTH, cardPlacement, fittedHeight, maxContentHeight } from './layout';

// A change of the content fits the window this much later; a newer change restarts it.
export const FIT_DELAY_MS = 50;
export const COPIED_CLOSE_MS = 2_000;
export const FADE_MS = 120;
// Under a text the clipboard would not take; the card stays with it.
export const COPY_FAILED_TEXT = '复制失败，请选中文字手动复制';

// MouseEvent.buttons' bit for the left button.
const PRIMARY_BUTTON = 1;

async function monitorOrNull(): Promise<Monitor | null> {
  try {
    return await currentWindow.currentMonitor();
  } catch {
    return null;
  }
}

// One failed insertion's text; `id` keeps the order of arrival.
interface Failed {
  id: number;
  text: string;
}

const byArrival = (list: Failed[]) => [...list].sort((a, b) => a.id - b.id);

function CopyButton({ copied, failed, onCopy }: { copied: boolean; failed: boolean; onCopy: () => void }) {
  return (
    <>
      {failed && (
        <span data-testid="fallback-copy-failed" role="alert" className="mr-auto text-[11px] text-red-400">
          {COPY_FAILED_TEXT}
        </span>
      )}
      <button
        type="button"
        data-testid="fallback-copy"
        className="flex items-center gap-1 rounded px-2 py-1 text-xs hover:bg-white/10"
        onClick={onCopy}
      >
        {copied ? (
          <>
            <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
              <path d="M2 6.5l2.5 2.5L10 3.5" fill="none" stroke="#22c55e" strokeWidth="1.6" />
            </svg>
            <span className="text-green-500">已复制</span>
          </>
        ) : (
          <>
            <svg width="12" height="12" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
              <rect x="9" y="9" width="13" height="13" rx="2" />
              <path d="M5 15H4a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v1" />
            </svg>
            <span>复制</span>
          </>
        )}
      </button>
    </>
  );
}

export function FallbackCard() {
  const [texts, setTexts] = useState<Failed[]>([]);
  const [visible, setVisibleState] = useState(false);
  const [copied, setCopiedState] = useState<ReadonlySet<number>>(new Set());
  // Read by a copy, which may come before the render of the one before it.
  const copiedRef = useRef<ReadonlySet<number>>(new Set());
  // Texts whose last copy the clipboard refused.
  const [copyFailed, setCopyFailedState] = useState<ReadonlySet<number>>(new Set());
  const copyFailedRef = useRef<ReadonlySet<number>>(new Set());
  // Read by the fit, which runs later than the render that scheduled it.
  const visibleRef = useRef(false);
  const dragging = useRef(false);
  const resizedByUser = useRef(false);
  const lastFitted = useRef<{ width: number; height: number } | null>(null);
  const copiedClose = useRef<ReturnType<typeof setTimeout> | null>(null);
  const content = useRef<HTMLDivElement>(null);
  // The texts in the card, and those of them it was shown with: a text
  // nobody saw is never dropped.
  const inCard = useRef<Failed[]>([]);
  const seen = useRef(new Set<number>());
  // Failed texts that wait for the session to be idle again.
  const waiting = useRef<Failed[]>([]);
  const sessionState = useRef('idle');
  const nextId = useRef(0);
  // Bumped by every opening and every close: an opening that finds it
  // changed after an await was overtaken and stops.
  const generation = useRef(0);
  const opening = useRef(false);
  // A show was sent and no hide since.
  const windowShown = useRef(false);
  const fade = useRef<ReturnType<typeof setTimeout> | null>(null);

  const cancelCopiedClose = () => {
    if (copiedClose.current !== null) clearTimeout(copiedClose.current);
    copiedClose.current = null;
  };
  const setVisible = (v: boolean) => {
    visibleRef.current = v;
    if (!v) cancelCopiedClose();
    setVisibleState(v);
  };
  const setCopied = (ids: ReadonlySet<number>) => {
    copiedRef.current = ids;
    setCopiedState(ids);
  };
  const setCopyFailed = (ids: ReadonlySet<number>) => {
    copyFailedRef.current = ids;
    setCopyFailedState(ids);
  };
  const setCard = (list: Failed[]) => {
    inCard.current = list;
    setTexts(list);
  };
  const hideWindow = () => {
    windowShown.current = false;
    currentWindow.hide().catch((e) => console.warn('[FallbackCard] hide failed', e));
  };
  const cancelFade = () => {
    if (fade.current !== null) clearTimeout(fade.current);
    fade.current = null;
  };

  // `keepUnseen`: texts the card has not been shown with yet wait for the
  // next idle (a recording closed it); a close by the user counts them seen.
  const close = (keepUnseen: boolean) => {
    generation.current += 1;
    const wasOpening = opening.current;
    opening.current = false;
    if (keepUnseen) {
      const unseen = inCard.current.filter((t) => !seen.current.has(t.id));
      if (unseen.length > 0) waiting.current = byArrival([...waiting.current, ...unseen]);
      setCard(inCard.current.filter((t) => seen.current.has(t.id)));
    }
    if (!visibleRef.current) {
      // Never became visible: nothing to fade, but a show may have gone out.
      if (wasOpening && windowShown.current) hideWindow();
      if (fade.current === null) {
        setCard([]);
        seen.current.clear();
      }
      return;
    }
    setVisible(false);
    cancelFade();
    // Faded out: the window goes and the card forgets the texts it showed.
    fade.current = setTimeout(() => {
      fade.current = null;
      hideWindow();
      setCopied(new Set());
      setCopyFailed(new Set());
      setCard([]);
      seen.current.clear();
    }, FADE_MS);
  };

  // Adds the texts to the card and places and shows it; a recording that
  // comes before it is visible wins.
  const present = (added: Failed[]) => {
    if (fade.current !== null) {
      // The closing card's texts were seen; the window is still up.
      cancelFade();
      setCopied(new Set());
      setCopyFailed(new Set());
      setCard([]);
      seen.current.clear();
    }
    const list = [...inCard.current, ...added];
    setCard(list);
    cancelCopiedClose();
    resizedByUser.current = false;
    // A drag the page never saw end (the window manager took the release)
    // is over by now.
    dragging.current = false;
    lastFitted.current = null;
    const mine = ++generation.current;
    opening.current = true;
    const length = list.reduce((n, t) => n + t.text.length, 0);
    const overtaken = () => generation.current !== mine;
    void (async () => {
      const monitor = await monitorOrNull();
      if (overtaken()) return;
      if (monitor) {
        const place = cardPlacement(monitor, length);
        try {
          await currentWindow.setSize(place.width, place.height);
          if (overtaken()) return;
          await currentWindow.setPosition(place.x, place.y);
        } catch {
          // The card still shows, at the window's previous size and place.
        }
        if (overtaken()) return;
      }
      // From here a close hides the window again, after this show.
      windowShown.current = true;
      await currentWindow.show().catch((e) => console.warn('[FallbackCard] show failed', e));
      if (overtaken()) return;
      await currentWindow.setAlwaysOnTop(true).catch(() => undefined);
      if (overtaken()) return;
      opening.current = false;
      for (const t of inCard.current) seen.current.add(t.id);
      setVisible(true);
    })();
  };

  const showWaiting = (also: Failed[] = []) => {
    const list = byArrival([...waiting.current, ...also]);
    waiting.current = [];
    if (list.length > 0) present(list);
  };

  useEvent<{ success?: boolean; superseded?: boolean; text?: string | null }>('injection:result', (p) => {
    if (p.success === true || typeof p.text !== 'string' || p.text.trim() === '') return;
    const failed = { id: nextId.current++, text: p.text };
    // The outcome of an earlier dictation, known only once a newer one had
    // started: shown when that one is over, never over its recording.
    if (p.superseded === true && sessionState.current !== 'idle') {
      waiting.current = byArrival([...waiting.current, failed]);
      return;
    }
    showWaiting([failed]);
  });

  useEvent<{ state?: string }>('session:state_changed', (p) => {
    if (typeof p.state !== 'string') return;
    sessionState.current = p.state;
    if (p.state === 'recording') close(true);
    else if (p.state === 'idle') showWaiting();
  });

  // Fits the window's height to the laid-out text while the card shows.
  useEffect(() => {
    if (!visible || !content.current) return;
    const block = content.current;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const stopped = () => !visibleRef.current || dragging.current || resizedByUser.current;
    const fit = async () => {
      if (stopped()) return;
      const maxContent = maxContentHeight(await monitorOrNull());
      if (stopped()) return;
      const height = fittedHeight(block.scrollHeight, maxContent);
      const last = lastFitted.current;
      if (last && last.width === CARD_WIDTH && last.height === height) return;
      lastFitted.current = { width: CARD_WIDTH, height };
      currentWindow.setSize(CARD_WIDTH, height).catch(() => undefined);
    };
    const schedule = () => {
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => void fit(), FIT_DELAY_MS);
    };
    schedule();
    const mutations = new MutationObserver(schedule);
    mutations.observe(block, { childList: true, subtree: true, characterData: true });
    const resizes = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(schedule);
    resizes?.observe(block);
    return () => {
      if (timer !== null) clearTimeout(timer);
      mutations.disconnect();
      resizes?.disconnect();
    };
  }, [visible]);

  // A drag ends when the button comes up. On the desktop the window manager
  // takes that release, so the next pointer event with the button up counts
  // too.
  useEffect(() => {
    const up = () => {
      dragging.current = false;
    };
    const moved = (e: MouseEvent) => {
      if ((e.buttons & PRIMARY_BUTTON) === 0) up();
    };
    window.addEventListener('mouseup', up);
    window.addEventListener('mousemove', moved);
    window.addEventListener('mouseover', moved);
    return () => {
      window.removeEventListener('mouseup', up);
      window.removeEventListener('mousemove', moved);
      window.removeEventListener('mouseover', moved);
      cancelCopiedClose();
      cancelFade();
    };
  }, []);

  const copy = async (failed: Failed) => {
    try {
      await navigator.clipboard.writeText(failed.text);
    } catch (e) {
      // Not copied: the card says so and stays, as it may hold the only copy.
      console.warn('[FallbackCard] copy failed', e);
      setCopyFailed(new Set(copyFailedRef.current).add(failed.id));
      const notCopied = new Set(copiedRef.current);
      notCopied.delete(failed.id);
      setCopied(notCopied);
      cancelCopiedClose();
      return;
    }
    if (copyFailedRef.current.has(failed.id)) {
      const still = new Set(copyFailedRef.current);
      still.delete(failed.id);
      setCopyFailed(still);
    }
    const done = new Set(copiedRef.current).add(failed.id);
    setCopied(done);
    cancelCopiedClose();
    // The card goes once every text in it was taken; a text not yet copied
    // keeps it up.
    if (!inCard.current.every((t) => done.has(t.id))) return;
    copiedClose.current = setTimeout(() => {
      copiedClose.current = null;
      close(false);
    }, COPIED_CLOSE_MS);
  };
  const last = texts.at(-1);

  return (
    <div data-page="手动粘贴" className="h-full w-full">
      <div
        data-testid="fallback-card"
        data-visible={visible}
        className={`relative flex h-full w-full flex-col overflow-hidden rounded-2xl bg-[#1a1a1a] text-white ring-1 ring-white/10 transition-opacity duration-[120ms] ease-out ${
          visible ? 'opacity-100' : 'pointer-events-none opacity-0'
        }`}
      >
        <div
          data-testid="fallback-header"
          className="flex min-h-10 shrink-0 cursor-move select-none items-center gap-2 px-3"
          onMouseDown={(e) => {
            if (e.button !== 0) return;
            dragging.current = true;
            currentWindow.startDragging().catch(() => undefined);
          }}
        >
          <svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="#f59e0b" strokeWidth="2" aria-hidden="true">
            <rect x="8" y="2" width="8" height="4" rx="1" />
            <path d="M16 4h2a2 2 0 0 1 2 2v4M8 4H6a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h6M21 14l-4 4 4 4M17 18h-6" />
          </svg>
          <span className="flex-1 text-[11px] text-amber-500">请手动粘贴</span>
          <button
            type="button"
            title="关闭"
            aria-label="关闭"
            className="rounded p-1 text-white/50 hover:bg-white/10 hover:text-white"
            onMouseDown={(e) => e.stopPropagation()}
            onClick={() => close(false)}
          >
            <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
              <path d="M2.5 2.5l7 7M9.5 2.5l-7 7" stroke="currentColor" strokeWidth="1.4" />
            </svg>
          </button>
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto px-3 [scrollbar-width:thin]">
          <div ref={content} data-testid="fallback-content">
            <p className="text-[11px] text-white/40">未检测到文本框，识别结果已保存：</p>
            {texts.map((t, i) => (
              <div key={t.id} className={i > 0 ? 'mt-1 border-t border-white/10 pt-1' : undefined}>
                <p data-testid="fallback-text" className="whitespace-pre-wrap break-words text-xs text-white/80">
                  {t.text}
                </p>
                {/* The newest text's button is the footer's, right under it. */}
                {t !== last && (
                  <div className="flex justify-end">
                    <CopyButton copied={copied.has(t.id)} failed={copyFailed.has(t.id)} onCopy={() => void copy(t)} />
                  </div>
                )}
              </div>
            ))}
          </div>
        </div>
        <div className="flex h-11 shrink-0 items-center justify-end border-t border-white/10 px-3">
          {last && <CopyButton copied={copied.has(last.id)} failed={copyFailed.has(last.id)} onCopy={() => void copy(last)} />}
        </div>
        <ResizeEdges
          onStart={() => {
            resizedByUser.current = true;
            dragging.current = true;
          }}
          onRefused={() => {
            dragging.current = false;
          }}
        />
      </div>
    </div>
  );
}
