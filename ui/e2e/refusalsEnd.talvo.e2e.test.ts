// @vitest-environment node
// A refused key or id is told only while it holds, on the real talvo in
// bridge mode, once with no keyring and once with a private one: its service
// switched to the built-in one (or another engine chosen), the key in use
// put back into the field, or a good key saved in the other window each end
// it, in the field, on every settings page and in the main window's strip.

import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser, Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { defaultConfig } from '../src/api/defaults';
import type { AppConfig } from '../src/api/types';
import { CHROMIUM, launchChromium } from './browser';
import { startPrivateKeyring, type PrivateKeyring } from './privateKeyring';
import { BridgeClient, openWindow, startTalvo, talvoBuilt, type RealTalvo } from './realTalvo';

const IN_USE = 'sk-in-use';
const REFUSED_KEY = 'API Key 中间含有空格或换行，请重新复制完整的 Key 后粘贴';
const REFUSED_ID = 'App ID 含有不可见的控制字符，请重新复制完整的 ID 后粘贴';
const VIEWPORT = { width: 1000, height: 700 };

describe.skipIf(!existsSync(CHROMIUM) || !talvoBuilt())('a refusal ends once it no longer holds, on the real talvo', () => {
  describe('without a keyring', () => cases(false));
  describe('with a keyring', () => cases(true));
});

function cases(withKeyring: boolean) {
  let talvo: RealTalvo;
  let browser: Browser;
  let backEnd: BridgeClient;
  const keyringFolder = mkdtempSync(join(tmpdir(), 'talvo-e2e-keyring-'));
  let keyring: PrivateKeyring | null = null;

  beforeAll(async () => {
    if (withKeyring) {
      keyring = await startPrivateKeyring(keyringFolder);
      if (!keyring) throw new Error('no private D-Bus session with gnome-keyring could start');
    }
    const config = defaultConfig();
    config.general.onboardingCompleted = true;
    talvo = await startTalvo(config, keyring?.env ?? {});
    backEnd = await BridgeClient.connect(talvo, 'main');
    browser = await launchChromium(join(talvo.work, 'chromium'));
  }, 60_000);

  afterAll(async () => {
    backEnd?.close();
    await browser?.close();
    if (talvo) expect(await talvo.stop()).toBe(0);
    await keyring?.stop();
    rmSync(keyringFolder, { recursive: true, force: true });
  }, 30_000);

  // What runs, as the back end holds it (with a keyring the key is not in the file).
  const running = () => backEnd.call<AppConfig>('get_config');

  // Each case starts from the own services chosen with a key and an App ID in use.
  beforeEach(async () => {
    const now = await running();
    await backEnd.call('update_config', {
      partial: {
        ai: { ...now.ai, useBuiltin: false, apiKey: IN_USE },
        stt: { ...now.stt, provider: 'volc' },
        volcAsr: { ...now.volcAsr, enabled: true, useBuiltin: false, appId: 'app-in-use' },
      },
    }).catch((e: Error) => {
      // Without a keyring the key is saved in the file, and the answer says so.
      if (!e.message.endsWith('，密钥暂存在 config.json 中，钥匙串可用后会自动移入')) throw e;
    });
    expect((await running()).ai.apiKey).toBe(IN_USE);
  });

  const panelOf = (page: Page) => page.getByTestId('settings-panel');
  const elsewhereOf = (page: Page) => page.getByTestId('settings-refusals');

  async function goTo(page: Page, id: string, title: string) {
    await panelOf(page).locator(`nav button[data-page-id="${id}"]`).click({ timeout: 15_000 });
    await expect.poll(() => page.getByTestId('settings-title').textContent()).toBe(title);
  }

  // Whatever the last step changed has reached the screen: two frames drawn.
  const drawn = (page: Page) =>
    page.evaluate(() => new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));

  // A key pasted as a user pastes it, with a line break, then the field left for another page.
  async function pasteRefusedKey(page: Page, key: Locator) {
    await page.evaluate((k) => navigator.clipboard.writeText(k), 'sk-new\n-2');
    await key.fill('');
    await key.press('Control+V');
    expect(await key.inputValue()).toBe('sk-new -2');
  }

  async function openSettingsModal(page: Page) {
    await page.getByRole('button', { name: '设置', exact: true }).click({ timeout: 15_000 });
    await panelOf(page).waitFor({ timeout: 15_000 });
  }

  async function closeSettingsModal(page: Page) {
    await page.getByTestId('settings-modal').getByRole('button', { name: 'Close window' }).click();
    await page.getByTestId('settings-modal').waitFor({ state: 'detached', timeout: 15_000 });
    await drawn(page);
  }

  it('a refused API Key, then AI 润色 switched to 内置默认: gone from every page and the strip; back on 自定义配置 the key in use shows with no line', async () => {
    const main = await openWindow(browser, talvo, 'main', VIEWPORT, { clipboard: true });
    await openSettingsModal(main);
    await goTo(main, 'polish', 'AI 润色');
    await pasteRefusedKey(main, panelOf(main).getByLabel('API Key', { exact: true }));
    // While its field counts, the refusal follows the user to other pages and the strip.
    await goTo(main, 'recognition', '语音识别');
    await elsewhereOf(main).waitFor({ timeout: 15_000 });
    expect(await elsewhereOf(main).textContent()).toBe(`AI 润色：${REFUSED_KEY}`);
    await closeSettingsModal(main);
    expect(await main.getByTestId('error-strip').textContent()).toBe(`AI 润色：${REFUSED_KEY}`);

    await openSettingsModal(main);
    await goTo(main, 'polish', 'AI 润色');
    await panelOf(main).getByRole('button', { name: '内置默认' }).click();
    await expect.poll(async () => (await running()).ai.useBuiltin, { timeout: 15_000 }).toBe(true);
    await main.getByTestId('ai-custom').waitFor({ state: 'detached', timeout: 15_000 });
    for (const [id, title] of [['polish', 'AI 润色'], ['general', '通用'], ['recognition', '语音识别'], ['polish', 'AI 润色']]) {
      await goTo(main, id, title);
      await drawn(main);
      expect(await elsewhereOf(main).count(), title).toBe(0);
    }
    await closeSettingsModal(main);
    expect(await main.getByTestId('error-strip').count()).toBe(0);

    await openSettingsModal(main);
    await goTo(main, 'polish', 'AI 润色');
    await panelOf(main).getByRole('button', { name: '自定义配置' }).click();
    const key = panelOf(main).getByLabel('API Key', { exact: true });
    await key.waitFor({ timeout: 15_000 });
    expect(await key.inputValue()).toBe(IN_USE);
    expect(await main.getByTestId('secret-trouble').count()).toBe(0);
    expect((await running()).ai.apiKey).toBe(IN_USE);
    await main.close();
  }, 60_000);

  it('a refused App ID, then another recognition engine: gone from every page; back on 自定义配置 the id in use shows with no line', async () => {
    const settings = await openWindow(browser, talvo, 'settings', VIEWPORT);
    await goTo(settings, 'recognition', '语音识别');
    const id = settings.getByLabel('App ID', { exact: true });
    await id.fill('app\u001bid');
    await settings.getByTestId('field-trouble').waitFor({ timeout: 15_000 });
    await goTo(settings, 'polish', 'AI 润色');
    await elsewhereOf(settings).waitFor({ timeout: 15_000 });
    expect(await elsewhereOf(settings).textContent()).toBe(`语音识别：${REFUSED_ID}`);

    await goTo(settings, 'recognition', '语音识别');
    await settings.getByTestId('engine-volc').click();
    await expect.poll(async () => (await running()).volcAsr.useBuiltin, { timeout: 15_000 }).toBe(true);
    await settings.getByTestId('volc-credentials').waitFor({ state: 'detached', timeout: 15_000 });
    for (const [pageId, title] of [['recognition', '语音识别'], ['general', '通用'], ['polish', 'AI 润色']]) {
      await goTo(settings, pageId, title);
      await drawn(settings);
      expect(await elsewhereOf(settings).count(), title).toBe(0);
    }

    await goTo(settings, 'recognition', '语音识别');
    await settings.getByTestId('engine-volc-custom').click();
    await settings.getByTestId('volc-credentials').waitFor({ timeout: 15_000 });
    expect(await settings.getByLabel('App ID', { exact: true }).inputValue()).toBe('app-in-use');
    expect(await settings.getByTestId('field-trouble').count()).toBe(0);
    await settings.close();
  }, 60_000);

  it('a refused API Key, then the key in use put back: the line goes and the field shows that key', async () => {
    const settings = await openWindow(browser, talvo, 'settings', VIEWPORT, { clipboard: true });
    await goTo(settings, 'polish', 'AI 润色');
    const key = settings.getByLabel('API Key', { exact: true });
    await pasteRefusedKey(settings, key);
    await key.blur();
    const trouble = settings.getByTestId('secret-trouble');
    await trouble.waitFor({ timeout: 15_000 });
    expect(await trouble.textContent()).toBe(REFUSED_KEY);

    await settings.evaluate((k) => navigator.clipboard.writeText(k), IN_USE);
    await key.fill('');
    await key.press('Control+V');
    await key.blur();
    await trouble.waitFor({ state: 'detached', timeout: 15_000 });
    expect(await key.inputValue()).toBe(IN_USE);
    await goTo(settings, 'recognition', '语音识别');
    await drawn(settings);
    expect(await elsewhereOf(settings).count()).toBe(0);
    await goTo(settings, 'polish', 'AI 润色');
    expect(await key.inputValue()).toBe(IN_USE);
    expect(await trouble.count()).toBe(0);
    expect((await running()).ai.apiKey).toBe(IN_USE);
    await settings.close();
  }, 60_000);

  it('a key refused in the main window, then a good key saved in the settings window: the strip and the dialog let it go and show the good key', async () => {
    const main = await openWindow(browser, talvo, 'main', VIEWPORT, { clipboard: true });
    await openSettingsModal(main);
    await goTo(main, 'polish', 'AI 润色');
    await pasteRefusedKey(main, panelOf(main).getByLabel('API Key', { exact: true }));
    await closeSettingsModal(main);
    const strip = main.getByTestId('error-strip');
    await strip.waitFor({ timeout: 15_000 });
    expect(await strip.textContent()).toBe(`AI 润色：${REFUSED_KEY}`);

    const settings = await openWindow(browser, talvo, 'settings', VIEWPORT);
    await goTo(settings, 'polish', 'AI 润色');
    const key = settings.getByLabel('API Key', { exact: true });
    await key.fill('sk-good');
    await key.press('Enter');
    await expect.poll(async () => (await running()).ai.apiKey, { timeout: 15_000 }).toBe('sk-good');

    await strip.waitFor({ state: 'detached', timeout: 15_000 });
    await openSettingsModal(main);
    await drawn(main);
    expect(await elsewhereOf(main).count()).toBe(0);
    await goTo(main, 'polish', 'AI 润色');
    expect(await panelOf(main).getByLabel('API Key', { exact: true }).inputValue()).toBe('sk-good');
    expect(await main.getByTestId('secret-trouble').count()).toBe(0);
    await settings.close();
    await main.close();
  }, 60_000);
}
