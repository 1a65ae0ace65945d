// @vitest-environment node
// Two chat turns asking under one call id, through the real talvo in bridge
// mode in headless Chromium: services that number calls per reply give
// "functions.run_command:0" in every turn. The first turn is cancelled while
// its card waits; the second turn's card under the same id stays until the
// user approves it, and its command runs.

import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { defaultConfig } from '../src/api/defaults';
import type { AppConfig } from '../src/api/types';
import { CHROMIUM, launchChromium } from './browser';
import { API_KEY, chunk, FakeChatService, stop, textChunk, toolCall, until } from './fakeChatService';
import { startPrivateKeyring, type PrivateKeyring } from './privateKeyring';
import { BridgeClient, openWindow, startTalvo, talvoBuilt, type RealTalvo } from './realTalvo';

const CALL_ID = 'functions.run_command:0';

describe.skipIf(!existsSync(CHROMIUM) || !talvoBuilt())('two turns asking under one call id, through the real executable', () => {
  const service = new FakeChatService();
  let talvo: RealTalvo;
  let browser: Browser;
  const keyringFolder = mkdtempSync(join(tmpdir(), 'talvo-e2e-keyring-'));
  let keyring: PrivateKeyring | null = null;

  beforeAll(async () => {
    keyring = await startPrivateKeyring(keyringFolder);
    if (!keyring) throw new Error('no private D-Bus session with gnome-keyring could start');
    await service.start();
    const config: AppConfig = defaultConfig();
    config.general.onboardingCompleted = true;
    config.ai = { ...config.ai, useBuiltin: false, provider: 'openai', baseUrl: service.base, model: 'fake-model', apiKey: API_KEY };
    talvo = await startTalvo(config, keyring.env);
    browser = await launchChromium(join(talvo.work, 'chromium'));
  }, 60_000);

  afterAll(async () => {
    await browser?.close();
    if (talvo) expect(await talvo.stop()).toBe(0);
    await service.stop();
    keyring?.stop();
    rmSync(keyringFolder, { recursive: true, force: true });
  }, 30_000);

  it("a cancelled turn's card does not take the next turn's card of the same call id with it", async () => {
    const first = join(talvo.work, 'first.txt');
    const second = join(talvo.work, 'second.txt');
    const asks = (file: string, word: string) => [
      toolCall(CALL_ID, 'run_command', JSON.stringify({ command: `echo ${word} > ${file}` })),
      chunk({}, 'tool_calls'),
    ];
    service.answers.push(asks(first, 'first'));
    const page = await openWindow(browser, talvo, 'chat', { width: 360, height: 480 });
    const row = page.getByTestId('tool-row');
    const panel = page.getByTestId('chat-panel');

    await page.getByTestId('chat-input').fill('写第一个文件');
    await page.getByTestId('chat-input').press('Enter');
    await row.filter({ hasText: 'echo first' }).waitFor({ timeout: 20_000 });

    // The floating pill's cancel stops the turn while its card waits.
    const pill = await BridgeClient.connect(talvo, 'floating');
    await pill.call('cancel_session');
    await until('the chat back at idle', async () => (await panel.getAttribute('data-state')) === 'idle');

    // The stopped turn's card still fills the tool row, so the next message
    // goes over the chat window's socket as its field would send it.
    service.answers.push(asks(second, 'second'));
    service.answers.push([textChunk('写好了。'), stop()]);
    const chat = await BridgeClient.connect(talvo, 'chat');
    const sent = chat.call('send_chat_message', { text: '写第二个文件' });
    const card = row.filter({ hasText: 'echo second' });
    await card.waitFor({ timeout: 20_000 });

    // Armed after its first half second, and still the second turn's card.
    await expect.poll(() => page.getByRole('button', { name: '拒绝' }).isEnabled(), { timeout: 10_000 }).toBe(true);
    expect(await row.textContent()).toContain('echo second');
    await page.getByRole('button', { name: '允许' }).click({ timeout: 10_000 });

    await until('the approved command to run', () => existsSync(second));
    expect(readFileSync(second, 'utf8')).toBe('second\n');
    await sent;
    await page.locator('[data-testid="chat-bubble"]', { hasText: '写好了。' }).waitFor({ timeout: 20_000 });
    const told = service.requests.at(-1)!.messages.find((m) => m.role === 'tool');
    expect(told).toMatchObject({ tool_call_id: CALL_ID, content: 'Command exited with code 0' });
    expect(existsSync(first)).toBe(false);
    pill.close();
    chat.close();
    await page.close();
  }, 90_000);
});
