import { describe, expect, it } from 'vitest';
import { dayTimeCaption, isOwnMessage, parseAuthStatus, timeCaption } from './format';

describe('the sign-in status', () => {
  it.each([
    ['{"logged_in":true,"user_open_id":"ou_1","cli":"/x/lark-cli","raw":"r"}', { logged_in: true, user_open_id: 'ou_1', cli: '/x/lark-cli', raw: 'r' }],
    ['{"logged_in":"true"}', { logged_in: false, user_open_id: '', cli: '', raw: '' }],
    ['{}', { logged_in: false, user_open_id: '', cli: '', raw: '' }],
  ])('%s', (text, expected) => {
    expect(parseAuthStatus(text)).toEqual(expected);
  });

  it.each(['', 'not json', '[]', 'null', '"text"'])('%j does not parse', (text) => {
    expect(() => parseAuthStatus(text)).toThrow();
  });
});

describe('captions', () => {
  it('a message of 10 June 09:30 local time', () => {
    const ms = new Date(2025, 5, 10, 9, 30).getTime();
    expect(timeCaption(ms)).toBe('09:30');
    expect(dayTimeCaption(ms)).toBe('6/10 09:30');
  });

  it('own messages need a known own id', () => {
    expect(isOwnMessage('ou_me', 'ou_me')).toBe(true);
    expect(isOwnMessage('ou_x', 'ou_me')).toBe(false);
    expect(isOwnMessage('', '')).toBe(false);
  });
});
