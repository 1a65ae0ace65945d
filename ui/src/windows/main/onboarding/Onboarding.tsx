// The main window's first-run view: welcome, microphone and shortcuts, the
// account, the user's own service credentials and a practice step. The
// hotkey driver keeps running meanwhile, so the practice step dictates for
// real. Each showing starts afresh at step 1; within one, what the user typed
// into the credentials step stays while they go back and forth.

import { useState } from 'react';
import { setApiKey, triggerChatMode } from '../../../api/commands';
import { errorText } from '../../../ipc';
import { formatShortcut } from '../../../lib/shortcut';
import { accountLoginLabel, displayEmail, feishuLoginLabel } from '../../../lib/text';
import { login, loginWithFeishu, useAccount } from '../../../stores/account';
import { configNoticeStore } from '../../../stores/configNotice';
import { setSessionError } from '../../../stores/session';
import { inEffectNotSaved, keptInSettingsFile, readFreshSettings, settingsStore, updateConfig, useSettings } from '../../../stores/settings';
import { useStore } from '../../../stores/store';
import { setActiveView } from '../../../stores/view';
import {
  credentialFields,
  credentialsPatch,
  putBackPatch,
  stepChange,
  stepSavePatch,
  withoutStep,
  type CredentialFields,
  type StepChange,
} from './credentials';
import type { MediaSeam } from './micTest';
import { MicStep } from './MicStep';
import { ErrorBox, FieldTrouble, NavBar, StepHeading } from './parts';
import { STEP_COUNT, stepBack, stepForward } from './steps';

export function Onboarding({ media }: { media?: MediaSeam }) {
  const [step, setStep] = useState(1);
  // Step 4's entries the user has typed into; the others show, and save, the
  // settings as they stand (a key read only once the keyring opened is not
  // written over by the empty one the step opened with).
  const [typed, setTyped] = useState<Partial<CredentialFields>>({});
  // What a save of step 4 that took effect but could not be written
  // changed, until that change is saved or put back.
  const [before, setBefore] = useState<StepChange | null>(null);
  // A reset settings file brings the onboarding back: it says why.
  const configNotice = useStore(configNoticeStore, (s) => s.notice);
  const next = () => setStep(stepForward);
  const back = () => setStep(stepBack);

  return (
    <div data-page="onboarding" className="flex h-full w-full overflow-y-auto bg-neutral-100 p-6 text-neutral-800 dark:bg-neutral-900 dark:text-neutral-100">
      <div
        data-step={step}
        className={`m-auto w-full rounded-2xl bg-white p-8 shadow-xl dark:bg-neutral-800 ${step === 5 ? 'max-w-[48rem]' : 'max-w-[32rem]'}`}
      >
        {configNotice && (
          <div role="alert" data-testid="config-notice" className="mb-4 rounded-lg border border-amber-300 bg-amber-50 px-4 py-2 text-sm text-amber-800 dark:border-amber-700/60 dark:bg-amber-900/30 dark:text-amber-200">
            {configNotice}
          </div>
        )}
        <div className="mb-6 flex justify-center gap-2" aria-label={`第 ${step} 步，共 ${STEP_COUNT} 步`}>
          {Array.from({ length: STEP_COUNT }, (_, i) => (
            <div
              key={i}
              data-testid="step-bar"
              data-on={i < step}
              className={`h-2 w-8 rounded-full ${i < step ? 'bg-blue-500' : 'bg-neutral-200 dark:bg-neutral-600'}`}
            />
          ))}
        </div>
        {step === 1 && <Welcome onStart={next} />}
        {step === 2 && <MicStep onBack={back} onNext={next} media={media} />}
        {step === 3 && <AccountStep onBack={back} onNext={next} />}
        {step === 4 && <CredentialsStep typed={typed} onType={setTyped} before={before} onBefore={setBefore} onBack={back} onNext={next} />}
        {step === 5 && <PracticeStep onBack={back} />}
      </div>
    </div>
  );
}

const FEATURES = [
  ['语音输入', '按快捷键说话，松手即刻转为文字并注入光标位置'],
  ['语音助手', '随时唤起 AI，用语音下达指令并获得即时回应'],
  ['翻译输入', '说话后自动翻译为目标语言，适合跨语言沟通'],
];

function Welcome({ onStart }: { onStart: () => void }) {
  return (
    <>
      <StepHeading title="欢迎使用 talvo" text="桌面端 AI 语音助手。用说话代替打字，随时唤起智能对话。" />
      <div className="space-y-2">
        {FEATURES.map(([title, text]) => (
          <div key={title} className="rounded-lg border border-neutral-200 px-4 py-3 dark:border-neutral-600">
            <div className="text-sm font-medium">{title}</div>
            <div className="text-xs text-neutral-500 dark:text-neutral-400">{text}</div>
          </div>
        ))}
      </div>
      <button type="button" onClick={onStart} className="mt-8 w-full rounded-lg bg-blue-500 py-2.5 font-medium text-white hover:bg-blue-600">
        开始设置
      </button>
    </>
  );
}

function AccountStep({ onBack, onNext }: { onBack: () => void; onNext: () => void }) {
  const { status, loading, error, feishuAvailable } = useAccount();

  // The failure shows in the error box.
  const signIn = (run: () => Promise<void>) => run().catch(() => undefined);
  const user = status?.isLoggedIn ? status.user : null;
  const email = user ? displayEmail(user.email) : '';
  const button = 'w-full rounded-lg border border-neutral-200 py-2.5 text-sm font-medium hover:bg-neutral-50 disabled:opacity-60 dark:border-neutral-600 dark:hover:bg-neutral-700';

  return (
    <>
      <StepHeading title="登录 kavrund 账号" text="登录后可同步配置与数据，并使用云端识别与 AI。此步可跳过，之后可在设置中登录。" />
      {error && <ErrorBox>{error}</ErrorBox>}
      {user ? (
        <div data-testid="signed-in" className="rounded-lg border border-green-200 bg-green-50 px-3 py-2 text-sm text-green-700 dark:border-green-500/30 dark:bg-green-500/10 dark:text-green-400">
          {`已登录为 ${user.nickname || user.username}${email ? `（${email}）` : ''}`}
        </div>
      ) : (
        <div className="space-y-2">
          <button type="button" disabled={loading} onClick={() => signIn(login)} className={button}>
            {accountLoginLabel(loading)}
          </button>
          {feishuAvailable && (
            <button type="button" disabled={loading} onClick={() => signIn(loginWithFeishu)} className={button}>
              {feishuLoginLabel(loading)}
            </button>
          )}
        </div>
      )}
      <NavBar onBack={onBack} onSkip={onNext} onMain={onNext} />
    </>
  );
}

const CREDENTIAL_GROUPS: { heading: string; fields: { key: keyof CredentialFields; placeholder: string; secret?: boolean; name?: string }[] }[] = [
  {
    heading: '语音识别（豆包 / 火山）',
    fields: [
      { key: 'appId', placeholder: 'App ID' },
      { key: 'accessToken', placeholder: 'Access Token', secret: true },
      { key: 'resourceId', placeholder: 'Resource ID' },
    ],
  },
  {
    heading: 'AI 大模型（OpenAI 兼容）',
    fields: [
      { key: 'baseUrl', placeholder: 'API 地址，如 https://api.openai.com/v1', name: 'API 地址' },
      { key: 'model', placeholder: '模型名称' },
      { key: 'apiKey', placeholder: 'API Key', secret: true },
    ],
  },
];

// The back end's reasons for refusing a key, an id or the address begin with
// the field's name: the one these fields show as their placeholder, or the
// address's own.
function fieldNamedBy(reason: string): keyof CredentialFields | null {
  for (const group of CREDENTIAL_GROUPS) {
    for (const f of group.fields) {
      if (reason.startsWith(f.name ?? `${f.placeholder} `)) return f.key;
    }
  }
  return null;
}

// The stored settings; when they cannot be read, the window's copy, which
// follows every announced change.
function currentSettings() {
  return readFreshSettings().catch((e: unknown) => {
    console.error('[onboarding] reading the settings failed:', errorText(e));
    return settingsStore.get().config;
  });
}

// Writes back what step 4 changed, where it still holds the step's values.
async function putBack(before: StepChange): Promise<void> {
  const patch = putBackPatch(await currentSettings(), before);
  if (!patch) return;
  await updateConfig(patch).catch((e: unknown) =>
    console.error('[onboarding] putting back the settings failed:', errorText(e)));
}

// What 跳过 does after a save that runs unsaved: the step's changes go.
const SKIP_PUTS_BACK = '；点“跳过”将撤回本步的更改，恢复此前的服务设置';

function CredentialsStep(props: {
  typed: Partial<CredentialFields>;
  onType: (change: (now: Partial<CredentialFields>) => Partial<CredentialFields>) => void;
  before: StepChange | null;
  onBefore: (before: StepChange | null) => void;
  onBack: () => void;
  onNext: () => void;
}) {
  const { before, onBefore, onBack, onNext } = props;
  // The settings as the step opened, for the key's name.
  const [opened] = useState(() => settingsStore.get().config);
  const { config: current } = useSettings();
  const fields = { ...credentialFields(current), ...props.typed };
  const [saving, setSaving] = useState(false);
  // Why the last save was refused, and the field it names, if any.
  const [refusal, setRefusal] = useState<{ field: keyof CredentialFields | null; reason: string } | null>(null);

  // Leaving without a save leaves running what ran before the step.
  const skip = async () => {
    if (before) {
      setSaving(true);
      await putBack(before);
      onBefore(null);
    }
    onNext();
  };

  const save = async () => {
    setSaving(true);
    // After a save that runs unsaved, the entries say what runs instead of
    // what ran before the step, whichever groups they fill; only the step's
    // own fields are written, so a change made meanwhile elsewhere stays.
    const fresh = await currentSettings();
    const ran = before ? withoutStep(fresh, before) : fresh;
    const entered = { ...credentialFields(ran), ...props.typed };
    const filled = credentialsPatch(entered, ran);
    if (!filled) return skip();
    const patch = stepSavePatch(fresh, ran, filled, before);
    setRefusal(null);
    const reason = patch === null ? null : await updateConfig(patch).then(
      () => null,
      (e: unknown) => errorText(e),
    );
    if (reason !== null) console.error('[onboarding] saving credentials failed:', reason);
    if (reason === null || keptInSettingsFile(reason)) onBefore(null);
    else if (inEffectNotSaved(reason)) onBefore(stepChange(filled, ran));
    // A refusal keeps the step, so nothing typed is lost. A key the
    // keyring would not take was saved all the same, in the settings file.
    if (reason !== null && !keptInSettingsFile(reason)) {
      setRefusal({ field: fieldNamedBy(reason), reason });
      setSaving(false);
      return;
    }
    const key = (props.typed.apiKey ?? '').trim();
    if (key !== '') {
      await setApiKey(opened.ai.provider, key).catch((e) => console.error('[onboarding] set_api_key failed:', e));
    }
    onNext();
  };

  return (
    <>
      <StepHeading title="自定义服务配置" text="可选填写自有豆包语音与 LLM 凭据。已登录 kavrund 时也可跳过，使用云端默认服务。" />
      {refusal && refusal.field === null && (
        <ErrorBox testId="step-trouble">
          {`保存失败：${refusal.reason}${inEffectNotSaved(refusal.reason) && before ? SKIP_PUTS_BACK : ''}`}
        </ErrorBox>
      )}
      {CREDENTIAL_GROUPS.map((group) => (
        <fieldset key={group.heading} className="mb-4 space-y-2">
          <legend className="mb-2 text-sm font-medium">{group.heading}</legend>
          {group.fields.map((f) => (
            <div key={f.key}>
              <input
                type={f.secret ? 'password' : 'text'}
                aria-label={f.placeholder}
                placeholder={f.placeholder}
                value={fields[f.key]}
                autoComplete="off"
                spellCheck={false}
                onChange={(e) => {
                  const value = e.target.value;
                  props.onType((now) => ({ ...now, [f.key]: value }));
                }}
                className="w-full rounded-lg border border-neutral-200 bg-white px-3 py-2 font-mono text-sm dark:border-neutral-600 dark:bg-neutral-700"
              />
              {refusal?.field === f.key && <FieldTrouble testId={`trouble-${f.key}`}>{refusal.reason}</FieldTrouble>}
            </div>
          ))}
        </fieldset>
      ))}
      <NavBar onBack={onBack} onSkip={() => void skip()} onMain={() => void save()} busy={saving} />
    </>
  );
}

const PRACTICE: { label: string; field: 'toggle' | 'toggleTranslate' | 'toggleChat'; text: string; example?: string }[] = [
  {
    label: '语音输入',
    field: 'toggle',
    text: '点进下方文本框，按快捷键说话，识别结果会注入并润色排版。',
    example: '嗯那个明天要做三件事，一是跟产品对一下排期，二是确认设计稿，三是把周报发到群里。',
  },
  {
    label: '翻译输入',
    field: 'toggleTranslate',
    text: '点进下方文本框，按快捷键说话，识别后会自动翻译并注入。',
    example: '明天的会议改到周五上午十点。',
  },
  { label: '随便说', field: 'toggleChat', text: '按快捷键向 AI 提问，或点下方按钮用文字交流。' },
];

// Unsaved, the completion leaves the onboarding to come back at the next start.
const FINISH_FAILED_TEXT = '设置未能保存，下次启动仍会显示引导：';
// Run unsaved, the strip's own line says why: the reason is not told twice.
const FINISH_UNSAVED_TEXT = '设置未能保存，下次启动仍会显示引导';

function PracticeStep({ onBack }: { onBack: () => void }) {
  const { config } = useSettings();
  const [texts, setTexts] = useState<Record<string, string>>({});
  const [finishing, setFinishing] = useState(false);

  const finish = async () => {
    setFinishing(true);
    const general = { ...settingsStore.get().config.general, onboardingCompleted: true };
    try {
      await updateConfig({ general });
    } catch (e) {
      console.error('[onboarding] saving completion failed:', e);
      // Told on the dashboard, which the user still gets to.
      const reason = errorText(e);
      setSessionError(inEffectNotSaved(reason) ? FINISH_UNSAVED_TEXT : `${FINISH_FAILED_TEXT}${reason}`);
    }
    setActiveView('main');
  };

  return (
    <>
      <StepHeading title="试用三种模式" text="按对应快捷键即可体验。此步可跳过，之后随时在主界面使用。" />
      <div className="grid grid-cols-3 gap-3">
        {PRACTICE.map((p) => {
          const shortcut = config.hotkey[p.field];
          return (
            <div key={p.field} data-testid="practice-card" className="flex flex-col rounded-xl border border-neutral-200 p-4 dark:border-neutral-600">
              <div className="text-sm font-medium">{p.label}</div>
              <div data-testid="practice-shortcut" className="my-1 font-mono text-sm text-blue-500">
                {shortcut.trim() ? formatShortcut(shortcut) : '未设置'}
              </div>
              <p className="mb-2 text-xs text-neutral-500 dark:text-neutral-400">{p.text}</p>
              {p.example !== undefined ? (
                <>
                  <p className="mb-2 text-xs text-neutral-500 dark:text-neutral-400">{`试试说：${p.example}`}</p>
                  <textarea
                    rows={4}
                    aria-label={`${p.label}练习`}
                    placeholder="在此点击后按快捷键试用…"
                    value={texts[p.field] ?? ''}
                    onChange={(e) => setTexts((now) => ({ ...now, [p.field]: e.target.value }))}
                    className="mt-auto w-full resize-none rounded-lg border border-neutral-200 bg-white px-2 py-1.5 text-sm dark:border-neutral-600 dark:bg-neutral-700"
                  />
                </>
              ) : (
                <button
                  type="button"
                  onClick={() => triggerChatMode().catch((e) => console.error('Failed to trigger chat mode', e))}
                  className="mt-auto rounded-lg bg-blue-500 py-2 text-sm font-medium text-white hover:bg-blue-600"
                >
                  打开助手
                </button>
              )}
            </div>
          );
        })}
      </div>
      <NavBar onBack={onBack} onSkip={() => void finish()} mainLabel="开始使用" onMain={() => void finish()} busy={finishing} />
    </>
  );
}
