// @vitest-environment node
// The dashboard against the real talvo executable in bridge mode: what the
// status card reads on default settings, that the history and dictionary
// pages' changes reach config.json, and the dictionary's export as the
// browser's download.

import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { defaultConfig } from '../src/api/defaults';
import { CHROMIUM, launchChromium } from './browser';
import { startTalvo, talvoBuilt, type RealTalvo } from './realTalvo';

describe.skipIf(!existsSync(CHROMIUM) || !talvoBuilt())('the dashboard on the real talvo', () => {
  let talvo: RealTalvo;
  let browser: Browser;
  let page: Page;

  beforeAll(async () => {
    const config = defaultConfig();
    config.general.onboardingCompleted = true;
    const at = new Date().toISOString();
    config.history.records = ['keep', 'drop'].map((id) => ({
      id,
      createdAt: at,
      recordType: 'transcription' as const,
      rawText: `raw ${id}`,
      polishedText: null,
      injectedText: `text ${id}`,
      chatTurns: [],
      poorQuality: false,
    }));
    config.dictionary = { words: [{ id: 'w1', text: '大模型', source: 'auto', frequency: 2 }] };
    talvo = await startTalvo(config);
    browser = await launchChromium(join(talvo.work, 'chromium'));
    page = await browser.newPage();
    await page.goto(talvo.url('main'));
  }, 60_000);

  afterAll(async () => {
    await browser?.close();
    if (talvo) expect(await talvo.stop()).toBe(0);
  }, 30_000);

  const stored = () => talvo.storedConfig();
  const nav = (name: string) => page.getByRole('navigation').getByRole('button', { name, exact: true }).click();

  it('signed out on default settings: "服务不可用 · 3 项未就绪" and no permissions card', async () => {
    const headline = page.getByTestId('service-headline');
    await headline.waitFor({ timeout: 15_000 });
    await expect.poll(() => headline.textContent()).toBe('服务不可用 · 3 项未就绪');
    // The status has been read once the models have been asked for too.
    await page.waitForTimeout(300);
    expect(await page.getByTestId('permissions-card').count()).toBe(0);
  }, 30_000);

  it('a deleted record leaves config.json', async () => {
    await nav('历史记录');
    const entries = page.getByTestId('history-entry');
    await expect.poll(() => entries.count()).toBe(2);
    await entries.filter({ hasText: 'text drop' }).getByRole('button', { name: '删除记录' }).click();
    await expect.poll(() => stored().history.records.map((r) => r.id)).toEqual(['keep']);
    await expect.poll(() => entries.count()).toBe(1);
  }, 30_000);

  it('an added word and the words of an imported .txt file reach config.json, the new words first', async () => {
    await nav('词典');
    await page.getByRole('button', { name: '新词' }).click();
    const add = page.getByRole('dialog', { name: '添加新词' });
    await add.getByLabel('词汇').fill(' Kubernetes ');
    await add.getByLabel('描述').fill('容器编排');
    await add.getByRole('button', { name: '添加' }).click();
    await expect
      .poll(() => stored().dictionary.words.map((w) => [w.text, w.source, w.description ?? null]))
      .toEqual([
        ['Kubernetes', 'manual', '容器编排'],
        ['大模型', 'auto', null],
      ]);

    const file = join(talvo.work, 'words.txt');
    writeFileSync(file, 'RAG、rag；大模型\n向量数据库 kubernetes\n');
    await page.getByRole('button', { name: '导入', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: '批量导入词汇' });
    await dialog.getByTestId('import-file').setInputFiles(file);
    await dialog.getByText('将新增 2 个词汇').waitFor();
    await dialog.getByRole('button', { name: '导入 (2)' }).click();
    await expect
      .poll(() => stored().dictionary.words.map((w) => w.text))
      .toEqual(['RAG', '向量数据库', 'Kubernetes', '大模型']);
    expect(stored().dictionary.words[2].frequency ?? 0).toBe(0);
    expect(stored().dictionary.words[3].frequency).toBe(2);
  }, 30_000);

  it('the export is the browser\'s download of the words, one per line, in list order', async () => {
    // The list the user exports: the stored words once the import has answered.
    const listed = page.getByTestId('dictionary-word').locator('.font-mono');
    await expect
      .poll(() => listed.allTextContents(), { timeout: 10_000 })
      .toEqual(['RAG', '向量数据库', 'Kubernetes', '大模型']);
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: '导出', exact: true }).click(),
    ]);
    expect(download.suggestedFilename()).toBe('talvo-dictionary.txt');
    expect(readFileSync(await download.path(), 'utf8')).toBe('RAG\n向量数据库\nKubernetes\n大模型');
  }, 30_000);
});
