// @vitest-environment node
// The built page in a real headless Chromium, talking to the stand-in bridge:
// the readiness gate, the label routing and the token.

import { existsSync } from 'node:fs';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { defaultConfig } from '../src/api/defaults';
import { CHROMIUM, launchChromium } from './browser';
import { StandInBridge } from './standInBridge';

describe.skipIf(!existsSync(CHROMIUM))('the built page in Chromium', () => {
  let bridge: StandInBridge;
  let browser: Browser;

  beforeAll(async () => {
    bridge = await StandInBridge.start();
    const config = defaultConfig();
    config.general.onboardingCompleted = true;
    config.hotkey = { toggle: 'Ctrl+Alt+K', toggleTranslate: '', toggleChat: '' };
    bridge.answer('get_config', config).answer('register_hotkeys', []);
    browser = await launchChromium(bridge.folder);
  }, 120_000);

  afterAll(async () => {
    await browser?.close();
    await bridge?.close();
  });

  it('the main window waits for "app:ready", then shows a value read with get_config', async () => {
    bridge.ready = false;
    const page = await bridge.open(browser, 'main');
    expect(await page.getByTestId('settings-state').textContent()).toBe('正在连接…');
    expect(bridge.callsOf('get_config')).toHaveLength(0);
    bridge.ready = true;
    bridge.emit('app:ready');
    await page.getByTestId('hotkey-toggle').waitFor();
    expect(await page.getByTestId('hotkey-toggle').textContent()).toBe('Ctrl + Alt + K');
    expect(await page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(true);
    await page.close();
  }, 30_000);

  it('another label on another path shows its own page', async () => {
    const page = await browser.newPage();
    await page.goto(bridge.url('fallback').replace('/?', '/anything?'));
    await page.locator('[data-page]').first().waitFor();
    expect(await page.locator('[data-page]').first().getAttribute('data-page')).toBe('手动粘贴');
    await page.close();
  }, 30_000);

  it('a page opened without the token gets nothing', async () => {
    const before = bridge.connections.length;
    const page = await browser.newPage();
    await page.goto(bridge.url('main', null));
    await page.getByTestId('settings-state').waitFor();
    await page.waitForTimeout(300);
    expect(await page.getByTestId('settings-state').textContent()).toBe('正在连接…');
    expect(bridge.connections.length).toBe(before);
    await page.close();
  }, 30_000);
});
