// @vitest-environment node
// The onboarding and the integrations page in headless Chromium against the
// stand-in bridge: the microphone meter over Chromium's fake microphone fed
// from a WAV (silence, then a 1 kHz tone at a tenth of full scale), the
// shortcut capture, and the Feishu card's install stages from pushed events.

import { existsSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { defaultConfig } from '../src/api/defaults';
import type { AppConfig } from '../src/api/types';
import { CHROMIUM, launchChromium } from './browser';
import { fakeMicrophoneArgs, LIVE_TRACKS, RECORD_CAPTURED_STREAMS, writeToneWav } from './fakeMicrophone';
import { StandInBridge } from './standInBridge';

// Readings of the bar over this long, once it has settled.
const WATCH_MS = 1_000;

describe.skipIf(!existsSync(CHROMIUM))('the onboarding and the integrations page in Chromium', () => {
  let bridge: StandInBridge;
  const browsers: Browser[] = [];

  beforeAll(async () => {
    bridge = await StandInBridge.start();
  }, 120_000);

  afterAll(async () => {
    for (const b of browsers) await b.close();
    await bridge?.close();
  });

  function script(config: AppConfig) {
    bridge.keepSettings(config);
    bridge
      .answer('register_hotkeys', [])
      .answer('update_hotkeys', [])
      .answer('auth_refresh_if_needed', null)
      .answer('auth_get_status', { isRegistered: false, isLoggedIn: false, user: null, expiresAt: null, serverUrl: '' })
      .answer('auth_feishu_available', false)
      .answer('list_audio_devices', [])
      .answer('get_app_status', { checks: [], ready: true })
      .answer('get_stt_models', []);
  }

  // A browser whose microphone plays `hz` (0: silence) at a tenth of full scale.
  async function withMicrophone(hz: number): Promise<Browser> {
    const wav = join(bridge.folder, `mic-${hz}.wav`);
    writeToneWav(wav, hz, 0.1);
    const browser = await launchChromium(join(bridge.folder, `chromium-${hz}`), fakeMicrophoneArgs(wav));
    browsers.push(browser);
    return browser;
  }

  async function openStep2(browser: Browser): Promise<Page> {
    script(defaultConfig());
    const page = await bridge.open(browser, 'main', { beforeLoad: (p) => p.addInitScript(RECORD_CAPTURED_STREAMS) });
    await page.getByRole('button', { name: '开始设置' }).click();
    await page.getByText('麦克风与快捷键').waitFor();
    return page;
  }

  const bar = (page: Page) => page.getByTestId('mic-level');
  async function widths(page: Page): Promise<number[]> {
    const seen: number[] = [];
    const end = Date.now() + WATCH_MS;
    while (Date.now() < end) {
      seen.push(parseFloat(await bar(page).evaluate((e) => (e as HTMLElement).style.width)));
      await page.waitForTimeout(50);
    }
    return seen;
  }

  it('silence keeps the bar at 0 %', async () => {
    const page = await openStep2(await withMicrophone(0));
    await page.getByRole('button', { name: '测试麦克风' }).click();
    await page.getByRole('button', { name: '停止测试' }).waitFor();
    await expect.poll(() => page.evaluate(LIVE_TRACKS), { timeout: 10_000 }).toBe(1);
    expect(new Set(await widths(page))).toEqual(new Set([0]));
    expect(await page.getByTestId('mic-error').count()).toBe(0);
  }, 60_000);

  it('a 1 kHz tone at 0.1 holds the bar at 28 % ± 3; stopping empties it and ends the tracks', async () => {
    const page = await openStep2(await withMicrophone(1000));
    await page.getByRole('button', { name: '测试麦克风' }).click();
    await expect.poll(async () => parseFloat(await bar(page).evaluate((e) => (e as HTMLElement).style.width)), { timeout: 10_000 }).toBeGreaterThan(20);
    // Chromium's fake device now and then delivers a few milliseconds of
    // zeros, which a single reading shows; the bar holds otherwise.
    const off = (await widths(page)).map((w) => Math.abs(w - 28) > 3);
    expect(off.filter(Boolean).length).toBeLessThanOrEqual(off.length / 10);
    expect(off.some((o, i) => o && off[i + 1])).toBe(false);
    await page.getByRole('button', { name: '停止测试' }).click();
    expect(await bar(page).evaluate((e) => (e as HTMLElement).style.width)).toBe('0%');
    expect(await page.evaluate(LIVE_TRACKS)).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __capturedStreams: unknown[] }).__capturedStreams.length)).toBe(1);
  }, 60_000);

  it('Alt then "." is captured and committed on release; Escape leaves the shortcut as it was', async () => {
    const browser = browsers[0] ?? (await withMicrophone(0));
    const page = await openStep2(browser);
    const since = bridge.calls.length;
    const field = page.getByRole('textbox', { name: '语音输入' });
    await field.focus();
    await page.getByText('请按下想修改的按键组合').waitFor();
    await page.keyboard.press('Escape');
    await expect.poll(() => field.evaluate((e) => e === document.activeElement), { timeout: 10_000 }).toBe(false);
    expect(await field.inputValue()).toBe('Alt+Period');

    await field.focus();
    await page.keyboard.down('Alt');
    await page.keyboard.press('Period');
    await page.keyboard.up('Alt');
    const update = await bridge.waitForCall('update_config', { since });
    expect(update.args.partial).toEqual({ hotkey: { ...defaultConfig().hotkey, toggle: 'Alt+.' } });
    const registered = await bridge.waitForCall('update_hotkeys', { since });
    expect(registered.args.config).toEqual({ ...defaultConfig().hotkey, toggle: 'Alt+.' });
    await expect.poll(() => field.inputValue(), { timeout: 10_000 }).toBe('Alt+.');
    expect(bridge.callsOf('update_config').filter((c) => bridge.calls.indexOf(c) >= since)).toHaveLength(1);
  }, 60_000);

  it('the Feishu card follows the install stages pushed by the back end', async () => {
    const config = defaultConfig();
    config.general.onboardingCompleted = true;
    script(config);
    let status = { installed: false, managed: false, path: null as string | null, version: null as string | null };
    bridge
      .on('feishu_lark_cli_status', () => status)
      .on('feishu_install_lark_cli', () => new Promise(() => undefined));
    const browser = browsers[0] ?? (await withMicrophone(0));
    const page = await bridge.open(browser, 'main', { query: { page: 'integrations' } });
    const badge = page.getByTestId('feishu-badge');
    const card = page.getByTestId('feishu-card');
    await expect.poll(() => badge.textContent(), { timeout: 10_000 }).toBe('未安装');
    await card.getByRole('button', { name: '安装 lark-cli' }).click();
    await card.getByRole('button', { name: '下载中…' }).waitFor();
    expect(await badge.textContent()).toBe('安装中');
    bridge.emit('feishu:install-status', { stage: 'extracting' }, 'main');
    await card.getByRole('button', { name: '解压中…' }).waitFor();
    bridge.emit('feishu:install-status', { stage: 'configuring-path' }, 'main');
    await card.getByRole('button', { name: '配置 PATH…' }).waitFor();
    status = { installed: true, managed: true, path: '/h/bin/lark-cli', version: '1.2.0' };
    bridge.emit('feishu:install-status', { stage: 'done' }, 'main');
    await expect.poll(() => badge.textContent(), { timeout: 10_000 }).toBe('可用');
    expect(await card.getByRole('button').allTextContents()).toEqual(['卸载', '打开']);
    expect(await page.getByRole('navigation').getByRole('button').allTextContents()).not.toContain('集成');
    expect(bridge.policyViolations).toEqual([]);
  }, 60_000);
});
