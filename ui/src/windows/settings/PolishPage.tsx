// AI polish: the switch and the language-model service.

import { useSettings } from '../../stores/settings';
import { ControlNote, LiveField, SecretField, Select, SwitchRow, useNotedWrite } from './controls';
import { KeyIcon } from './icons';
import { writeFieldsNow, writeSection } from './write';

const PROVIDERS = [
  ['openai', 'OpenAI 兼容接口（默认）'],
  ['anthropic', 'Anthropic'],
] as const;

export function PolishPage() {
  const { config } = useSettings();
  const { ai } = config;
  const polishWrite = useNotedWrite('polish.enabled');
  const serviceWrite = useNotedWrite('ai.useBuiltin');
  const providerWrite = useNotedWrite('ai.provider');
  return (
    <div className="space-y-6">
      <SwitchRow
        highlighted
        title="启用 AI 润色"
        line="自动优化转写文本"
        on={config.polish.enabled}
        onChange={(enabled) => void polishWrite(enabled, () => writeSection('polish', { enabled }))}
      >
        <ControlNote name="polish.enabled" />
      </SwitchRow>
      <section className="space-y-3 rounded-xl bg-neutral-50 p-4 dark:bg-white/5">
        <div className="flex items-center gap-2 text-sm font-medium">
          <KeyIcon />
          AI 服务配置
        </div>
        <div className="flex gap-2">
          {(
            [
              [true, '内置默认'],
              [false, '自定义配置'],
            ] as const
          ).map(([useBuiltin, label]) => (
            <button
              key={label}
              type="button"
              aria-pressed={ai.useBuiltin === useBuiltin}
              onClick={() => void serviceWrite(useBuiltin, () => writeSection('ai', { useBuiltin }))}
              className={`flex-1 rounded-lg border px-3 py-2 text-sm ${
                ai.useBuiltin === useBuiltin
                  ? 'border-indigo-500 bg-indigo-50 text-indigo-600 dark:bg-indigo-500/15 dark:text-indigo-300'
                  : 'border-neutral-200 dark:border-white/10'
              }`}
            >
              {label}
            </button>
          ))}
        </div>
        <ControlNote name="ai.useBuiltin" className="" />
        {!ai.useBuiltin && (
          <div data-testid="ai-custom" className="space-y-3">
            <label className="block">
              <span className="mb-1 block text-xs text-neutral-500 dark:text-neutral-400">服务商</span>
              <Select label="服务商" value={ai.provider} options={PROVIDERS}
                onChange={(provider) => void providerWrite(provider, () => writeSection('ai', { provider }))} />
              <ControlNote name="ai.provider" className="mt-1" />
            </label>
            <LiveField name="ai.baseUrl" label="API 地址" stored={ai.baseUrl} placeholder="https://api.example.com/v1"
              onWrite={(baseUrl) => writeSection('ai', { baseUrl })} />
            <LiveField name="ai.model" label="模型" stored={ai.model} placeholder="gpt-4o-mini"
              onWrite={(model) => writeSection('ai', { model })} />
            <LiveField name="ai.chatModel" label="随便说模型（留空使用上方默认模型）" stored={ai.chatModel} placeholder="（留空使用默认模型）"
              onWrite={(chatModel) => writeSection('ai', { chatModel })} />
            <SecretField name="ai.apiKey" label="API Key" stored={ai.apiKey} placeholder="sk-..."
              onWrite={(apiKey) => writeSection('ai', { apiKey })}
            writeNow={(apiKey) => writeFieldsNow('ai', { apiKey })} />
          </div>
        )}
      </section>
    </div>
  );
}
