// The recognition page's engine cards: which one the settings select and what
// choosing one writes.

import type { AppConfig, ConfigPatch, ModelInfo } from '../../api/types';

export const LOCAL_MODEL_ID = 'sensevoice-small';
export const VAD_MODEL_ID = 'silero-vad';

export type EngineKey = 'volc' | 'volc-custom' | typeof LOCAL_MODEL_ID;

export interface EngineCard {
  key: EngineKey;
  label: string;
  line: string;
  local: boolean;
}

export const ENGINE_CARDS: readonly EngineCard[] = [
  { key: 'volc', label: '豆包语音 (云端)', line: '云端 · 无需下载', local: false },
  { key: 'volc-custom', label: '自定义配置', line: '填写自有豆包语音 API 凭据', local: false },
  { key: LOCAL_MODEL_ID, label: 'SenseVoice Small (本地)', line: '阿里达摩院 · 234 MB · 轻量快速', local: true },
];

// A model id no card shows selects none.
export function selectedEngine(config: AppConfig): EngineKey | null {
  if (config.stt.provider === 'volc') return config.volcAsr.useBuiltin ? 'volc' : 'volc-custom';
  const modelId = config.stt.modelId === '' ? LOCAL_MODEL_ID : config.stt.modelId;
  return ENGINE_CARDS.some((c) => c.key === modelId) ? (modelId as EngineKey) : null;
}

export const isDownloaded = (models: ModelInfo[], id: string) => models.some((m) => m.id === id && m.downloaded);
// Installed and not broken: the model can be chosen.
export const isUsable = (models: ModelInfo[], id: string) =>
  models.some((m) => m.id === id && m.downloaded && m.error === undefined);
// Why the installed model cannot be used, if it cannot.
export const brokenReason = (models: ModelInfo[], id: string) => models.find((m) => m.id === id)?.error ?? null;

// The whole `stt` and `volcAsr` sections with the card's fields, or null
// when the card cannot be chosen (a local model not downloaded yet).
export function engineChoice(key: EngineKey, config: AppConfig, models: ModelInfo[]): ConfigPatch | null {
  const { stt, volcAsr } = config;
  switch (key) {
    case 'volc':
      return { stt: { ...stt, provider: 'volc' }, volcAsr: { ...volcAsr, enabled: true, useBuiltin: true } };
    case 'volc-custom':
      return { stt: { ...stt, provider: 'volc' }, volcAsr: { ...volcAsr, enabled: true, useBuiltin: false } };
    default:
      if (!isUsable(models, key)) return null;
      return { stt: { ...stt, provider: 'sensevoice', modelId: key }, volcAsr: { ...volcAsr, enabled: false } };
  }
}

// The language select shows the short stored forms as their regional option.
const LANGUAGE_SHOWN: Record<string, string> = { en: 'en-US', zh: 'zh-CN', ja: 'ja-JP' };
export const shownLanguage = (stored: string) => (Object.hasOwn(LANGUAGE_SHOWN, stored) ? LANGUAGE_SHOWN[stored] : stored);

// The recognizer's code for a configured language tag, as the back end
// reduces it: the lower-cased part before the first "-" or "_".
const LANGUAGE_CODES = ['auto', 'yue', 'zh', 'en', 'ja', 'ko'];
export function recognizerCode(tag: string): string {
  const head = tag.toLowerCase().split(/[-_]/)[0];
  return LANGUAGE_CODES.includes(head) ? head : 'auto';
}

const CODE_NAMES: Record<string, string> = { zh: '中文', en: '英语', ja: '日语', ko: '韩语', yue: '粤语' };

// What the page says when the local model in use lacks the chosen language
// (the back end then detects the language); null when it has it.
export function missingLanguageNote(config: AppConfig, models: ModelInfo[]): string | null {
  if (config.stt.provider === 'volc') return null;
  const modelId = config.stt.modelId === '' ? LOCAL_MODEL_ID : config.stt.modelId;
  const model = models.find((m) => m.id === modelId);
  const code = recognizerCode(config.stt.language);
  if (!model || code === 'auto' || model.languages.includes(code)) return null;
  return `${model.name} 没有${CODE_NAMES[code]}，识别时将自动检测语言`;
}
