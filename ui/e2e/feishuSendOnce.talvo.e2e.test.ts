// @vitest-environment node
// The Feishu window of the real talvo executable in bridge mode, in headless
// Chromium, with the fake `lark-cli` (signed in) first on talvo's PATH and a
// send that takes 3 s: a reply pressed again while it is on its way reaches
// the tool once.

import { existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { CHROMIUM, launchChromium } from './browser';
import { FAKE_TOOL, loggedRuns, scenario } from './fakeLarkTool';
import { BridgeClient, startTalvo, talvoBuilt, type RealTalvo } from './realTalvo';

const SEND_TAKES_MS = 3000;

describe.skipIf(!existsSync(CHROMIUM) || !talvoBuilt() || !existsSync(FAKE_TOOL))(
  'a Feishu reply of the real talvo while it is on its way',
  () => {
    let talvo: RealTalvo;
    let browser: Browser;
    let page: Page;
    const tool = mkdtempSync(join(tmpdir(), 'talvo-feishu-send-'));
    let callLog = '';

    beforeAll(async () => {
      const bin = join(tool, 'bin');
      mkdirSync(bin);
      symlinkSync(FAKE_TOOL, join(bin, 'lark-cli'));
      callLog = join(tool, 'calls.jsonl');
      const scenarioFile = join(tool, 'scenario.json');
      writeFileSync(scenarioFile, JSON.stringify(scenario(callLog, true, SEND_TAKES_MS)));
      talvo = await startTalvo(null, { PATH: `${bin}:/usr/bin:/bin`, FAKE_LARK_CLI_SCENARIO: scenarioFile });
      const main = await BridgeClient.connect(talvo, 'main');
      await main.call('feishu_open_window');
      main.close();
      browser = await launchChromium(join(talvo.work, 'chromium'));
      const context = await browser.newContext({ viewport: { width: 1000, height: 700 } });
      page = await context.newPage();
      await page.goto(talvo.url('feishu'));
    }, 60_000);

    afterAll(async () => {
      await browser?.close();
      if (talvo) expect(await talvo.stop()).toBe(0);
      rmSync(tool, { recursive: true, force: true });
    }, 30_000);

    it('Ctrl+Enter pressed three times sends one reply', async () => {
      await page.getByTestId('conversation').getByText('来自假工具的消息').waitFor({ timeout: 20_000 });
      const box = page.getByTestId('reply-input');
      await box.fill('马上到');
      for (let i = 0; i < 3; i++) await box.press('Control+Enter');
      // The box empties once the tool's send has ended; a second send would
      // have begun (and been logged) well before.
      await expect.poll(() => box.inputValue(), { timeout: SEND_TAKES_MS + 10_000 }).toBe('');
      expect(loggedRuns(callLog).filter((r) => r.args[1] === 'POST')).toHaveLength(1);
    }, 40_000);
  },
);
