// The floating pill: a small black capsule near the bottom of the screen
// while a dictation runs. It shows recording or working, and on Ready it
// inserts the final text and writes the history record; a double click
// cancels the session.

import { useEffect, useRef, useState } from 'react';
import { errorText, invoke } from '../../ipc';
import { useEvent } from '../../ipc/subscribe';
import { currentWindow } from '../../ipc/window';
import { buildHistoryRecord, saveHistoryRecord } from '../../lib/history';
import { useLater } from '../../lib/useLater';
import { errorHeadline } from './errorHeadline';

export const PILL_WIDTH = 120;
export const PILL_HEIGHT = 40;
// A pill visible again within this is never hidden (a quick cancel and restart).
export const HIDE_DELAY_MS = 400;
// After Idle the displayed texts go; the copies the history record needs stay.
export const IDLE_CLEAR_MS = 300;
export const ERROR_SHOWN_MS = 5_000;
// How far the pointer travels with the button down before the capsule moves
// the window.
const DRAG_THRESHOLD_PX = 3;

const VISIBLE_STATES = new Set(['recording', 'processing', 'polishing', 'ready', 'injecting']);
const WORKING_STATES = new Set(['processing', 'polishing', 'ready', 'injecting']);

// Amplitude of each of the seven bars.
const BAR_FACTORS = [0.4, 0.8, 1, 0.6, 1, 0.7, 0.4];

interface StateChanged {
  state: string;
  isChat?: boolean;
  polishedText?: string | null;
  durationSeconds?: number | null;
}

interface InjectionAnswer {
  success: boolean;
  method?: string;
  error?: string | null;
}

export function FloatingPanel() {
  const [state, setState] = useState('idle');
  const [error, setError] = useState<{ message: string; code?: string } | null>(null);
  const [transcript, setTranscriptState] = useState('');
  const [polished, setPolishedState] = useState<string | null>(null);
  const [injecting, setInjecting] = useState(false);
  const [showCounter, setShowCounter] = useState(0);

  // Read synchronously by the event handlers and the insertion.
  const transcriptRef = useRef('');
  const polishedRef = useRef<string | null>(null);
  const rawCopy = useRef('');
  const polishedCopy = useRef<string | null>(null);
  const duration = useRef<number | null>(null);
  const sessionToken = useRef(0);
  const injectedForThisReady = useRef(false);
  const shownOnce = useRef(false);
  const showGeneration = useRef(0);
  const later = useLater();

  const setTranscript = (text: string) => {
    transcriptRef.current = text;
    setTranscriptState(text);
  };
  const setPolished = (text: string | null) => {
    polishedRef.current = text;
    setPolishedState(text);
  };
  const clearSessionTexts = () => {
    duration.current = null;
    setTranscript('');
    setPolished(null);
    rawCopy.current = '';
    polishedCopy.current = null;
  };

  useEvent<StateChanged>('session:state_changed', (p) => {
    const next = p.state;
    // The chat window shows a chat session; the pill shows none of it.
    if (p.isChat === true) {
      setState('idle');
      if (next === 'recording') clearSessionTexts();
      return;
    }
    if (next === 'ready') {
      duration.current = typeof p.durationSeconds === 'number' ? p.durationSeconds : null;
      if (typeof p.polishedText === 'string' && p.polishedText !== '') {
        setPolished(p.polishedText);
        polishedCopy.current = p.polishedText;
      }
    }
    setState(next);
    if (next === 'recording') {
      invoke('abort_tool_execution').catch(() => undefined);
      invoke('floating_deactivate').catch((e) => console.warn('[FloatingPanel] floating_deactivate failed', e));
      clearSessionTexts();
      currentWindow
        .setSize(PILL_WIDTH, PILL_HEIGHT)
        .catch(() => undefined)
        .finally(() => setShowCounter((c) => c + 1));
      sessionToken.current += 1;
    }
    if (next === 'idle') {
      later(IDLE_CLEAR_MS, () => {
        setTranscript('');
        setPolished(null);
      });
    }
  });

  useEvent<{ text?: string }>('stt:transcript_chunk', (p) => {
    setTranscript(transcriptRef.current + (p.text ?? ''));
    rawCopy.current = transcriptRef.current;
  });

  // Each error's 5 s run from when the mark can be seen: one told after the
  // text (a failed clean-up) waits out the paste, which may wait for keys.
  const errorTimersWaiting = useRef(0);
  useEvent<{ message?: string; code?: string }>('session:error', (p) => {
    setError({ message: p.message ?? '', code: p.code });
    errorTimersWaiting.current += 1;
  });

  // One insertion per Ready.
  useEffect(() => {
    if (state !== 'ready') {
      injectedForThisReady.current = false;
      return;
    }
    if (injectedForThisReady.current) return;
    injectedForThisReady.current = true;
    const text = polishedRef.current ?? transcriptRef.current;
    if (text.trim() === '') {
      invoke('cancel_session').catch(() => undefined);
      setState('idle');
      return;
    }
    setInjecting(true);
    setState('injecting');
    sessionToken.current += 1;
    const token = sessionToken.current;
    const record = {
      rawText: rawCopy.current,
      polishedText: polishedCopy.current,
      durationSeconds: duration.current,
    };
    void (async () => {
      try {
        await invoke<InjectionAnswer>('inject_text', { text });
      } catch (e) {
        console.error('[FloatingPanel] inject_text invocation failed', errorText(e));
      }
      // Kept in the history either way: a text that did not go in is on the
      // fallback card, which may be its only other copy.
      saveHistoryRecord(
        buildHistoryRecord({ recordType: 'transcription', injectedText: text, chatTurns: [], ...record }),
      ).catch((e) => console.error('[FloatingPanel] failed to save history record', e));
      setInjecting(false);
      // A newer recording began meanwhile: its notifications own the state.
      if (sessionToken.current === token) setState('idle');
    })();
  }, [state, transcript, polished]);

  const visible = VISIBLE_STATES.has(state) || injecting || error !== null;

  useEffect(() => {
    if (visible) {
      shownOnce.current = true;
      showGeneration.current += 1;
      currentWindow
        .setSize(PILL_WIDTH, PILL_HEIGHT)
        .catch(() => undefined)
        .then(() => invoke('show_floating_noactivate'))
        .catch((e) => console.warn('[FloatingPanel] show failed', e));
      return;
    }
    if (!shownOnce.current) return;
    const generation = showGeneration.current;
    const t = setTimeout(() => {
      if (showGeneration.current !== generation) return;
      invoke('hide_floating').catch((e) => console.warn('[FloatingPanel] hide failed', e));
    }, HIDE_DELAY_MS);
    return () => clearTimeout(t);
  }, [visible, showCounter]);

  const cancel = () => {
    invoke('cancel_session').catch(() => undefined);
    setState('idle');
    setError(null);
    errorTimersWaiting.current = 0;
  };

  const content =
    state === 'recording' ? 'bars' : WORKING_STATES.has(state) || injecting ? 'loader' : error !== null ? 'error' : null;

  useEffect(() => {
    if (content !== 'error') return;
    for (; errorTimersWaiting.current > 0; errorTimersWaiting.current -= 1) later(ERROR_SHOWN_MS, () => setError(null));
  }, [content, error]);

  return (
    <div data-page="浮动录音条" className="flex h-full w-full items-center justify-center">
      <div
        data-testid="pill"
        data-state={state}
        title="双击取消"
        className={`flex select-none items-center justify-center rounded-full bg-[#111] text-white transition-opacity duration-[120ms] ease-out ${
          visible ? 'opacity-100' : 'opacity-0'
        }`}
        style={{ width: PILL_WIDTH, height: PILL_HEIGHT, cursor: 'move' }}
        onMouseDown={(e) => {
          // The whole capsule moves the window, once the pointer moves with
          // the button down: a move handed to the window manager on the press
          // itself could reach it late and take the second click of a double
          // click.
          if (e.button !== 0 || e.detail >= 2) return;
          const fromX = e.screenX;
          const fromY = e.screenY;
          const done = () => {
            window.removeEventListener('mousemove', moved);
            window.removeEventListener('mouseup', done);
          };
          const moved = (m: MouseEvent) => {
            if ((m.buttons & 1) === 0) return done();
            if (Math.max(Math.abs(m.screenX - fromX), Math.abs(m.screenY - fromY)) < DRAG_THRESHOLD_PX) return;
            done();
            currentWindow.startDragging().catch(() => undefined);
          };
          window.addEventListener('mousemove', moved);
          window.addEventListener('mouseup', done);
        }}
        onDoubleClick={cancel}
      >
        {content === 'bars' && <Bars />}
        {content === 'loader' && (
          <span
            data-testid="pill-loader"
            className="pointer-events-none block h-4 w-4 animate-spin rounded-full border-2 border-white/70 border-t-transparent"
          />
        )}
        {content === 'error' && error !== null && (
          // What went wrong in a few words; the whole message on hover and
          // for assistive technology.
          <span
            role="alert"
            aria-label={error.message || errorHeadline(error.code)}
            title={error.message}
            className="flex items-center gap-1.5 whitespace-nowrap text-xs"
          >
            <svg data-testid="pill-error" width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
              <circle cx="8" cy="8" r="7" fill="none" stroke="#ef4444" strokeWidth="1.5" />
              <path d="M8 4.2v4.8" stroke="#ef4444" strokeWidth="1.6" strokeLinecap="round" />
              <circle cx="8" cy="11.5" r="0.9" fill="#ef4444" />
            </svg>
            <span data-testid="pill-error-text">{errorHeadline(error.code)}</span>
          </span>
        )}
      </div>
    </div>
  );
}

export function Bars() {
  return (
    <span data-testid="pill-bars" className="pointer-events-none flex items-center gap-[3px]">
      {BAR_FACTORS.map((f, i) => (
        <span
          key={i}
          className="pill-bar block h-[18px] w-[3px] rounded-full bg-white"
          style={
            {
              '--bar-factor': f,
              animation: `pill-bar ${(0.7 + 0.05 * i).toFixed(2)}s ease-in-out ${(0.08 * i).toFixed(2)}s infinite`,
            } as React.CSSProperties
          }
        />
      ))}
    </span>
  );
}
