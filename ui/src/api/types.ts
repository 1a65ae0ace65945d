// The records the pages exchange with the back end, camelCase as on the wire.

export interface GeneralConfig {
  language: string;
  autoStart: boolean;
  minimizeToTray: boolean;
  onboardingCompleted: boolean;
  closeAction: 'quit' | 'minimize' | null;
  cloudSyncEnabled: boolean;
}

export interface HotkeyConfig {
  toggle: string;
  toggleTranslate: string;
  toggleChat: string;
}

export interface HotkeyMigration {
  field: 'toggle' | 'toggleTranslate' | 'toggleChat';
  oldValue: string;
  newValue: string;
}

export interface DictionaryWord {
  id: string;
  text: string;
  source: string;
  // Left out when there is none.
  description?: string | null;
  // New words carry none; the back end counts that as 0.
  frequency?: number;
}

export interface ChatTurn {
  role: 'user' | 'assistant';
  content: string;
}

export interface HistoryRecord {
  id: string;
  createdAt: string;
  recordType: 'transcription' | 'chat';
  rawText: string;
  polishedText: string | null;
  injectedText: string;
  chatTurns: ChatTurn[];
  durationSeconds?: number;
  poorQuality: boolean;
}

export interface UserSummary {
  sub: string;
  username: string;
  email: string;
  nickname?: string | null;
  avatarUrl?: string | null;
}

export interface AppConfig {
  general: GeneralConfig;
  hotkey: HotkeyConfig;
  audio: { deviceId: string | null };
  stt: { modelId: string; language: string; provider: string };
  polish: {
    enabled: boolean;
    enablePunctuation: boolean;
    enableFormatting: boolean;
    enableFillerRemoval: boolean;
    customPrompt: string;
  };
  ai: {
    provider: string;
    useBuiltin: boolean;
    baseUrl: string;
    model: string;
    apiKey: string;
    polishModel: string;
    translationModel: string;
    chatModel: string;
  };
  volcAsr: {
    enabled: boolean;
    appId: string;
    accessToken: string;
    resourceId: string;
    useBuiltin: boolean;
  };
  dictionary: { words: DictionaryWord[]; autoLearnEnabled?: boolean };
  // The stored document holds it; the windows' copy (get_config with
  // `withHistory` false) does not, and no page reads it from there: the
  // history page reads the records with get_history.
  history: { records: HistoryRecord[] };
  translation: { enabled: boolean; targetLanguage: string };
  stats: {
    totalCharsRaw: number;
    totalDictationSeconds: number;
    totalSessions: number;
    totalJudgeCalls: number;
    totalWordsLearned: number;
    totalWordsUndone: number;
    totalCorrections: number;
  };
  profile: { occupation: string; bio: string; interests: string[] };
  feishu: { enabled: boolean; appId: string; contacts: unknown[] };
  auth: {
    serverUrl: string;
    clientId: string;
    user: UserSummary | null;
    expiresAt: number | null;
    provider: string;
  };
}

// What get_config and update_config answer besides the settings: while the
// keyring cannot be read, why, for the key fields it left empty.
export interface KeyringNote {
  keyringProblem?: string;
  // The setting names of keys kept in config.json until the keyring takes them.
  keysKeptInFile?: string[];
}

// A partial settings document for `update_config`: whole sections or parts of them.
export type ConfigPatch = { [K in keyof AppConfig]?: Partial<AppConfig[K]> };

export interface AuthStatus {
  isRegistered: boolean;
  isLoggedIn: boolean;
  user: UserSummary | null;
  expiresAt: number | null;
  serverUrl: string;
}

export interface PermissionCheck {
  id: string;
  label: string;
  ok: boolean;
  settingsPanel: string | null;
}

export interface AppStatus {
  checks: PermissionCheck[];
  ready: boolean;
}

export interface ModelInfo {
  id: string;
  name: string;
  description: string;
  size: number;
  languages: string[];
  downloaded: boolean;
  // Why an installed model cannot be used; absent when it can.
  error?: string;
}

export interface AudioDevice {
  id: string;
  name: string;
  is_default: boolean;
}

export type SessionMode = 'push_to_talk' | 'toggle';

export interface SessionConfig {
  mode: SessionMode;
  enablePolish: boolean;
  enableTranslation?: boolean;
  enableChat?: boolean;
}
