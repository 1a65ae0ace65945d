// @vitest-environment node
// A data folder that cannot be written, on the real talvo in bridge mode: a
// change still runs until talvo quits, so every window shows it and its
// reason says it is not saved, and the main window's strip says so until a
// save goes through; the onboarding's own-service step, skipped after such a
// save, leaves running what ran before it.

import { existsSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { defaultConfig } from '../src/api/defaults';
import type { AppConfig } from '../src/api/types';
import { CHROMIUM, launchChromium } from './browser';
import { blockDataFolder, BridgeClient, openWindow, startTalvo, talvoBuilt, type RealTalvo } from './realTalvo';

const UNSAVED = /^IO error: .*；更改已生效，但未能保存，退出 talvo 后将丢失$/;

describe.skipIf(!existsSync(CHROMIUM) || !talvoBuilt())('a change the data folder would not take, on the real talvo', () => {
  let talvo: RealTalvo;
  let browser: Browser;
  let main: Page;
  let bridge: BridgeClient;
  let putBack: (() => void) | null = null;

  beforeAll(async () => {
    talvo = await startTalvo(defaultConfig(), { PATH: '/usr/bin:/bin' });
    browser = await launchChromium(join(talvo.work, 'chromium'));
    main = await openWindow(browser, talvo, 'main', { width: 1000, height: 720 });
    bridge = await BridgeClient.connect(talvo, 'fallback');
  }, 60_000);

  afterAll(async () => {
    // The folder back, so that talvo ends as it would.
    putBack?.();
    bridge?.close();
    await browser?.close();
    if (talvo) expect(await talvo.stop()).toBe(0);
  }, 30_000);

  const running = () => bridge.call<AppConfig>('get_config');
  const field = (name: string) => main.getByLabel(name, { exact: true });

  // The settings a panel shows: the engine chosen, the AI service chosen.
  async function shownServices(panel: Locator) {
    await panel.locator('nav button[data-page-id="recognition"]').click();
    const engine = await panel.locator('[data-testid^="engine-"][aria-checked="true"]').getAttribute('data-testid');
    await panel.locator('nav button[data-page-id="polish"]').click();
    const ai = await panel.getByRole('button', { name: '内置默认' }).getAttribute('aria-pressed');
    return [engine, ai === 'true' ? '内置默认' : '自定义配置'];
  }
  const BUILT_IN = ['engine-volc', '内置默认'];

  it('onboarding: a save that runs unsaved is told at step 4; after "跳过" every window shows and runs what ran before', async () => {
    await main.getByRole('button', { name: '开始设置' }).click({ timeout: 15_000 });
    await main.getByRole('button', { name: '下一步', exact: true }).click();
    await main.getByText('登录 kavrund 账号').waitFor({ timeout: 10_000 });
    await main.getByRole('button', { name: '跳过' }).click();
    await main.getByText('自定义服务配置').waitFor({ timeout: 10_000 });
    await field('App ID').fill('app-1');
    await field('Access Token').fill('tok-1');
    await main.getByPlaceholder(/^API 地址/).fill('http://127.0.0.1:9/v1');
    await field('模型名称').fill('my-model');
    await field('API Key').fill('sk-good');

    putBack = blockDataFolder(talvo);
    await main.getByRole('button', { name: '下一步', exact: true }).click();
    const trouble = main.getByTestId('step-trouble');
    await trouble.waitFor({ timeout: 15_000 });
    const told = (await trouble.textContent())!;
    expect(told.startsWith('保存失败：')).toBe(true);
    const skipSays = '；点“跳过”将撤回本步的更改，恢复此前的服务设置';
    expect(told.endsWith(skipSays)).toBe(true);
    expect(told.slice('保存失败：'.length, -skipSays.length)).toMatch(UNSAVED);
    expect(await main.locator('[data-step]').getAttribute('data-step')).toBe('4');
    // The entries run meanwhile, as the step says.
    expect((await running()).volcAsr.appId).toBe('app-1');
    // Another window changes a field of the same section meanwhile (it runs,
    // unsaved, and is answered so).
    await bridge.call('update_config', { partial: { ai: { chatModel: 'chat-from-settings' } } }).catch(() => undefined);
    expect((await running()).ai.chatModel).toBe('chat-from-settings');

    await main.getByRole('button', { name: '跳过' }).click();
    await main.getByText('试用三种模式').waitFor({ timeout: 15_000 });
    const after = await running();
    expect(after.ai.chatModel).toBe('chat-from-settings');
    expect([after.stt.provider, after.volcAsr.useBuiltin, after.volcAsr.appId, after.volcAsr.accessToken]).toEqual([
      defaultConfig().stt.provider, true, '', '']);
    expect([after.ai.useBuiltin, after.ai.baseUrl, after.ai.model, after.ai.apiKey]).toEqual([
      true, defaultConfig().ai.baseUrl, defaultConfig().ai.model, '']);

    await main.getByRole('button', { name: '开始使用' }).click();
    const strip = main.getByTestId('error-strip');
    await strip.waitFor({ timeout: 15_000 });
    // The reason once, in the line on what runs unsaved.
    await expect
      .poll(() => strip.textContent(), { timeout: 15_000 })
      .toMatch(/^设置未能保存，下次启动仍会显示引导\n设置未能保存，退出 talvo 后尚未保存的更改将丢失：IO error: [^\n]*$/);
    const headline = main.getByTestId('service-headline');
    await headline.waitFor({ timeout: 15_000 });
    await expect.poll(() => headline.textContent(), { timeout: 15_000 }).toBe('服务不可用 · 3 项未就绪');
    expect(await main.getByTestId('service-card').textContent()).not.toContain('自定义配置');

    await main.getByRole('button', { name: '设置', exact: true }).click();
    const modal = main.getByTestId('settings-modal');
    expect(await shownServices(modal)).toEqual(BUILT_IN);
    await modal.getByRole('button', { name: 'Close window' }).click();

    const settings = await openWindow(browser, talvo, 'settings', { width: 820, height: 580 });
    expect(await shownServices(settings.locator('body'))).toEqual(BUILT_IN);
    await settings.close();
  }, 90_000);

  it('settings: a change written while the folder is unwritable shows as in effect in both windows, its reason beside its field', async () => {
    await main.getByRole('button', { name: '设置', exact: true }).click();
    const modal = main.getByTestId('settings-modal');
    await modal.locator('nav button[data-page-id="recognition"]').click();
    await modal.getByTestId('engine-volc').waitFor();

    const settings = await openWindow(browser, talvo, 'settings', { width: 820, height: 580 });
    await settings.locator('nav button[data-page-id="recognition"]').click();
    await settings.getByTestId('engine-volc-custom').click();
    const appId = settings.getByLabel('App ID', { exact: true });
    await appId.waitFor({ timeout: 15_000 });
    await appId.fill('app-live');
    const note = settings.getByTestId('field-trouble');
    await expect.poll(() => note.textContent(), { timeout: 15_000 }).toMatch(UNSAVED);
    expect(await settings.getByTestId('engine-volc-custom').getAttribute('aria-checked')).toBe('true');
    expect(await appId.inputValue()).toBe('app-live');

    // The other window shows what runs, with no note of this window's write.
    const shown = modal.getByLabel('App ID', { exact: true });
    await expect.poll(() => shown.inputValue().catch(() => null), { timeout: 15_000 }).toBe('app-live');
    expect(await modal.getByTestId('engine-volc-custom').getAttribute('aria-checked')).toBe('true');
    expect(await modal.getByTestId('field-trouble').count()).toBe(0);
    const after = await running();
    expect([after.volcAsr.useBuiltin, after.volcAsr.appId]).toEqual([false, 'app-live']);
    await settings.close();
  }, 60_000);

  it('main window: while changes run unsaved its strip says why, whichever window made them, until a save goes through', async () => {
    const strip = main.getByTestId('error-strip');
    const told = () => strip.textContent().catch(() => '');
    await expect.poll(told, { timeout: 15_000 }).toMatch(/设置未能保存，退出 talvo 后尚未保存的更改将丢失：IO error: /);
    putBack?.();
    putBack = null;
    // Another window's change, saved now: the file holds everything that ran.
    await bridge.call('update_config', { partial: { translation: { targetLanguage: 'ja-JP' } } });
    await expect.poll(told, { timeout: 15_000 }).not.toContain('退出 talvo 后尚未保存的更改将丢失');
    expect([talvo.storedConfig().volcAsr.appId, talvo.storedConfig().translation.targetLanguage]).toEqual(['app-live', 'ja-JP']);
  }, 60_000);
});
