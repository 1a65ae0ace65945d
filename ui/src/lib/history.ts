// The history writer of a window: a new record goes first in the stored
// list, and the back end adds its raw length and duration to the two usage
// counters, in one `add_history_record`. The record alone crosses the
// bridge: the back end puts it in front of the list as stored, under the
// settings lock, so a record another window wrote or deleted meanwhile
// stays as that window left it. A record with the id of a stored one (a
// chat's record after its next turn) replaces it.
//
// A window's writes run one after another, in the order they were asked for.

import type { ChatTurn, HistoryRecord } from '../api/types';
import { invoke } from '../ipc';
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
// `id`: the record's own, kept by a chat across its turns; a new one when
// none is given.
export function buildHistoryRecord(fields: HistoryRecordFields, now: Date = new Date(), id?: string): NewHistoryRecord {
  const record: NewHistoryRecord = {
    id: id ?? newClientId(now.getTime()),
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

let queue: Promise<unknown> = Promise.resolve();

// Writes one record after every write this window asked for earlier has
// ended (written or failed). Rejects with the failure of its own read or
// write; the caller reports it.
export function saveHistoryRecord(record: NewHistoryRecord): Promise<void> {
  // Straight to the command: a history write never waits for the readiness
  // gate (the page that writes one has already passed it).
  const write = queue.then(() => invoke<null>('add_history_record', { record }).then(() => undefined));
  queue = write.catch(() => undefined);
  return write;
}
