// The history writer of a window: a new record goes first in the stored
// list, and its raw length and duration are added to the two usage counters,
// in one `update_config`.
//
// A window's writes run one after another, and each one composes its list
// from a `get_config` made right before its `update_config`, never from the
// page's own copy of the settings, and goes in only over the list it read:
// two dictations finished in quick succession both land, and a record
// another window wrote or deleted meanwhile stays as that window left it.

import type { AppConfig, ChatTurn, HistoryRecord } from '../api/types';
import { invoke } from '../ipc';
import { writeOverFreshRead } from './guardedWrite';
import { newClientId } from './text';

// The record as the pages write it: `poorQuality` is left to the back end's
// default, and `durationSeconds` is left out when there is none.
export type NewHistoryRecord = Omit<HistoryRecord, 'poorQuality'>;

export interface HistoryRecordFields {
  recordType: HistoryRecord['recordType'];
  rawText: string;
  polishedText: string | null;
  injectedText: string;
  chatTurns: ChatTurn[];
  durationSeconds?: number | null;
}

// Keys in the stored order: id, createdAt, recordType, rawText, polishedText,
// injectedText, chatTurns, durationSeconds.
export function buildHistoryRecord(fields: HistoryRecordFields, now: Date = new Date()): NewHistoryRecord {
  const record: NewHistoryRecord = {
    id: newClientId(now.getTime()),
    createdAt: now.toISOString(),
    recordType: fields.recordType,
    rawText: fields.rawText,
    polishedText: fields.polishedText,
    injectedText: fields.injectedText,
    chatTurns: fields.chatTurns,
  };
  if (typeof fields.durationSeconds === 'number') record.durationSeconds = fields.durationSeconds;
  return record;
}

// The settings change that puts `record` first in `config` and adds to the
// counters: the raw text's length in UTF-16 code units and the duration.
export function historyPatch(config: Partial<AppConfig>, record: NewHistoryRecord) {
  const records = config.history?.records ?? [];
  const stats = config.stats;
  return {
    history: { records: [record as HistoryRecord, ...records] },
    stats: {
      totalCharsRaw: (stats?.totalCharsRaw ?? 0) + record.rawText.length,
      totalDictationSeconds: (stats?.totalDictationSeconds ?? 0) + (record.durationSeconds ?? 0),
    },
  };
}

let queue: Promise<unknown> = Promise.resolve();

// Writes one record after every write this window asked for earlier has
// ended (written or failed). Rejects with the failure of its own read or
// write; the caller reports it.
export function saveHistoryRecord(record: NewHistoryRecord): Promise<void> {
  const write = queue.then(async () => {
    // Straight to the commands: a history write never waits for the
    // readiness gate (the page that writes one has already passed it).
    await writeOverFreshRead(
      () => invoke<AppConfig>('get_config'),
      (config) => historyPatch(config, record),
      (partial, expected) => invoke<AppConfig>('update_config', { partial, expected }),
    );
  });
  queue = write.catch(() => undefined);
  return write;
}
