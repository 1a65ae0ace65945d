// Recognition: the engine cards with the local model's download, the own
// credentials, the voice-activity model, the models folder and the language.

import { useCallback, useEffect, useRef, useState } from 'react';
import { getSttModels } from '../../api/commands';
import type { ModelInfo } from '../../api/types';
import { errorText, invoke } from '../../ipc';
import { MODEL_BY_HAND_HINT } from '../../lib/failureHelp';
import { isSubmitEnter } from '../../lib/keys';
import { cancelModelDownload, downloadModel, useModelDownloads } from '../../stores/modelDownloads';
import { useSettings } from '../../stores/settings';
import { FailureLines } from '../FailureLines';
import { ControlNote, Heading, LiveField, SecretField, Select, useNotedWrite } from './controls';
import {
  ENGINE_CARDS,
  VAD_MODEL_ID,
  brokenReason,
  engineChoice,
  isDownloaded,
  missingLanguageNote,
  selectedEngine,
  type EngineCard,
} from './engines';
import { BinIcon, CheckIcon, DownloadIcon, FolderIcon, KeyIcon } from './icons';
import { writeFieldsNow, writeSection, writeSettings } from './write';

const LANGUAGES = [
  ['auto', '自动检测'],
  ['zh-CN', '普通话（简体）'],
  ['en', '英语'],
  ['zh', '粤语 / 闽南语'],
  ['yue', '粤语'],
  ['ja', '日语'],
  ['ko', '韩语'],
] as const;

type VadStatus = 'checking' | 'installed' | 'missing';
const VAD_TEXT: Record<VadStatus, string> = { checking: '检查中…', installed: '已安装', missing: '未安装' };

export function RecognitionPage() {
  const { config } = useSettings();
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [deleteErrors, setDeleteErrors] = useState<Record<string, string>>({});
  const [vad, setVad] = useState<VadStatus>('checking');
  const mounted = useRef(true);

  const reloadModels = useCallback(() => {
    getSttModels().then(
      (list) => {
        if (mounted.current) setModels(list);
      },
      (e) => console.warn('[settings] get_stt_models failed:', e),
    );
  }, []);

  const readVad = useCallback(() => {
    invoke<{ downloaded?: boolean }>('get_vad_status').then(
      (s) => mounted.current && setVad(s?.downloaded === true ? 'installed' : 'missing'),
      () => mounted.current && setVad('missing'),
    );
  }, []);

  useEffect(() => {
    mounted.current = true;
    reloadModels();
    readVad();
    return () => {
      mounted.current = false;
    };
  }, [reloadModels, readVad]);

  // Downloads live in the window's store: one started before this page was
  // shown (or in another window) shows here with its progress and 取消.
  const onDownloadEnd = useCallback(
    (id: string, ok: boolean | null) => {
      reloadModels();
      if (id !== VAD_MODEL_ID || !mounted.current) return;
      if (ok === null) readVad();
      else setVad(ok ? 'installed' : 'missing');
    },
    [reloadModels, readVad],
  );
  const { running, errors: downloadErrors } = useModelDownloads(onDownloadEnd);
  const download = (id: string) => void downloadModel(id);
  const cancel = cancelModelDownload;

  const remove = async (id: string) => {
    setDeleteErrors(({ [id]: _, ...rest }) => rest);
    try {
      await invoke('delete_stt_model', { modelId: id });
    } catch (e) {
      if (mounted.current) setDeleteErrors((all) => ({ ...all, [id]: errorText(e) }));
    }
    reloadModels();
  };

  const vadDownloading = VAD_MODEL_ID in running;
  const vadError = downloadErrors[VAD_MODEL_ID] ?? null;
  const vadShown: VadStatus = vadDownloading ? 'checking' : vad;

  const selected = selectedEngine(config);
  const languageNote = missingLanguageNote(config, models);
  // A card's choice sets the provider and the model or credentials behind it.
  const engineWrite = useNotedWrite('stt.provider');
  const languageWrite = useNotedWrite('stt.language');

  return (
    <div className="space-y-6">
      <section>
        <Heading>识别方式</Heading>
        <div className="space-y-2">
          {ENGINE_CARDS.map((card) => (
            <EngineCardView
              key={card.key}
              card={card}
              selected={selected === card.key}
              downloaded={card.local && isDownloaded(models, card.key)}
              downloading={card.key in running}
              percent={running[card.key] ?? 0}
              error={downloadErrors[card.key] ?? null}
              deleteError={deleteErrors[card.key] ?? null}
              broken={card.local ? brokenReason(models, card.key) : null}
              onChoose={() => void engineWrite(card.key, () => writeSettings((c) => engineChoice(card.key, c, models)))}
              onDownload={() => download(card.key)}
              onDelete={() => void remove(card.key)}
              onCancel={() => cancel(card.key)}
            />
          ))}
        </div>
        <ControlNote name="stt.provider" />
      </section>

      {selected === 'volc-custom' && (
        <section data-testid="volc-credentials" className="space-y-3 rounded-xl bg-neutral-50 p-4 dark:bg-white/5">
          <div className="flex items-center gap-2 text-sm font-medium">
            <KeyIcon />
            豆包语音 API 配置
          </div>
          <LiveField name="volcAsr.appId" label="App ID" stored={config.volcAsr.appId} placeholder="输入 App ID"
            onWrite={(appId) => writeSection('volcAsr', { appId })} />
          <SecretField name="volcAsr.accessToken" label="Access Token" stored={config.volcAsr.accessToken} placeholder="输入 Access Token"
            onWrite={(accessToken) => writeSection('volcAsr', { accessToken })}
            writeNow={(accessToken) => writeFieldsNow('volcAsr', { accessToken })} />
          <LiveField name="volcAsr.resourceId" label="Resource ID" mono stored={config.volcAsr.resourceId} placeholder="volc.seedasr.sauc.duration"
            onWrite={(resourceId) => writeSection('volcAsr', { resourceId })} />
        </section>
      )}

      <section className="space-y-2 text-sm">
        <p data-testid="vad-status">
          语音检测模型 (Silero VAD): {VAD_TEXT[vadShown]}
          {vadShown === 'missing' && (
            <button type="button" onClick={() => download(VAD_MODEL_ID)} className="ml-2 text-indigo-500 hover:underline">
              下载 (2 MB)
            </button>
          )}
          {vadDownloading && (
            <button type="button" onClick={() => cancel(VAD_MODEL_ID)} className="ml-2 text-indigo-500 hover:underline">
              取消
            </button>
          )}
        </p>
        {/* Whatever kept the download from working, the file can be put in place by hand. */}
        {vadError !== null && (
          <FailureLines text={vadError} prefix="下载失败：" testId="vad-error" hint={MODEL_BY_HAND_HINT} />
        )}
        <button
          type="button"
          onClick={() => invoke('open_models_dir').catch(() => undefined)}
          className="flex items-center gap-1 text-indigo-500 hover:underline"
        >
          <FolderIcon />
          打开模型目录
        </button>
      </section>

      <section>
        <Heading>识别语言偏好</Heading>
        <Select label="识别语言偏好" value={config.stt.language} options={LANGUAGES}
          onChange={(language) => void languageWrite(language, () => writeSection('stt', { language }))} />
        <ControlNote name="stt.language" />
        {languageNote !== null && (
          <p data-testid="language-missing" className="mt-2 text-xs text-amber-600">
            {languageNote}
          </p>
        )}
      </section>
    </div>
  );
}

function EngineCardView(props: {
  card: EngineCard;
  selected: boolean;
  downloaded: boolean;
  downloading: boolean;
  percent: number;
  error: string | null;
  deleteError: string | null;
  broken: string | null;
  onChoose: () => void;
  onDownload: () => void;
  onDelete: () => void;
  onCancel: () => void;
}) {
  const { card, selected, downloaded, downloading } = props;
  // A local model that is missing, or installed but broken.
  const unavailable = card.local && (!downloaded || props.broken !== null);
  const percent = Math.round(props.percent);
  return (
    <div
      role="radio"
      aria-checked={selected}
      // Not aria-disabled: that would disable the download button inside too.
      data-unavailable={unavailable}
      data-testid={`engine-${card.key}`}
      tabIndex={0}
      onClick={props.onChoose}
      onKeyDown={(e) => {
        if (isSubmitEnter(e) || e.key === ' ') props.onChoose();
      }}
      className={`rounded-xl border px-4 py-3 ${
        selected ? 'border-indigo-500 bg-indigo-50 dark:bg-indigo-500/10' : 'border-neutral-200 dark:border-white/10'
      } ${unavailable ? 'cursor-not-allowed opacity-60' : 'cursor-pointer'}`}
    >
      <div className="flex items-center gap-3">
        <div className="min-w-0 flex-1">
          <div className="text-sm font-medium">{card.label}</div>
          <div className="text-xs text-neutral-500 dark:text-neutral-400">{card.line}</div>
        </div>
        {card.local && !downloaded && !downloading && (
          <button
            type="button"
            onClick={(e) => {
              e.stopPropagation();
              props.onDownload();
            }}
            className="flex items-center gap-1 rounded-lg bg-indigo-500 px-2.5 py-1 text-xs text-white hover:bg-indigo-600"
          >
            <DownloadIcon />
            下载
          </button>
        )}
        {card.local && downloaded && (
          <button
            type="button"
            title="删除模型"
            aria-label="删除模型"
            onClick={(e) => {
              e.stopPropagation();
              props.onDelete();
            }}
            className="rounded p-1 text-neutral-400 hover:text-red-500"
          >
            <BinIcon />
          </button>
        )}
        {selected && (
          <span data-testid="engine-check" className="text-indigo-500">
            <CheckIcon />
          </span>
        )}
      </div>
      {downloading && (
        <div data-testid="download-progress" className="mt-2">
          <div className="mb-1 flex items-center text-xs text-neutral-500">
            <span className="flex-1">正在下载… {percent}%</span>
            <button
              type="button"
              onClick={(e) => {
                e.stopPropagation();
                props.onCancel();
              }}
              className="text-indigo-500 hover:underline"
            >
              取消
            </button>
          </div>
          <div className="h-1.5 overflow-hidden rounded-full bg-neutral-200 dark:bg-white/10">
            <div data-testid="download-bar" className="h-full bg-indigo-500" style={{ width: `${percent}%` }} />
          </div>
        </div>
      )}
      {props.error !== null && <FailureLines text={props.error} prefix="下载失败：" testId="download-error" className="mt-2" />}
      {props.deleteError !== null && (
        <FailureLines text={props.deleteError} prefix="删除失败：" testId="delete-error" className="mt-2" />
      )}
      {props.broken !== null && (
        <p data-testid="model-broken" className="mt-2 text-xs text-red-500">
          {props.broken}
        </p>
      )}
    </div>
  );
}
