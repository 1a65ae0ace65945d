import { describe, expect, it } from 'vitest';
import { relativeTime } from './relativeTime';

const NOW = Date.parse('2025-03-20T12:00:00.000Z');
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const S = 1000;
const M = 60 * S;
const H = 60 * M;
const D = 24 * H;

describe('relative time of a record', () => {
  it.each<[string, string, string]>([
    ['30 s', ago(30 * S), '刚刚'],
    ['90 s', ago(90 * S), '1 分钟前'],
    ['59 min 59 s', ago(60 * M - S), '59 分钟前'],
    ['an hour', ago(H), '1 小时前'],
    ['23 h 59 min', ago(24 * H - M), '23 小时前'],
    ['25 h', ago(25 * H), '1 天前'],
    ['6 days 23 h', ago(7 * D - H), '6 天前'],
    ['a clock a little ahead', ago(-5 * S), '刚刚'],
  ])('%s ago: %s', (_, createdAt, text) => {
    expect(relativeTime(createdAt, NOW)).toBe(text);
  });

  it('8 days ago shows the zh-CN date', () => {
    const createdAt = ago(8 * D);
    expect(relativeTime(createdAt, NOW)).toBe(new Date(createdAt).toLocaleDateString('zh-CN'));
    expect(relativeTime(createdAt, NOW)).toMatch(/^2025\/3\/1[12]$/);
  });

  it('a text that is no date is shown as it is', () => {
    expect(relativeTime('yesterday', NOW)).toBe('yesterday');
  });
});
