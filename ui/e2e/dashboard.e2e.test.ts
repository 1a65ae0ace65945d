// @vitest-environment node
// The dashboard in headless Chromium against the stand-in bridge: the
// sidebar, the account menu, the status card, copying a record and
// importing a word file.

import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { defaultConfig } from '../src/api/defaults';
import type { AppConfig } from '../src/api/types';
import { CHROMIUM, launchChromium } from './browser';
import { StandInBridge } from './standInBridge';
import { keepsHistory } from '../src/test/historyBackEnd';

describe.skipIf(!existsSync(CHROMIUM))('the dashboard in Chromium', () => {
  let bridge: StandInBridge;
  let browser: Browser;
  let stored: AppConfig;

  beforeAll(async () => {
    bridge = await StandInBridge.start();
    browser = await launchChromium(bridge.folder);
  }, 120_000);

  afterAll(async () => {
    await browser?.close();
    await bridge?.close();
  });

  // A back end that keeps what the page writes.
  function script(config: AppConfig, signedIn: boolean) {
    stored = structuredClone(config);
    bridge
      .on('get_config', () => stored)
      .on('update_config', ({ partial }) => {
        const next = structuredClone(stored) as unknown as Record<string, object>;
        for (const [k, v] of Object.entries(partial as Record<string, object>)) next[k] = { ...next[k], ...v };
        stored = next as unknown as AppConfig;
        return stored;
      })
      .answer('register_hotkeys', [])
      .answer('auth_refresh_if_needed', null);
    keepsHistory(bridge, () => stored)
      .answer('auth_get_status', {
        isRegistered: signedIn,
        isLoggedIn: signedIn,
        user: signedIn ? { sub: 'u', username: 'lin', email: 'lin@example.com', nickname: null } : null,
        expiresAt: null,
        serverUrl: '',
      })
      .answer('auth_logout', null)
      .answer('get_app_status', { checks: [], ready: true })
      .answer('get_stt_models', []);
  }

  function settings(): AppConfig {
    const c = defaultConfig();
    c.general.onboardingCompleted = true;
    c.history.records = [
      {
        id: 'r1',
        createdAt: new Date().toISOString(),
        recordType: 'transcription',
        rawText: 'raw',
        polishedText: null,
        injectedText: '复制这一段 text',
        chatTurns: [],
        poorQuality: false,
      },
    ];
    c.dictionary = { words: [{ id: 'w1', text: '大模型', source: 'auto', frequency: 3 }] };
    return c;
  }

  it('the sidebar moves between pages; the status card expands to its checks', async () => {
    script(settings(), false);
    const page = await bridge.open(browser, 'main');
    const nav = page.getByRole('navigation');
    await page.locator('[data-page="home"]').waitFor();
    expect(await nav.getByRole('button').allTextContents()).toEqual(['总览', '历史记录', '词典', '账号与个性化', '设置']);

    const headline = page.getByTestId('service-headline');
    expect(await headline.textContent()).toBe('服务不可用 · 3 项未就绪');
    await headline.click();
    expect(await page.locator('[data-testid^="check-"]').allTextContents()).toEqual([
      '账号未登录登录',
      'ASR 服务豆包语音 · 需登录设置',
      '润色服务已开启 · 需登录设置',
    ]);

    await nav.getByRole('button', { name: '词典' }).click();
    await page.locator('[data-page="dictionary"]').waitFor();
    await nav.getByRole('button', { name: '历史记录' }).click();
    await page.locator('[data-page="history"]').waitFor();
    expect(await nav.getByRole('button', { name: '历史记录' }).getAttribute('aria-current')).toBe('page');
    await nav.getByRole('button', { name: '总览' }).click();
    // Home starts again with the card collapsed.
    await page.locator('[data-page="home"]').waitFor();
    expect(await page.getByTestId('service-details').count()).toBe(0);
    await page.close();
  }, 30_000);

  it('the account menu opens from the avatar and closes on a press outside', async () => {
    script(settings(), true);
    const page = await bridge.open(browser, 'main');
    const avatar = page.getByRole('button', { name: '账号', exact: true });
    await avatar.waitFor();
    expect(await avatar.textContent()).toBe('L');
    await avatar.click();
    const menu = page.getByTestId('account-menu');
    expect(await menu.textContent()).toBe('linlin@example.com账号设置退出登录');
    await page.mouse.click(600, 400);
    await menu.waitFor({ state: 'detached' });
    await avatar.click();
    const since = bridge.calls.length;
    await menu.getByRole('menuitem', { name: '退出登录' }).click();
    await bridge.waitForCall('auth_logout', { since });
    await menu.waitFor({ state: 'detached' });
    await page.close();
  }, 30_000);

  it('copying a record fills the clipboard and shows "已复制！"', async () => {
    script(settings(), false);
    const page = await bridge.open(browser, 'main', { clipboard: true });
    await page.getByRole('navigation').getByRole('button', { name: '历史记录' }).click();
    const entry = page.getByTestId('history-entry');
    await entry.getByRole('button', { name: '复制' }).click();
    await entry.getByText('已复制！').waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('复制这一段 text');
    await entry.getByText('复制这一段 text').waitFor({ timeout: 5_000 });
    await page.close();
  }, 30_000);

  it('importing a .txt file counts its new words and writes them first', async () => {
    script(settings(), false);
    const file = join(bridge.folder, 'words.txt');
    writeFileSync(file, 'Kubernetes，大模型\nRAG rag\r\n向量数据库\n');
    const page = await bridge.open(browser, 'main');
    await page.getByRole('navigation').getByRole('button', { name: '词典' }).click();
    await page.getByRole('button', { name: '导入', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: '批量导入词汇' });
    await dialog.getByTestId('import-file').setInputFiles(file);
    await dialog.getByText('将新增 3 个词汇').waitFor();
    const since = bridge.calls.length;
    await dialog.getByRole('button', { name: '导入 (3)' }).click();
    await bridge.waitForCall('update_config', { since });
    await dialog.waitFor({ state: 'detached' });
    expect(stored.dictionary.words.map((w) => [w.text, w.source])).toEqual([
      ['Kubernetes', 'manual'],
      ['RAG', 'manual'],
      ['向量数据库', 'manual'],
      ['大模型', 'auto'],
    ]);
    await page.getByTestId('dictionary-word').first().getByText('Kubernetes').waitFor();
    await page.close();
  }, 30_000);
});
