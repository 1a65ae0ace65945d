// The chat window's pure parts: what the list shows, the tool labels, the
// cut result text, where the window first goes and the history record of an
// answered turn.

import type { ChatTurn } from '../../api/types';
import type { Monitor } from '../../ipc/window';
import type { HistoryRecordFields } from '../../lib/history';
import { newClientId } from '../../lib/text';

export const CHAT_WIDTH = 360;
export const CHAT_HEIGHT = 480;
// A tool's output is cut to this many UTF-16 code units in the result row.
export const RESULT_PREVIEW_UNITS = 50;
// A card that has just appeared takes no click or key for this long: the
// second click of a double click meant for the card before lands on nothing.
export const CARD_ARMING_MS = 500;
// Under a card whose text goes on below its end.
export const MORE_BELOW = '↓ 还有内容，滚到末尾才能允许';

const TOOL_LABELS: Record<string, string> = {
  run_command: '执行命令',
  write_file: '写入文件',
  move_path: '移动文件',
  delete_path: '删除文件',
  list_directory: '浏览目录',
  read_file: '读取文件',
  open_url: '打开链接',
  open_app: '打开应用',
  get_clipboard: '读取剪贴板',
  set_clipboard: '写入剪贴板',
  web_search: '网络搜索',
  web_fetch: '抓取网页',
  memory_save: '保存记忆',
  memory_recall: '回忆记忆',
  memory_forget: '删除记忆',
  memory_set_core: '设置核心记忆',
};

export function toolLabel(name: string): string {
  return Object.hasOwn(TOOL_LABELS, name) ? TOOL_LABELS[name] : name;
}

export function resultPreview(output: string): string {
  return output.length > RESULT_PREVIEW_UNITS ? `${output.slice(0, RESULT_PREVIEW_UNITS)}…` : output;
}

// Characters that draw nothing or move the text around them: control
// characters other than the tab and the line feed, format characters (the
// soft hyphen, zero-width and direction marks and overrides, the byte-order
// mark, the tag characters), the line and paragraph separators, and the
// fillers that look like a blank: the Hangul and Braille blanks, the
// combining grapheme joiner, variation selectors and the like.
// A text the user approves shows each of them as an escape instead.
const UNSEEN =
  '[\\u0000-\\u0008\\u000b-\\u001f\\u007f-\\u009f\\p{Cf}\\u034f\\u115f\\u1160\\u17b4\\u17b5\\u180b-\\u180f' +
  '\\u2028-\\u202e\\u2060-\\u206f\\u2800\\u3164\\ufe00-\\ufe0f\\uffa0\\ufff9-\\ufffb\\u{1d173}-\\u{1d17a}\\u{e0000}-\\u{e0fff}]';
// Blanks that show as blank space, and the line feed.
const BLANK = '[\\t \\u00a0\\u1680\\u2000-\\u200a\\u202f\\u205f\\u3000]';
// One unseen character with its repeats, or a stretch of blanks and line feeds.
const NOTABLE = new RegExp(`(${UNSEEN})\\1*|(?:${BLANK}|\\n){2,}`, 'gu');

// A stretch of blanks and line feeds this long would push what follows it
// out of sight; it shows as a mark with its counts instead.
export const LONG_BLANKS = 16;
export const LONG_BREAKS = 3;

export interface ShownPiece {
  text: string;
  // `unseen`: an unseen character written as an escape (\x00, \u202e),
  // with "×n" when it repeats; `blanks`: a long stretch of blanks and line
  // feeds written as "␣×n" and "↵×n".
  mark: 'unseen' | 'blanks' | null;
}

export function escapeUnseen(ch: string): string {
  const code = ch.codePointAt(0) ?? 0;
  return code <= 0xff ? `\\x${code.toString(16).padStart(2, '0')}` : `\\u${code.toString(16).padStart(4, '0')}`;
}

const times = (count: number) => (count > 1 ? `×${count}` : '');

// The text in pieces: every unseen character (with its repeats) and every
// long stretch of blanks a piece of its own.
export function shownPieces(text: string): ShownPiece[] {
  const pieces: ShownPiece[] = [];
  let plain = '';
  const flush = () => {
    if (plain !== '') pieces.push({ text: plain, mark: null });
    plain = '';
  };
  let at = 0;
  for (const m of text.matchAll(NOTABLE)) {
    plain += text.slice(at, m.index);
    at = m.index + m[0].length;
    if (m[1] !== undefined) {
      flush();
      pieces.push({ text: escapeUnseen(m[1]) + times([...m[0]].length), mark: 'unseen' });
      continue;
    }
    const breaks = m[0].split('\n').length - 1;
    const blanks = m[0].length - breaks;
    if (breaks < LONG_BREAKS && blanks < LONG_BLANKS) {
      plain += m[0];
      continue;
    }
    flush();
    const counts = [blanks > 0 ? `␣×${blanks}` : '', breaks > 0 ? `↵×${breaks}` : ''].filter((c) => c !== '');
    pieces.push({ text: counts.join(' '), mark: 'blanks' });
  }
  plain += text.slice(at);
  flush();
  return pieces;
}

// While an answer streams, the spoken message (when there is one) and the
// answer so far follow the stored conversation.
export function displayedMessages(messages: ChatTurn[], transcript: string, streaming: string): ChatTurn[] {
  if (streaming === '') return messages;
  const shown = [...messages];
  if (transcript !== '') shown.push({ role: 'user', content: transcript });
  shown.push({ role: 'assistant', content: streaming });
  return shown;
}

// The back end's text for a turn that got no answer; it is shown, never
// kept in the conversation.
export const FAILED_REPLY_PREFIX = '（AI 回答失败：';
// In the failure text of a conversation the service refused as too long.
export const TOO_LONG_TEXT = '对话已超出模型能处理的长度，请清空对话后重试';

// The failure text of a Ready whose reply is not in the conversation, or null.
export function failedReply(history: ChatTurn[], reply: string | undefined): string | null {
  if (typeof reply !== 'string' || !reply.startsWith(FAILED_REPLY_PREFIX)) return null;
  const last = history[history.length - 1];
  return last?.role === 'assistant' && last.content === reply ? null : reply;
}

// The message field after a message that was never asked comes back to it:
// what the field holds (an earlier one, a draft) stays, and the message
// follows after a blank. The field has one line, so no line break.
export function fieldWithMessage(field: string, message: string): string {
  if (field === '') return message;
  if (message === '') return field;
  return /\s$/.test(field) || /^\s/.test(message) ? field + message : `${field} ${message}`;
}

// What 复制 copies: the last answer shown; empty when there is none.
export function lastAssistantText(list: ChatTurn[]): string {
  for (let i = list.length - 1; i >= 0; i--) if (list[i].role === 'assistant') return list[i].content;
  return '';
}

// Centred across, a little below the middle, on the monitor in logical pixels.
export function chatWindowPosition(monitor: Monitor): { x: number; y: number } {
  const scale = monitor.scaleFactor > 0 ? monitor.scaleFactor : 1;
  const width = monitor.size.width / scale;
  const height = monitor.size.height / scale;
  return { x: Math.round((width - CHAT_WIDTH) / 2), y: Math.round(height * 0.55 - CHAT_HEIGHT / 2) };
}

export function chatRecordFields(history: ChatTurn[], durationSeconds: number | null): HistoryRecordFields {
  let rawText = '';
  for (let i = history.length - 1; i >= 0; i--) {
    if (history[i].role === 'user') {
      rawText = history[i].content;
      break;
    }
  }
  return { recordType: 'chat', rawText, polishedText: null, injectedText: '', chatTurns: history, durationSeconds };
}

// The record a conversation is written as: one id while the history goes on
// from the same first turn, so each answered turn replaces the record
// rather than adding one more copy of every turn before it.
export interface ConversationRecord {
  id: string;
  first: ChatTurn;
}

export function conversationRecord(
  last: ConversationRecord | null,
  history: ChatTurn[],
  now: number = Date.now(),
): ConversationRecord {
  const first = history[0] ?? { role: '', content: '' };
  if (last && last.first.role === first.role && last.first.content === first.content) return last;
  return { id: newClientId(now), first };
}
