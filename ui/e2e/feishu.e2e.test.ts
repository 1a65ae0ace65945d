// @vitest-environment node
// The Feishu window's page in headless Chromium against the stand-in bridge:
// hostile messages stay inert under the page's policy, and the terminal
// widget carries typed bytes to the shell and its output back.

import { existsSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { CHROMIUM, launchChromium } from './browser';
import { StandInBridge } from './standInBridge';

const OWN = 'ou_me';

function msg(messageId: string, content: string, isMarkdown: boolean) {
  return {
    messageId,
    chatId: 'oc_1',
    senderId: 'ou_other',
    senderName: 'Mallory',
    content,
    isMarkdown,
    timestamp: Date.UTC(2025, 5, 10, 1, 13),
    chatType: 'group',
    needsReply: true,
  };
}

describe.skipIf(!existsSync(CHROMIUM))('the Feishu window in Chromium', () => {
  let bridge: StandInBridge;
  let browser: Browser;
  let remote: Server;
  let remoteBase = '';
  const remoteRequests: string[] = [];

  beforeAll(async () => {
    // Stands for a remote server that a message's image or link points at.
    remote = createServer((req, res) => {
      remoteRequests.push(req.url ?? '');
      res.writeHead(200, { 'Content-Type': 'image/png' });
      res.end();
    });
    await new Promise<void>((r) => remote.listen(0, '127.0.0.1', r));
    remoteBase = `http://127.0.0.1:${(remote.address() as { port: number }).port}`;

    bridge = await StandInBridge.start();
    const hostile = [
      msg('m1', '<script>alert("script")</script>', true),
      msg('m2', `hi <img src="${remoteBase}/onerror.png" onerror="alert('img')">`, true),
      msg('m3', '[js](javascript:alert("js")) and [data](data:text/html,<script>alert(1)</script>)', true),
      msg('m4', `<a href="${remoteBase}/anchor">anchor</a>`, true),
      msg('m5', `![remote](${remoteBase}/remote.png)`, true),
      msg('m6', `<img src="${remoteBase}/plain.png" onerror="alert(2)">`, false),
      msg('m7', '[safe](https://example.com/path) and **bold**', true),
    ];
    bridge
      .answer('feishu_auth_status', JSON.stringify({ logged_in: true, user_open_id: OWN, cli: 'lark-cli', raw: '' }))
      .answer('feishu_list_chats', [{ chatId: 'oc_1', name: '测试群', chatType: 'group', unreadCount: 0 }])
      .answer('feishu_fetch_messages', hostile)
      .answer('feishu_start_watcher', null)
      .answer('feishu_stop_watcher', null)
      .answer('feishu_fetch_inbox', [
        { chatId: 'oc_1', chatName: '测试群', chatType: 'group', messages: hostile.slice(0, 3), draft: null },
      ])
      .answer('terminal_spawn', null)
      .answer('terminal_resize', null)
      .answer('terminal_kill', null)
      // The stand-in shell echoes what it is sent.
      .on('terminal_write', (args) => {
        bridge.emit('terminal:data', args.data, 'feishu');
        return null;
      });
    browser = await launchChromium(bridge.folder);
  }, 120_000);

  afterAll(async () => {
    await browser?.close();
    await bridge?.close();
    await new Promise((r) => (remote ? remote.close(r) : r(null)));
  });

  async function openFeishu(clipboard = false): Promise<{ page: Page; dialogs: string[] }> {
    const page = await bridge.open(browser, 'feishu', { clipboard, viewport: { width: 1000, height: 700 } });
    const dialogs: string[] = [];
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      void d.dismiss().catch(() => {});
    });
    return { page, dialogs };
  }

  it('hostile messages fire no dialog, reach no remote server and leave only the safe link', async () => {
    const { page, dialogs } = await openFeishu();
    await page.getByTestId('message').nth(6).waitFor();
    await page.getByTestId('inbox-card').waitFor({ state: 'attached' });
    // Whatever looks like a link is clicked.
    for (const text of ['js', 'data']) await page.getByText(text, { exact: true }).first().click();
    for (const i of [1, 3, 4, 5]) await page.getByTestId('message').nth(i).click();
    await page.waitForTimeout(500);

    expect(dialogs).toEqual([]);
    expect(remoteRequests).toEqual([]);
    const conversation = page.getByTestId('conversation');
    expect(await conversation.locator('script, img, iframe').count()).toBe(0);
    const links = conversation.locator('a');
    expect(await links.count()).toBe(1);
    expect(await links.getAttribute('href')).toBe('https://example.com/path');
    expect(await links.getAttribute('rel')).toBe('noopener noreferrer');
    expect(await conversation.textContent()).toContain('<script>alert("script")</script>');
    expect(bridge.policyViolations).toEqual([]);

    // The checks above can see a violation: a picture loaded by a script
    // from a plain-http server is refused and reported.
    await page.evaluate((src) => {
      new Image().src = src;
    }, `${remoteBase}/probe.png`);
    await expect.poll(() => bridge.policyViolations.length).toBe(1);
    expect(remoteRequests).toEqual([]);
    bridge.policyViolations.length = 0;
    await page.close();
  }, 60_000);

  it("no window's page breaks the policy", async () => {
    // Pages that call nothing never open a socket, so they are loaded plainly.
    const violations: string[] = [];
    const page = await browser.newPage();
    page.on('console', (m) => {
      if (m.text().includes('Content Security Policy')) violations.push(`${page.url()}: ${m.text()}`);
    });
    for (const label of ['main', 'floating', 'settings', 'dictionary-toast', 'fallback', 'chat', 'feishu']) {
      await page.goto(bridge.url(label));
      await page.locator(`[data-page]`).first().waitFor({ state: 'attached' });
      await page.waitForTimeout(300);
    }
    await page.close();
    expect(violations).toEqual([]);
  }, 120_000);

  it('the terminal echoes typed bytes, Chinese included', async () => {
    const { page } = await openFeishu();
    await page.getByTestId('terminal-toggle').click();
    await bridge.waitForCall('terminal_resize', { window: 'feishu' });
    await page.locator('.xterm-helper-textarea').focus();
    await page.keyboard.type('echo 你好');
    await expect
      .poll(() => page.locator('.xterm-rows').textContent(), { timeout: 5000 })
      .toContain('echo 你好');
    const sent = bridge.callsOf('terminal_write', 'feishu').flatMap((c) => c.args.data as number[]);
    expect(Buffer.from(sent).toString('utf8')).toBe('echo 你好');
    const resize = bridge.callsOf('terminal_resize', 'feishu')[0].args;
    expect(resize.rows).toBeGreaterThan(3);
    expect(resize.cols).toBeGreaterThan(40);
    expect(bridge.policyViolations).toEqual([]);
    await page.getByTestId('terminal-toggle').click();
    await bridge.waitForCall('terminal_kill', { window: 'feishu' });
    await page.close();
  }, 60_000);
  it('answers land in the chat they were asked for: a draft, a send and a read held while the user moves on', async () => {
    const chats = [
      { chatId: 'oc_a', name: '甲群', chatType: 'group', unreadCount: 0 },
      { chatId: 'oc_b', name: '乙群', chatType: 'group', unreadCount: 0 },
    ];
    const said = (chatId: string, content: string) => ({ ...msg(`${chatId}-${content}`, content, false), chatId });
    // A test-held answer: the call waits until the test lets it go.
    const held: { cmd: string; chatId: string; release: () => void }[] = [];
    const hold = (cmd: string, chatId: string, value: unknown) =>
      new Promise((resolve) => held.push({ cmd, chatId, release: () => resolve(value) }));
    const release = async (cmd: string, chatId: string) => {
      await expect.poll(() => held.some((h) => h.cmd === cmd && h.chatId === chatId)).toBe(true);
      const i = held.findIndex((h) => h.cmd === cmd && h.chatId === chatId);
      held.splice(i, 1)[0].release();
    };
    let holdReadsOf: string | null = null;
    bridge
      .answer('feishu_list_chats', chats)
      .on('feishu_fetch_messages', ({ chatId }) => {
        const list = [said(chatId as string, `${chatId} 的消息`)];
        return chatId === holdReadsOf ? hold('read', chatId as string, list) : list;
      })
      .on('feishu_generate_reply', ({ messages }) =>
        hold('draft', (messages as { chatId: string }[])[0].chatId, { messageId: 'm', chatId: 'oc_a', draft: '给甲的草稿', edited: false }))
      .on('feishu_send_reply', ({ chatId }) => hold('send', chatId as string, null));

    const { page } = await openFeishu();
    const box = page.getByTestId('reply-input');
    const conversation = page.getByTestId('conversation');
    const select = async (chatId: string) => {
      const since = bridge.calls.length;
      await page.locator(`[data-chat-id="${chatId}"]`).click();
      // The selection reloads the chat list, which loads the chat again.
      await bridge.waitForCall('feishu_list_chats', { since });
      await expect.poll(() => bridge.callsOf('feishu_fetch_messages').filter((c) => bridge.calls.indexOf(c) >= since).length).toBeGreaterThanOrEqual(2);
      await page.getByTestId('conversation-name').filter({ hasText: chats.find((c) => c.chatId === chatId)!.name }).waitFor();
    };
    await conversation.getByText('oc_a 的消息').waitFor();

    // A draft asked for 甲 arrives after the move to 乙.
    await page.getByTestId('generate').click();
    await select('oc_b');
    await conversation.getByText('oc_b 的消息').waitFor();
    await release('draft', 'oc_a');
    await expect.poll(() => page.getByTestId('generate').isEnabled()).toBe(true);
    expect(await box.inputValue()).toBe('');
    expect(await page.getByTestId('send').isDisabled()).toBe(true);

    // A send to 甲 finishes while the user writes in 乙.
    await select('oc_a');
    await box.fill('给甲');
    await page.getByTestId('send').click();
    await bridge.waitForCall('feishu_send_reply');
    await select('oc_b');
    await box.fill('正在给乙写');
    const reads = bridge.callsOf('feishu_fetch_messages').length;
    await release('send', 'oc_a');
    await expect.poll(() => page.getByTestId('send').isEnabled()).toBe(true);
    expect(await box.inputValue()).toBe('正在给乙写');
    expect(await conversation.textContent()).toContain('oc_b 的消息');
    expect(bridge.callsOf('feishu_fetch_messages').length).toBe(reads);
    expect(bridge.callsOf('feishu_send_reply').map((c) => c.args)).toEqual([{ chatId: 'oc_a', text: '给甲' }]);

    // A slow read of 甲 answers after 乙 was chosen and shown.
    holdReadsOf = 'oc_a';
    await page.locator('[data-chat-id="oc_a"]').click();
    await expect.poll(() => held.filter((h) => h.cmd === 'read').length).toBeGreaterThan(0);
    holdReadsOf = null;
    await select('oc_b');
    await conversation.getByText('oc_b 的消息').waitFor();
    while (held.some((h) => h.cmd === 'read')) await release('read', 'oc_a');
    // Answers come in order: once a later one shows, the read's was handled.
    await page.getByTestId('diagnostics').click();
    await page.getByTestId('diagnostics-strip').waitFor();
    expect(await conversation.textContent()).toContain('oc_b 的消息');
    expect(await conversation.textContent()).not.toContain('暂无消息');
    await page.close();
  }, 60_000);

  // A shell that asked for bracketed paste gets Ctrl+V's text between the
  // paste marks: a copied line break is part of the paste, not an Enter.
  it('Ctrl+V reaches a shell that asked for it as one bracketed paste', async () => {
    const { page } = await openFeishu(true);
    const since = bridge.calls.length;
    await page.getByTestId('terminal-toggle').click();
    await bridge.waitForCall('terminal_resize', { window: 'feishu', since });
    // What bash prints when its line editor starts.
    bridge.emit('terminal:data', Array.from(Buffer.from('\x1b[?2004h$ ')), 'feishu');
    await expect.poll(() => page.locator('.xterm-rows').textContent(), { timeout: 5000 }).toContain('$');
    await page.evaluate(() => navigator.clipboard.writeText('echo looks-harmless\ntouch FILE'));
    const writes = bridge.callsOf('terminal_write', 'feishu').length;
    await page.locator('.xterm-helper-textarea').focus();
    await page.keyboard.press('Control+v');
    await expect.poll(() => bridge.callsOf('terminal_write', 'feishu').length, { timeout: 5000 }).toBeGreaterThan(writes);
    const sent = bridge.callsOf('terminal_write', 'feishu').slice(writes).flatMap((c) => c.args.data as number[]);
    expect(Buffer.from(sent).toString('utf8')).toBe('\x1b[200~echo looks-harmless\rtouch FILE\x1b[201~');
    await page.getByTestId('terminal-toggle').click();
    await bridge.waitForCall('terminal_kill', { window: 'feishu', since });
    await page.close();
  }, 60_000);
});
