// @vitest-environment node
// The dictation road through the real talvo in bridge mode, in headless
// Chromium: the main window, the pill and the card as pages, and a test
// client making the calls a hotkey would lead the main window to make (the
// bridge has no global shortcuts).

import { existsSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { defaultConfig } from '../src/api/defaults';
import type { AppConfig } from '../src/api/types';
import { CHROMIUM, launchChromium, pageReady } from './browser';
import { startPrivatePulse, type PrivatePulse } from './privatePulse';
import { BridgeClient, recordPageCalls, startTalvo, talvoBuilt, type RealTalvo } from './realTalvo';
import { pauseClock } from './standInBridge';

const START = { config: { mode: 'toggle', enablePolish: false } };

function localConfig(): AppConfig {
  const config = defaultConfig();
  config.general.onboardingCompleted = true;
  config.stt.provider = 'local';
  config.polish.enabled = false;
  return config;
}

// With `clock`, the page's timers run only when the test moves Playwright's clock on.
async function openWindow(browser: Browser, talvo: RealTalvo, label: string, clock = false) {
  const page = await browser.newPage();
  if (clock) await page.clock.install();
  const calls = recordPageCalls(page);
  await page.goto(talvo.url(label));
  await pageReady(page);
  if (clock) await pauseClock(page);
  return { page, calls };
}

const sent = (calls: { cmd: string }[], cmd: string) => calls.filter((c) => c.cmd === cmd).length;

async function until(what: string, check: () => boolean | Promise<boolean>, timeoutMs = 20_000) {
  const end = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

describe.skipIf(!existsSync(CHROMIUM) || !talvoBuilt())('dictation with no sound server', () => {
  let talvo: RealTalvo;
  let browser: Browser;

  beforeAll(async () => {
    const config = localConfig();
    config.hotkey.toggleTranslate = 'Ctrl+NoSuchKey';
    talvo = await startTalvo(config, { PULSE_SERVER: 'unix:/nonexistent/talvo-e2e/native' });
    browser = await launchChromium(join(talvo.work, 'chromium'));
  }, 60_000);

  afterAll(async () => {
    await browser?.close();
    if (talvo) expect(await talvo.stop()).toBe(0);
  }, 30_000);

  it('the main page\'s load repairs a bad stored shortcut in config.json', async () => {
    expect(talvo.storedConfig().hotkey.toggleTranslate).toBe('Ctrl+NoSuchKey');
    const { page, calls } = await openWindow(browser, talvo, 'main');
    await until('register_hotkeys', () => sent(calls, 'register_hotkeys') > 0);
    await until('the repaired file', () => talvo.storedConfig().hotkey.toggleTranslate === 'Alt+Slash');
    expect(talvo.storedConfig().hotkey.toggle).toBe(localConfig().hotkey.toggle);
    await page.close();
  }, 30_000);

  it('a start\'s "session:error" shows as the pill\'s red mark for 5 s, then the pill hides; the strip keeps it', async () => {
    const main = await openWindow(browser, talvo, 'main', true);
    const pill = await openWindow(browser, talvo, 'floating', true);
    const client = await BridgeClient.connect(talvo, 'main');
    await client.call('start_session', START).catch(() => undefined);
    await until('"session:error"', () => client.events.some((e) => e.event === 'session:error'), 15_000);
    const message = (client.events.find((e) => e.event === 'session:error')!.payload as { message: string }).message;
    expect(message).not.toBe('');

    await main.page.getByTestId('error-strip').waitFor();
    expect(await main.page.getByTestId('error-strip').textContent()).toBe(message);
    await pill.page.getByTestId('pill-error').waitFor();
    await until('show_floating_noactivate', () => sent(pill.calls, 'show_floating_noactivate') > 0);
    // Both clocks stood still since the error came: 5 s on them, and no sooner.
    for (const { page } of [pill, main]) await page.clock.runFor(4_990);
    expect(await pill.page.getByTestId('pill-error').count()).toBe(1);
    expect(await main.page.getByTestId('error-strip').count()).toBe(1);
    for (const { page } of [pill, main]) await page.clock.runFor(10);
    await pill.page.getByTestId('pill-error').waitFor({ state: 'detached' });
    // The strip keeps the reason until the next recording starts.
    await main.page.clock.runFor(60_000);
    expect(await main.page.getByTestId('error-strip').textContent()).toBe(message);
    expect(sent(pill.calls, 'hide_floating')).toBe(0);
    await pill.page.clock.runFor(400);
    await until('hide_floating', () => sent(pill.calls, 'hide_floating') > 0, 5_000);
    client.close();
    await main.page.close();
    await pill.page.close();
  }, 60_000);
});

describe.skipIf(!existsSync(CHROMIUM) || !talvoBuilt())('dictation over a private PulseAudio', () => {
  let pulse: PrivatePulse | string;
  let talvo: RealTalvo | null = null;
  let browser: Browser;

  beforeAll(async () => {
    pulse = await startPrivatePulse();
    if (typeof pulse === 'string') return;
    talvo = await startTalvo(localConfig(), { PULSE_SERVER: pulse.server });
    browser = await launchChromium(join(talvo.work, 'chromium'));
  }, 60_000);

  afterAll(async () => {
    await browser?.close();
    if (talvo) expect(await talvo.stop()).toBe(0);
    if (typeof pulse !== 'string') pulse?.stop();
  }, 30_000);

  it('a start and a stop end in a cancel, a record in config.json or the card, as the back end answers', async (ctx) => {
    if (typeof pulse === 'string' || !talvo) {
      ctx.skip(typeof pulse === 'string' ? pulse : 'talvo did not start');
      return;
    }
    const pill = await openWindow(browser, talvo, 'floating');
    const card: { page: Page } = await openWindow(browser, talvo, 'fallback');
    const client = await BridgeClient.connect(talvo, 'main');
    const stopFeeding = pulse.feedSilence();
    try {
      await client.call('start_session', START);
      await pill.page.getByTestId('pill-bars').waitFor({ timeout: 15_000 });
      await new Promise((r) => setTimeout(r, 1_000));
      await client.call('stop_session');
    } finally {
      stopFeeding();
    }
    await until('the pill to act on Ready', () => sent(pill.calls, 'cancel_session') + sent(pill.calls, 'inject_text') > 0);
    await pill.page.locator('[data-testid="pill"][data-state="idle"]').waitFor({ timeout: 15_000 });
    if (sent(pill.calls, 'cancel_session') > 0) {
      // Nothing was recognised: no insertion, no record.
      expect(sent(pill.calls, 'inject_text')).toBe(0);
      expect(talvo.storedConfig().history.records).toEqual([]);
      return;
    }
    const result = client.events.find((e) => e.event === 'injection:result')?.payload as { success: boolean } | undefined;
    if (result?.success === true) {
      await until('the record', () => talvo!.storedConfig().history.records.length === 1);
    } else if (result) {
      await card.page.locator('[data-testid="fallback-card"][data-visible="true"]').waitFor();
    } else {
      // inject_text answered its error (not built): the pill only went back to idle.
      expect(talvo.storedConfig().history.records).toEqual([]);
    }
  }, 60_000);
});
