import { afterEach, describe, expect, it } from 'vitest';
import { defaultConfig } from '../api/defaults';
import type { AppConfig, HistoryRecord } from '../api/types';
import { setTransport } from '../ipc';
import { MockTransport } from '../ipc/mock';
import { buildHistoryRecord, historyPatch, saveHistoryRecord } from './history';

// A back end that keeps the settings and merges history and stats as
// `update_config` does (lists replace, objects merge); each answer after a
// turn of the event loop, so overlapping writes really overlap.
function settingsBackEnd(initial: AppConfig = defaultConfig()) {
  let config = structuredClone(initial);
  const later = <T,>(v: () => T) => new Promise<T>((r) => setTimeout(() => r(v()), 0));
  const mock = new MockTransport()
    .on('get_config', () => later(() => structuredClone(config)))
    .on('update_config', (args) =>
      later(() => {
        const partial = args.partial as { history: AppConfig['history']; stats: Partial<AppConfig['stats']> };
        config = { ...config, history: partial.history, stats: { ...config.stats, ...partial.stats } };
        return structuredClone(config);
      }),
    );
  return { mock, current: () => config };
}

describe('the history record', () => {
  it('has its keys in the stored order, durationSeconds only when there is one', () => {
    const now = new Date(Date.UTC(2024, 5, 10, 8, 0, 0, 7));
    const base = { recordType: 'transcription' as const, rawText: 'a', polishedText: null, injectedText: 'a', chatTurns: [] };
    const withDuration = buildHistoryRecord({ ...base, durationSeconds: 2.5 }, now);
    expect(Object.keys(withDuration)).toEqual([
      'id', 'createdAt', 'recordType', 'rawText', 'polishedText', 'injectedText', 'chatTurns', 'durationSeconds',
    ]);
    expect(withDuration.createdAt).toBe('2024-06-10T08:00:00.007Z');
    expect(withDuration.id).toMatch(/^1718006400007-[0-9a-z]{1,6}$/);
    for (const none of [undefined, null]) {
      expect('durationSeconds' in buildHistoryRecord({ ...base, durationSeconds: none }, now)).toBe(false);
    }
    expect(buildHistoryRecord({ ...base, durationSeconds: 0 }, now).durationSeconds).toBe(0);
  });

  it.each<[string, string, number | undefined, number, number]>([
    ['Chinese, one unit a character', '你好世界', 1.5, 4, 1.5],
    ['an emoji counts two units', 'a😀b', 2, 4, 2],
    ['no duration adds nothing to the seconds', 'abc', undefined, 3, 0],
  ])('counters: %s', (_, raw, duration, chars, seconds) => {
    const config = defaultConfig();
    config.stats.totalCharsRaw = 10;
    config.stats.totalDictationSeconds = 1;
    config.stats.totalSessions = 7;
    const record = buildHistoryRecord({ recordType: 'transcription', rawText: raw, polishedText: null, injectedText: raw, chatTurns: [], durationSeconds: duration });
    const patch = historyPatch(config, record);
    // Only the two counters are sent; the back end keeps the other five.
    expect(patch.stats).toEqual({ totalCharsRaw: 10 + chars, totalDictationSeconds: 1 + seconds });
  });

  it('puts the new record before every old one, uncapped, and counts from zero without stats', () => {
    const old = Array.from({ length: 501 }, (_, i) => ({ id: `old-${i}` }) as HistoryRecord);
    const record = buildHistoryRecord({ recordType: 'chat', rawText: 'hi', polishedText: null, injectedText: '', chatTurns: [] });
    const patch = historyPatch({ history: { records: old } }, record);
    expect(patch.history.records).toHaveLength(502);
    expect(patch.history.records[0]).toBe(record);
    expect(patch.history.records.slice(1)).toEqual(old);
    expect(historyPatch({}, record)).toEqual({
      history: { records: [record] },
      stats: { totalCharsRaw: 2, totalDictationSeconds: 0 },
    });
  });
});

describe('saveHistoryRecord', () => {
  afterEach(() => setTransport(null));

  const record = (text: string, durationSeconds?: number) =>
    buildHistoryRecord({ recordType: 'transcription', rawText: text, polishedText: null, injectedText: text, chatTurns: [], durationSeconds });

  it('two overlapping writes both land, each read right before its write', async () => {
    const { mock, current } = settingsBackEnd();
    setTransport(mock);
    const first = record('一二', 1);
    const second = record('三', 2);
    await Promise.all([saveHistoryRecord(first), saveHistoryRecord(second)]);
    expect(current().history.records.map((r) => r.rawText)).toEqual(['三', '一二']);
    expect(current().stats.totalCharsRaw).toBe(3);
    expect(current().stats.totalDictationSeconds).toBe(3);
    expect(mock.calls.map((c) => c.cmd)).toEqual(['get_config', 'update_config', 'get_config', 'update_config']);
  });

  it('keeps a record another window wrote since the page last loaded its settings', async () => {
    const { mock, current } = settingsBackEnd();
    setTransport(mock);
    await saveHistoryRecord(record('mine'));
    // Another window's write, straight to the back end.
    current().history.records.push({ id: 'theirs' } as HistoryRecord);
    await saveHistoryRecord(record('next'));
    expect(current().history.records.map((r) => r.rawText ?? r.id)).toEqual(['next', 'mine', 'theirs']);
  });

  it('a failed write rejects with its own error and does not stop the next one', async () => {
    const { mock, current } = settingsBackEnd();
    let failOnce = true;
    mock.on('get_config', () => {
      if (failOnce) {
        failOnce = false;
        throw new Error('Config error: unreadable');
      }
      return structuredClone(current());
    });
    setTransport(mock);
    const failed = saveHistoryRecord(record('lost'));
    const next = saveHistoryRecord(record('kept'));
    await expect(failed).rejects.toThrow('Config error: unreadable');
    await next;
    expect(current().history.records.map((r) => r.rawText)).toEqual(['kept']);
  });
});
