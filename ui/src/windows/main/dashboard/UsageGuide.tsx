// The three-step usage guide, opened from the home page.

const STEPS: readonly { title: string; description: string }[] = [
  { title: '开始录音', description: '按住您的语音热键开始口述，松开后自动转写并注入当前光标位置。' },
  { title: '润色文本', description: '开启 AI 润色后，talvo 会在注入前自动优化语法、标点和表达。' },
  { title: '提升识别', description: '在设置里调整语言、模型和词典，常用术语识别会更准确。' },
];

export function UsageGuide({ onClose }: { onClose: () => void }) {
  return (
    <div className="fixed inset-0 z-40 flex items-center justify-center bg-black/50 backdrop-blur-sm">
      <div
        role="dialog"
        aria-label="使用指南"
        className="animate-dialog-enter w-[420px] rounded-2xl bg-white p-6 shadow-xl dark:bg-neutral-900"
      >
        <h2 className="text-lg font-semibold text-neutral-900 dark:text-neutral-100">使用指南</h2>
        <p className="mt-1 text-neutral-500">3 步快速上手 talvo</p>
        <ol className="mt-4 space-y-3">
          {STEPS.map((step, i) => (
            <li key={step.title} className="rounded-xl border border-neutral-200 p-3 dark:border-neutral-700">
              <div className="font-medium text-neutral-800 dark:text-neutral-100">{`${i + 1}. ${step.title}`}</div>
              <div className="mt-1 text-sm text-neutral-500">{step.description}</div>
            </li>
          ))}
        </ol>
        <button
          type="button"
          onClick={onClose}
          className="mt-5 w-full rounded-lg bg-indigo-500 py-2 font-medium text-white hover:bg-indigo-600"
        >
          知道了
        </button>
      </div>
    </div>
  );
}
