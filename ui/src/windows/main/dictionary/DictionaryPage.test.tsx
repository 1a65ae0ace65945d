import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { defaultConfig } from '../../../api/defaults';
import type { DictionaryWord } from '../../../api/types';
import { setTransport } from '../../../ipc';
import { byText, click, composingEnters, dataFolderFull, flush, pageBackEnd, typeInto, UNSAVED_TEXT, word, type PageBackEnd } from '../../../test/pageBackEnd';
import { mount, type Mounted } from '../../../test/render';
import { DictionaryPage } from './DictionaryPage';

let backEnd: PageBackEnd;
let page: Mounted | null = null;

async function show(words: DictionaryWord[], autoLearnEnabled?: boolean) {
  const config = defaultConfig();
  config.dictionary = { words, ...(autoLearnEnabled === undefined ? {} : { autoLearnEnabled }) };
  backEnd = pageBackEnd(config);
  backEnd.mock.answer('export_dictionary', false);
  backEnd.mock.answer('dictionary_sent_counts', { polish: words.length, cloud: words.length });
  page = mount(<DictionaryPage />);
  await flush();
}

const root = () => page!.container;
const button = (text: string) => byText(root(), 'button', text) as HTMLButtonElement | undefined;
const dialog = () => root().querySelector('[role="dialog"]');
const rows = () => [...root().querySelectorAll('[data-testid="dictionary-word"]')].map((r) => r.textContent);
const stored = () => backEnd.stored.dictionary.words;
const storedTexts = () => stored().map((w) => w.text);

async function pressEnter(el: Element | null) {
  await act(async () => {
    el!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  });
  await flush();
}

afterEach(() => {
  page?.unmount();
  page = null;
  setTransport(null);
});

describe('the dictionary page', () => {
  it('says how many words are sent, as the back end counts them for the words shown', async () => {
    const words = Array.from({ length: 60 }, (_, i) => word(String(i), `w${i}`, 'manual'));
    const config = defaultConfig();
    config.dictionary = { words };
    backEnd = pageBackEnd(config);
    const asked: number[] = [];
    backEnd.mock.on('dictionary_sent_counts', (args) => {
      asked.push((args.words as DictionaryWord[]).length);
      return { polish: 40, cloud: 25 };
    });
    page = mount(<DictionaryPage />);
    await flush();
    expect(asked).toEqual([60]);
    expect(root().querySelector('[data-testid="dictionary-sent"]')?.textContent).toBe(
      '词汇较多，按使用次数优先：润色发送前 40 个，云端识别发送前 25 个（共 60 个）',
    );
    page!.unmount();

    const small = defaultConfig();
    small.dictionary = { words: [word('1', 'Kafka', 'auto')] };
    backEnd = pageBackEnd(small);
    backEnd.mock.answer('dictionary_sent_counts', { polish: 1, cloud: 1 });
    page = mount(<DictionaryPage />);
    await flush();
    expect(root().querySelector('[data-testid="dictionary-sent"]')?.textContent).toBe('全部 1 个词汇都会发给识别和润色');
  });

  it('filters with their empty texts and badges', async () => {
    await show([]);
    expect(root().querySelector('[data-testid="dictionary-empty"]')?.textContent).toBe(
      '还没有词汇talvo 会记住您独特的名称和词汇，这些都是通过您的编辑自动学习或您手动添加的。',
    );
    await click(button('自动'));
    expect(root().textContent).toContain('还没有自动学习词汇在您修正转写结果后，talvo 会自动学习并在这里展示自动词汇。');
    await click(button('手动'));
    expect(root().textContent).toContain('还没有手动词汇点击“新词”即可手动添加自定义词汇，帮助识别结果更准确。');
    page!.unmount();

    await show([word('1', 'Kafka', 'auto'), word('2', 'RAG', 'manual', '检索增强')]);
    expect(rows()).toEqual(['Kafka自动编辑删除', 'RAG检索增强手动编辑删除']);
    await click(button('手动'));
    expect(rows()).toEqual(['RAG检索增强手动编辑删除']);
    await click(button('自动'));
    expect(rows()).toEqual(['Kafka自动编辑删除']);
  });

  it('add: trimmed word and description, first in the list, "手动", the filter back to "所有"', async () => {
    await show([word('1', 'Kafka', 'auto')]);
    await click(button('手动'));
    await click(button('新词'));
    await typeInto(dialog()!.querySelector('input[aria-label="词汇"]'), '  Kubernetes  ');
    await typeInto(dialog()!.querySelector('input[aria-label="描述"]'), '  容器编排 ');
    await click(byText(dialog()!, 'button', '添加'));
    expect(backEnd.patches()).toHaveLength(1);
    expect(stored()[0]).toEqual({ id: expect.stringMatching(/^\d+-[0-9a-z]{1,6}$/), text: 'Kubernetes', source: 'manual', description: '容器编排' });
    expect(storedTexts()).toEqual(['Kubernetes', 'Kafka']);
    expect(dialog()).toBeNull();
    expect(rows()).toEqual(['Kubernetes容器编排手动编辑删除', 'Kafka自动编辑删除']);
  });

  it('add without a description leaves the key out; Enter adds', async () => {
    await show([]);
    await click(button('新词'));
    const input = dialog()!.querySelector('input[aria-label="词汇"]');
    await typeInto(input, 'Kafka');
    await pressEnter(input);
    expect(Object.keys(stored()[0])).toEqual(['id', 'text', 'source']);
  });

  it('the Enter that ends an input method\'s composition adds and saves nothing', async () => {
    await show([word('1', 'RAG')]);
    await click(button('新词'));
    for (const field of ['词汇', '描述']) {
      const input = dialog()!.querySelector(`input[aria-label="${field}"]`);
      await typeInto(dialog()!.querySelector('input[aria-label="词汇"]'), '卡夫卡');
      await composingEnters(input);
      expect(backEnd.patches()).toEqual([]);
      expect(dialog()).not.toBeNull();
    }
    await click(byText(dialog()!, 'button', '取消'));
    await click(button('编辑'));
    await typeInto(dialog()!.querySelector('input'), '检索');
    await composingEnters(dialog()!.querySelector('input'));
    expect(backEnd.patches()).toEqual([]);
    expect(dialog()).not.toBeNull();
  });

  it.each<[string, string]>([
    ['', '请输入词汇'],
    ['a'.repeat(65), '词汇长度不能超过 64 个字符'],
    ['KUBERNETES', '该词汇已存在'],
  ])('add %j: %s, nothing written; typing clears the error', async (text, error) => {
    await show([word('1', 'kubernetes')]);
    await click(button('新词'));
    const input = dialog()!.querySelector('input[aria-label="词汇"]');
    await typeInto(input, text);
    await click(byText(dialog()!, 'button', '添加'));
    expect(dialog()!.querySelector('[role="alert"]')?.textContent).toBe(error);
    expect(backEnd.patches()).toEqual([]);
    await typeInto(input, 'x');
    expect(dialog()!.querySelector('[role="alert"]')).toBeNull();
  });

  it('edit: a blank description removes the key; text and source stay', async () => {
    await show([word('1', 'RAG', 'auto', '旧描述'), word('2', 'Kafka')]);
    await click(root().querySelectorAll('[data-testid="dictionary-word"]')[0].querySelector('button'));
    expect(dialog()!.textContent).toContain('为"RAG"添加描述，帮助 AI 更准确地理解和替换这个词。');
    const input = dialog()!.querySelector('input');
    expect((input as HTMLInputElement).value).toBe('旧描述');
    await typeInto(input, '   ');
    await click(byText(dialog()!, 'button', '保存'));
    expect(stored()[0]).toEqual({ id: '1', text: 'RAG', source: 'auto', frequency: 0 });
    expect(dialog()).toBeNull();
  });

  it('edit with text sets the trimmed description', async () => {
    await show([word('1', 'RAG')]);
    await click(button('编辑'));
    await typeInto(dialog()!.querySelector('input'), ' 检索增强 ');
    await pressEnter(dialog()!.querySelector('input'));
    expect(stored()[0].description).toBe('检索增强');
  });

  it('import: counted live, new words first in parsed order, the filter back to "所有"', async () => {
    await show([word('1', '大模型')]);
    await click(button('手动'));
    await click(button('导入'));
    const area = dialog()!.querySelector('textarea');
    expect(byText(dialog()!, 'button', '导入 ')?.hasAttribute('disabled')).toBe(true);
    await typeInto(area, '大模型');
    expect(root().querySelector('[data-testid="import-count"]')?.textContent).toBe('没有可导入的新词汇');
    expect(byText(dialog()!, 'button', '导入 ')?.hasAttribute('disabled')).toBe(true);
    await typeInto(area, 'RAG, rag；大模型、大模型  向量数据库');
    expect(root().querySelector('[data-testid="import-count"]')?.textContent).toBe('将新增 2 个词汇');
    await click(byText(dialog()!, 'button', '导入 (2)'));
    expect(storedTexts()).toEqual(['RAG', '向量数据库', '大模型']);
    expect(stored().slice(0, 2).map((w) => Object.keys(w))).toEqual([['id', 'text', 'source'], ['id', 'text', 'source']]);
    expect(root().querySelector('[role="tab"][aria-selected="true"]')?.textContent).toBe('所有');
  });

  it('import from a .txt file appends it after a line break and resets the picker', async () => {
    await show([]);
    await click(button('导入'));
    await typeInto(dialog()!.querySelector('textarea'), 'Kafka');
    const picker = root().querySelector('[data-testid="import-file"]') as HTMLInputElement;
    const file = new File(['向量数据库\nRAG'], 'words.txt', { type: 'text/plain' });
    Object.defineProperty(picker, 'files', { value: [file], configurable: true });
    await act(async () => picker.dispatchEvent(new Event('change', { bubbles: true })));
    await flush();
    expect((dialog()!.querySelector('textarea') as HTMLTextAreaElement).value).toBe('Kafka\n向量数据库\nRAG');
    expect(picker.value).toBe('');
    expect(root().querySelector('[data-testid="import-count"]')?.textContent).toBe('将新增 3 个词汇');
  });

  it('a word added while the data folder cannot be written shows, with the reason, until a later change is saved', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await show([word('1', 'Kafka')]);
    dataFolderFull(backEnd);
    await click(button('新词'));
    await typeInto(dialog()!.querySelector('input[aria-label="词汇"]'), 'Kubernetes');
    await click(byText(dialog()!, 'button', '添加'));
    expect(storedTexts()).toEqual(['Kubernetes', 'Kafka']);
    expect(root().querySelector('[data-testid="write-trouble"]')?.textContent).toBe(UNSAVED_TEXT);
    dataFolderFull(backEnd, false);
    await click(root().querySelector('[role="switch"]'));
    expect(root().querySelector('[data-testid="write-trouble"]')).toBeNull();
  });

  it('the switch writes the words with the new autoLearnEnabled', async () => {
    await show([word('1', 'Kafka')]);
    const toggle = root().querySelector('[role="switch"]')!;
    expect(toggle.getAttribute('aria-checked')).toBe('true');
    await click(toggle);
    expect(backEnd.patches()).toEqual([{ dictionary: { words: [word('1', 'Kafka')], autoLearnEnabled: false } }]);
    expect(root().querySelector('[role="switch"]')?.getAttribute('aria-checked')).toBe('false');
  });

  it('export sends every word in order; disabled while the dictionary is empty', async () => {
    await show([]);
    expect(button('导出')?.disabled).toBe(true);
    page!.unmount();
    await show([word('1', 'b'), word('2', 'a')]);
    await click(button('导出'));
    expect(backEnd.mock.callsOf('export_dictionary').map((c) => c.args)).toEqual([{ words: ['b', 'a'] }]);
    expect(backEnd.patches()).toEqual([]);
  });

  it('an export that fails shows why on the page until the next export goes through', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await show([word('1', 'a')]);
    backEnd.mock.fail('export_dictionary', 'IO error: Read-only file system (os error 30)');
    await click(button('导出'));
    expect(root().querySelector('[data-testid="export-failure"]')?.textContent).toBe(
      '导出失败：IO error: Read-only file system (os error 30)',
    );
    backEnd.mock.answer('export_dictionary', true);
    await click(button('导出'));
    expect(root().querySelector('[data-testid="export-failure"]')).toBeNull();
  });

  describe('writes build on the words as stored, not on the page copy', () => {
    it('a word learned meanwhile survives a delete, an edit, an add, an import and the switch', async () => {
      await show([word('1', 'Kafka'), word('2', 'RAG')]);
      stored().unshift(word('learned', 'Learned', 'auto'));
      await click(root().querySelectorAll('[data-testid="dictionary-word"]')[0].querySelectorAll('button')[1]);
      expect(storedTexts()).toEqual(['Learned', 'RAG']);
      for (const w of ['A', 'B']) stored().unshift(word(w, w, 'auto'));
      await click(button('新词'));
      await typeInto(dialog()!.querySelector('input[aria-label="词汇"]'), 'C');
      await click(byText(dialog()!, 'button', '添加'));
      expect(storedTexts()).toEqual(['C', 'B', 'A', 'Learned', 'RAG']);
      stored().unshift(word('D', 'D', 'auto'));
      await click(button('导入'));
      await typeInto(dialog()!.querySelector('textarea'), 'E d');
      await click(byText(dialog()!, 'button', '导入 (2)'));
      // "d" was learned after the page's copy: it is not added twice.
      expect(storedTexts()).toEqual(['E', 'D', 'C', 'B', 'A', 'Learned', 'RAG']);
      stored().unshift(word('F', 'F', 'auto'));
      await click(root().querySelector('[role="switch"]'));
      expect(storedTexts()[0]).toBe('F');
    });

    it('a word removed meanwhile is not written back by an edit or a delete; a duplicate is not added', async () => {
      await show([word('1', 'Kafka'), word('2', 'RAG')]);
      backEnd.stored.dictionary.words = [word('2', 'RAG'), word('x', 'Kubernetes', 'auto')];
      await click(root().querySelectorAll('[data-testid="dictionary-word"]')[0].querySelectorAll('button')[1]);
      expect(backEnd.patches()).toEqual([]);
      backEnd.stored.dictionary.words = [word('x', 'Kubernetes', 'auto')];
      await click(button('编辑'));
      await typeInto(dialog()!.querySelector('input'), 'desc');
      await click(byText(dialog()!, 'button', '保存'));
      expect(backEnd.patches()).toEqual([]);
      backEnd.stored.dictionary.words.push(word('y', 'Late', 'auto'));
      await click(button('新词'));
      await typeInto(dialog()!.querySelector('input[aria-label="词汇"]'), 'late');
      await click(byText(dialog()!, 'button', '添加'));
      expect(backEnd.patches()).toEqual([]);
      expect(storedTexts()).toEqual(['Kubernetes', 'Late']);
    });
  });
});

