// Typed wrappers of the commands the pages share. Wrappers of commands that
// need the back end's state pass the readiness gate first.

import { invoke, transport } from '../ipc';
import { createReadinessGate } from '../ipc/ready';
import type {
  AppConfig,
  AppStatus,
  AudioDevice,
  AuthStatus,
  ConfigPatch,
  HotkeyConfig,
  HistoryRecord,
  HotkeyMigration,
  ModelInfo,
  UserSummary,
} from './types';

// One gate per page, shared by every gated call.
export const waitForAppReady = createReadinessGate(transport);

async function gated<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  await waitForAppReady();
  return invoke<T>(cmd, args);
}

// The windows' copy of the settings leaves the history out: only the
// history page shows it, and it reads it a page at a time (getHistory).
export const getConfig = () => gated<AppConfig>('get_config', { withHistory: false });
// `expected`: the values the patch replaces as they were read (lib/guardedWrite.ts).
export const updateConfig = (partial: ConfigPatch, expected?: ConfigPatch) =>
  gated<AppConfig>('update_config', expected ? { partial, expected, withHistory: false } : { partial, withHistory: false });

// Up to `limit` records from `offset` on, newest first, and how many there are.
export const getHistory = (offset: number, limit: number) =>
  gated<{ total: number; records: HistoryRecord[] }>('get_history', { offset, limit });
export const getHistoryIds = () => gated<string[]>('get_history_ids');
// Changes by id, applied to the list as stored; each answers once saved.
export const removeHistoryRecords = (ids: string[]) => gated<number>('remove_history_records', { ids });
export const setHistoryQuality = (id: string, poorQuality: boolean) =>
  gated<null>('set_history_quality', { id, poorQuality });
// Why what runs is not all saved (the last failed save's error text), or null.
export const getSettingsUnsaved = () => gated<string | null>('get_settings_unsaved');
export const setApiKey = (provider: string, key: string) => invoke<null>('set_api_key', { provider, key });

export const registerHotkeys = (config: HotkeyConfig) => invoke<HotkeyMigration[]>('register_hotkeys', { config });
export const updateHotkeys = (config: HotkeyConfig) => invoke<HotkeyMigration[]>('update_hotkeys', { config });

export const authLogin = () => gated<UserSummary>('auth_login');
export const authLoginFeishu = () => gated<UserSummary>('auth_login_feishu');
export const authFeishuAvailable = () => gated<boolean>('auth_feishu_available');
export const authLogout = () => gated<null>('auth_logout');
export const authGetStatus = () => gated<AuthStatus>('auth_get_status');
export const authRefreshIfNeeded = () => gated<null>('auth_refresh_if_needed');

export const getAppStatus = () => gated<AppStatus>('get_app_status');
export const openPrivacySettings = (panel: string) => invoke<null>('open_privacy_settings', { panel });
export const requestPlatformPermissions = () => invoke<null>('request_platform_permissions');

export const getSttModels = () => gated<ModelInfo[]>('get_stt_models');
export const listAudioDevices = () => invoke<AudioDevice[]>('list_audio_devices');
export const setAudioDevice = (deviceId: string) => invoke<null>('set_audio_device', { deviceId });

// Resolves to the session's final text. Starting goes through the checked
// start (startSessionChecked), never straight to `start_session`.
export const stopSession = () => invoke<string>('stop_session');

// Opens the chat window with an empty conversation.
export const triggerChatMode = () => invoke<null>('trigger_chat_mode');
