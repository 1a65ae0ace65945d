// The texts a page and the back end exchange, the same over the bridge
// WebSocket and the desktop shell's message handler:
//
//   call    {"id":n,"cmd":"name","args":{...}}
//   answer  {"id":n,"ok":true,"value":...} | {"id":n,"ok":false,"error":"text"}
//   event   {"event":"name","payload":...}

export const MALFORMED_ANSWER_TEXT = 'malformed answer from bridge';

export type Incoming =
  | { kind: 'event'; event: string; payload: unknown }
  | { kind: 'answer'; id: number; ok: true; value: unknown }
  | { kind: 'answer'; id: number; ok: false; error: string };

export function callText(id: number, cmd: string, args: unknown): string {
  return JSON.stringify({ id, cmd, args });
}

// Null for a text that is neither an event nor an answer to some call. An
// answer whose `ok` is not a boolean, or an error without text, is never a
// result: it fails its call with MALFORMED_ANSWER_TEXT.
export function readIncoming(data: unknown): Incoming | null {
  let msg: unknown;
  try {
    msg = JSON.parse(String(data));
  } catch {
    console.warn('[ipc] unreadable message');
    return null;
  }
  if (typeof msg !== 'object' || msg === null) return null;
  const m = msg as Record<string, unknown>;
  if (typeof m.event === 'string') return { kind: 'event', event: m.event, payload: m.payload ?? null };
  if (typeof m.id !== 'number') return null;
  if (m.ok === true) return { kind: 'answer', id: m.id, ok: true, value: m.value ?? null };
  if (m.ok === false && typeof m.error === 'string') return { kind: 'answer', id: m.id, ok: false, error: m.error };
  return { kind: 'answer', id: m.id, ok: false, error: MALFORMED_ANSWER_TEXT };
}
