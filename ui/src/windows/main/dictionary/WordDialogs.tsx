// The dictionary page's three dialogs: add a word, edit a description,
// import many words.

import { useMemo, useRef, useState, type KeyboardEvent } from 'react';
import type { DictionaryWord } from '../../../api/types';
import { newWordError, parseImport } from '../../../lib/words';
import { isSubmitEnter } from '../../../lib/keys';
import { Icon } from '../icons';
import { Dialog, DialogButtons, inputClass } from './Dialog';

const DESCRIPTION_PLACEHOLDER = '描述（可选）：一个大模型服务';

const onEnter = (run: () => void) => (e: KeyboardEvent) => {
  if (isSubmitEnter(e)) {
    e.preventDefault();
    run();
  }
};

export function AddWordDialog(props: {
  words: readonly DictionaryWord[];
  onAdd: (text: string, description: string) => void;
  onClose: () => void;
}) {
  const [word, setWord] = useState('');
  const [description, setDescription] = useState('');
  const [error, setError] = useState<string | null>(null);

  const submit = () => {
    const problem = newWordError(word, props.words);
    if (problem) {
      setError(problem);
      return;
    }
    props.onAdd(word.trim(), description.trim());
  };

  return (
    <Dialog title="添加新词" width={360}>
      <p className="mt-1 text-sm text-neutral-500">添加常用术语或专有名词，提升识别准确率。</p>
      <input
        autoFocus
        aria-label="词汇"
        value={word}
        placeholder="例如：Claude"
        onChange={(e) => {
          setWord(e.target.value);
          setError(null);
        }}
        onKeyDown={onEnter(submit)}
        className={`mt-4 ${inputClass}`}
      />
      {error && (
        <p role="alert" className="mt-1 text-sm text-red-500">
          {error}
        </p>
      )}
      <input
        aria-label="描述"
        value={description}
        placeholder={DESCRIPTION_PLACEHOLDER}
        onChange={(e) => setDescription(e.target.value)}
        onKeyDown={onEnter(submit)}
        className={`mt-3 ${inputClass}`}
      />
      <DialogButtons onCancel={props.onClose} confirm="添加" onConfirm={submit} />
    </Dialog>
  );
}

export function EditWordDialog(props: { word: DictionaryWord; onSave: (description: string) => void; onClose: () => void }) {
  const [description, setDescription] = useState(props.word.description ?? '');
  const save = () => props.onSave(description.trim());
  return (
    <Dialog title="编辑词语" width={360}>
      <p className="mt-1 text-sm text-neutral-500">{`为"${props.word.text}"添加描述，帮助 AI 更准确地理解和替换这个词。`}</p>
      <input
        autoFocus
        aria-label="描述"
        value={description}
        placeholder={DESCRIPTION_PLACEHOLDER}
        onChange={(e) => setDescription(e.target.value)}
        onKeyDown={onEnter(save)}
        className={`mt-4 ${inputClass}`}
      />
      <DialogButtons onCancel={props.onClose} confirm="保存" onConfirm={save} />
    </Dialog>
  );
}

export function ImportDialog(props: { words: readonly DictionaryWord[]; onImport: (text: string) => void; onClose: () => void }) {
  const [text, setText] = useState('');
  const picker = useRef<HTMLInputElement>(null);
  const count = useMemo(() => parseImport(text, props.words).length, [text, props.words]);

  const readFile = async (file: File) => {
    try {
      const content = await file.text();
      setText((current) => (current === '' ? content : `${current}\n${content}`));
    } catch (e) {
      console.error('[dictionary] reading the import file failed:', e);
    }
  };

  return (
    <Dialog title="批量导入词汇" width={420}>
      <p className="mt-1 text-sm text-neutral-500">粘贴文字或导入 .txt 文件，词汇以空格、换行或标点分隔。</p>
      <textarea
        autoFocus
        aria-label="导入内容"
        rows={6}
        value={text}
        placeholder={'例如：\nOpenTelemetry Kubernetes\n大模型 向量数据库 RAG'}
        onChange={(e) => setText(e.target.value)}
        className={`mt-4 resize-none ${inputClass}`}
      />
      <div className="mt-2 flex items-center justify-between">
        <button
          type="button"
          onClick={() => picker.current?.click()}
          className="flex items-center gap-1 rounded-lg border border-neutral-200 px-3 py-1 text-sm hover:bg-neutral-100 dark:border-neutral-700 dark:hover:bg-neutral-800"
        >
          <Icon name="upload" size={14} />
          选择文件
        </button>
        <input
          ref={picker}
          type="file"
          accept=".txt,text/plain"
          data-testid="import-file"
          className="hidden"
          onChange={(e) => {
            const file = e.target.files?.[0];
            // Cleared so that choosing the same file again is a change.
            e.target.value = '';
            if (file) void readFile(file);
          }}
        />
        {text !== '' && (
          <span data-testid="import-count" className="text-sm text-neutral-500">
            {count > 0 ? `将新增 ${count} 个词汇` : '没有可导入的新词汇'}
          </span>
        )}
      </div>
      <DialogButtons
        onCancel={props.onClose}
        confirm={count > 0 ? `导入 (${count})` : '导入 '}
        disabled={count === 0}
        onConfirm={() => props.onImport(text)}
      />
    </Dialog>
  );
}
