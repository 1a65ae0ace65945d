// @vitest-environment node
// The page the real talvo executable serves, in headless Chromium: talvo
// runs its browser bridge with a temporary data folder, prints its address,
// and the main window's page talks to the real back end.
// TALVO_EXECUTABLE names the built executable (scripts/test.sh sets it).

import { existsSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { defaultConfig } from '../src/api/defaults';
import { CHROMIUM, launchChromium } from './browser';
import { startTalvo, talvoBuilt, type RealTalvo } from './realTalvo';

// Tries a bridge socket from inside a page; answers whether it opened.
async function socketOpens(page: Page, url: string): Promise<boolean> {
  return page.evaluate(
    (u) =>
      new Promise<boolean>((resolve) => {
        const ws = new WebSocket(u);
        ws.onopen = () => {
          ws.close();
          resolve(true);
        };
        ws.onerror = () => resolve(false);
      }),
    url,
  );
}

describe.skipIf(!existsSync(CHROMIUM) || !talvoBuilt())('the real talvo over its browser bridge', () => {
  let talvo: RealTalvo;
  let browser: Browser;
  let base = '';
  let token = '';

  beforeAll(async () => {
    // A settings file with a hotkey the page's own defaults do not have, so
    // what the page shows can only come from get_config.
    const config = defaultConfig();
    config.hotkey.toggle = 'Ctrl+Shift+F9';
    config.general.onboardingCompleted = true;
    talvo = await startTalvo(config);
    ({ base, token } = talvo);
    browser = await launchChromium(join(talvo.work, 'chromium'));
  }, 60_000);

  afterAll(async () => {
    await browser?.close();
    if (talvo) expect(await talvo.stop()).toBe(0);
  }, 30_000);

  it('the main window passes the readiness gate and shows the hotkey read with get_config', async () => {
    const page = await browser.newPage();
    await page.goto(`${base}/?token=${token}&window=main`);
    await page.getByTestId('hotkey-toggle').waitFor({ timeout: 15_000 });
    expect(await page.getByTestId('hotkey-toggle').textContent()).toBe('Ctrl + Shift + F9');
    await page.close();
  }, 30_000);

  it('a page opened without the token gets nothing', async () => {
    const page = await browser.newPage();
    await page.goto(`${base}/?window=main`);
    await page.getByTestId('settings-state').waitFor();
    await page.waitForTimeout(500);
    expect(await page.getByTestId('settings-state').textContent()).toBe('正在连接…');
    expect(await page.getByTestId('hotkey-toggle').count()).toBe(0);
    const host = new URL(base).host;
    expect(await socketOpens(page, `ws://${host}/ipc?window=main`)).toBe(false);
    expect(await socketOpens(page, `ws://${host}/ipc?window=main&token=${'0'.repeat(64)}`)).toBe(false);
    expect(await socketOpens(page, `ws://${host}/ipc?window=main&token=${token}`)).toBe(true);
    await page.close();
  }, 30_000);

  it('a page of another origin cannot connect even with the token', async () => {
    const other: Server = createServer((_, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><title>elsewhere</title>');
    });
    await new Promise<void>((r) => other.listen(0, '127.0.0.1', r));
    try {
      const page = await browser.newPage();
      await page.goto(`http://127.0.0.1:${(other.address() as { port: number }).port}/`);
      const host = new URL(base).host;
      expect(await socketOpens(page, `ws://${host}/ipc?window=main&token=${token}`)).toBe(false);
      await page.close();
    } finally {
      await new Promise((r) => other.close(r));
    }
  }, 30_000);
});
