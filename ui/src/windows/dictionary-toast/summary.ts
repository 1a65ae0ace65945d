// The toast's two lines about the learned words.

import type { DictionaryWord } from '../../api/types';

type Word = Pick<DictionaryWord, 'text' | 'description'>;

export const NO_DESCRIPTION_LINE = '识别下次更准；点击撤销可移除。';

// Up to three words by name; more as the first two and the count.
export function wordsSummary(words: Word[]): string {
  if (words.length === 0) return '';
  if (words.length <= 3) return words.map((w) => w.text).join('、');
  return `${words.slice(0, 2).map((w) => w.text).join('、')} 等 ${words.length} 个`;
}

export function descriptionsLine(words: Word[]): string {
  const described = words.filter((w) => typeof w.description === 'string' && w.description !== '');
  if (described.length === 0) return NO_DESCRIPTION_LINE;
  return described.map((w) => `${w.text}: ${w.description}`).join('；');
}
