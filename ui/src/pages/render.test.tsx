// A window's page that loads while a session runs: the desktop shell holds
// the events that came while it loaded and hands them over once it has;
// the page keeps them until its parts listen.

import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../ipc';
import {
  DESKTOP_PENDING,
  DESKTOP_RECEIVER,
  DesktopTransport,
  HELD_EVENTS_LIMIT,
  type MessageHandler,
} from '../ipc/desktop';
import { MockTransport } from '../ipc/mock';
import '../test/render';
import { ChatWindow } from '../windows/chat/ChatWindow';
import { renderPage } from './render';

let posted: string[];
let push: (event: string, payload: unknown) => void;
let transport: DesktopTransport;
let root: Root | null = null;

function start(holdUntilListening: boolean) {
  posted = [];
  const handler: MessageHandler = {
    postMessage: async (text: string) => {
      const { id, cmd } = JSON.parse(text) as { id: number; cmd: string };
      posted.push(cmd);
      return JSON.stringify({ id, ok: true, value: null });
    },
  };
  const target: Record<string, unknown> = {};
  transport = new DesktopTransport(handler, target, { holdUntilListening });
  push = (event, payload) => (target[DESKTOP_RECEIVER] as (t: string) => void)(JSON.stringify({ event, payload }));
  setTransport(transport);
}

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const panel = () => document.querySelector('[data-testid="chat-panel"]') as HTMLElement | null;

beforeEach(() => {
  vi.useFakeTimers();
  document.body.innerHTML = '<div id="root"></div>';
});

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  setTransport(null);
  vi.useRealTimers();
});

describe('a page loaded while a chat records', () => {
  it('hears what came before it listened, in order, and opens on it', async () => {
    start(true);
    push('session:state_changed', { state: 'recording', isChat: true });
    push('stt:transcript_chunk', { text: '你好', segment_id: 0, is_final: true, duration_ms: 1 });
    push('session:state_changed', { state: 'processing', isChat: true });
    await act(async () => {
      root = renderPage(ChatWindow, document.getElementById('root')!);
    });
    await settle();
    expect(panel()?.dataset.state).toBe('processing');
    expect(posted).toContain('abort_tool_execution');
    expect(posted).toContain('window:show');

    // Once listening, events reach the page as they come.
    await act(async () => push('chat:delta', { delta: '好', accumulated: '好的' }));
    await settle();
    expect([...document.querySelectorAll('[data-testid="chat-bubble"]')].map((b) => b.textContent)).toEqual([
      '你好',
      '好的',
    ]);
  });
});

describe('DesktopTransport holding events until the page listens', () => {
  it('keeps them until then, hands them over once, in order, also to a registration still under way', async () => {
    start(true);
    const got: unknown[] = [];
    await transport.listen('a', (p) => got.push(['first', p]));
    push('a', 1);
    push('a', 2);
    expect(got).toEqual([]);
    transport.pageListening();
    // Registered after the page said it listens, before the hand-over ran.
    void transport.listen('a', (p) => got.push(['late', p]));
    await settle();
    push('a', 3);
    transport.pageListening();
    await settle();
    expect(got).toEqual([
      ['first', 1],
      ['late', 1],
      ['first', 2],
      ['late', 2],
      ['first', 3],
      ['late', 3],
    ]);
  });

  it(`holds at most ${HELD_EVENTS_LIMIT} events`, async () => {
    start(true);
    let count = 0;
    await transport.listen('a', () => count++);
    for (let i = 0; i < HELD_EVENTS_LIMIT + 5; i++) push('a', i);
    transport.pageListening();
    await settle();
    expect(count).toBe(HELD_EVENTS_LIMIT);
  });

  it('takes over what the shell left before the receiver was in place', async () => {
    const target: Record<string, unknown> = {
      [DESKTOP_PENDING]: [JSON.stringify({ event: 'a', payload: 1 }), JSON.stringify({ event: 'a', payload: 2 })],
    };
    const t = new DesktopTransport({ postMessage: async () => null }, target, { holdUntilListening: true });
    const got: unknown[] = [];
    await t.listen('a', (p) => got.push(p));
    t.pageListening();
    await settle();
    expect(got).toEqual([1, 2]);
    expect(target[DESKTOP_PENDING]).toBeUndefined();
  });

  it('without holding, events reach the listeners at once', async () => {
    start(false);
    const got: unknown[] = [];
    await transport.listen('a', (p) => got.push(p));
    push('a', 1);
    expect(got).toEqual([1]);
  });
});

describe('a page says when it is ready', () => {
  it('only once the listeners its parts registered are in place', async () => {
    const mock = new MockTransport().answer('app_is_ready', true);
    mock.holdListens();
    setTransport(mock);
    delete document.documentElement.dataset.ready;
    act(() => {
      root = renderPage(ChatWindow, document.getElementById('root')!);
    });
    await settle();
    expect(panel()).not.toBeNull();
    expect(document.documentElement.dataset.ready).toBeUndefined();
    act(() => mock.releaseListens());
    await settle();
    expect(document.documentElement.dataset.ready).toBe('true');
  });
});
