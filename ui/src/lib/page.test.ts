import { afterEach, describe, expect, it, vi } from 'vitest';
import { installAltSpaceGuard } from './keys';
import { accountLoginLabel, displayEmail, feishuLoginLabel, newClientId, SYNTHETIC_FEISHU_EMAIL_SUFFIX } from './text';
import { applyTheme, readStoredTheme, THEME_KEY } from './theme';

describe('theme', () => {
  afterEach(() => localStorage.clear());

  it.each<[string | null, 'light' | 'dark']>([
    ['light', 'light'],
    ['dark', 'dark'],
    ['Light', 'dark'],
    [null, 'dark'],
  ])('stored %j reads as %s', (stored, expected) => {
    if (stored !== null) localStorage.setItem(THEME_KEY, stored);
    expect(readStoredTheme()).toBe(expected);
  });

  it('unreadable storage reads as dark; refused storage still changes the look', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(readStoredTheme()).toBe('dark');
    applyTheme('dark');
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    applyTheme('light');
    expect(document.documentElement.classList.contains('dark')).toBe(false);
  });
});

describe('Alt+Space guard', () => {
  it('cancels the default of Alt+Space only, and the page still sees the press', () => {
    const stop = installAltSpaceGuard(window);
    const seen: string[] = [];
    const onKey = (e: KeyboardEvent) => seen.push(e.code);
    document.body.addEventListener('keydown', onKey);
    const press = (init: KeyboardEventInit) => {
      const ev = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
      document.body.dispatchEvent(ev);
      return ev.defaultPrevented;
    };
    expect(press({ code: 'Space', key: ' ', altKey: true })).toBe(true);
    expect(press({ code: 'Space', key: ' ' })).toBe(false);
    expect(press({ code: 'KeyA', key: 'a', altKey: true })).toBe(false);
    expect(seen).toEqual(['Space', 'Space', 'KeyA']);
    stop();
    document.body.removeEventListener('keydown', onKey);
    expect(press({ code: 'Space', key: ' ', altKey: true })).toBe(false);
  });
});

describe('texts and ids', () => {
  it.each<[string | null | undefined, string]>([
    ['  user@example.com ', 'user@example.com'],
    [`ou_123${SYNTHETIC_FEISHU_EMAIL_SUFFIX.toUpperCase()}`, ''],
    [`ou_123${SYNTHETIC_FEISHU_EMAIL_SUFFIX}  `, ''],
    [null, ''],
    [undefined, ''],
  ])('displayEmail(%j) = %j', (email, expected) => {
    expect(displayEmail(email)).toBe(expected);
  });

  it('sign-in buttons say they wait while loading', () => {
    expect([accountLoginLabel(false), accountLoginLabel(true)]).toEqual(['使用 kavrund 账号登录', '等待浏览器授权…']);
    expect([feishuLoginLabel(false), feishuLoginLabel(true)]).toEqual(['使用飞书账号登录', '等待浏览器授权…']);
  });

  it.each<[number, string]>([
    [0.123456789, '1700000000000-4fzzzx'],
    [0.5, '1700000000000-i'],
    [0, '1700000000000-'],
  ])('newClientId with random %s', (random, expected) => {
    expect(newClientId(1_700_000_000_000, random)).toBe(expected);
  });
});
