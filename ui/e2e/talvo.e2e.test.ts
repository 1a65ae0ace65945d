// @vitest-environment node
// The page the real talvo executable serves, in headless Chromium: talvo
// runs its browser bridge with a temporary data folder, prints its address,
// and the main window's page talks to the real back end.
// TALVO_EXECUTABLE names the built executable (scripts/test.sh sets it).

import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { defaultConfig } from '../src/api/defaults';
import { CHROMIUM, launchChromium } from './browser';

const TALVO = process.env.TALVO_EXECUTABLE ?? '';
const START_LINE = /^talvo bridge: (http:\/\/127\.0\.0\.1:\d+)\/\?token=([0-9a-f]{64})$/;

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

describe.skipIf(!existsSync(CHROMIUM) || !TALVO || !existsSync(TALVO))('the real talvo over its browser bridge', () => {
  const work = mkdtempSync(join(tmpdir(), 'talvo-bridge-e2e-'));
  let talvo: ChildProcess;
  let exited: Promise<number | null>;
  let browser: Browser;
  let base = '';
  let token = '';

  beforeAll(async () => {
    // A settings file with a hotkey the page's own defaults do not have, so
    // what the page shows can only come from get_config.
    const appDir = join(work, 'data', 'com.talvo.app');
    mkdirSync(appDir, { recursive: true });
    const config = defaultConfig();
    config.hotkey.toggle = 'Ctrl+Shift+F9';
    config.general.onboardingCompleted = true;
    writeFileSync(join(appDir, 'config.json'), JSON.stringify(config));
    mkdirSync(join(work, 'runtime'), { mode: 0o700 });

    const env: NodeJS.ProcessEnv = {
      PATH: process.env.PATH,
      HOME: work,
      XDG_DATA_HOME: join(work, 'data'),
      XDG_CONFIG_HOME: join(work, 'config'),
      XDG_CACHE_HOME: join(work, 'cache'),
      XDG_RUNTIME_DIR: join(work, 'runtime'),
      // No session bus: the credential store is never the user's.
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(work, 'no-bus')}`,
      NO_COLOR: '1',
    };
    talvo = spawn(TALVO, ['--bridge'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
    exited = new Promise((resolve) => talvo.on('exit', (code) => resolve(code)));
    const lines = createInterface({ input: talvo.stdout! });
    const line = await new Promise<string>((resolve, reject) => {
      lines.on('line', (l) => {
        if (START_LINE.test(l)) resolve(l);
      });
      talvo.on('exit', () => reject(new Error('talvo ended before printing its address')));
    });
    [, base, token] = line.match(START_LINE)!;

    browser = await launchChromium(join(work, 'chromium'));
  }, 60_000);

  afterAll(async () => {
    await browser?.close();
    if (talvo && talvo.exitCode === null) {
      talvo.kill('SIGTERM');
      expect(await exited).toBe(0);
    }
    rmSync(work, { recursive: true, force: true });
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
