// @vitest-environment node
// The close dialog against the real talvo executable in bridge mode: "退出程序"
// with "不再提示" ends talvo, and the choice is in config.json at every start.

import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { defaultConfig } from '../src/api/defaults';
import { CHROMIUM, launchChromium } from './browser';
import { startTalvo, talvoBuilt } from './realTalvo';

describe.skipIf(!existsSync(CHROMIUM) || !talvoBuilt())('the close dialog on the real talvo', () => {
  let browser: Browser;
  let profile: string;

  beforeAll(async () => {
    profile = mkdtempSync(join(tmpdir(), 'talvo-close-e2e-'));
    browser = await launchChromium(join(profile, 'chromium'));
  }, 60_000);

  afterAll(async () => {
    await browser?.close();
    rmSync(profile, { recursive: true, force: true });
  }, 30_000);

  it('"退出程序" with "不再提示" is in config.json when talvo has ended, in each of 10 starts', async () => {
    const config = defaultConfig();
    config.general.onboardingCompleted = true;
    for (let start = 0; start < 10; start++) {
      const talvo = await startTalvo(config);
      const page = await browser.newPage();
      try {
        await page.goto(talvo.url('main'));
        await page.getByRole('button', { name: 'Close window' }).click();
        const dialog = page.getByRole('dialog', { name: '关闭 talvo' });
        await dialog.locator('input[value="quit"]').check();
        await dialog.getByRole('checkbox').check();
        await dialog.getByRole('button', { name: '确认' }).click();
        expect(await talvo.ended).toBe(0);
        expect(talvo.storedConfig().general.closeAction, `start ${start + 1}`).toBe('quit');
      } finally {
        await page.close();
        await talvo.stop();
      }
    }
  }, 240_000);
});
