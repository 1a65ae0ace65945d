import { describe, expect, it } from 'vitest';
import { formatChars, formatDuration, usageTiles } from './usage';

const values = (stats: Parameters<typeof usageTiles>[0]) =>
  usageTiles(stats).map((t) => (t.unit ? `${t.value} ${t.unit}` : t.value));

describe('the usage tiles', () => {
  it.each<[string, Parameters<typeof usageTiles>[0], string[]]>([
    ['zero counters', { totalCharsRaw: 0, totalDictationSeconds: 0 }, ['0 min', '0 字', '0 min', '0 每分钟字数']],
    ['missing counters count as 0', {}, ['0 min', '0 字', '0 min', '0 每分钟字数']],
    ['no stats section at all', undefined, ['0 min', '0 字', '0 min', '0 每分钟字数']],
    ['1,500 characters in 600 s', { totalCharsRaw: 1500, totalDictationSeconds: 600 }, ['10 min', '1.5K 字', '20 min', '150 每分钟字数']],
    ['2,000 characters drop the ".0"', { totalCharsRaw: 2000, totalDictationSeconds: 0 }, ['0 min', '2K 字', '40 min', '0 每分钟字数']],
    ['90 s is 1 min', { totalCharsRaw: 10, totalDictationSeconds: 90 }, ['1 min', '10 字', '0 min', '7 每分钟字数']],
    ['3,700 minutes', { totalCharsRaw: 0, totalDictationSeconds: 3700 * 60 }, ['61 hr 40 min', '0 字', '0 min', '0 每分钟字数']],
    ['saved time never goes below 0', { totalCharsRaw: 50, totalDictationSeconds: 600 }, ['10 min', '50 字', '0 min', '5 每分钟字数']],
    ['negative or broken counters count as 0', { totalCharsRaw: -5, totalDictationSeconds: Number.NaN }, ['0 min', '0 字', '0 min', '0 每分钟字数']],
  ])('%s', (_, stats, expected) => {
    expect(values(stats)).toEqual(expected);
  });

  it('labels and units in order', () => {
    expect(usageTiles({}).map((t) => [t.label, t.unit])).toEqual([
      ['总口述时间', undefined],
      ['口述字数', '字'],
      ['节省时间', undefined],
      ['平均口述速度', '每分钟字数'],
    ]);
  });

  it.each<[number, string]>([
    [0, '0 min'],
    [59.99, '59 min'],
    [60, '1 hr 0 min'],
    [125.5, '2 hr 5 min'],
  ])('duration of %d minutes: %s', (m, text) => expect(formatDuration(m)).toBe(text));

  it.each<[number, string]>([
    [999, '999'],
    [1000, '1K'],
    [1049, '1K'],
    [1050, '1.1K'],
    [12345, '12.3K'],
  ])('%d characters: %s', (n, text) => expect(formatChars(n)).toBe(text));
});
