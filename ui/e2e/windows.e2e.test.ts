// @vitest-environment node
// The floating pill, the fallback card and the dictionary toast in headless
// Chromium against the stand-in bridge: what a user sees and does.

import { existsSync } from 'node:fs';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { CHROMIUM, launchChromium, pageReady } from './browser';
import { StandInBridge } from './standInBridge';

const settleIn = pageReady;

describe.skipIf(!existsSync(CHROMIUM))('the dictation windows in Chromium', () => {
  let bridge: StandInBridge;
  let browser: Browser;

  beforeAll(async () => {
    bridge = await StandInBridge.start();
    browser = await launchChromium(bridge.folder);
  }, 120_000);

  afterAll(async () => {
    await browser?.close();
    await bridge?.close();
  });

  beforeEach(() => {
    for (const cmd of ['show_floating_noactivate', 'hide_floating', 'floating_deactivate', 'abort_tool_execution',
      'cancel_session', 'undo_auto_dictionary']) {
      bridge.answer(cmd, null);
    }
  });

  it('the pill: seven bars that move while recording, a double click cancels', async () => {
    const page = await bridge.open(browser, 'floating', { viewport: { width: 120, height: 40 } });
    await settleIn(page);
    const since = bridge.calls.length;
    bridge.emit('session:state_changed', { state: 'recording' }, 'floating');
    await bridge.waitForCall('show_floating_noactivate', { since });
    const bars = page.locator('[data-testid="pill-bars"] > span');
    await bars.first().waitFor();
    expect(await bars.count()).toBe(7);
    const scales = () => bars.evaluateAll((els) => els.map((e) => getComputedStyle(e).transform));
    const before = await scales();
    await page.waitForTimeout(250);
    const after = await scales();
    expect(after).not.toEqual(before);
    // The capsule fills its window, so a click anywhere on the window is on it.
    expect(await page.getByTestId('pill').boundingBox()).toEqual({ x: 0, y: 0, width: 120, height: 40 });
    expect(await page.getByTestId('pill').getAttribute('title')).toBe('双击取消');

    await page.mouse.dblclick(60, 20);
    await bridge.waitForCall('cancel_session', { since, window: 'floating' });
    await page.locator('[data-testid="pill"][data-state="idle"]').waitFor();
    await page.close();
  }, 60_000);

  it('the card: "复制" fills the clipboard; a corner starts a "SouthEast" resize', async () => {
    const page = await bridge.open(browser, 'fallback', { clipboard: true, clock: true, viewport: { width: 360, height: 162 } });
    await settleIn(page);
    const since = bridge.calls.length;
    bridge.emit('injection:result', { success: false, method: 'clipboard', error: 'no focus', text: '请手动粘贴这一段 text' }, 'fallback');
    await page.locator('[data-testid="fallback-card"][data-visible="true"]').waitFor();
    expect((await bridge.waitForCall('window:set-size', { since })).args).toEqual({ width: 360, height: 110 });

    const corner = page.locator('[data-resize="SouthEast"]');
    const c = (await corner.boundingBox())!;
    await page.mouse.move(c.x + c.width / 2, c.y + c.height / 2);
    await page.mouse.down();
    expect((await bridge.waitForCall('window:start-resize-dragging', { since })).args).toEqual({ direction: 'SouthEast' });
    await page.mouse.up();
    expect(bridge.callsOf('window:start-dragging').filter((x) => bridge.calls.indexOf(x) >= since)).toEqual([]);

    await page.getByTestId('fallback-copy').click();
    await page.getByText('已复制').waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('请手动粘贴这一段 text');
    await page.clock.runFor(2_000);
    await page.locator('[data-testid="fallback-card"][data-visible="false"]').waitFor();
    await page.clock.runFor(200);
    await bridge.waitForCall('window:hide', { since, window: 'fallback' });
    await page.close();
  }, 60_000);

  it('the toast: held while hovered, closed 5 s after the pointer left; undo sends the ids', async () => {
    const page = await bridge.open(browser, 'dictionary-toast', { clock: true, viewport: { width: 380, height: 80 } });
    await settleIn(page);
    const words = [
      { id: 'w1', text: '甲', description: '会议系统', source: 'auto', frequency: 0 },
      { id: 'w2', text: '乙', description: null, source: 'auto', frequency: 0 },
    ];
    bridge.emit('dictionary:auto-added', { words }, 'dictionary-toast');
    const shown = page.locator('[data-testid="toast"][data-visible="true"]');
    const hidden = page.locator('[data-testid="toast"][data-visible="false"]');
    await shown.waitFor();
    expect(await page.getByTestId('toast-title').textContent()).toBe('已自动添加 甲、乙 到词典');
    expect(await page.getByTestId('toast-descriptions').textContent()).toBe('甲: 会议系统');

    await page.getByTestId('toast-title').hover();
    await page.clock.runFor(20_000);
    expect(await shown.count()).toBe(1);
    await page.mouse.move(2, 2);  // inside the window, outside the card
    await page.clock.runFor(4_900);
    expect(await shown.count()).toBe(1);
    await page.clock.runFor(100);
    await hidden.waitFor();

    const since = bridge.calls.length;
    bridge.emit('dictionary:auto-added', { words }, 'dictionary-toast');
    await shown.waitFor();
    await page.getByTestId('toast-undo').click();
    expect((await bridge.waitForCall('undo_auto_dictionary', { since })).args).toEqual({ ids: ['w1', 'w2'] });
    await page.getByText('已撤销自动添加').waitFor();
    await page.mouse.move(2, 2);
    // Leaving replaced the 1.8 s close by a full 5 s one.
    await page.clock.runFor(4_900);
    expect(await shown.count()).toBe(1);
    await page.clock.runFor(100);
    await hidden.waitFor();
    await page.close();
  }, 60_000);
});
