// The onboarding's own-credentials step: which groups the user filled and
// the one settings patch that switches exactly those to the user's own
// service.

import type { AppConfig, ConfigPatch } from '../../../api/types';

export interface CredentialFields {
  appId: string;
  accessToken: string;
  resourceId: string;
  baseUrl: string;
  model: string;
  apiKey: string;
}

export function credentialFields(config: AppConfig): CredentialFields {
  return {
    appId: config.volcAsr.appId,
    accessToken: config.volcAsr.accessToken,
    resourceId: config.volcAsr.resourceId,
    baseUrl: config.ai.baseUrl,
    model: config.ai.model,
    apiKey: config.ai.apiKey,
  };
}

export const speechFilled = (f: CredentialFields) => f.appId.trim() !== '' || f.accessToken.trim() !== '';

export const modelFilled = (f: CredentialFields, config: AppConfig) =>
  f.baseUrl.trim() !== config.ai.baseUrl || f.model.trim() !== config.ai.model || f.apiKey.trim() !== '';

// Null when neither group was filled: nothing is written.
export function credentialsPatch(f: CredentialFields, config: AppConfig): ConfigPatch | null {
  const patch: ConfigPatch = {};
  if (speechFilled(f)) {
    patch.stt = { ...config.stt, provider: 'volc' };
    patch.volcAsr = {
      ...config.volcAsr,
      enabled: true,
      useBuiltin: false,
      appId: f.appId.trim(),
      accessToken: f.accessToken.trim(),
      resourceId: f.resourceId.trim() || config.volcAsr.resourceId,
    };
  }
  if (modelFilled(f, config)) {
    patch.ai = {
      ...config.ai,
      useBuiltin: false,
      baseUrl: f.baseUrl.trim(),
      model: f.model.trim(),
      apiKey: f.apiKey.trim(),
    };
  }
  return Object.keys(patch).length > 0 ? patch : null;
}
