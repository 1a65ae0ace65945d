// @vitest-environment node
// Failures met in a window are shown in it, on the real talvo in bridge mode
// with no lark-cli on its PATH and no keyring: a model download and the tool's
// install refused for want of a checksum, the Feishu guide's check without the
// tool, a key typed into the settings whose page was then closed without
// leaving the field, a key or id with a control character, a refused key
// whose field was left for another page or closed with the settings, an
// API address without a scheme, and the
// voice-activity model's download through a proxy on loopback that refuses it
// (talvo's only road out here: nothing reaches the internet).

import { existsSync, readFileSync } from 'node:fs';
import { createServer, type Server } from 'node:net';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { defaultConfig } from '../src/api/defaults';
import { LARK_CLI_ON_PATH_HINT, MODEL_BY_HAND_HINT } from '../src/lib/failureHelp';
import { CHROMIUM, launchChromium, pageReady } from './browser';
import { BridgeClient, startTalvo, talvoBuilt, type RealTalvo } from './realTalvo';

describe.skipIf(!existsSync(CHROMIUM) || !talvoBuilt())('failures shown where they were met, on the real talvo', () => {
  let talvo: RealTalvo;
  let browser: Browser;
  // The proxy's refusals: the first line of each request it was sent.
  const proxied: string[] = [];
  let proxy: Server;

  beforeAll(async () => {
    proxy = createServer((socket) => {
      let head = '';
      socket.on('data', (chunk) => {
        head += chunk.toString('latin1');
        if (!head.includes('\r\n\r\n')) return;
        proxied.push(head.split('\r\n')[0]);
        socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      });
      socket.on('error', () => {});
    });
    await new Promise<void>((resolve) => proxy.listen(0, '127.0.0.1', resolve));
    const proxyUrl = `http://127.0.0.1:${(proxy.address() as { port: number }).port}`;
    const config = defaultConfig();
    config.general.onboardingCompleted = true;
    talvo = await startTalvo(config, { PATH: '/usr/bin:/bin', https_proxy: proxyUrl });
    browser = await launchChromium(join(talvo.work, 'chromium'));
  }, 60_000);

  afterAll(async () => {
    await browser?.close();
    if (talvo) expect(await talvo.stop()).toBe(0);
    await new Promise((resolve) => proxy?.close(resolve));
  }, 30_000);

  async function open(label: string, query = ''): Promise<Page> {
    const page = await browser.newPage();
    await page.goto(`${talvo.url(label)}${query}`);
    await pageReady(page);
    return page;
  }

  // A window's page in a context of its own that may use the clipboard, to
  // paste as a user pastes; closing the context closes the page.
  async function openWithClipboard(label: string): Promise<{ page: Page; close: () => Promise<void> }> {
    const context = await browser.newContext();
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: talvo.base });
    const page = await context.newPage();
    await page.goto(talvo.url(label));
    await pageReady(page);
    return { page, close: () => context.close() };
  }

  // The built-in service stored again, so that a case's wait for 自定义配置
  // to be stored waits for its own click, not for an earlier case's.
  async function builtinStored() {
    const other = await BridgeClient.connect(talvo, 'chat');
    await other.call('update_config', { partial: { ai: { useBuiltin: true } } });
    other.close();
    expect(talvo.storedConfig().ai.useBuiltin).toBe(true);
  }

  it('SenseVoice\'s 下载 says why it is refused and points to the hand installation', async () => {
    const page = await open('settings');
    await page.locator('nav button[data-page-id="recognition"]').click();
    await page.getByTestId('engine-sensevoice-small').getByRole('button', { name: '下载' }).click();
    const reason = page.getByTestId('download-error-reason');
    await reason.waitFor({ timeout: 15_000 });
    expect(await reason.textContent()).toBe('下载失败：talvo 还没有这个模型的校验值，无法确认下载内容完好，因此不下载');
    expect(await page.getByTestId('download-error-hint').textContent()).toBe(MODEL_BY_HAND_HINT);
    await page.close();
  }, 30_000);

  it('"安装 lark-cli" refused for want of a checksum says so and points to the PATH', async () => {
    const page = await open('main', '&page=integrations');
    await page.getByRole('button', { name: '安装 lark-cli' }).click({ timeout: 15_000 });
    await expect.poll(() => page.getByTestId('feishu-badge').textContent(), { timeout: 15_000 }).toBe('出错');
    expect(await page.getByTestId('feishu-error-reason').textContent()).toBe(
      '安装失败：talvo 还没有 lark-cli 安装包的校验值，无法确认下载内容完好，因此不安装');
    expect(await page.getByTestId('feishu-error-hint').textContent()).toBe(LARK_CLI_ON_PATH_HINT);
    await page.close();
  }, 30_000);

  it('the Feishu guide\'s check without the tool reads "未找到 lark-cli" and what to do', async () => {
    const main = await BridgeClient.connect(talvo, 'main');
    await main.call('feishu_open_window');
    main.close();
    const page = await open('feishu');
    await page.getByTestId('setup-verify').click({ timeout: 15_000 });
    const reason = page.getByTestId('setup-error-reason');
    await reason.waitFor({ timeout: 15_000 });
    expect(await reason.textContent()).toBe('未找到 lark-cli');
    expect(await page.getByTestId('setup-error-hint').textContent()).toBe(LARK_CLI_ON_PATH_HINT);
    await page.close();
  }, 30_000);

  it('an API key typed and never left is saved when its page is closed', async () => {
    const page = await open('settings');
    await page.locator('nav button[data-page-id="polish"]').click();
    await page.getByRole('button', { name: '自定义配置' }).click();
    const field = page.getByLabel('API Key', { exact: true });
    await field.fill('sk-typed-then-closed');
    await page.close({ runBeforeUnload: true });
    // No keyring here: the key stays in config.json.
    await expect.poll(() => talvo.storedConfig().ai.apiKey, { timeout: 15_000 }).toBe('sk-typed-then-closed');
    // The choice made just before is kept.
    expect(talvo.storedConfig().ai.useBuiltin).toBe(false);
  }, 30_000);

  it('the voice-activity model\'s download that cannot get through says why and how to install it by hand', async () => {
    const page = await open('settings');
    await page.locator('nav button[data-page-id="recognition"]').click();
    await page.getByRole('button', { name: '下载 (2 MB)' }).click({ timeout: 15_000 });
    const reason = page.getByTestId('vad-error-reason');
    await reason.waitFor({ timeout: 15_000 });
    expect(await reason.textContent()).toMatch(/^下载失败：STT error: .*403/);
    expect(await page.getByTestId('vad-error-hint').textContent()).toBe(MODEL_BY_HAND_HINT);
    expect(await page.getByTestId('vad-status').textContent()).toContain('未安装');
    expect(proxied).toContain('CONNECT models.talvo.app:443 HTTP/1.1');
    await page.close();
  }, 30_000);

  // These go into a request's headers, where a line break would add a header
  // of its own and a NUL cut the key short; a line break pasted into the
  // single-line field arrives as a blank, and the key would be kept changed.
  // A character that shows nothing would go out as its bytes.
  it('an API Key pasted with a line break, or one or an App ID with a control character or a character that shows nothing, is refused with the reason under its field, and nothing is saved', async () => {
    await builtinStored();
    const { page, close } = await openWithClipboard('settings');
    await page.locator('nav button[data-page-id="polish"]').click();
    await page.getByRole('button', { name: '自定义配置' }).click();
    const key = page.getByLabel('API Key', { exact: true });
    const keyTrouble = page.getByTestId('secret-trouble');
    await expect.poll(() => talvo.storedConfig().ai.useBuiltin).toBe(false);
    const before = readFileSync(talvo.configFile, 'utf8');

    // Pasted as a user pastes: from the clipboard, into the field.
    await page.evaluate((k) => navigator.clipboard.writeText(k), 'sk-new\n-2');
    await key.fill('');
    await key.press('Control+V');
    expect(await key.inputValue()).toBe('sk-new -2');
    await key.blur();
    await keyTrouble.waitFor({ timeout: 15_000 });
    expect(await keyTrouble.textContent()).toBe('API Key 中间含有空格或换行，请重新复制完整的 Key 后粘贴');
    expect(readFileSync(talvo.configFile, 'utf8')).toBe(before);

    await key.fill('sk-a\u001b[31m');
    await key.blur();
    await expect.poll(() => keyTrouble.textContent(), { timeout: 15_000 }).toBe(
      'API Key 含有不可见的控制字符，请重新复制完整的 Key 后粘贴');
    expect(readFileSync(talvo.configFile, 'utf8')).toBe(before);

    await key.fill('sk-a\u200e2');
    await key.blur();
    await expect.poll(() => keyTrouble.textContent(), { timeout: 15_000 }).toBe(
      'API Key 中间含有不可见字符，请重新复制完整的 Key 后粘贴');
    expect(readFileSync(talvo.configFile, 'utf8')).toBe(before);

    await page.locator('nav button[data-page-id="recognition"]').click();
    await page.getByTestId('engine-volc-custom').click();
    await page.getByTestId('volc-credentials').waitFor({ timeout: 15_000 });
    const chosen = talvo.storedConfig();
    await page.getByLabel('App ID', { exact: true }).fill('app\u001bid');
    const idTrouble = page.getByTestId('field-trouble');
    await idTrouble.waitFor({ timeout: 15_000 });
    expect(await idTrouble.textContent()).toBe('App ID 含有不可见的控制字符，请重新复制完整的 ID 后粘贴');
    await page.getByLabel('App ID', { exact: true }).fill('app\u2066id');
    await expect.poll(() => idTrouble.textContent(), { timeout: 15_000 }).toBe(
      'App ID 中间含有不可见字符，请重新复制完整的 ID 后粘贴');
    expect(talvo.storedConfig().ai.apiKey).toBe(JSON.parse(before).ai.apiKey);
    expect(talvo.storedConfig().volcAsr).toEqual(chosen.volcAsr);
    await close();
  }, 30_000);

  // A click on another page, or on the close button, takes the key field away
  // before its write answers: the reason follows the user there, and stands
  // under the field, with the refused key in it, on their return. (Staying on
  // the page, it shows under the field: the case above.)
  async function pasteRefusedKey(page: Page) {
    const panel = page.getByTestId('settings-panel');
    await panel.locator('nav button[data-page-id="polish"]').click({ timeout: 15_000 });
    await panel.getByRole('button', { name: '自定义配置' }).click();
    await expect.poll(() => talvo.storedConfig().ai.useBuiltin).toBe(false);
    const key = panel.getByLabel('API Key', { exact: true });
    await page.evaluate((k) => navigator.clipboard.writeText(k), 'sk-new\n-2');
    await key.fill('');
    await key.press('Control+V');
    expect(await key.inputValue()).toBe('sk-new -2');
  }
  const REFUSED = 'API Key 中间含有空格或换行，请重新复制完整的 Key 后粘贴';

  async function expectUnderTheKeyField(page: Page) {
    await page.getByTestId('settings-panel').locator('nav button[data-page-id="polish"]').click();
    const key = page.getByTestId('settings-panel').getByLabel('API Key', { exact: true });
    await page.getByTestId('secret-trouble').waitFor({ timeout: 15_000 });
    expect(await page.getByTestId('secret-trouble').textContent()).toBe(REFUSED);
    expect(await key.inputValue()).toBe('sk-new -2');
    expect(await page.getByTestId('settings-refusals').count()).toBe(0);
  }

  it('an API Key refused after its page was left for the next one: the reason shows there, and under the field on return; nothing is saved', async () => {
    await builtinStored();
    const { page, close } = await openWithClipboard('settings');
    await pasteRefusedKey(page);
    const before = readFileSync(talvo.configFile, 'utf8');
    await page.locator('nav button[data-page-id="recognition"]').click();
    const elsewhere = page.getByTestId('settings-refusals');
    await elsewhere.waitFor({ timeout: 15_000 });
    expect(await elsewhere.textContent()).toBe(`AI 润色：${REFUSED}`);
    expect(await page.getByTestId('settings-title').textContent()).toBe('语音识别');
    expect(readFileSync(talvo.configFile, 'utf8')).toBe(before);
    await expectUnderTheKeyField(page);
    await close();
  }, 30_000);

  it('an API Key refused after the main window\'s settings were closed: the reason shows in its strip, and on the settings when they open again; nothing is saved', async () => {
    await builtinStored();
    const { page, close } = await openWithClipboard('main');
    await page.getByRole('button', { name: '设置', exact: true }).click({ timeout: 15_000 });
    await pasteRefusedKey(page);
    const before = readFileSync(talvo.configFile, 'utf8');
    await page.getByTestId('settings-modal').getByRole('button', { name: 'Close window' }).click();
    const strip = page.getByTestId('error-strip');
    await strip.waitFor({ timeout: 15_000 });
    expect(await strip.textContent()).toBe(`AI 润色：${REFUSED}`);
    expect(await page.getByTestId('settings-modal').count()).toBe(0);
    expect(readFileSync(talvo.configFile, 'utf8')).toBe(before);

    await page.getByRole('button', { name: '设置', exact: true }).click();
    const elsewhere = page.getByTestId('settings-refusals');
    await elsewhere.waitFor({ timeout: 15_000 });
    expect(await elsewhere.textContent()).toBe(`AI 润色：${REFUSED}`);
    await expectUnderTheKeyField(page);
    await close();
  }, 30_000);

  // Used as it is, an address without a scheme would be plain http, the key in the clear.
  it('an API 地址 without "https://" is refused under its field with what to type, and nothing is saved', async () => {
    await builtinStored();
    const page = await open('settings');
    await page.locator('nav button[data-page-id="polish"]').click();
    await page.getByRole('button', { name: '自定义配置' }).click();
    await expect.poll(() => talvo.storedConfig().ai.useBuiltin).toBe(false);
    const before = readFileSync(talvo.configFile, 'utf8');
    await page.getByLabel('API 地址', { exact: true }).fill(' api.example.com/v1 ');
    const trouble = page.getByTestId('field-trouble');
    await expect.poll(() => trouble.textContent(), { timeout: 15_000 }).toBe(
      'API 地址需以 https:// 或 http:// 开头，请输入完整的地址，如 https://api.openai.com/v1');
    expect(readFileSync(talvo.configFile, 'utf8')).toBe(before);
    await page.close();
  }, 30_000);
});
