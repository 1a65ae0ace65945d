// Dictionary words typed or imported on the dictionary page: the checks of
// a new word and the parsing of an import. Lengths are UTF-16 code units;
// words compare ignoring case.

export const MAX_WORD_LENGTH = 64;

export const WORD_EMPTY = '请输入词汇';
export const WORD_TOO_LONG = `词汇长度不能超过 ${MAX_WORD_LENGTH} 个字符`;
export const WORD_EXISTS = '该词汇已存在';

// White space (line breaks and the ideographic space included) and the
// list separators, in any mix.
const SEPARATORS = /[\s,，、;；]+/;

const fold = (s: string) => s.toLowerCase();

// The error text for a word about to be added, or null when it may be added.
export function newWordError(word: string, existing: readonly { text: string }[]): string | null {
  const trimmed = word.trim();
  if (trimmed === '') return WORD_EMPTY;
  if (trimmed.length > MAX_WORD_LENGTH) return WORD_TOO_LONG;
  const key = fold(trimmed);
  if (existing.some((w) => fold(w.text) === key)) return WORD_EXISTS;
  return null;
}

// The new words of an import text, in the order they appear.
export function parseImport(text: string, existing: readonly { text: string }[]): string[] {
  const known = new Set(existing.map((w) => fold(w.text)));
  const seen = new Set<string>();
  const words: string[] = [];
  for (const raw of text.split(SEPARATORS)) {
    const piece = raw.trim();
    if (piece.length < 1 || piece.length > MAX_WORD_LENGTH) continue;
    const key = fold(piece);
    if (seen.has(key)) continue;
    seen.add(key);
    if (!known.has(key)) words.push(piece);
  }
  return words;
}
