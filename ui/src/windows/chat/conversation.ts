// The chat window's pure parts: what the list shows, the tool labels, the
// cut result text, where the window first goes and the history record of an
// answered turn.

import type { ChatTurn } from '../../api/types';
import type { Monitor } from '../../ipc/window';
import type { HistoryRecordFields } from '../../lib/history';

export const CHAT_WIDTH = 360;
export const CHAT_HEIGHT = 480;
// A tool's output is cut to this many UTF-16 code units in the result row.
export const RESULT_PREVIEW_UNITS = 50;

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
// characters other than the tab and the line feed, the soft hyphen, the
// zero-width and direction marks and overrides, the byte-order mark and
// the tag characters.
// A text the user approves shows each of them as an escape instead.
const UNSEEN = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u00ad\u061c\u180e\u200b-\u200f\u2028-\u202e\u2060-\u206f\ufeff\ufff9-\ufffb\u{e0000}-\u{e007f}]/gu;

export interface ShownPiece {
  text: string;
  // An unseen character written as an escape (\x00, \u202e).
  escaped: boolean;
}

export function escapeUnseen(ch: string): string {
  const code = ch.codePointAt(0) ?? 0;
  return code <= 0xff ? `\\x${code.toString(16).padStart(2, '0')}` : `\\u${code.toString(16).padStart(4, '0')}`;
}

// The text in pieces, every unseen character a piece of its own.
export function shownPieces(text: string): ShownPiece[] {
  const pieces: ShownPiece[] = [];
  let at = 0;
  for (const m of text.matchAll(UNSEEN)) {
    if (m.index > at) pieces.push({ text: text.slice(at, m.index), escaped: false });
    pieces.push({ text: escapeUnseen(m[0]), escaped: true });
    at = m.index + m[0].length;
  }
  if (at < text.length) pieces.push({ text: text.slice(at), escaped: false });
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
