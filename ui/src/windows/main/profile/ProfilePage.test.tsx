import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { defaultConfig } from '../../../api/defaults';
import type { AppConfig } from '../../../api/types';
import { byText, click, composingEnters, dataFolderFull, flush, pageBackEnd, typeInto, UNSAVED_TEXT, type PageBackEnd } from '../../../test/pageBackEnd';
import { mount, type Mounted } from '../../../test/render';
import { ProfilePage } from './ProfilePage';
import { committedOccupation, isCustomOccupation, withInterest } from './rules';

let page: Mounted | null = null;
let backEnd: PageBackEnd;

afterEach(() => {
  page?.unmount();
  page = null;
});

const user = { sub: 'u', username: 'lin', nickname: null, email: 'lin@feishu.users.talvo.app', avatarUrl: null };

async function open(change: (c: AppConfig) => void = () => undefined, status: unknown = null) {
  const c = defaultConfig();
  change(c);
  backEnd = pageBackEnd(c);
  backEnd.mock.answer('auth_feishu_available', false).answer('auth_logout', null);
  if (status) backEnd.mock.answer('auth_get_status', status);
  page = mount(<ProfilePage />);
  await flush();
}

const $ = (s: string) => page!.container.querySelector<HTMLElement>(s);
const button = (text: string) => byText(page!.container, 'button', text);
const pressed = () => [...page!.container.querySelectorAll('button[aria-pressed="true"]')].map((b) => b.textContent);
const occupations = () => backEnd.patches().map((p) => (p.profile as AppConfig['profile']).occupation);
async function enter(el: HTMLElement | null) {
  await act(async () => el!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
  await flush();
}

describe('the profile rules', () => {
  it.each<[string, boolean]>([
    ['', false],
    ['教师', false],
    ['宇航员', true],
    [' 教师', true],
  ])('%j counts as custom: %s', (occupation, custom) => {
    expect(isCustomOccupation(occupation)).toBe(custom);
  });

  it.each<[string, string | null]>([
    ['  宇航员 ', '宇航员'],
    ['   ', null],
    ['', null],
  ])('the custom input %j commits %j', (edit, value) => {
    expect(committedOccupation(edit)).toBe(value);
  });

  it.each<[string, string[], string, string[] | null]>([
    ['appended, trimmed', ['阅读'], ' 音乐 ', ['阅读', '音乐']],
    ['already listed', ['阅读'], '阅读', null],
    ['differs in letter case', ['Go'], 'go', ['Go', 'go']],
    ['blank', ['阅读'], '  ', null],
  ])('an interest: %s', (_, list, text, next) => {
    expect(withInterest(list, text)).toEqual(next);
  });
});

describe('the profile page', () => {
  it('shows "加载中…" until the status is known, then the sign-in text and button', async () => {
    let answer!: (v: unknown) => void;
    const c = defaultConfig();
    backEnd = pageBackEnd(c);
    backEnd.mock.answer('auth_feishu_available', false).on('auth_get_status', () => new Promise((r) => (answer = r)));
    page = mount(<ProfilePage />);
    await flush();
    expect($('section')?.textContent).toBe('加载中…');
    await act(async () => answer({ isRegistered: false, isLoggedIn: false, user: null, expiresAt: null, serverUrl: '' }));
    await flush();
    expect(button('使用 kavrund 账号登录')).toBeDefined();
    expect(button('使用飞书账号登录')).toBeUndefined();
  });

  it('signed in: the initial, the name without the Feishu address, sign-out and the sync switch', async () => {
    await open(() => undefined, { isRegistered: true, isLoggedIn: true, user, expiresAt: null, serverUrl: '' });
    expect($('[data-testid="account-card"]')?.textContent).toContain('L');
    expect($('[data-testid="account-name"]')?.textContent).toBe('lin');
    expect($('[data-testid="account-email"]')).toBeNull();
    await click($('[role="switch"]'));
    expect(backEnd.patches()).toEqual([{ general: { ...defaultConfig().general, cloudSyncEnabled: true } }]);
    expect($('[role="switch"]')?.getAttribute('aria-checked')).toBe('true');
    await click(button('退出登录'));
    expect(backEnd.mock.callsOf('auth_logout')).toHaveLength(1);
  });

  it('two quick clicks on the sync switch end where they started: off', async () => {
    await open(() => undefined, { isRegistered: true, isLoggedIn: true, user, expiresAt: null, serverUrl: '' });
    const toggle = $('[role="switch"]')!;
    await act(async () => {
      toggle.click();
      toggle.click();
    });
    await flush();
    expect(backEnd.stored.general.cloudSyncEnabled).toBe(false);
    expect(backEnd.patches().map((p) => (p.general as AppConfig['general']).cloudSyncEnabled)).toEqual([true, false]);
    expect($('[role="switch"]')?.getAttribute('aria-checked')).toBe('false');
  });

  it('a profile change while the data folder cannot be written shows, with the reason, until a later change is saved', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await open();
    dataFolderFull(backEnd);
    await click(button('教师'));
    expect(backEnd.stored.profile.occupation).toBe('教师');
    expect($('[data-testid="write-trouble"]')?.textContent).toBe(UNSAVED_TEXT);
    dataFolderFull(backEnd, false);
    await click(button('教师'));
    expect($('[data-testid="write-trouble"]')).toBeNull();
  });

  it('a preset chip writes its occupation and is highlighted', async () => {
    await open();
    await click(button('教师'));
    await click(button('教师'));
    expect(occupations()).toEqual(['教师', '教师']);
    expect(pressed()).toEqual(['教师']);
  });

  it('"自定义…" on a preset: cleared, the input holds it, leaving commits it again', async () => {
    await open((c) => (c.profile.occupation = '教师'));
    await click(button('自定义…'));
    const input = $('input[aria-label="自定义职业"]') as HTMLInputElement;
    expect(input.value).toBe('教师');
    expect(document.activeElement).toBe(input);
    await act(async () => input.blur());
    await flush();
    expect(occupations()).toEqual(['', '教师']);
    expect(pressed()).toEqual(['教师']);
    expect($('input[aria-label="自定义职业"]')).toBeNull();
  });

  it('a custom text is committed trimmed on Enter, then edited directly; clearing it leaves no chip', async () => {
    await open();
    await click(button('自定义…'));
    await typeInto($('input[aria-label="自定义职业"]'), '  宇航员 ');
    await enter($('input[aria-label="自定义职业"]'));
    expect(occupations()).toEqual(['', '宇航员']);
    expect(pressed()).toEqual(['自定义…']);
    const direct = $('input[aria-label="职业"]') as HTMLInputElement;
    expect(direct.value).toBe('宇航员');
    await typeInto(direct, '宇航员 ');
    await typeInto(direct, '');
    expect(occupations().slice(2)).toEqual(['宇航员 ', '']);
    expect(pressed()).toEqual([]);
  });

  it('the Enter that ends an input method\'s composition commits no occupation and adds no interest', async () => {
    await open();
    await click(button('自定义…'));
    await typeInto($('input[aria-label="自定义职业"]'), '宇航');
    await composingEnters($('input[aria-label="自定义职业"]'));
    expect(occupations()).toEqual(['']);
    expect($('input[aria-label="自定义职业"]')).not.toBeNull();
    const interests = $('input[aria-label="兴趣爱好"]') as HTMLInputElement;
    await typeInto(interests, '阅');
    await composingEnters(interests);
    expect(interests.value).toBe('阅');
    expect(backEnd.stored.profile.interests).toEqual([]);
  });

  it('interests: added once, removed by their cross, suggestions only for those not listed', async () => {
    await open((c) => (c.profile.interests = ['Go']));
    const input = $('input[aria-label="兴趣爱好"]') as HTMLInputElement;
    expect(button('添加')?.hasAttribute('disabled')).toBe(true);
    await typeInto(input, ' go ');
    await click(button('添加'));
    expect(input.value).toBe('');
    await click(button('+ 阅读'));
    expect(button('+ 阅读')).toBeUndefined();
    await typeInto(input, '阅读');
    await enter(input);
    expect(input.value).toBe('');
    expect(backEnd.stored.profile.interests).toEqual(['Go', 'go', '阅读']);
    await click([...page!.container.querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === '移除 go'));
    expect(backEnd.stored.profile.interests).toEqual(['Go', '阅读']);
    expect(backEnd.patches()).toHaveLength(3);
    expect(backEnd.stored.profile.bio).toBe('');
  });
});
