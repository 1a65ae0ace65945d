// Onboarding step 2: the microphone with its level test, and the three
// shortcuts (captured here without the settings' reserved-key check).

import { useEffect, useRef, useState } from 'react';
import type { HotkeyConfig } from '../../../api/types';
import { errorText } from '../../../ipc';
import { levelPercent } from '../../../lib/micLevel';
import { useAudioDevices } from '../../../stores/audio';
import { useHotkeyFailure } from '../../../stores/hotkeys';
import { settingsStore, updateConfig, useSettings } from '../../../stores/settings';
import { useShortcutCapture, type OtherShortcut } from '../../shortcutCapture';
import { MicTest, type MediaSeam } from './micTest';
import { NavBar, StepHeading } from './parts';

const SHORTCUTS: { key: keyof HotkeyConfig; label: string }[] = [
  { key: 'toggle', label: '语音输入' },
  { key: 'toggleTranslate', label: '翻译输入' },
  { key: 'toggleChat', label: '随便说' },
];

export function MicStep({ onBack, onNext, media }: { onBack: () => void; onNext: () => void; media?: MediaSeam }) {
  const { config } = useSettings();
  const { devices, selectedDeviceId, selectDevice } = useAudioDevices();
  const [level, setLevel] = useState(0);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The chosen microphone, once the list shows it is not there: dictations
  // record from the default one meanwhile.
  const chosen = selectedDeviceId ?? config.audio.deviceId;
  const missing = chosen && devices.length > 0 && !devices.some((d) => d.id === chosen) ? chosen : null;
  const test = useRef<MicTest | null>(null);
  test.current ??= new MicTest(setLevel, media);

  // Leaving the step ends a running test.
  useEffect(() => () => test.current?.stop(), []);

  const stop = () => {
    test.current!.stop();
    setRunning(false);
  };
  const start = async () => {
    setError(null);
    setRunning(true);
    const name = devices.find((d) => d.id === selectedDeviceId)?.name ?? null;
    const failure = await test.current!.start(name);
    if (failure !== null) {
      setRunning(false);
      setError(failure);
    }
  };
  const choose = (id: string) => {
    stop();
    setError(null);
    selectDevice(id).catch((e) => console.error('[audio] set_audio_device failed:', e));
  };

  return (
    <>
      <StepHeading title="麦克风与快捷键" text="选择麦克风并测试音量，然后确认三种模式的快捷键（可稍后在设置中修改）。" />
      <label className="mb-1 block text-sm font-medium" htmlFor="onboarding-mic">
        麦克风
      </label>
      <select
        id="onboarding-mic"
        value={selectedDeviceId ?? ''}
        onChange={(e) => choose(e.target.value)}
        className="mb-3 w-full rounded-lg border border-neutral-200 bg-white px-3 py-2 text-sm dark:border-neutral-600 dark:bg-neutral-700"
      >
        <option value="">系统默认</option>
        {devices.map((d) => (
          <option key={d.id} value={d.id}>
            {d.name}
          </option>
        ))}
      </select>
      {missing !== null && (
        <p data-testid="mic-missing" className="-mt-2 mb-3 text-xs text-amber-700 dark:text-amber-300">
          {`所选的麦克风“${missing}”未连接，录音将使用系统默认麦克风`}
        </p>
      )}
      <div className="flex items-center gap-3">
        <button
          type="button"
          onClick={() => (running ? stop() : void start())}
          className={`shrink-0 rounded-lg px-3 py-1.5 text-sm font-medium text-white ${running ? 'bg-red-500 hover:bg-red-600' : 'bg-blue-500 hover:bg-blue-600'}`}
        >
          {running ? '停止测试' : '测试麦克风'}
        </button>
        <div className="h-2 flex-1 overflow-hidden rounded-full bg-neutral-200 dark:bg-neutral-700">
          <div
            data-testid="mic-level"
            className="h-full rounded-full bg-green-500"
            style={{ width: `${levelPercent(level)}%`, transition: 'width 75ms ease-out' }}
          />
        </div>
      </div>
      {error && (
        <p data-testid="mic-error" className="mt-2 text-sm text-red-500">
          {error}
        </p>
      )}

      <div className="mt-6 mb-2 text-sm font-medium">快捷键</div>
      <div className="space-y-2">
        {SHORTCUTS.map((s) => (
          <ShortcutRow
            key={s.key}
            field={s.key}
            label={s.label}
            current={config.hotkey[s.key]}
            others={SHORTCUTS.filter((o) => o.key !== s.key).map((o) => ({ title: o.label, value: config.hotkey[o.key] }))}
          />
        ))}
      </div>
      <NavBar onBack={onBack} onMain={onNext} />
    </>
  );
}

function ShortcutRow({
  field,
  label,
  current,
  others,
}: {
  field: keyof HotkeyConfig;
  label: string;
  current: string;
  others: OtherShortcut[];
}) {
  const { capturing, refusal, input } = useShortcutCapture(
    current,
    (value) => {
      const hotkey = { ...settingsStore.get().config.hotkey, [field]: value };
      return updateConfig({ hotkey }).then(
        () => null,
        (e: unknown) => {
          console.error('[hotkey] update failed:', e);
          return errorText(e);
        },
      );
    },
    others,
  );
  const failure = useHotkeyFailure(field, current);
  return (
    <div>
      <div className="flex items-center gap-2">
        <span className="w-[7rem] shrink-0 text-sm">{label}</span>
        <input
          {...input}
          aria-label={label}
          placeholder="点击后按下快捷键"
          className={`min-w-0 flex-1 rounded-lg border px-3 py-1.5 font-mono text-sm outline-none ${
            capturing
              ? 'border-blue-500 ring-2 ring-blue-500/30'
              : 'border-neutral-200 bg-white dark:border-neutral-600 dark:bg-neutral-700'
          }`}
        />
      </div>
      {refusal ? (
        <p data-testid="shortcut-reserved" className="mt-1 ml-[7.5rem] text-xs text-red-500">{refusal}</p>
      ) : capturing ? (
        <p className="mt-1 ml-[7.5rem] text-xs text-blue-500">请按下想修改的按键组合</p>
      ) : (
        failure && <p data-testid="shortcut-failed" className="mt-1 ml-[7.5rem] text-xs text-red-500">{failure}</p>
      )}
    </div>
  );
}
