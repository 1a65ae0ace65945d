// @vitest-environment node
// The onboarding and the integrations page on the real talvo executable in
// bridge mode: a fresh data folder opens the onboarding, whose microphone
// (from a private PulseAudio), shortcut, model and completion reach
// config.json; the Feishu card reads the tool found on talvo's PATH.

import { existsSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { defaultConfig } from '../src/api/defaults';
import type { AppConfig } from '../src/api/types';
import { CHROMIUM, launchChromium } from './browser';
import { startPrivatePulse, type PrivatePulse } from './privatePulse';
import { BridgeClient, startTalvo, TALVO, talvoBuilt, type RealTalvo } from './realTalvo';

const FAKE_TOOL =
  process.env.TALVO_FAKE_LARK_CLI ?? (TALVO ? join(dirname(TALVO), '..', 'tests', 'support', 'fake_lark_cli') : '');
// No lark-cli along it.
const PLAIN_PATH = '/usr/bin:/bin';

describe.skipIf(!existsSync(CHROMIUM) || !talvoBuilt())('the onboarding on the real talvo', () => {
  let pulse: PrivatePulse | string;
  let talvo: RealTalvo | undefined;
  let browser: Browser;
  let page: Page;
  // The microphone chosen in step 2, if the sound server started.
  let chosen: string | null = null;

  beforeAll(async () => {
    pulse = await startPrivatePulse();
    talvo = await startTalvo(null, {
      PATH: PLAIN_PATH,
      ...(typeof pulse === 'string' ? {} : { PULSE_SERVER: pulse.server }),
    });
    browser = await launchChromium(join(talvo.work, 'chromium'));
    page = await browser.newPage();
    await page.goto(talvo.url('main'));
  }, 60_000);

  afterAll(async () => {
    await browser?.close();
    if (talvo) expect(await talvo.stop()).toBe(0);
    if (typeof pulse !== 'string') pulse?.stop();
  }, 30_000);

  const stored = () => talvo!.storedConfig();
  const next = () => page.getByRole('button', { name: '下一步', exact: true }).click();
  const step = () => page.locator('[data-step]').getAttribute('data-step');

  it('a fresh data folder opens the onboarding at step 1', async () => {
    await page.getByText('欢迎使用 talvo').waitFor({ timeout: 15_000 });
    expect(await step()).toBe('1');
  }, 30_000);

  it('the private PulseAudio source is listed, and choosing it sets audio.deviceId', async (ctx) => {
    await page.getByRole('button', { name: '开始设置' }).click();
    if (typeof pulse === 'string') ctx.skip(pulse);
    const select = page.getByLabel('麦克风', { exact: true });
    await expect.poll(() => select.locator('option').count(), { timeout: 10_000 }).toBeGreaterThan(1);
    const names = await select.locator('option').allTextContents();
    const fifo = names.find((n) => /fifo|vmic/i.test(n));
    expect(fifo, `devices: ${names.join(', ')}`).toBeDefined();
    await select.selectOption({ label: fifo! });
    chosen = fifo!;
    // Held in memory until the next save of the settings (the shortcut's, below).
    const client = await BridgeClient.connect(talvo!, 'main');
    try {
      await expect.poll(async () => (await client.call<AppConfig>('get_config')).audio.deviceId, { timeout: 10_000 }).toBe(fifo);
    } finally {
      client.close();
    }
  }, 30_000);

  it('a captured shortcut (saving the chosen microphone with it) and the model group reach config.json; the speech group stays built-in', async () => {
    expect(await step()).toBe('2');
    const field = page.getByRole('textbox', { name: '语音输入' });
    await field.focus();
    await page.keyboard.down('Alt');
    await page.keyboard.press('KeyK');
    await page.keyboard.up('Alt');
    await expect.poll(() => stored().hotkey.toggle, { timeout: 10_000 }).toBe('Alt+K');
    if (chosen) expect(stored().audio.deviceId).toBe(chosen);

    await next();
    await page.getByRole('button', { name: '跳过' }).click();
    await expect.poll(() => step(), { timeout: 10_000 }).toBe('4');
    await page.getByLabel('模型名称').fill(' my-model ');
    await page.getByPlaceholder(/^API 地址/).fill('http://127.0.0.1:9/v1');
    await next();
    await expect.poll(() => step(), { timeout: 10_000 }).toBe('5');
    const config = stored();
    expect([config.ai.useBuiltin, config.ai.baseUrl, config.ai.model]).toEqual([false, 'http://127.0.0.1:9/v1', 'my-model']);
    expect(config.volcAsr).toEqual(defaultConfig().volcAsr);
    expect(config.stt.provider).toBe(defaultConfig().stt.provider);
  }, 30_000);

  it('finishing stores onboardingCompleted and shows the dashboard', async () => {
    await page.getByRole('button', { name: '开始使用' }).click();
    await page.locator('[data-page="main"]').waitFor({ timeout: 10_000 });
    expect(stored().general.onboardingCompleted).toBe(true);
  }, 30_000);

  it('without lark-cli on the PATH the Feishu card reads "未安装"', async () => {
    await page.goto(`${talvo!.url('main')}&page=integrations`);
    await expect.poll(() => page.getByTestId('feishu-badge').textContent(), { timeout: 15_000 }).toBe('未安装');
  }, 30_000);
});

describe.skipIf(!existsSync(CHROMIUM) || !talvoBuilt() || !existsSync(FAKE_TOOL))(
  'the Feishu card on the real talvo with lark-cli on the PATH',
  () => {
    // The fake tool and its scenario, first on talvo's PATH.
    const tools = mkdtempSync(join(tmpdir(), 'talvo-lark-e2e-'));
    let talvo: RealTalvo | undefined;
    let browser: Browser;

    beforeAll(async () => {
      const scenario = join(tools, 'scenario.json');
      writeFileSync(scenario, JSON.stringify({ rules: [{ argv: ['--version'], answers: [{ stdout: 'lark-cli version 1.0.0\n' }] }] }));
      symlinkSync(FAKE_TOOL, join(tools, 'lark-cli'));
      const config = defaultConfig();
      config.general.onboardingCompleted = true;
      talvo = await startTalvo(config, { PATH: `${tools}:${PLAIN_PATH}`, FAKE_LARK_CLI_SCENARIO: scenario });
      browser = await launchChromium(join(talvo.work, 'chromium'));
    }, 60_000);

    afterAll(async () => {
      await browser?.close();
      if (talvo) expect(await talvo.stop()).toBe(0);
      rmSync(tools, { recursive: true, force: true });
    }, 30_000);

    it('reads "可用（系统）" with no "卸载"', async () => {
      const page = await browser.newPage();
      await page.goto(`${talvo!.url('main')}&page=integrations`);
      const badge = page.getByTestId('feishu-badge');
      await expect.poll(() => badge.textContent(), { timeout: 15_000 }).toBe('可用（系统）');
      expect(await page.getByTestId('feishu-card').getByRole('button').allTextContents()).toEqual(['打开']);
    }, 30_000);
  },
);
