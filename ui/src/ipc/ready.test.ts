import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MockTransport } from './mock';
import { createReadinessGate, probeMeansReady, READY_POLL_MS, READY_TIMEOUT_MS, READY_TIMEOUT_TEXT } from './ready';

const NOT_MANAGED =
  'state not managed for field `state` on command `app_is_ready`. You must call `.manage()` before using this command';

describe('probeMeansReady', () => {
  it.each<[string | null, boolean]>([
    [null, true],
    [NOT_MANAGED, false],
    ['something not managed for field `x`', false],
    ['Command app_is_ready not found', true],
    ['bridge connection closed', true],
    ['', true],
  ])('failure %j → ready %s', (text, expected) => {
    expect(probeMeansReady(text)).toBe(expected);
  });
});

describe('waitForAppReady', () => {
  let mock: MockTransport;
  let ready: boolean;
  let gate: () => Promise<void>;

  beforeEach(() => {
    vi.useFakeTimers();
    ready = false;
    mock = new MockTransport().on('app_is_ready', () => {
      if (!ready) throw new Error(NOT_MANAGED);
      return true;
    });
    gate = createReadinessGate(() => mock);
  });
  afterEach(() => vi.useRealTimers());

  // Settles a promise into an observable state without awaiting it.
  function track(p: Promise<void>) {
    const s: { done: boolean; error: Error | null } = { done: false, error: null };
    p.then(
      () => (s.done = true),
      (e: Error) => (s.error = e),
    );
    return s;
  }

  it('a first successful probe passes at once without listening', async () => {
    ready = true;
    await gate();
    expect(mock.callsOf('app_is_ready')).toHaveLength(1);
    expect(mock.listenerCount('app:ready')).toBe(0);
  });

  it('a probe failing for another reason counts as ready', async () => {
    mock.fail('app_is_ready', 'Command app_is_ready not found');
    await expect(gate()).resolves.toBeUndefined();
  });

  it('"app:ready" ends the wait and removes the listener and the polling', async () => {
    const s = track(gate());
    await vi.advanceTimersByTimeAsync(0);
    expect(mock.listenerCount('app:ready')).toBe(1);
    mock.emit('app:ready');
    await vi.advanceTimersByTimeAsync(0);
    expect(s.done).toBe(true);
    expect(mock.listenerCount('app:ready')).toBe(0);
    const probes = mock.callsOf('app_is_ready').length;
    await vi.advanceTimersByTimeAsync(1000);
    expect(mock.callsOf('app_is_ready')).toHaveLength(probes);
  });

  it('polls every 50 ms and passes on the first probe that says ready', async () => {
    const s = track(gate());
    await vi.advanceTimersByTimeAsync(0);
    expect(mock.callsOf('app_is_ready')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(READY_POLL_MS * 4);
    expect(mock.callsOf('app_is_ready')).toHaveLength(5);
    expect(s.done).toBe(false);
    ready = true;
    await vi.advanceTimersByTimeAsync(READY_POLL_MS);
    expect(s.done).toBe(true);
    expect(mock.listenerCount('app:ready')).toBe(0);
  });

  it('times out after 15,000 ms for every waiting call; the next call starts a new wait', async () => {
    const a = track(gate());
    const b = track(gate());
    await vi.advanceTimersByTimeAsync(READY_TIMEOUT_MS - 1);
    expect(a.error).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(a.error?.message).toBe(READY_TIMEOUT_TEXT);
    expect(b.error?.message).toBe(READY_TIMEOUT_TEXT);
    expect(mock.listenerCount('app:ready')).toBe(0);

    const probes = mock.callsOf('app_is_ready').length;
    ready = true;
    await gate();
    expect(mock.callsOf('app_is_ready')).toHaveLength(probes + 1);
  });

  it('concurrent calls share one wait; success is kept', async () => {
    ready = true;
    await Promise.all([gate(), gate(), gate()]);
    await gate();
    expect(mock.callsOf('app_is_ready')).toHaveLength(1);
  });

  it('a failed registration fails the wait with its error', async () => {
    mock.failListens('listen refused');
    await expect(gate()).rejects.toThrow('listen refused');
  });

  it('a registration completing after the wait ended is released at once and starts no polling', async () => {
    mock.holdListens();
    const s = track(gate());
    await vi.advanceTimersByTimeAsync(READY_TIMEOUT_MS);
    expect(s.error?.message).toBe(READY_TIMEOUT_TEXT);
    const probes = mock.callsOf('app_is_ready').length;
    mock.releaseListens();
    await vi.advanceTimersByTimeAsync(0);
    expect(mock.listenerCount('app:ready')).toBe(0);
    await vi.advanceTimersByTimeAsync(READY_POLL_MS * 10);
    expect(mock.callsOf('app_is_ready')).toHaveLength(probes);
  });

  it('no polling starts before the registration is done', async () => {
    mock.holdListens();
    track(gate());
    await vi.advanceTimersByTimeAsync(READY_POLL_MS * 10);
    expect(mock.callsOf('app_is_ready')).toHaveLength(1);
    mock.releaseListens();
    await vi.advanceTimersByTimeAsync(READY_POLL_MS);
    expect(mock.callsOf('app_is_ready')).toHaveLength(2);
  });
});
