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

// The sections the step writes.
const STEP_SECTIONS = ['stt', 'volcAsr', 'ai'] as const;
type StepSection = (typeof STEP_SECTIONS)[number];
type Fields = Partial<Record<StepSection, Record<string, unknown>>>;

// The fields a save of the step changed: what ran before it, and what it set.
export interface StepChange {
  was: Fields;
  set: Fields;
}

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);
const fieldsOf = (config: AppConfig, section: StepSection) => config[section] as unknown as Record<string, unknown>;

function addField(into: Fields, section: StepSection, field: string, value: unknown): void {
  into[section] = { ...into[section], [field]: value };
}

// Field by field, what `patch` changes against `ran`.
export function stepChange(patch: ConfigPatch, ran: AppConfig): StepChange {
  const change: StepChange = { was: {}, set: {} };
  for (const section of STEP_SECTIONS) {
    const fields = patch[section] as Record<string, unknown> | undefined;
    for (const [field, value] of Object.entries(fields ?? {})) {
      const old = fieldsOf(ran, section)[field];
      if (same(old, value)) continue;
      addField(change.was, section, field, old);
      addField(change.set, section, field, value);
    }
  }
  return change;
}

// The step's fields that still hold what it set, with what ran before it;
// a field changed since (in another window, say) is not the step's to undo.
export function putBackFields(fresh: AppConfig, change: StepChange): Fields {
  const back: Fields = {};
  for (const section of STEP_SECTIONS) {
    for (const [field, value] of Object.entries(change.set[section] ?? {})) {
      if (same(fieldsOf(fresh, section)[field], value)) addField(back, section, field, change.was[section]![field]);
    }
  }
  return back;
}

// The settings as they would run with the step's change put back.
export function withoutStep(fresh: AppConfig, change: StepChange): AppConfig {
  const back = putBackFields(fresh, change);
  const config = { ...fresh };
  for (const section of STEP_SECTIONS) {
    if (back[section]) config[section] = { ...fresh[section], ...back[section] } as never;
  }
  return config;
}

// The patch that puts the step's change back; null when nothing is left to put back.
export function putBackPatch(fresh: AppConfig, change: StepChange): ConfigPatch | null {
  const back = putBackFields(fresh, change);
  return Object.keys(back).length > 0 ? (back as ConfigPatch) : null;
}

// A save of the step: its own fields (also those that already run, unsaved,
// from a save before), and an earlier save's fields it no longer sets put
// back. Null when the save changes nothing.
export function stepSavePatch(fresh: AppConfig, ran: AppConfig, filled: ConfigPatch, earlier: StepChange | null): ConfigPatch | null {
  const patch: Fields = earlier ? putBackFields(fresh, earlier) : {};
  for (const section of STEP_SECTIONS) {
    const fields = filled[section] as Record<string, unknown> | undefined;
    for (const [field, value] of Object.entries(fields ?? {})) {
      if (!same(fieldsOf(fresh, section)[field], value) || !same(fieldsOf(ran, section)[field], value)) {
        addField(patch, section, field, value);
      }
    }
  }
  return Object.keys(patch).length > 0 ? (patch as ConfigPatch) : null;
}
