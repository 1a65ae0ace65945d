import { afterEach, describe, expect, it } from 'vitest';
import type { HistoryRecord } from '../api/types';
import { setTransport } from '../ipc';
import { MockTransport } from '../ipc/mock';
import { buildHistoryRecord, saveHistoryRecord, type NewHistoryRecord } from './history';

// A back end that keeps the history as add_history_record does: the record
// first, one of its id taken out; each answer after a turn of the event
// loop, so overlapping writes really overlap.
function historyBackEnd() {
  let records: HistoryRecord[] = [];
  const later = <T,>(v: () => T) => new Promise<T>((r) => setTimeout(() => r(v()), 0));
  const mock = new MockTransport().on('add_history_record', (args) =>
    later(() => {
      const record = args.record as HistoryRecord;
      records = [record, ...records.filter((r) => r.id !== record.id)];
      return null;
    }),
  );
  return { mock, current: () => records, push: (r: HistoryRecord) => records.push(r) };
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

  it("keeps the id it is given, so a chat's record is replaced by its next turn", () => {
    const base = { recordType: 'chat' as const, rawText: 'a', polishedText: null, injectedText: '', chatTurns: [] };
    expect(buildHistoryRecord(base, new Date(), 'conversation-1').id).toBe('conversation-1');
  });
});

describe('saveHistoryRecord', () => {
  afterEach(() => setTransport(null));

  const record = (text: string, durationSeconds?: number) =>
    buildHistoryRecord({ recordType: 'transcription', rawText: text, polishedText: null, injectedText: text, chatTurns: [], durationSeconds });

  it('moves the one record: no read of the settings, no list sent back', async () => {
    const { mock, current } = historyBackEnd();
    setTransport(mock);
    const first = record('一二', 1);
    const second = record('三', 2);
    await Promise.all([saveHistoryRecord(first), saveHistoryRecord(second)]);
    expect(current().map((r) => r.rawText)).toEqual(['三', '一二']);
    expect(mock.calls.map((c) => c.cmd)).toEqual(['add_history_record', 'add_history_record']);
    expect(mock.calls[0].args).toEqual({ record: first });
  });

  it('keeps a record another window wrote meanwhile', async () => {
    const { mock, current, push } = historyBackEnd();
    setTransport(mock);
    await saveHistoryRecord(record('mine'));
    push({ id: 'theirs' } as HistoryRecord);
    await saveHistoryRecord(record('next'));
    expect(current().map((r) => r.rawText ?? r.id)).toEqual(['next', 'mine', 'theirs']);
  });

  it('a failed write rejects with its own error and does not stop the next one', async () => {
    const { mock, current } = historyBackEnd();
    let failOnce = true;
    const add = (args: Record<string, unknown>) => {
      if (failOnce) {
        failOnce = false;
        throw new Error('Config error: unreadable');
      }
      const r = args.record as NewHistoryRecord as HistoryRecord;
      current().unshift(r);
      return null;
    };
    mock.on('add_history_record', add);
    setTransport(mock);
    const failed = saveHistoryRecord(record('lost'));
    const next = saveHistoryRecord(record('kept'));
    await expect(failed).rejects.toThrow('Config error: unreadable');
    await next;
    expect(current().map((r) => r.rawText)).toEqual(['kept']);
  });
});
