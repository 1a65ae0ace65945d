// "账号与个性化": the account (sign-in, the signed-in user, sign-out, the
// cloud-sync switch) and the profile the prompts use: occupation and
// interests.

import { useEffect, useRef, useState } from 'react';
import type { AppConfig } from '../../../api/types';
import { isSubmitEnter } from '../../../lib/keys';
import { accountLoginLabel, displayEmail, feishuLoginLabel } from '../../../lib/text';
import { login, loginWithFeishu, logout, useAccount } from '../../../stores/account';
import { createFreshWriter, writeInBackground } from '../../../stores/freshWrite';
import { useSettings } from '../../../stores/settings';
import { Icon } from '../icons';
import { WriteTrouble } from '../WriteTrouble';
import {
  committedOccupation,
  isCustomOccupation,
  PRESET_OCCUPATIONS,
  SUGGESTED_INTERESTS,
  withInterest,
  withoutInterestAt,
} from './rules';

const write = createFreshWriter();
const writeProfile = (change: (p: AppConfig['profile']) => Partial<AppConfig['profile']> | null) =>
  writeInBackground(
    write,
    (fresh) => {
      const fields = change(fresh.profile);
      return fields ? { profile: { ...fresh.profile, ...fields } } : null;
    },
    'profile update',
  );
const writeOccupation = (occupation: string) => writeProfile(() => ({ occupation }));

const chip = (on: boolean) =>
  `rounded-full border px-3 py-1 text-sm ${
    on
      ? 'border-indigo-500 bg-indigo-500/10 text-indigo-600 dark:text-indigo-400'
      : 'border-neutral-200 text-neutral-600 hover:border-indigo-300 dark:border-neutral-700 dark:text-neutral-300'
  }`;
const field = 'rounded-lg border border-neutral-200 bg-white px-3 py-1.5 text-sm outline-none focus:border-indigo-500 dark:border-neutral-700 dark:bg-neutral-800';

export function ProfilePage() {
  return (
    <div data-page="profile" className="mx-auto max-w-3xl">
      <h1 className="text-2xl font-semibold">账号与个性化</h1>
      <p className="mt-1 mb-6 text-sm text-neutral-500">管理账号登录，设置画像帮助 AI 提供个性化服务</p>
      <AccountSection />
      <div className="my-6 h-px bg-neutral-200 dark:bg-neutral-800" />
      <WriteTrouble writer={write} />
      <OccupationSection />
      <InterestsSection />
    </div>
  );
}

function AccountSection() {
  const { config } = useSettings();
  const { status, loading, error, feishuAvailable } = useAccount();

  const errorBox = error && (
    <div role="alert" className="mb-3 rounded-lg border border-red-200 bg-red-50 px-3 py-2 text-sm text-red-600 dark:border-red-500/30 dark:bg-red-500/10 dark:text-red-400">
      {error}
    </div>
  );
  if (!status) {
    return (
      <section>
        {errorBox}
        <p className="text-sm text-neutral-500">加载中…</p>
      </section>
    );
  }

  // The failure shows in the error box.
  const signIn = (run: () => Promise<void>) => run().catch(() => undefined);
  const user = status.isLoggedIn ? status.user : null;
  if (!user) {
    const button = 'flex items-center gap-2 rounded-lg border border-neutral-200 bg-white px-4 py-2 text-sm hover:bg-neutral-50 disabled:opacity-60 dark:border-neutral-700 dark:bg-neutral-800';
    return (
      <section>
        {errorBox}
        <p className="mb-3 text-sm text-neutral-600 dark:text-neutral-400">
          登录 kavrund 账号可在多设备同步配置（即将推出）。点击下面的按钮会打开浏览器完成授权。
        </p>
        <div className="flex flex-wrap gap-2">
          <button type="button" disabled={loading} onClick={() => signIn(login)} className={button}>
            <Icon name="logIn" size={14} />
            {accountLoginLabel(loading)}
          </button>
          {feishuAvailable && (
            <button type="button" disabled={loading} onClick={() => signIn(loginWithFeishu)} className={button}>
              <Icon name="chat" size={14} />
              {feishuLoginLabel(loading)}
            </button>
          )}
        </div>
      </section>
    );
  }

  const name = user.nickname || user.username;
  const email = displayEmail(user.email);
  const syncOn = config.general.cloudSyncEnabled;
  return (
    <section>
      {errorBox}
      <div className="mb-2 flex items-center gap-1.5 text-sm text-neutral-500">
        <Icon name="person" size={14} />
        已登录
      </div>
      <div data-testid="account-card" className="flex items-center gap-3 rounded-xl border border-neutral-200 bg-white p-4 dark:border-neutral-800 dark:bg-neutral-900">
        <div className="flex h-12 w-12 shrink-0 items-center justify-center overflow-hidden rounded-full bg-gradient-to-br from-indigo-500 to-purple-500 text-lg font-semibold text-white">
          {user.avatarUrl ? <img src={user.avatarUrl} alt="" className="h-full w-full object-cover" /> : (name.charAt(0) || '?').toUpperCase()}
        </div>
        <div className="min-w-0 flex-1">
          <div data-testid="account-name" className="truncate font-medium">{name}</div>
          {email && <div data-testid="account-email" className="truncate text-sm text-neutral-500">{email}</div>}
        </div>
        <button
          type="button"
          disabled={loading}
          onClick={() => void logout()}
          className="flex items-center gap-1.5 rounded-lg px-3 py-1.5 text-sm text-red-500 hover:bg-red-50 disabled:opacity-60 dark:hover:bg-red-500/10"
        >
          <Icon name="logOut" size={14} />
          退出登录
        </button>
      </div>
      <div className="mt-3 flex items-center gap-3 rounded-xl border border-neutral-200 bg-white p-4 dark:border-neutral-800 dark:bg-neutral-900">
        <Icon name="cloud" />
        <div className="min-w-0 flex-1">
          <div className="text-sm font-medium">使用数据云端同步</div>
          <div className="text-xs text-neutral-500">是否将数据同步到云端</div>
        </div>
        <button
          type="button"
          role="switch"
          aria-checked={syncOn}
          aria-label="使用数据云端同步"
          onClick={() =>
            writeInBackground(
              write,
              // From the value stored, not the one drawn: a second click before the first write shows must undo it.
              (fresh) => ({ general: { ...fresh.general, cloudSyncEnabled: !fresh.general.cloudSyncEnabled } }),
              'cloud sync switch',
            )
          }
          className={`relative h-6 w-11 rounded-full transition-colors ${syncOn ? 'bg-indigo-500' : 'bg-neutral-300 dark:bg-neutral-700'}`}
        >
          <span className={`absolute top-0.5 left-0.5 h-5 w-5 rounded-full bg-white shadow transition-transform ${syncOn ? 'translate-x-5' : ''}`} />
        </button>
      </div>
    </section>
  );
}

function OccupationSection() {
  const { config } = useSettings();
  const occupation = config.profile.occupation;
  const custom = isCustomOccupation(occupation);
  // The custom-occupation input: open, and the text being edited in it.
  const [editing, setEditing] = useState<string | null>(null);
  // The direct input's own text, so typing is not undone by slower answers.
  const [draft, setDraft] = useState(occupation);
  const typing = useRef(false);
  useEffect(() => {
    if (!typing.current) setDraft(occupation);
  }, [occupation]);

  // Enter closes the input, and its removal may still report a blur.
  const open = useRef(false);
  const commit = () => {
    if (editing === null || !open.current) return;
    open.current = false;
    const value = committedOccupation(editing);
    if (value !== null) {
      setDraft(value);
      writeOccupation(value);
    }
    setEditing(null);
  };

  return (
    <section className="mb-6">
      <h2 className="mb-3 flex items-center gap-1.5 text-sm font-medium">
        <Icon name="briefcase" size={14} />
        职业
      </h2>
      <div className="flex flex-wrap gap-2">
        {PRESET_OCCUPATIONS.map((p) => (
          <button key={p} type="button" aria-pressed={occupation === p} onClick={() => writeOccupation(p)} className={chip(occupation === p)}>
            {p}
          </button>
        ))}
        <button
          type="button"
          aria-pressed={custom}
          onClick={() => {
            open.current = true;
            setEditing(occupation);
            writeOccupation('');
          }}
          className={chip(custom)}
        >
          自定义…
        </button>
      </div>
      {editing !== null ? (
        <input
          autoFocus
          aria-label="自定义职业"
          placeholder="输入你的职业"
          value={editing}
          onChange={(e) => setEditing(e.target.value)}
          onKeyDown={(e) => {
            if (isSubmitEnter(e)) commit();
          }}
          onBlur={commit}
          className={`mt-3 w-64 ${field}`}
        />
      ) : (
        custom && (
          <input
            aria-label="职业"
            placeholder="输入你的职业"
            value={draft}
            onFocus={() => (typing.current = true)}
            onBlur={() => {
              typing.current = false;
              setDraft(occupation);
            }}
            onChange={(e) => {
              setDraft(e.target.value);
              writeOccupation(e.target.value);
            }}
            className={`mt-3 w-64 ${field}`}
          />
        )
      )}
    </section>
  );
}

function InterestsSection() {
  const { config } = useSettings();
  const interests = config.profile.interests;
  const [text, setText] = useState('');

  const add = (value: string) => {
    writeProfile((p) => {
      const next = withInterest(p.interests, value);
      return next ? { interests: next } : null;
    });
  };
  const submit = () => {
    add(text);
    setText('');
  };

  return (
    <section>
      <h2 className="mb-3 flex items-center gap-1.5 text-sm font-medium">
        <Icon name="heart" size={14} />
        兴趣爱好
      </h2>
      <div className="mb-3 flex flex-wrap gap-2">
        {interests.map((item, i) => (
          <span key={`${i}-${item}`} data-testid="interest" className="flex items-center gap-1 rounded-full bg-indigo-500/10 px-3 py-1 text-sm text-indigo-600 dark:text-indigo-400">
            {item}
            <button
              type="button"
              aria-label={`移除 ${item}`}
              onClick={() => writeProfile((p) => (p.interests[i] === item ? { interests: withoutInterestAt(p.interests, i) } : null))}
              className="text-indigo-400 hover:text-indigo-700"
            >
              ×
            </button>
          </span>
        ))}
      </div>
      <div className="flex gap-2">
        <input
          aria-label="兴趣爱好"
          placeholder="输入兴趣爱好，回车添加"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (isSubmitEnter(e)) submit();
          }}
          className={`w-64 ${field}`}
        />
        <button
          type="button"
          disabled={text.trim() === ''}
          onClick={submit}
          className="flex items-center gap-1 rounded-lg bg-indigo-500 px-3 py-1.5 text-sm text-white hover:bg-indigo-600 disabled:opacity-50"
        >
          <Icon name="plus" size={14} />
          添加
        </button>
      </div>
      <div className="mt-3 flex flex-wrap gap-2">
        {SUGGESTED_INTERESTS.filter((s) => !interests.includes(s)).map((s) => (
          <button
            key={s}
            type="button"
            onClick={() => add(s)}
            className="rounded-full border border-dashed border-neutral-300 px-3 py-1 text-sm text-neutral-500 hover:border-indigo-400 hover:text-indigo-500 dark:border-neutral-700"
          >
            {`+ ${s}`}
          </button>
        ))}
      </div>
    </section>
  );
}
