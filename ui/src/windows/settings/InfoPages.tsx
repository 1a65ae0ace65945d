// Translation target, privacy and about.

import windows from '../../../windows.json';
import { useSettings } from '../../stores/settings';
import { ControlNote, Heading, Select, useNotedWrite } from './controls';
import { BinIcon, MicIcon } from './icons';
import { writeSection } from './write';

export const APP_VERSION: string = windows.app.version;

const TARGETS = [
  ['en-US', '英语'],
  ['zh-CN', '中文（简体）'],
  ['zh-TW', '中文（繁体）'],
  ['ja-JP', '日语'],
  ['ko-KR', '韩语'],
  ['es-ES', '西班牙语'],
  ['fr-FR', '法语'],
  ['de-DE', '德语'],
  ['pt-BR', '葡萄牙语'],
] as const;

export function TranslationPage() {
  const { config } = useSettings();
  const targetWrite = useNotedWrite('translation.targetLanguage');
  return (
    <section>
      <Heading>目标语言</Heading>
      <Select label="目标语言" value={config.translation.targetLanguage} options={TARGETS}
        onChange={(targetLanguage) => void targetWrite(targetLanguage, () => writeSection('translation', { targetLanguage }))} />
      <ControlNote name="translation.targetLanguage" />
      <p className="mt-3 text-xs text-neutral-500 dark:text-neutral-400">
        使用翻译热键时，talvo 会将转写文本翻译成所选语言。在快捷键设置中配置翻译热键。
      </p>
    </section>
  );
}

// The clearing has no action in this version, so it is shown disabled.
export function PrivacyPage() {
  return (
    <section>
      <Heading>数据管理</Heading>
      <button
        type="button"
        disabled
        className="flex w-full items-center gap-3 rounded-xl bg-red-50 px-4 py-3 text-left text-red-600 disabled:cursor-not-allowed disabled:opacity-50 dark:bg-red-500/10 dark:text-red-400"
      >
        <BinIcon />
        <span>
          <span className="block text-sm font-medium">清除所有历史与缓存</span>
          <span className="block text-xs opacity-80">删除临时音频文件和转写日志</span>
        </span>
      </button>
    </section>
  );
}

export function AboutPage() {
  return (
    <div className="flex flex-col items-center gap-3 pt-6 text-center">
      <div className="flex h-16 w-16 items-center justify-center rounded-2xl bg-gradient-to-br from-indigo-500 to-purple-500 text-white">
        <MicIcon />
      </div>
      <div className="text-[20px] font-bold">talvo</div>
      <div className="text-sm text-neutral-500 dark:text-neutral-400">说话自然，输出专业。</div>
      <span data-testid="app-version" className="rounded-full bg-neutral-100 px-2.5 py-0.5 text-xs dark:bg-white/10">
        版本 {APP_VERSION}
      </span>
      {/* No update check exists in this version. */}
      <button type="button" disabled className="rounded-lg border border-neutral-200 px-4 py-1.5 text-sm disabled:cursor-not-allowed disabled:opacity-50 dark:border-white/10">
        检查更新
      </button>
    </div>
  );
}
