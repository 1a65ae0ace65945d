import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defaultConfig } from '../api/defaults';
import type { AppConfig, HotkeyMigration } from '../api/types';
import { CommandError, setTransport } from '../ipc';
import { MockTransport } from '../ipc/mock';
import { mount, settle } from '../test/render';
import { accountStore, login, logout, probeFeishu, refreshAccount } from './account';
import { subscribeAppStatus } from './appStatus';
import { audioDeviceStore, selectDevice } from './audio';
import {
  followLostShortcuts,
  type HotkeyField,
  hotkeyStatusStore,
  LOST_SHORTCUTS_EVENT,
  type LostShortcut,
  lostShortcutText,
  registerShortcuts,
  registrationFailures,
  repairsOf,
  RepairedButNotRegisteredError,
  standingFailures,
} from './hotkeys';
import { inEffectNotSaved, readFreshSettings, settingsStore, tookEffect, updateConfig, useSettings } from './settings';
import { followTray, TRAY_SHOWN_EVENT, trayStore } from './tray';
import { createFreshWriter } from './freshWrite';
import { unsavedStore } from './unsaved';

let mock: MockTransport;
beforeEach(() => {
  mock = new MockTransport().answer('app_is_ready', true);
  setTransport(mock);
});
afterEach(() => setTransport(null));

const status = (isLoggedIn: boolean) => ({ isRegistered: true, isLoggedIn, user: null, expiresAt: null, serverUrl: 'x' });

// A promise the test resolves when it chooses.
function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe('account store', () => {
  beforeEach(() => accountStore.set({ status: null, loading: false, error: null, feishuAvailable: false }));

  it('login while a sign-in runs does nothing', async () => {
    const pending = deferred<unknown>();
    mock.on('auth_login', () => pending.promise).answer('auth_get_status', status(true));
    const first = login();
    await settle();
    expect(accountStore.get().loading).toBe(true);
    await login();
    expect(mock.callsOf('auth_login')).toHaveLength(1);
    pending.resolve({ sub: 'u' });
    await first;
    expect(accountStore.get()).toMatchObject({ loading: false, error: null, status: status(true) });
  });

  it('a failed sign-in is kept and passed on; loading ends', async () => {
    mock.fail('auth_login', '授权超时');
    await expect(login()).rejects.toThrow('授权超时');
    expect(accountStore.get()).toMatchObject({ loading: false, error: '授权超时' });
  });

  it('logout runs even while loading and keeps its failure', async () => {
    accountStore.set({ loading: true });
    mock.fail('auth_logout', 'revoke failed');
    await expect(logout()).resolves.toBeUndefined();
    expect(mock.callsOf('auth_logout')).toHaveLength(1);
    expect(accountStore.get()).toMatchObject({ loading: false, error: 'revoke failed' });
  });

  it('a failed refresh keeps the old status', async () => {
    accountStore.set({ status: status(true) });
    mock.fail('auth_get_status', 'down');
    await refreshAccount();
    expect(accountStore.get()).toMatchObject({ status: status(true), error: 'down' });
  });

  it('a failed Feishu probe means not offered', async () => {
    accountStore.set({ feishuAvailable: true });
    mock.fail('auth_feishu_available', 'x');
    await probeFeishu();
    expect(accountStore.get().feishuAvailable).toBe(false);
  });
});

describe('settings', () => {
  const withToggle = (toggle: string): AppConfig => {
    const c = defaultConfig();
    c.hotkey.toggle = toggle;
    return c;
  };

  it('loads on first use and again on every "config:updated"; a failed reload keeps the settings', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    let answer = withToggle('Alt+A');
    mock.on('get_config', () => answer);
    function Shows() {
      const { config, isLoaded } = useSettings();
      return <span>{isLoaded ? config.hotkey.toggle : '-'}</span>;
    }
    const m = mount(<Shows />);
    await settle();
    expect(m.container.textContent).toBe('Alt+A');
    answer = withToggle('Alt+B');
    mock.emit('config:updated');
    await settle();
    expect(m.container.textContent).toBe('Alt+B');
    mock.fail('get_config', 'read failed');
    mock.emit('config:updated');
    await settle();
    expect(m.container.textContent).toBe('Alt+B');
    expect(error).toHaveBeenCalled();
    m.unmount();
  });

  it('a window that never asked for the history gets none: its reads and writes leave it out', async () => {
    const stored = withToggle('Alt+A');
    stored.history.records = Array.from({ length: 20_000 }, (_, i) => ({ id: `r${i}` }) as AppConfig['history']['records'][number]);
    const answered = (args: Record<string, unknown>) => {
      const copy: Partial<AppConfig> = structuredClone(stored);
      if (args.withHistory === false) delete copy.history;
      return copy;
    };
    mock.on('get_config', answered).on('update_config', answered);
    await readFreshSettings();
    expect(settingsStore.get().config.history).toBeUndefined();
    await updateConfig({ translation: { enabled: true, targetLanguage: 'ja' } });
    expect(settingsStore.get().config.history).toBeUndefined();
    expect(mock.callsOf('get_config').map((c) => c.args)).toEqual([{ withHistory: false }]);
    expect(mock.callsOf('update_config').map((c) => c.args.withHistory)).toEqual([false]);
  });

  it('five page parts share one listener and one read per change, the first load included', async () => {
    mock.on('get_config', () => withToggle('Alt+A'));
    function Shows() {
      const { config } = useSettings();
      return <span>{config.hotkey.toggle}</span>;
    }
    settingsStore.set({ config: defaultConfig(), isLoaded: false });
    const m = mount(<>{[1, 2, 3, 4, 5].map((i) => <Shows key={i} />)}</>);
    await settle();
    expect(mock.callsOf('get_config')).toHaveLength(1);
    expect(mock.listenerCount('config:updated')).toBe(1);
    mock.emit('config:updated');
    await settle();
    expect(mock.callsOf('get_config')).toHaveLength(2);
    expect(m.container.textContent).toBe('Alt+A'.repeat(5));
    m.unmount();
    expect(mock.listenerCount('config:updated')).toBe(0);
  });

  it('of crossing answers the latest request wins: a slow read never undoes a later write', async () => {
    const reads: { resolve: (c: AppConfig) => void }[] = [];
    mock
      .on('get_config', () => new Promise<AppConfig>((resolve) => reads.push({ resolve })))
      .on('update_config', () => withToggle('Alt+New'))
      .answer('update_hotkeys', []);
    function Shows() {
      const { config } = useSettings();
      return <span>{config.hotkey.toggle}</span>;
    }
    settingsStore.set({ config: withToggle('Alt+Start'), isLoaded: true });
    const m = mount(<Shows />);
    await settle();
    // Two changes announced: the first read is sent, the second waits for it.
    mock.emit('config:updated');
    mock.emit('config:updated');
    await settle();
    expect(reads).toHaveLength(1);
    await updateConfig({ hotkey: { toggle: 'Alt+New' } });
    expect(m.container.textContent).toBe('Alt+New');
    reads[0].resolve(withToggle('Alt+Old'));
    await settle();
    expect(m.container.textContent).toBe('Alt+New');
    // The read sent after the write is newer than it and is taken.
    expect(reads).toHaveLength(2);
    reads[1].resolve(withToggle('Alt+Newest'));
    await settle();
    expect(m.container.textContent).toBe('Alt+Newest');
    m.unmount();
  });

  // The back end serves requests side by side: one sent while a write is
  // unanswered could be served first, from the settings before that write.
  it.each([
    ['a read (another window\'s change announced)', () => mock.emit('config:updated')],
    ['a write of another part of the page', () => void updateConfig({ general: { autoStart: true } })],
  ])('%s sent while a write is unanswered waits for it, so the page ends on the stored settings', async (_, next) => {
    let stored = withToggle('Alt+Old');
    const held: (() => void)[] = [];
    mock
      .on('get_config', () => stored)
      .on('update_config', (args) => {
        const change = (args.partial as { hotkey?: { toggle: string } }).hotkey?.toggle;
        // Applied when the test lets it through; a change with no shortcut is applied at once.
        const apply = () => {
          if (change) stored = withToggle(change);
          return stored;
        };
        return change ? new Promise<AppConfig>((resolve) => held.push(() => resolve(apply()))) : apply();
      })
      .answer('update_hotkeys', []);
    function Shows() {
      const { config } = useSettings();
      return <span>{config.hotkey.toggle}</span>;
    }
    settingsStore.set({ config: stored, isLoaded: true });
    const m = mount(<Shows />);
    await settle();
    const written = updateConfig({ hotkey: { toggle: 'Alt+New' } });
    await settle();
    next();
    await settle();
    expect(held).toHaveLength(1);
    held[0]();
    await written;
    await settle();
    await settle();
    expect(m.container.textContent).toBe('Alt+New');
    m.unmount();
  });

  // A page's last write: the page would not live to send it after the others.
  it('a write sent at once goes out while another is unanswered, and a later read still waits for both', async () => {
    const held: (() => void)[] = [];
    mock
      .on('update_config', () => new Promise<AppConfig>((resolve) => held.push(() => resolve(withToggle('Alt+New')))))
      .answer('get_config', withToggle('Alt+New'));
    const first = updateConfig({ general: { autoStart: true } });
    await settle();
    const now = updateConfig({ ai: { apiKey: 'sk-typed' } }, { now: true });
    await settle();
    expect(mock.callsOf('update_config')).toHaveLength(2);
    held[1]();
    await now;
    const read = readFreshSettings();
    await settle();
    expect(mock.callsOf('get_config')).toHaveLength(0);
    held[0]();
    await first;
    await read;
    expect(mock.callsOf('get_config')).toHaveLength(1);
  });

  it('a change touching the shortcuts re-registers them and warns about replaced ones', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const saved = withToggle('Bad+Key');
    const replaced: HotkeyMigration[] = [{ field: 'toggle', oldValue: 'Bad+Key', newValue: 'Alt+Period' }];
    mock.answer('update_config', saved).answer('update_hotkeys', replaced);
    await updateConfig({ hotkey: { toggle: 'Bad+Key' } });
    expect(mock.callsOf('update_config')[0].args).toEqual({ partial: { hotkey: { toggle: 'Bad+Key' } }, withHistory: false });
    expect(mock.callsOf('update_hotkeys')[0].args).toEqual({ config: saved.hotkey });
    expect(warn).toHaveBeenCalledWith('[hotkey] auto-migrated during update:', replaced);
    expect(settingsStore.get().config).toBe(saved);
  });

  it('a change whose shortcuts partly failed to register is saved, and the hotkey store names each failure', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    hotkeyStatusStore.set({ failures: [] });
    const saved = { ...defaultConfig(), hotkey: { toggle: 'Ctrl+Alt+T', toggleTranslate: 'Alt+Slash', toggleChat: 'Alt+Space' } };
    const lines = [
      'Failed to register toggle shortcut: Ctrl+Alt+T is taken by another application',
      'Failed to register toggle_chat shortcut: Alt+Space is taken by another application',
    ];
    mock.answer('update_config', saved).fail('update_hotkeys', lines.join('\n'));
    await expect(updateConfig({ hotkey: saved.hotkey })).resolves.toBe(saved);
    expect(hotkeyStatusStore.get().failures).toEqual([
      { field: 'toggle', shortcut: 'Ctrl+Alt+T', text: lines[0] },
      { field: 'toggleChat', shortcut: 'Alt+Space', text: lines[1] },
    ]);
    expect(warn).toHaveBeenCalledWith('[hotkey] not registered:', lines);

    // Anything else is the caller's failure, and the store keeps what it knew.
    mock.fail('update_hotkeys', 'IO error: read-only');
    await expect(updateConfig({ hotkey: saved.hotkey })).rejects.toThrow('IO error: read-only');
    expect(hotkeyStatusStore.get().failures).toHaveLength(2);

    mock.answer('update_hotkeys', []);
    await updateConfig({ hotkey: saved.hotkey });
    expect(hotkeyStatusStore.get().failures).toEqual([]);
  });

  it('a shortcut a keyboard change cost is told under its field until the back end has it again', async () => {
    const hotkey = { toggle: 'Alt+Period', toggleTranslate: 'Alt+Slash', toggleChat: '' };
    const taken = 'Failed to register toggle_translate shortcut: Alt+Slash is taken by another application';
    await registerShortcuts(hotkey, () => Promise.reject(new CommandError(taken)));
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    mock.answer('get_lost_hotkeys', { lost: [] });
    const stop = followLostShortcuts(() => hotkey, () => Promise.resolve());
    await settle();
    const reason = 'Alt+Period is taken by another application';
    mock.emit(LOST_SHORTCUTS_EVENT, { lost: [{ shortcut: 'Alt+Period', reason }] });
    expect(hotkeyStatusStore.get().failures).toEqual([
      { field: 'toggleTranslate', shortcut: 'Alt+Slash', text: taken },
      { field: 'toggle', shortcut: 'Alt+Period', text: lostShortcutText(reason) },
    ]);
    mock.emit(LOST_SHORTCUTS_EVENT, { lost: [] });
    expect(hotkeyStatusStore.get().failures).toEqual([{ field: 'toggleTranslate', shortcut: 'Alt+Slash', text: taken }]);
    stop();
    await registerShortcuts(hotkey, () => Promise.resolve([]));
  });

  it('a window that starts while a shortcut is lost shows it from the back end\'s answer, once its settings are read', async () => {
    hotkeyStatusStore.set({ failures: [] });
    const hotkey = { toggle: 'Alt+Period', toggleTranslate: 'Alt+Slash', toggleChat: '' };
    const reason = 'Alt+Period is taken by another application';
    mock.answer('get_lost_hotkeys', { lost: [{ shortcut: 'Alt+Period', reason }] });
    const settings = deferred<void>();
    const stop = followLostShortcuts(() => hotkey, () => settings.promise);
    await settle();
    expect(mock.callsOf('get_lost_hotkeys')).toHaveLength(1);
    expect(hotkeyStatusStore.get().failures).toEqual([]);
    settings.resolve();
    await settle();
    expect(hotkeyStatusStore.get().failures).toEqual([{ field: 'toggle', shortcut: 'Alt+Period', text: lostShortcutText(reason) }]);
    stop();
    await registerShortcuts(hotkey, () => Promise.resolve([]));
  });

  it('the back end\'s word heard while the start read is on its way wins over the older answer', async () => {
    const hotkey = { toggle: 'Alt+Period', toggleTranslate: 'Alt+Slash', toggleChat: '' };
    const lost = (shortcut: string) => ({ lost: [{ shortcut, reason: `${shortcut} is taken by another application` }] });
    // The read answers, then the word that crossed it.
    const rows: [{ lost: LostShortcut[] }, { lost: LostShortcut[] }, HotkeyField[]][] = [
      [lost('Alt+Period'), { lost: [] }, []],
      [{ lost: [] }, lost('Alt+Slash'), ['toggleTranslate']],
      [lost('Alt+Period'), lost('Alt+Slash'), ['toggleTranslate']],
    ];
    for (const [answer, word, fields] of rows) {
      hotkeyStatusStore.set({ failures: [] });
      const pending = deferred<unknown>();
      mock.on('get_lost_hotkeys', () => pending.promise);
      const stop = followLostShortcuts(() => hotkey, () => Promise.resolve());
      await settle();
      mock.emit(LOST_SHORTCUTS_EVENT, word);
      pending.resolve(answer);
      await settle();
      expect(hotkeyStatusStore.get().failures.map((f) => f.field)).toEqual(fields);
      stop();
      await registerShortcuts(hotkey, () => Promise.resolve([]));
    }
  });

  it('a failed registration after a repair answers the repair and keys each failure to the repaired text', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    hotkeyStatusStore.set({ failures: [] });
    const asked = { toggle: 'Alt+Period', toggleTranslate: 'Alt+Slash', toggleChat: 'Meta+K' };
    const repaired: HotkeyMigration[] = [{ field: 'toggleChat', oldValue: 'Meta+K', newValue: 'Alt+Space' }];
    const line = 'Failed to register toggle_chat shortcut: Alt+Space is taken by another application';
    const register = () => Promise.reject(new CommandError(`${line}\nRepaired shortcuts: ${JSON.stringify(repaired)}`));
    await expect(registerShortcuts(asked, register)).resolves.toEqual(repaired);
    expect(hotkeyStatusStore.get().failures).toEqual([{ field: 'toggleChat', shortcut: 'Alt+Space', text: line }]);
    expect(warn).toHaveBeenCalledWith('[hotkey] not registered:', [line]);
    // Shown for the repaired settings, not for the text that was replaced.
    expect(standingFailures(hotkeyStatusStore.get().failures, { ...asked, toggleChat: 'Alt+Space' })).toHaveLength(1);
    expect(standingFailures(hotkeyStatusStore.get().failures, asked)).toEqual([]);

    // Any other failure stays the caller's, with the repairs it saved.
    const other = () =>
      Promise.reject(new CommandError(`Failed to unregister shortcuts: no display\nRepaired shortcuts: ${JSON.stringify(repaired)}`));
    const thrown = await registerShortcuts(asked, other).catch((e: unknown) => e);
    expect(thrown).toBeInstanceOf(RepairedButNotRegisteredError);
    expect((thrown as RepairedButNotRegisteredError).message).toBe('Failed to unregister shortcuts: no display');
    expect((thrown as RepairedButNotRegisteredError).repaired).toEqual(repaired);
    expect(hotkeyStatusStore.get().failures).toHaveLength(1);
  });

  it('the repairs of a failed answer are read only from its own last line', () => {
    const m = { field: 'toggle', oldValue: 'x\ny', newValue: 'Alt+Period' };
    const rows: [string, ReturnType<typeof repairsOf>][] = [
      ['Failed to register toggle shortcut: x', { repaired: [], rest: 'Failed to register toggle shortcut: x' }],
      [`Failed to register toggle shortcut: x\nRepaired shortcuts: ${JSON.stringify([m])}`, { repaired: [m as HotkeyMigration], rest: 'Failed to register toggle shortcut: x' }],
      ['Failed to register toggle shortcut: x\nRepaired shortcuts: nonsense', { repaired: [], rest: 'Failed to register toggle shortcut: x\nRepaired shortcuts: nonsense' }],
      ['Failed to register toggle shortcut: x\nRepaired shortcuts: {}', { repaired: [], rest: 'Failed to register toggle shortcut: x\nRepaired shortcuts: {}' }],
    ];
    for (const [error, expected] of rows) expect(repairsOf(error), error).toEqual(expected);
  });

  it('an answer is read as registration failures only when every line is one', () => {
    const asked = { toggle: 'A+B', toggleTranslate: 'C+D', toggleChat: '' };
    const rows: [string, ReturnType<typeof registrationFailures>][] = [
      ['Failed to register toggle_translate shortcut: x', [{ field: 'toggleTranslate', shortcut: 'C+D', text: 'Failed to register toggle_translate shortcut: x' }]],
      ['Failed to register toggle shortcut: x\nFailed to unregister shortcuts: y', null],
      ['Failed to unregister shortcuts: no display', null],
      ["Invalid toggle shortcut 'K': `KeyK` is needed for typing; hold Control, Alt or Super with it", null],
      ['Hotkey error: Failed to register toggle shortcut: x', null],
      ['', null],
    ];
    for (const [error, expected] of rows) expect(registrationFailures(error, asked), error).toEqual(expected);
  });

  it('a change not touching the shortcuts leaves them alone; a failure reaches the caller', async () => {
    mock.answer('update_config', defaultConfig());
    await updateConfig({ general: { autoStart: true } });
    expect(mock.callsOf('update_hotkeys')).toHaveLength(0);
    mock.fail('update_config', 'Config error: bad');
    await expect(updateConfig({ general: { autoStart: true } })).rejects.toThrow('Config error: bad');
  });

  const UNSAVED = 'IO error: Read-only file system (os error 30)；更改已生效，但未能保存，退出 talvo 后将丢失';

  it('a change in effect but not saved: the copy becomes what runs and its shortcuts are registered before the caller hears why', async () => {
    const running = withToggle('Alt+K');
    settingsStore.set({ config: withToggle('Alt+A'), isLoaded: true });
    mock.fail('update_config', UNSAVED).answer('get_config', running).answer('update_hotkeys', []);
    await expect(updateConfig({ hotkey: running.hotkey })).rejects.toThrow(UNSAVED);
    expect(settingsStore.get().config).toEqual(running);
    expect(mock.callsOf('update_hotkeys').map((c) => c.args)).toEqual([{ config: running.hotkey }]);

    // A refused change left the settings as they were: nothing is read.
    mock.fail('update_config', 'IO error: Read-only file system (os error 30)');
    await expect(updateConfig({ hotkey: withToggle('Alt+J').hotkey })).rejects.toThrow('IO error');
    expect(mock.callsOf('get_config')).toHaveLength(1);
    expect(mock.callsOf('update_hotkeys')).toHaveLength(1);
  });

  it('tells a change that runs from one refused', () => {
    const rows: [string, boolean, boolean][] = [
      [UNSAVED, true, true],
      ['钥匙串已锁定，密钥暂存在 config.json 中，钥匙串可用后会自动移入', false, true],
      ['IO error: Read-only file system (os error 30)', false, false],
      ['API Key 中间含有空格或换行，请重新复制完整的 Key 后粘贴', false, false],
    ];
    for (const [reason, unsaved, runs] of rows) {
      expect([inEffectNotSaved(reason), tookEffect(reason)], reason).toEqual([unsaved, runs]);
    }
  });
});

describe('microphone and status', () => {
  it('a device is marked chosen only after the back end accepted it', async () => {
    mock.fail('set_audio_device', 'Audio error: gone');
    await expect(selectDevice('mic-1')).rejects.toThrow('Audio error: gone');
    expect(audioDeviceStore.get().selectedDeviceId).toBeNull();
    mock.answer('set_audio_device', null);
    await selectDevice('mic-1');
    expect(audioDeviceStore.get().selectedDeviceId).toBe('mic-1');
    expect(mock.callsOf('set_audio_device').at(-1)?.args).toEqual({ deviceId: 'mic-1' });
  });

  it('the status follows "app:status" and refetches on "config:updated" until stopped', async () => {
    const got: unknown[] = [];
    mock.answer('get_app_status', { ready: false, checks: [] });
    const stop = await subscribeAppStatus((s) => got.push(s));
    mock.emit('app:status', { ready: true, checks: [] });
    mock.emit('config:updated');
    await settle();
    stop();
    mock.emit('app:status', { ready: true, checks: [] });
    expect(got).toEqual([{ ready: true, checks: [] }, { ready: false, checks: [] }]);
    expect(mock.listenerCount('app:status') + mock.listenerCount('config:updated')).toBe(0);
  });
});

describe('tray', () => {
  it('a change heard before the answer to the first question is the one kept', async () => {
    let answer: (shown: boolean) => void = () => undefined;
    mock.on('get_tray_shown', () => new Promise<boolean>((r) => (answer = r)));
    const stop = followTray();
    await settle();
    mock.emit(TRAY_SHOWN_EVENT, { shown: true });
    answer(false);  // read before the host came
    await settle();
    expect(trayStore.get().shown).toBe(true);
    mock.emit(TRAY_SHOWN_EVENT, { shown: false });
    expect(trayStore.get().shown).toBe(false);
    stop();
  });
});

describe('a change that ran unsaved', () => {
  it('stops being told once another window or the back end has saved', () => {
    const writer = createFreshWriter();
    const reason = 'IO error: No space left on device (os error 28)；更改已生效，但未能保存，退出 talvo 后将丢失';
    writer.setTrouble(reason);
    unsavedStore.set({ reason: 'IO error: No space left on device (os error 28)' });
    expect(writer.trouble()).toBe(reason);
    unsavedStore.set({ reason: null });  // the next save, whoever made it, went through
    expect(writer.trouble()).toBeNull();
    // A refusal that is not about saving stays.
    writer.setTrouble('the settings changed since they were read');
    unsavedStore.set({ reason: 'x' });
    unsavedStore.set({ reason: null });
    expect(writer.trouble()).toBe('the settings changed since they were read');
  });
});
