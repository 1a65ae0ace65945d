// The settings a page shows before its first load; the first `get_config`
// replaces the whole object.

import type { AppConfig } from './types';

// The maker's account server; the back end's default names the same origin.
export const ACCOUNT_SERVER_ORIGIN = 'https://account.talvo.app';

export function defaultConfig(): AppConfig {
  return {
    general: {
      language: 'zh-CN',
      autoStart: false,
      minimizeToTray: true,
      onboardingCompleted: false,
      closeAction: null,
      cloudSyncEnabled: false,
    },
    hotkey: { toggle: 'Alt+Period', toggleTranslate: 'Alt+Slash', toggleChat: 'Alt+Space' },
    audio: { deviceId: null },
    stt: { modelId: 'sensevoice-small', language: 'zh-CN', provider: 'volc' },
    polish: {
      enabled: true,
      enablePunctuation: true,
      enableFormatting: true,
      enableFillerRemoval: true,
      customPrompt: '',
    },
    ai: {
      provider: 'openai',
      useBuiltin: true,
      baseUrl: '',
      model: '',
      apiKey: '',
      polishModel: '',
      translationModel: '',
      chatModel: '',
    },
    volcAsr: {
      enabled: true,
      appId: '',
      accessToken: '',
      resourceId: 'volc.seedasr.sauc.duration',
      useBuiltin: true,
    },
    dictionary: { words: [] },
    history: { records: [] },
    translation: { enabled: false, targetLanguage: 'en-US' },
    stats: {
      totalCharsRaw: 0,
      totalDictationSeconds: 0,
      totalSessions: 0,
      totalJudgeCalls: 0,
      totalWordsLearned: 0,
      totalWordsUndone: 0,
      totalCorrections: 0,
    },
    profile: { occupation: '', bio: '', interests: [] },
    feishu: { enabled: false, appId: '', contacts: [] },
    auth: { serverUrl: ACCOUNT_SERVER_ORIGIN, clientId: '', user: null, expiresAt: null, provider: 'velk' },
  };
}
