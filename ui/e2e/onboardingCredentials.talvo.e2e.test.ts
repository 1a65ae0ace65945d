// @vitest-environment node
// The onboarding's own-service step on the real talvo in bridge mode, with no
// keyring: a key pasted with a line break is refused and the step keeps every
// entry with the reason under the key; clean entries save and move on; a data
// folder that cannot be written keeps the step too, and a completion that
// cannot be saved is told on the dashboard.

import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { defaultConfig } from '../src/api/defaults';
import type { AppConfig } from '../src/api/types';
import { CHROMIUM, launchChromium } from './browser';
import { blockDataFolder, startTalvo, talvoBuilt, type RealTalvo } from './realTalvo';

describe.skipIf(!existsSync(CHROMIUM) || !talvoBuilt())('the onboarding\'s own-service step on the real talvo', () => {
  let talvo: RealTalvo;
  let browser: Browser;
  let page: Page;

  beforeAll(async () => {
    talvo = await startTalvo(defaultConfig(), { PATH: '/usr/bin:/bin' });
    browser = await launchChromium(join(talvo.work, 'chromium'));
    const context = await browser.newContext();
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: talvo.base });
    page = await context.newPage();
    await page.goto(talvo.url('main'));
  }, 60_000);

  afterAll(async () => {
    await browser?.close();
    if (talvo) expect(await talvo.stop()).toBe(0);
  }, 30_000);

  const step = () => page.locator('[data-step]').getAttribute('data-step');
  const field = (name: string) => page.getByLabel(name, { exact: true });
  const ADDRESS = /^API 地址/;
  const entries = async () => [
    await field('App ID').inputValue(),
    await field('Access Token').inputValue(),
    await page.getByPlaceholder(ADDRESS).inputValue(),
    await field('模型名称').inputValue(),
    await field('API Key').inputValue(),
  ];

  it('a key pasted with a line break keeps the step and every entry, says why under API Key, and saves nothing', async () => {
    await page.getByRole('button', { name: '开始设置' }).click({ timeout: 15_000 });
    await page.getByRole('button', { name: '下一步', exact: true }).click();
    await page.getByText('登录 kavrund 账号').waitFor({ timeout: 10_000 });
    await page.getByRole('button', { name: '跳过' }).click();
    await page.getByText('自定义服务配置').waitFor({ timeout: 10_000 });
    const before = readFileSync(talvo.configFile, 'utf8');

    await field('App ID').fill('app-1');
    await field('Access Token').fill('tok-1');
    await page.getByPlaceholder(ADDRESS).fill('http://127.0.0.1:9/v1');
    await field('模型名称').fill('my-model');
    const key = field('API Key');
    await key.fill('sk-new');
    // Pasted over it as a user pastes: from the clipboard, into the field.
    await page.evaluate((k) => navigator.clipboard.writeText(k), 'sk-new\n-2');
    await key.press('Control+A');
    await key.press('Control+V');
    expect(await key.inputValue()).toBe('sk-new -2');

    await page.getByRole('button', { name: '下一步', exact: true }).click();
    const trouble = page.getByTestId('trouble-apiKey');
    await trouble.waitFor({ timeout: 15_000 });
    expect(await trouble.textContent()).toBe('API Key 中间含有空格或换行，请重新复制完整的 Key 后粘贴');
    expect(await step()).toBe('4');
    expect(await entries()).toEqual(['app-1', 'tok-1', 'http://127.0.0.1:9/v1', 'my-model', 'sk-new -2']);
    expect(readFileSync(talvo.configFile, 'utf8')).toBe(before);
  }, 60_000);

  it('clean entries save and move on; without a keyring the keys stay in config.json', async () => {
    await field('API Key').fill('sk-good');
    await page.getByRole('button', { name: '下一步', exact: true }).click();
    await page.getByText('试用三种模式').waitFor({ timeout: 15_000 });
    const stored = talvo.storedConfig();
    expect(stored.stt.provider).toBe('volc');
    expect([stored.volcAsr.useBuiltin, stored.volcAsr.appId, stored.volcAsr.accessToken]).toEqual([false, 'app-1', 'tok-1']);
    expect([stored.ai.useBuiltin, stored.ai.baseUrl, stored.ai.model, stored.ai.apiKey]).toEqual([
      false, 'http://127.0.0.1:9/v1', 'my-model', 'sk-good']);
  }, 60_000);

  it('a data folder that cannot be written keeps the step with the reason, and an unsaved completion is told on the dashboard', async () => {
    await page.getByRole('button', { name: '上一步' }).click();
    await page.getByText('自定义服务配置').waitFor({ timeout: 10_000 });
    expect(await entries()).toEqual(['app-1', 'tok-1', 'http://127.0.0.1:9/v1', 'my-model', 'sk-good']);
    await field('模型名称').fill('other-model');

    const away = `${dirname(talvo.configFile)}.away`;
    const putBack = blockDataFolder(talvo);
    try {
      await page.getByRole('button', { name: '下一步', exact: true }).click();
      const trouble = page.getByTestId('step-trouble');
      await trouble.waitFor({ timeout: 15_000 });
      expect(await trouble.textContent()).toMatch(/^保存失败：IO error: /);
      expect(await step()).toBe('4');
      expect(await field('模型名称').inputValue()).toBe('other-model');

      await page.getByRole('button', { name: '跳过' }).click();
      await page.getByRole('button', { name: '开始使用' }).click();
      const strip = page.getByTestId('error-strip');
      await strip.waitFor({ timeout: 15_000 });
      // The reason once, in the line on what runs unsaved.
      await expect
        .poll(() => strip.textContent(), { timeout: 15_000 })
        .toMatch(/^设置未能保存，下次启动仍会显示引导\n设置未能保存，退出 talvo 后尚未保存的更改将丢失：IO error: [^\n]*$/);
      expect(await page.locator('[data-page="main"]').count()).toBe(1);
      const kept = JSON.parse(readFileSync(join(away, 'config.json'), 'utf8')) as AppConfig;
      expect([kept.ai.model, kept.general.onboardingCompleted]).toEqual(['my-model', false]);
    } finally {
      putBack();
    }
  }, 60_000);
});
