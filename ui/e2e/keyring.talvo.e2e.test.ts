// @vitest-environment node
// The settings window on the real talvo in bridge mode with no Secret
// Service at all (no session bus): the service key read from config.json
// stays there through every change, a changed shortcut still reaches
// update_hotkeys, and a key typed in the settings is kept in the file with
// the keyring's trouble shown under its field.

import { existsSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { defaultConfig } from '../src/api/defaults';
import { CHROMIUM, launchChromium } from './browser';
import { recordPageCalls, startTalvo, talvoBuilt, type RealTalvo } from './realTalvo';

describe.skipIf(!existsSync(CHROMIUM) || !talvoBuilt())('settings on the real talvo without a keyring', () => {
  let talvo: RealTalvo;
  let browser: Browser;
  let page: Page;
  let calls: ReturnType<typeof recordPageCalls>;

  beforeAll(async () => {
    const config = defaultConfig();
    config.general.onboardingCompleted = true;
    config.ai = { ...config.ai, useBuiltin: false, apiKey: 'sk-in-the-file' };
    talvo = await startTalvo(config);
    browser = await launchChromium(join(talvo.work, 'chromium'));
    page = await browser.newPage({ viewport: { width: 820, height: 580 } });
    calls = recordPageCalls(page);
    const socket = page.waitForEvent('websocket');
    await page.goto(talvo.url('settings'));
    await socket;
  }, 60_000);

  afterAll(async () => {
    await browser?.close();
    if (talvo) expect(await talvo.stop()).toBe(0);
  }, 30_000);

  it('a changed shortcut is stored and re-registered, and the key in the file stays', async () => {
    await page.getByRole('button', { name: '快捷键' }).click();
    const field = page.getByLabel('语音输入（切换） shortcut');
    await field.click();
    await page.getByText('请按下想修改的按键组合').waitFor();
    await page.keyboard.down('Alt');
    await page.keyboard.press('k');
    await page.keyboard.up('Alt');
    await expect.poll(() => talvo.storedConfig().hotkey.toggle, { timeout: 15_000 }).toBe('Alt+K');
    await expect
      .poll(() => calls.filter((c) => c.cmd === 'update_hotkeys').map((c) => (c.args.config as { toggle: string }).toggle), {
        timeout: 15_000,
      })
      .toEqual(['Alt+K']);
    expect(talvo.storedConfig().ai.apiKey).toBe('sk-in-the-file');
  }, 60_000);

  it('a key typed in is kept in the file and the field says why', async () => {
    await page.getByRole('button', { name: 'AI 润色' }).click();
    const key = page.getByLabel('API Key');
    await key.fill('sk-typed');
    await key.press('Enter');
    await expect.poll(() => talvo.storedConfig().ai.apiKey, { timeout: 15_000 }).toBe('sk-typed');
    const trouble = page.getByTestId('secret-trouble');
    await trouble.waitFor({ timeout: 15_000 });
    expect(await trouble.textContent()).toMatch(/^钥匙串不可用（.*），密钥暂存在 config\.json 中，钥匙串可用后会自动移入$/);
  }, 60_000);
});
