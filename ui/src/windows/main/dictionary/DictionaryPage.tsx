// The dashboard's dictionary page: the personal words with their filter,
// add, edit, delete, import, export and the automatic-learning switch.
// Each change is applied to the words as stored at the moment of writing,
// so words learned or added elsewhere meanwhile are kept.

import { useEffect, useState } from 'react';
import type { AppConfig, DictionaryWord } from '../../../api/types';
import { errorText, inBrowserBridge, invoke } from '../../../ipc';
import { offerDownload } from '../../../lib/download';
import { newClientId } from '../../../lib/text';
import { newWordError, parseImport } from '../../../lib/words';
import { createFreshWriter, writeInBackground } from '../../../stores/freshWrite';
import { useSettings } from '../../../stores/settings';
import { Icon, type IconName } from '../icons';
import { WriteTrouble } from '../WriteTrouble';
import { AddWordDialog, EditWordDialog, ImportDialog } from './WordDialogs';

type Filter = 'all' | 'auto' | 'manual';

type OpenDialog = { kind: 'add' } | { kind: 'import' } | { kind: 'edit'; word: DictionaryWord } | null;

const FILTERS: readonly { id: Filter; label: string; icon?: IconName }[] = [
  { id: 'all', label: '所有' },
  { id: 'auto', label: '自动', icon: 'sparkles' },
  { id: 'manual', label: '手动', icon: 'pen' },
];

const EMPTY_TEXTS: Record<Filter, { title: string; text: string }> = {
  all: { title: '还没有词汇', text: 'talvo 会记住您独特的名称和词汇，这些都是通过您的编辑自动学习或您手动添加的。' },
  auto: { title: '还没有自动学习词汇', text: '在您修正转写结果后，talvo 会自动学习并在这里展示自动词汇。' },
  manual: { title: '还没有手动词汇', text: '点击“新词”即可手动添加自定义词汇，帮助识别结果更准确。' },
};

const passes = (filter: Filter, word: DictionaryWord) =>
  filter === 'all' || (filter === 'auto' ? word.source === 'auto' : word.source === 'manual');

const dictionaryWriter = createFreshWriter();

const storedWords = (fresh: AppConfig) => fresh.dictionary?.words ?? [];

// Writes the stored words as `change` leaves them; null from `change` writes nothing.
function writeWords(what: string, change: (words: DictionaryWord[]) => DictionaryWord[] | null): void {
  writeInBackground(
    dictionaryWriter,
    (fresh) => {
      const words = change(storedWords(fresh));
      return words === null ? null : { dictionary: { words } };
    },
    what,
  );
}

const manualWord = (text: string, description?: string): DictionaryWord => ({
  id: newClientId(),
  text,
  source: 'manual',
  ...(description ? { description } : {}),
});

function addWord(text: string, description: string): void {
  writeWords('adding a word', (words) =>
    newWordError(text, words) === null ? [manualWord(text, description), ...words] : null,
  );
}

function importWords(text: string): void {
  writeWords('importing words', (words) => {
    const added = parseImport(text, words);
    return added.length === 0 ? null : [...added.map((t) => manualWord(t)), ...words];
  });
}

function describeWord(id: string, description: string): void {
  writeWords('editing a word', (words) => {
    if (!words.some((w) => w.id === id)) return null;
    return words.map((w) => {
      if (w.id !== id) return w;
      const { description: _old, ...rest } = w;
      return description === '' ? rest : { ...rest, description };
    });
  });
}

function deleteWord(id: string): void {
  writeWords('deleting a word', (words) => {
    const kept = words.filter((w) => w.id !== id);
    return kept.length === words.length ? null : kept;
  });
}

function setAutoLearn(enabled: boolean): void {
  writeInBackground(
    dictionaryWriter,
    (fresh) => ({ dictionary: { words: storedWords(fresh), autoLearnEnabled: enabled } }),
    'switching automatic learning',
  );
}

// The same file the desktop's save dialog writes: the words in list order,
// one per line, no line feed after the last.
const EXPORT_FILE_NAME = 'talvo-dictionary.txt';

// Answers why the file could not be written (a read-only folder, a full
// disk), or null.
async function exportWords(words: readonly DictionaryWord[]): Promise<string | null> {
  const texts = words.map((w) => w.text);
  if (inBrowserBridge()) {
    offerDownload(EXPORT_FILE_NAME, texts.join('\n'));
    return null;
  }
  try {
    await invoke<boolean>('export_dictionary', { words: texts });
    return null;
  } catch (e) {
    console.error('[dictionary] export failed:', e);
    return errorText(e);
  }
}

interface SentCounts {
  polish: number;
  cloud: number;
}

// How many words the clean-up prompt and the cloud recognizer are sent: the
// back end sends the most used words while each service's budget lasts.
function useSentCounts(words: readonly DictionaryWord[]): SentCounts | null {
  const [counts, setCounts] = useState<{ for: readonly DictionaryWord[]; counts: SentCounts } | null>(null);
  useEffect(() => {
    if (words.length === 0) return;
    let live = true;
    invoke<SentCounts>('dictionary_sent_counts', { words }).then(
      (c) => live && setCounts({ for: words, counts: c }),
      (e: unknown) => console.warn('[dictionary] dictionary_sent_counts failed:', e),
    );
    return () => {
      live = false;
    };
  }, [words]);
  return counts !== null && counts.for === words ? counts.counts : null;
}

export function sentCountsText(total: number, counts: SentCounts): string {
  if (counts.polish >= total && counts.cloud >= total) return `全部 ${total} 个词汇都会发给识别和润色`;
  return `词汇较多，按使用次数优先：润色发送前 ${counts.polish} 个，云端识别发送前 ${counts.cloud} 个（共 ${total} 个）`;
}

export function DictionaryPage() {
  const { config } = useSettings();
  const words = config.dictionary?.words ?? [];
  const autoLearn = config.dictionary?.autoLearnEnabled !== false;
  const [filter, setFilter] = useState<Filter>('all');
  const [dialog, setDialog] = useState<OpenDialog>(null);
  // Why the last export failed; gone with the next one.
  const [exportFailure, setExportFailure] = useState<string | null>(null);
  const shown = words.filter((w) => passes(filter, w));
  const sent = useSentCounts(words);
  const close = () => setDialog(null);
  const closeToAll = () => {
    setDialog(null);
    setFilter('all');
  };

  return (
    <div data-page="dictionary" className="space-y-6">
      <div className="flex items-center justify-between">
        <h1 className="text-2xl font-semibold">词典</h1>
        <div className="flex gap-2">
          <button
            type="button"
            onClick={() => setDialog({ kind: 'import' })}
            className="flex items-center gap-1 rounded-lg border border-neutral-200 px-3 py-1.5 text-sm hover:bg-white dark:border-neutral-700 dark:hover:bg-neutral-800"
          >
            <Icon name="upload" size={14} />
            导入
          </button>
          <button
            type="button"
            disabled={words.length === 0}
            onClick={async () => {
              setExportFailure(null);
              setExportFailure(await exportWords(words));
            }}
            className="flex items-center gap-1 rounded-lg border border-neutral-200 px-3 py-1.5 text-sm hover:bg-white disabled:opacity-50 dark:border-neutral-700 dark:hover:bg-neutral-800"
          >
            <Icon name="download" size={14} />
            导出
          </button>
          <button
            type="button"
            onClick={() => setDialog({ kind: 'add' })}
            className="flex items-center gap-1 rounded-lg bg-indigo-500 px-3 py-1.5 text-sm font-medium text-white hover:bg-indigo-600"
          >
            <Icon name="plus" size={14} />
            新词
          </button>
        </div>
      </div>
      <WriteTrouble writer={dictionaryWriter} />
      {exportFailure !== null && (
        <p data-testid="export-failure" role="alert" className="text-sm text-red-600 dark:text-red-400">
          导出失败：{exportFailure}
        </p>
      )}

      <div className="flex items-center justify-between">
        <div role="tablist" className="flex rounded-lg bg-neutral-200/60 p-1 dark:bg-neutral-800/60">
          {FILTERS.map((f) => (
            <button
              key={f.id}
              type="button"
              role="tab"
              aria-selected={filter === f.id}
              onClick={() => setFilter(f.id)}
              className={`flex items-center gap-1 rounded-md px-3 py-1 text-sm ${
                filter === f.id ? 'bg-white shadow-sm dark:bg-neutral-700' : 'text-neutral-500'
              }`}
            >
              {f.icon && <Icon name={f.icon} size={12} />}
              {f.label}
            </button>
          ))}
        </div>
        <label className="flex items-center gap-2 text-sm">
          自动学习
          <button
            type="button"
            role="switch"
            aria-label="自动学习"
            aria-checked={autoLearn}
            onClick={() => setAutoLearn(!autoLearn)}
            className={`relative h-5 w-9 rounded-full transition-colors ${autoLearn ? 'bg-indigo-500' : 'bg-neutral-300 dark:bg-neutral-700'}`}
          >
            <span className={`absolute top-0.5 h-4 w-4 rounded-full bg-white transition-all ${autoLearn ? 'left-[18px]' : 'left-0.5'}`} />
          </button>
        </label>
      </div>

      {words.length > 0 && sent !== null && (
        <p data-testid="dictionary-sent" className="text-xs text-neutral-500 dark:text-neutral-400">
          {sentCountsText(words.length, sent)}
        </p>
      )}

      {shown.length === 0 ? (
        <div data-testid="dictionary-empty" className="py-16 text-center">
          <div className="font-medium text-neutral-600 dark:text-neutral-300">{EMPTY_TEXTS[filter].title}</div>
          <div className="mx-auto mt-1 max-w-md text-sm text-neutral-400">{EMPTY_TEXTS[filter].text}</div>
        </div>
      ) : (
        <ul className="space-y-2">
          {shown.map((word) => (
            <li key={word.id} data-testid="dictionary-word" className="flex items-center gap-3 rounded-xl border border-neutral-200 bg-white/70 px-4 py-3 dark:border-neutral-800 dark:bg-neutral-900/70">
              <div className="min-w-0 flex-1">
                <div className="font-mono">{word.text}</div>
                {word.description && <div className="truncate text-sm text-neutral-500">{word.description}</div>}
              </div>
              <span
                data-testid="word-badge"
                className={`rounded px-1.5 text-xs ${word.source === 'manual' ? 'bg-indigo-500/10 text-indigo-500' : 'bg-purple-500/10 text-purple-500'}`}
              >
                {word.source === 'manual' ? '手动' : '自动'}
              </span>
              <button type="button" onClick={() => setDialog({ kind: 'edit', word })} className="text-sm text-neutral-500 hover:text-indigo-500">
                编辑
              </button>
              <button type="button" onClick={() => deleteWord(word.id)} className="text-sm text-neutral-500 hover:text-red-500">
                删除
              </button>
            </li>
          ))}
        </ul>
      )}

      {dialog?.kind === 'add' && (
        <AddWordDialog
          words={words}
          onClose={close}
          onAdd={(text, description) => {
            addWord(text, description);
            closeToAll();
          }}
        />
      )}
      {dialog?.kind === 'edit' && (
        <EditWordDialog
          word={dialog.word}
          onClose={close}
          onSave={(description) => {
            describeWord(dialog.word.id, description);
            close();
          }}
        />
      )}
      {dialog?.kind === 'import' && (
        <ImportDialog
          words={words}
          onClose={close}
          onImport={(text) => {
            importWords(text);
            closeToAll();
          }}
        />
      )}
    </div>
  );
}
