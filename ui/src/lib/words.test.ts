import { describe, expect, it } from 'vitest';
import { newWordError, parseImport, WORD_EMPTY, WORD_EXISTS, WORD_TOO_LONG } from './words';

const existing = (...texts: string[]) => texts.map((text) => ({ text }));

describe('checking a new word', () => {
  it.each<[string, string, string | null]>([
    ['blank', '   ', WORD_EMPTY],
    ['empty', '', WORD_EMPTY],
    ['65 characters', 'a'.repeat(65), WORD_TOO_LONG],
    ['64 characters with blanks around', ` ${'a'.repeat(64)} `, null],
    ['32 emoji are 64 UTF-16 units', '😀'.repeat(32), null],
    ['33 emoji are 66 UTF-16 units', '😀'.repeat(33), WORD_TOO_LONG],
    ['the same word in lower case', 'kubernetes', WORD_EXISTS],
    ['the same word with blanks', '  KUBERNETES ', WORD_EXISTS],
    ['a new word', 'Kafka', null],
  ])('%s', (_, word, error) => {
    expect(newWordError(word, existing('Kubernetes'))).toBe(error);
  });

  it('the checks run in order: empty, length, duplicate', () => {
    expect(newWordError('A'.repeat(65), existing('a'.repeat(65)))).toBe(WORD_TOO_LONG);
  });
});

describe('parsing an import', () => {
  it.each<[string, string, string[], string[]]>([
    ['mixed separators, a duplicate in other case and an existing word', 'RAG, rag；大模型、大模型  向量数据库', ['大模型'], ['RAG', '向量数据库']],
    ['every piece exists', 'Kubernetes\nkafka ，RAG', ['kubernetes', 'Kafka', 'rag'], []],
    ['line breaks, tabs and the ideographic space', 'a\r\nb\tc\u3000d', [], ['a', 'b', 'c', 'd']],
    ['semicolons and commas of both widths', 'a;b；c,d，e、f', [], ['a', 'b', 'c', 'd', 'e', 'f']],
    ['pieces over 64 units are dropped', `${'x'.repeat(65)} ok`, [], ['ok']],
    ['the first of case-insensitive duplicates wins', 'GraphQL graphql GRAPHQL', [], ['GraphQL']],
    ['only separators', ' ,，、;； \n', [], []],
  ])('%s', (_, text, known, words) => {
    expect(parseImport(text, existing(...known))).toEqual(words);
  });
});
