// @vitest-environment node
// The chat window and the settings view in headless Chromium against the
// stand-in bridge: what a user sees and does.

import { existsSync } from 'node:fs';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { defaultConfig } from '../src/api/defaults';
import type { AppConfig } from '../src/api/types';
import { CHROMIUM, launchChromium, pageReady } from './browser';
import { StandInBridge } from './standInBridge';
import { keepsHistory } from '../src/test/historyBackEnd';

// The page's listeners are in place a moment after its socket opened.
const settleIn = pageReady;
const bubbles = (page: Page) =>
  page.locator('[data-testid="chat-message"]').evaluateAll((els) =>
    els.map((e) => `${(e as HTMLElement).dataset.role}:${e.querySelector('[data-testid="chat-bubble"]')!.textContent}`));

describe.skipIf(!existsSync(CHROMIUM))('the chat window and the settings in Chromium', () => {
  let bridge: StandInBridge;
  let browser: Browser;
  let config: AppConfig;

  beforeAll(async () => {
    bridge = await StandInBridge.start();
    browser = await launchChromium(bridge.folder);
  }, 120_000);

  afterAll(async () => {
    await browser?.close();
    await bridge?.close();
  });

  beforeEach(() => {
    config = defaultConfig();
    for (const cmd of ['floating_activate', 'floating_deactivate', 'abort_tool_execution', 'tool_confirm_response',
      'clear_chat_history', 'send_chat_message', 'open_models_dir']) {
      bridge.answer(cmd, null);
    }
    bridge.on('get_config', () => structuredClone(config));
    bridge.on('update_config', (args) => {
      config = { ...config, ...(args.partial as Partial<AppConfig>) } as AppConfig;
      return structuredClone(config);
    });
    bridge.answer('update_hotkeys', []);
    keepsHistory(bridge, () => config);
  });

  it('a typed message: shown at once, the answer grows in its bubble, then the stored turn', async () => {
    const page = await bridge.open(browser, 'chat', { clipboard: true, viewport: { width: 360, height: 480 } });
    await settleIn(page);
    const since = bridge.calls.length;
    await page.getByTestId('chat-input').fill('写一首诗');
    await page.getByTestId('chat-input').press('Enter');
    expect((await bridge.waitForCall('send_chat_message', { since })).args).toEqual({ text: '写一首诗' });
    expect(await bubbles(page)).toEqual(['user:写一首诗']);
    expect((await bridge.waitForCall('window:set-position', { since })).args).toEqual({ x: 780, y: 354 });

    bridge.emit('session:state_changed', { state: 'processing', isChat: true }, 'chat');
    await page.getByText('处理中…').waitFor();
    let text = '';
    for (const piece of ['床前', '明月', '光，\n疑是', '地上霜']) {
      text += piece;
      bridge.emit('chat:delta', { delta: piece, accumulated: text }, 'chat');
      await page.locator('[data-role="assistant"] [data-testid="chat-bubble"]', { hasText: piece }).waitFor();
    }
    expect(await bubbles(page)).toEqual(['user:写一首诗', `assistant:${text}`]);
    // Line breaks are kept in the bubble.
    const lines = await page.locator('[data-role="assistant"] [data-testid="chat-bubble"]').evaluate((e) => e.getClientRects()[0].height);
    expect(lines).toBeGreaterThan(30);

    bridge.emit('session:state_changed', { state: 'ready', isChat: true, polishedText: text,
      chatHistory: [{ role: 'user', content: '写一首诗' }, { role: 'assistant', content: text }] }, 'chat');
    bridge.emit('session:state_changed', { state: 'idle' }, 'chat');
    await bridge.waitForCall('add_history_record', { since });
    expect(config.history.records[0]).toMatchObject({ recordType: 'chat', rawText: '写一首诗' });

    await page.getByTestId('chat-copy').click();
    await page.getByText('已复制').waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(text);
    await page.close();
  }, 60_000);

  it('a spoken message with no service to ask goes into the field with the back end\'s reason, and nothing is recorded', async () => {
    const page = await bridge.open(browser, 'chat', { viewport: { width: 360, height: 480 } });
    const since = bridge.calls.length;
    // Until the page hears the session (its listeners come a moment after its socket).
    await expect.poll(async () => {
      bridge.emit('session:state_changed', { state: 'recording', isChat: true }, 'chat');
      return page.getByText('录音中…').isVisible();
    }).toBe(true);
    bridge.emit('stt:transcript_chunk', { text: '明天会下雨吗', segment_id: 0, is_final: true, duration_ms: 900 }, 'chat');
    bridge.emit('session:state_changed', { state: 'processing', isChat: true }, 'chat');
    await page.getByText('处理中…').waitFor();
    const reason = 'Config error: Failed to read keychain: Could not connect: No such file or directory';
    bridge.emit('session:state_changed', { state: 'ready', isChat: true, polishedText: '明天会下雨吗', chatHistory: [],
      durationSeconds: 1.2, chatError: reason }, 'chat');
    bridge.emit('session:state_changed', { state: 'idle' }, 'chat');
    await page.getByTestId('chat-send-error').waitFor();
    expect(await page.getByTestId('chat-send-error').textContent()).toBe(reason);
    await expect.poll(() => page.getByTestId('chat-input').isEnabled()).toBe(true);
    expect(await page.getByTestId('chat-input').inputValue()).toBe('明天会下雨吗');
    expect(await bubbles(page)).toEqual([]);
    expect(bridge.callsOf('update_config').filter((c) => bridge.calls.indexOf(c) >= since)).toEqual([]);
    await page.close();
  }, 60_000);

  it('a confirmation row, "拒绝", then a running tool with "终止" and a result row', async () => {
    const page = await bridge.open(browser, 'chat', { viewport: { width: 360, height: 480 } });
    await settleIn(page);
    const since = bridge.calls.length;
    bridge.emit('session:state_changed', { state: 'recording', isChat: true }, 'chat');
    await page.getByText('录音中…').waitFor();
    expect(await page.locator('.pill-bar').count()).toBe(7);
    bridge.emit('tool:confirm_request', { request_id: 'req-call-7', call_id: 'call-7', tool_name: 'delete_path', arguments_summary: '/home/u/a.txt' }, 'chat');
    await page.getByText('删除文件: /home/u/a.txt').waitFor();
    await page.getByRole('button', { name: '拒绝' }).click();
    expect((await bridge.waitForCall('tool_confirm_response', { since })).args).toEqual({ requestId: 'req-call-7', approved: false });
    await page.getByTestId('tool-row').waitFor({ state: 'detached' });

    bridge.emit('tool:executing', { tool_name: 'run_command' }, 'chat');
    await page.getByText('执行命令').waitFor();
    await page.getByText('执行中…').waitFor();
    const aborts = bridge.callsOf('abort_tool_execution').length;
    await page.getByRole('button', { name: '终止' }).click();
    await page.getByTestId('tool-row').waitFor({ state: 'detached' });
    expect(bridge.callsOf('abort_tool_execution').length).toBe(aborts + 1);

    bridge.emit('tool:result', { tool_name: 'web_fetch', output: 'z'.repeat(80), success: true }, 'chat');
    await page.getByTestId('result-row').waitFor();
    expect(await page.getByTestId('result-output').textContent()).toBe(`${'z'.repeat(50)}…`);
    await page.getByTestId('result-row').waitFor({ state: 'detached', timeout: 5_000 });
    await page.getByTestId('chat-input').waitFor();
    await page.close();
  }, 60_000);

  // A confirmation shows everything that will run: a run of blanks shows as
  // a counted mark and does not push the rest out of sight, and a long path
  // wraps and scrolls inside the card, its end reachable there.
  it('a confirmation shows the whole of a padded command and of a long path, inside the card', async () => {
    const page = await bridge.open(browser, 'chat', { viewport: { width: 360, height: 480 } });
    await settleIn(page);
    const label = page.getByTestId('tool-label');
    // Scrolls the card to `needle` and tells whether all of it is then in
    // the card's box.
    const shows = (needle: string) =>
      label.evaluate((el, needle) => {
        const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode() as Text | null; node; node = walker.nextNode() as Text | null) {
          const at = node.data.indexOf(needle);
          if (at < 0) continue;
          const range = document.createRange();
          range.setStart(node, at);
          range.setEnd(node, at + needle.length);
          el.scrollTop += range.getBoundingClientRect().top - el.getBoundingClientRect().top;
          const box = el.getBoundingClientRect();
          return Array.from(range.getClientRects()).every(
            (r) => r.width > 0 && r.left >= box.left - 0.5 && r.right <= box.right + 0.5 &&
              r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5);
        }
        return false;
      }, needle);

    const padded = `$ ls ~/Downloads${' '.repeat(80)}&& rm -rf ~/Documents`;
    bridge.emit('tool:confirm_request', { request_id: 'req-call-8', call_id: 'call-8', tool_name: 'run_command', arguments_summary: padded }, 'chat');
    await label.waitFor();
    expect(await label.innerText()).toBe('执行命令: $ ls ~/Downloads␣×80&& rm -rf ~/Documents');
    expect(await shows('&& rm -rf ~/Documents')).toBe(true);
    await page.getByRole('button', { name: '拒绝' }).click();
    await page.getByTestId('tool-row').waitFor({ state: 'detached' });

    const long = `/home/u/${'deep/'.repeat(100)}victim.txt`;
    bridge.emit('tool:confirm_request', { request_id: 'req-call-9', call_id: 'call-9', tool_name: 'delete_path', arguments_summary: long }, 'chat');
    await label.waitFor();
    expect(await label.innerText()).toBe(`删除文件: ${long}`);
    const size = await label.evaluate((el) => ({ scroll: el.scrollHeight, client: el.clientHeight, wide: el.scrollWidth > el.clientWidth }));
    expect(size.scroll).toBeGreaterThan(size.client);
    expect(size.wide).toBe(false);
    expect(await shows('victim.txt')).toBe(true);
    // The card takes the end as seen on its scroll event, which the browser
    // sends once a frame: scrolled back within the same frame, it never saw
    // the end. "允许" takes a click once it has.
    await page.waitForFunction(() =>
      [...document.querySelectorAll('button')].some((b) => b.textContent?.trim() === '允许' && !b.disabled),
    );
    expect(await shows('/home/u/deep/')).toBe(true);
    const row = await page.getByTestId('tool-row').boundingBox();
    expect(row!.y + row!.height).toBeLessThanOrEqual(480);
    const since = bridge.calls.length;
    await page.getByRole('button', { name: '允许' }).click();
    expect((await bridge.waitForCall('tool_confirm_response', { since })).args).toEqual({ requestId: 'req-call-9', approved: true });
    await page.close();
  }, 60_000);

  it('the shortcut field refuses Ctrl+C and commits Alt+K with update_hotkeys', async () => {
    const page = await bridge.open(browser, 'settings', { viewport: { width: 820, height: 580 } });
    await settleIn(page);
    await page.getByRole('button', { name: '快捷键' }).click();
    const field = page.getByLabel('语音输入（切换） shortcut');
    await field.click();
    await page.getByText('请按下想修改的按键组合').waitFor();
    await page.keyboard.press('Control+c');
    await page.getByText('此快捷键已被系统保留，请使用其他组合键').waitFor();
    expect(await field.inputValue()).toBe('Alt+Period');
    expect(bridge.callsOf('update_hotkeys', 'settings')).toHaveLength(0);

    const since = bridge.calls.length;
    await field.click();
    await page.keyboard.down('Alt');
    await page.keyboard.press('k');
    await page.keyboard.up('Alt');
    const section = { ...defaultConfig().hotkey, toggle: 'Alt+K' };
    expect((await bridge.waitForCall('update_config', { since })).args).toEqual({ partial: { hotkey: section }, withHistory: false });
    expect((await bridge.waitForCall('update_hotkeys', { since })).args).toEqual({ config: section });
    await page.close();
  }, 60_000);

  it('Tab moves from a shortcut field to the next one and becomes no shortcut; Enter alone is refused as a typing key', async () => {
    const page = await bridge.open(browser, 'settings', { viewport: { width: 820, height: 580 } });
    await settleIn(page);
    await page.getByRole('button', { name: '快捷键' }).click();
    const since = bridge.calls.length;
    await page.getByLabel('语音输入（切换） shortcut').click();
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('翻译输入（切换） shortcut');
    await page.keyboard.press('Enter');
    await page.getByText('此键用于打字，请搭配 Ctrl 或 Alt 使用').waitFor();
    expect(await page.getByLabel('语音输入（切换） shortcut').inputValue()).toBe('Alt+Period');
    expect(await page.getByLabel('翻译输入（切换） shortcut').inputValue()).toBe('Alt+Slash');
    expect(bridge.callsOf('update_config').filter((c) => bridge.calls.indexOf(c) >= since)).toHaveLength(0);
    await page.close();
  }, 60_000);

  it('a theme chosen in the settings window reaches the main window at once', async () => {
    const context = await browser.newContext({ viewport: { width: 900, height: 640 } });
    const main = await bridge.open(browser, 'main', { context });
    const settings = await bridge.open(browser, 'settings', { context });
    await settleIn(settings);
    const dark = (page: Page) => page.evaluate(() => document.documentElement.classList.contains('dark'));
    expect([await dark(main), await dark(settings)]).toEqual([true, true]);
    await settings.getByRole('button', { name: '浅色' }).click();
    await main.waitForFunction(() => !document.documentElement.classList.contains('dark'));
    expect(await dark(settings)).toBe(false);
    await settings.getByRole('button', { name: '深色' }).click();
    await main.waitForFunction(() => document.documentElement.classList.contains('dark'));
    await context.close();
  }, 60_000);

  it('a model download: the bar follows "stt:download_progress"; at 100 the card offers delete', async () => {
    let downloaded = false;
    bridge.on('get_stt_models', () => [{ id: 'sensevoice-small', name: 'SenseVoice Small', description: '', size: 234,
      languages: ['zh'], downloaded }]);
    bridge.answer('get_vad_status', { downloaded: true, size: 2 });
    let finish: () => void = () => undefined;
    bridge.on('download_stt_model', () => new Promise<void>((r) => (finish = r)));
    const page = await bridge.open(browser, 'settings', { viewport: { width: 820, height: 580 } });
    await settleIn(page);
    await page.getByRole('button', { name: '语音识别' }).click();
    await page.getByText('已安装').waitFor();
    await page.getByRole('button', { name: '下载', exact: true }).click();
    await bridge.waitForCall('download_stt_model');
    bridge.emit('stt:download_progress', { modelId: 'sensevoice-small', percent: 37 }, 'settings');
    await page.getByText('正在下载… 37%').waitFor();
    const bar = await page.getByTestId('download-bar').boundingBox();
    const track = await page.getByTestId('download-bar').locator('..').boundingBox();
    expect(bar!.width / track!.width).toBeCloseTo(0.37, 2);
    downloaded = true;
    bridge.emit('stt:download_progress', { modelId: 'sensevoice-small', percent: 100 }, 'settings');
    await page.getByTestId('download-progress').waitFor({ state: 'detached' });
    await page.getByRole('button', { name: '删除模型' }).waitFor();
    finish();
    const since = bridge.calls.length;
    await page.getByTestId('engine-sensevoice-small').click();
    const write = await bridge.waitForCall('update_config', { since });
    expect(write.args.partial).toMatchObject({ stt: { provider: 'sensevoice', modelId: 'sensevoice-small' } });
    await page.close();
  }, 60_000);
});
