// @vitest-environment node
// A chat turn that gets no answer, through the real talvo in bridge mode in
// headless Chromium: a fake chat-completions service that answers 500, and
// no service at all, for typed and for spoken questions (the spoken ones
// stay in the field, one after the other). The chat window tells the back
// end's own reason, the history page never pairs the failed question with
// the earlier answer and says the turn got none, and 复制 never takes the
// user's clipboard away.

import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { defaultConfig } from '../src/api/defaults';
import type { AppConfig } from '../src/api/types';
import { UNANSWERED } from '../src/windows/main/history/HistoryPage';
import { CHROMIUM, launchChromium } from './browser';
import { API_KEY, FakeChatService, stop, textChunk, until } from './fakeChatService';
import { startPrivateKeyring, type PrivateKeyring } from './privateKeyring';
import { startPrivatePulse } from './privatePulse';
import {
  BridgeClient,
  FAKE_SPEECH_LIBRARY,
  openWindow,
  startTalvo,
  talvoBuilt,
  type RealTalvo,
  type StartOptions,
} from './realTalvo';

const CHAT_VIEW = { width: 360, height: 480 };
const MAIN_VIEW = { width: 900, height: 640 };
// What the user had on the clipboard before any 复制.
const USERS_CLIPBOARD = '用户自己的剪贴板';
const SETTINGS_HINT = '自定义配置下请填写';
const WAV_HEADER_BYTES = 44;
const bubbles = (page: Page) =>
  page.locator('[data-testid="chat-message"]').evaluateAll((els) =>
    els.map((e) => `${(e as HTMLElement).dataset.role}:${e.querySelector('[data-testid="chat-bubble"]')!.textContent}`));

describe.skipIf(!existsSync(CHROMIUM) || !talvoBuilt())('a chat turn without an answer, through the real executable', () => {
  let talvo: RealTalvo | null = null;
  let browser: Browser | null = null;
  const service = new FakeChatService();
  const keyringFolder = mkdtempSync(join(tmpdir(), 'talvo-e2e-keyring-'));
  let keyring: PrivateKeyring | null = null;

  beforeAll(async () => {
    await service.start();
  });

  afterEach(async () => {
    await browser?.close();
    browser = null;
    if (talvo) expect(await talvo.stop()).toBe(0);
    talvo = null;
    await keyring?.stop();
    keyring = null;
  }, 30_000);

  afterAll(async () => {
    await service.stop();
    rmSync(keyringFolder, { recursive: true, force: true });
  });

  async function start(config: AppConfig, env: NodeJS.ProcessEnv = {}, options: StartOptions = {}) {
    talvo = await startTalvo(config, env, options);
    browser = await launchChromium(join(talvo.work, 'chromium'));
    return { talvo, browser };
  }

  it('a conversation the service refuses as too long: the failure says so, 清空对话 under it empties it, and the next question is answered', async () => {
    const config = defaultConfig();
    config.general.onboardingCompleted = true;
    config.ai = { ...config.ai, useBuiltin: false, provider: 'openai', baseUrl: service.base, model: 'fake-model', apiKey: API_KEY };
    const { talvo, browser } = await start(config);
    service.answers.push({
      status: 400,
      body: '{"error":{"message":"This model\'s maximum context length is 8192 tokens","code":"context_length_exceeded"}}',
    });
    service.answers.push([textChunk('新的回答'), stop()]);

    const chat = await openWindow(browser, talvo, 'chat', CHAT_VIEW);
    await chat.getByTestId('chat-input').fill('很长的对话之后的问题');
    await chat.getByTestId('chat-input').press('Enter');
    const failure = chat.getByTestId('chat-failure');
    await failure.waitFor({ timeout: 20_000 });
    expect(await failure.textContent()).toMatch(/^（AI 回答失败：对话已超出模型能处理的长度，请清空对话后重试。.*context_length_exceeded.*）$/s);
    await chat.getByTestId('chat-failure-clear').click();
    await expect.poll(() => bubbles(chat)).toEqual([]);
    expect(await failure.count()).toBe(0);

    await chat.getByTestId('chat-input').fill('重新开始');
    await chat.getByTestId('chat-input').press('Enter');
    await chat.locator('[data-testid="chat-bubble"]', { hasText: '新的回答' }).waitFor({ timeout: 20_000 });
    expect(await bubbles(chat)).toEqual(['user:重新开始', 'assistant:新的回答']);
  }, 60_000);

  it('a service answering 500: the failure shows under the question, and its history record has no answer', async () => {
    keyring = await startPrivateKeyring(keyringFolder);
    if (!keyring) throw new Error('no private D-Bus session with gnome-keyring could start');
    const config = defaultConfig();
    config.general.onboardingCompleted = true;
    config.ai = { ...config.ai, useBuiltin: false, provider: 'openai', baseUrl: service.base, model: 'fake-model', apiKey: API_KEY };
    const { talvo, browser } = await start(config, keyring.env);
    service.answers.push([textChunk('第一个回答'), stop()]);
    service.answers.push({ status: 500, body: '{"error":{"message":"upstream down"}}' });

    const chat = await openWindow(browser, talvo, 'chat', CHAT_VIEW);
    await chat.getByTestId('chat-input').fill('第一个问题');
    await chat.getByTestId('chat-input').press('Enter');
    await chat.locator('[data-testid="chat-bubble"]', { hasText: '第一个回答' }).waitFor({ timeout: 20_000 });
    await until('the first record', () => talvo.storedConfig().history.records.length === 1);

    await chat.getByTestId('chat-input').fill('第二个问题');
    await chat.getByTestId('chat-input').press('Enter');
    const failure = chat.getByTestId('chat-failure');
    await failure.waitFor({ timeout: 20_000 });
    expect(await failure.textContent()).toMatch(/^（AI 回答失败：.*500.*）$/s);
    expect(await bubbles(chat)).toEqual(['user:第一个问题', 'assistant:第一个回答', 'user:第二个问题']);
    await chat.getByTestId('chat-input').waitFor();
    expect(await chat.getByTestId('chat-input').isEnabled()).toBe(true);

    // The conversation's one record, replaced by the failed turn.
    await until('the failed turn\'s record', () => talvo.storedConfig().history.records[0]?.chatTurns.length === 3);
    expect(talvo.storedConfig().history.records).toHaveLength(1);
    const [failed] = talvo.storedConfig().history.records;
    expect(failed.rawText).toBe('第二个问题');
    expect(failed.chatTurns).toEqual([
      { role: 'user', content: '第一个问题' },
      { role: 'assistant', content: '第一个回答' },
      { role: 'user', content: '第二个问题' },
    ]);

    const main = await openWindow(browser, talvo, 'main', MAIN_VIEW);
    await main.getByRole('navigation').getByRole('button', { name: '历史记录', exact: true }).click();
    const entries = main.getByTestId('history-entry');
    await expect.poll(() => entries.count()).toBe(1);
    const newest = entries.nth(0);
    expect(await newest.textContent()).toContain('第二个问题');
    expect(await newest.textContent()).not.toContain('第一个回答');
    expect(await newest.getByTestId('history-unanswered').textContent()).toBe(UNANSWERED);
  }, 90_000);

  // What the back end logged as its reason for not asking.
  const skippedFor = (t: RealTalvo) => /chat: skipping \((.*)\)$/m.exec(readFileSync(join(t.work, 'talvo.log'), 'utf8'))?.[1];

  it.each<[string, boolean, string | null]>([
    ['signed out, with a keyring of its own', true, 'Auth error: 请先登录 kavrund 账号以使用 AI 功能'],
    // The keyring's own failure, in whatever words the back end has for it.
    ['with no session bus', false, null],
  ])('the relay %s: the message stays in the field with the back end\'s own reason under it', async (_, withKeyring, expected) => {
    if (withKeyring) {
      keyring = await startPrivateKeyring(keyringFolder);
      if (!keyring) throw new Error('no private D-Bus session with gnome-keyring could start');
    }
    const config = defaultConfig();
    config.general.onboardingCompleted = true;
    const { talvo, browser } = await start(config, keyring?.env ?? {});
    const chat = await openWindow(browser, talvo, 'chat', CHAT_VIEW);
    const field = chat.getByTestId('chat-input');
    await field.fill('你好');
    await field.press('Enter');
    await chat.getByTestId('chat-send-error').waitFor({ timeout: 20_000 });
    const shown = await chat.getByTestId('chat-send-error').textContent();
    expect(shown).toBe(skippedFor(talvo));
    if (expected !== null) expect(shown).toBe(expected);
    await expect.poll(() => field.inputValue()).toBe('你好');
    expect(await bubbles(chat)).toEqual([]);
    expect(talvo.storedConfig().history.records).toEqual([]);
  }, 60_000);

  // Spoken through the local recognizer on the stand-in speech library, from
  // a microphone of the test's own; the relay, with no session bus to read a
  // sign-in from, refuses each turn before anyone is asked.
  it('two spoken questions refused in a row both stay in the field, in the order said, with the reason under it', async () => {
    const questions = ['明天下雨吗', '后天呢'];
    const pulse = await startPrivatePulse();
    if (typeof pulse === 'string') throw new Error(pulse);
    // Every recording is also written here, as the recognizer gets it.
    const recordings = mkdtempSync(join(tmpdir(), 'talvo-e2e-recordings-'));
    // Recordings whose audio has come through (past the file's header).
    const heard = () =>
      readdirSync(recordings).filter((f) => statSync(join(recordings, f)).size > WAV_HEADER_BYTES).length;
    let stopFeeding = () => {};
    try {
      const config = defaultConfig();
      config.general.onboardingCompleted = true;
      config.stt = { ...config.stt, provider: 'local', modelId: 'sensevoice-small' };
      const env = {
        PULSE_SERVER: pulse.server,
        TALVO_FAKE_SHERPA_TEXTS: questions.join('\n'),
        TALVO_RECORD_AUDIO: '1',
        TALVO_RECORD_DIR: recordings,
      };
      const { talvo, browser } = await start(config, env, { speechLibrary: FAKE_SPEECH_LIBRARY });
      const chat = await openWindow(browser, talvo, 'chat', CHAT_VIEW);
      const field = chat.getByTestId('chat-input');
      // The calls the main window makes for the assistant's hotkey.
      const main = await BridgeClient.connect(talvo, 'main');
      stopFeeding = pulse.feedSilence();
      for (let i = 0; i < questions.length; i++) {
        await main.call('start_session', { config: { mode: 'toggle', enablePolish: false, enableTranslation: false, enableChat: true } });
        await until(`audio in recording ${i + 1}`, () => heard() > i);
        // Answers once the turn is over: Ready, then Idle.
        await main.call('stop_session');
        await expect.poll(() => field.inputValue()).toBe(questions.slice(0, i + 1).join(' '));
      }
      main.close();
      expect(await field.inputValue()).toBe('明天下雨吗 后天呢');
      expect(await field.isEnabled()).toBe(true);
      expect(await chat.getByTestId('chat-send-error').textContent()).toBe(skippedFor(talvo));
      expect(await bubbles(chat)).toEqual([]);
      expect(talvo.storedConfig().history.records).toEqual([]);
    } finally {
      stopFeeding();
      pulse.stop();
      rmSync(recordings, { recursive: true, force: true });
    }
  }, 90_000);

  // The row without a session bus reaches the service only where the own
  // service's key is used without asking the keyring (a keyring-less desktop).
  it.each<[string, boolean]>([
    ['with a keyring of its own', true],
    ['with no session bus', false],
  ])('the own service answering 500 (%s): the window shows the service\'s failure, not a settings hint; 复制 leaves the clipboard alone', async (_, withKeyring) => {
    if (withKeyring) {
      keyring = await startPrivateKeyring(keyringFolder);
      if (!keyring) throw new Error('no private D-Bus session with gnome-keyring could start');
    }
    const config = defaultConfig();
    config.general.onboardingCompleted = true;
    config.ai = { ...config.ai, useBuiltin: false, provider: 'openai', baseUrl: service.base, model: 'fake-model', apiKey: API_KEY };
    const { talvo, browser } = await start(config, keyring?.env ?? {});
    const asked = service.requests.length;
    service.answers.length = 0;
    service.answers.push({ status: 500, body: '{"error":{"message":"upstream down"}}' });

    const chat = await openWindow(browser, talvo, 'chat', CHAT_VIEW, { clipboard: true });
    await chat.evaluate((t) => navigator.clipboard.writeText(t), USERS_CLIPBOARD);
    await chat.getByTestId('chat-input').fill('今天天气怎么样');
    await chat.getByTestId('chat-input').press('Enter');
    const told = chat.locator('[data-testid="chat-failure"], [data-testid="chat-send-error"]').first();
    await told.waitFor({ timeout: 20_000 });
    expect(await told.textContent()).not.toContain(SETTINGS_HINT);
    expect(await told.getAttribute('data-testid')).toBe('chat-failure');
    expect(await told.textContent()).toMatch(/^（AI 回答失败：.*500.*）$/s);
    expect(service.requests.length).toBe(asked + 1);
    expect(await bubbles(chat)).toEqual(['user:今天天气怎么样']);

    // No answer to copy: the button says so, and a click takes nothing away.
    const copy = chat.getByTestId('chat-copy');
    expect(await copy.isDisabled()).toBe(true);
    await copy.click({ force: true });
    expect(await copy.textContent()).toBe('复制');
    expect(await chat.evaluate(() => navigator.clipboard.readText())).toBe(USERS_CLIPBOARD);

    await until('the failed turn\'s record', () => talvo.storedConfig().history.records.length === 1);
    const main = await openWindow(browser, talvo, 'main', MAIN_VIEW, { clipboard: true });
    await main.evaluate((t) => navigator.clipboard.writeText(t), USERS_CLIPBOARD);
    await main.getByRole('navigation').getByRole('button', { name: '历史记录', exact: true }).click();
    const entry = main.getByTestId('history-entry');
    await expect.poll(() => entry.count()).toBe(1);
    expect(await entry.getByTestId('history-unanswered').textContent()).toBe(UNANSWERED);
    const recordCopy = entry.getByRole('button', { name: '复制' });
    expect(await recordCopy.isDisabled()).toBe(true);
    await recordCopy.click({ force: true });
    expect(await entry.textContent()).not.toContain('已复制！');
    expect(await main.evaluate(() => navigator.clipboard.readText())).toBe(USERS_CLIPBOARD);
  }, 90_000);
});
