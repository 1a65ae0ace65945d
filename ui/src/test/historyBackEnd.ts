// The back end's history commands for window tests, on a settings object the
// test holds: add_history_record puts the record first (taking out one of
// its id) and adds its raw text's UTF-16 length and its duration to the
// counters; remove_history_records and set_history_quality change records
// by id; get_history and get_history_ids read the list as stored.

import type { AppConfig, HistoryRecord } from '../api/types';
// A scripted back end: the tests' mock transport or the browser tests'
// stand-in bridge.
export interface Scripted {
  on(cmd: string, handler: (args: Record<string, unknown>) => unknown): this;
}

export function keepsHistory<B extends Scripted>(mock: B, config: () => AppConfig): B {
  const records = () => {
    const c = config();
    c.history ??= { records: [] };
    return c.history.records;
  };
  const replace = (next: HistoryRecord[]) => {
    config().history = { records: next };
  };
  return mock
    .on('add_history_record', (args) => {
      const record = args.record as HistoryRecord;
      replace([record, ...records().filter((r) => r.id !== record.id)]);
      const stats = config().stats;
      stats.totalCharsRaw += record.rawText.length;
      stats.totalDictationSeconds += record.durationSeconds ?? 0;
      return null;
    })
    .on('remove_history_records', (args) => {
      const gone = new Set(args.ids as string[]);
      const kept = records().filter((r) => !gone.has(r.id));
      const removed = records().length - kept.length;
      replace(kept);
      return removed;
    })
    .on('set_history_quality', (args) => {
      replace(records().map((r) => (r.id === args.id ? { ...r, poorQuality: args.poorQuality as boolean } : r)));
      return null;
    })
    .on('get_history', (args) => {
      const offset = args.offset as number;
      const limit = args.limit as number;
      return { total: records().length, records: structuredClone(records().slice(offset, offset + limit)) };
    })
    .on('get_history_ids', () => records().map((r) => r.id));
}
