// @vitest-environment node
// The shortcut fields of the settings window on the real talvo in bridge
// mode: another action's shortcut and a key that types are refused where
// they are made, the back end refuses a key that types or a text that does
// not parse in its own commands too, and every registration that fails (the
// bridge has no global shortcuts) is shown under its own field, and at
// start on the main window's home page.

import { existsSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { defaultConfig } from '../src/api/defaults';
import { CHROMIUM, launchChromium } from './browser';
import { BridgeClient, recordPageCalls, startTalvo, talvoBuilt, type RealTalvo } from './realTalvo';

const TYPING = "is needed for typing; hold Control, Alt or Super with it";

describe.skipIf(!existsSync(CHROMIUM) || !talvoBuilt())('shortcut fields on the real talvo', () => {
  let talvo: RealTalvo;
  let browser: Browser;
  let page: Page;
  let calls: ReturnType<typeof recordPageCalls>;

  beforeAll(async () => {
    const config = defaultConfig();
    config.general.onboardingCompleted = true;
    talvo = await startTalvo(config);
    browser = await launchChromium(join(talvo.work, 'chromium'));
    page = await browser.newPage({ viewport: { width: 820, height: 580 } });
    calls = recordPageCalls(page);
    const socket = page.waitForEvent('websocket');
    await page.goto(talvo.url('settings'));
    await socket;
    await page.getByRole('button', { name: '快捷键' }).click();
  }, 60_000);

  afterAll(async () => {
    await browser?.close();
    if (talvo) expect(await talvo.stop()).toBe(0);
  }, 30_000);

  // The innermost box holding the field: its row.
  const row = (title: string) => page.locator('div.rounded-xl', { has: page.getByLabel(`${title} shortcut`) }).last();

  async function press(title: string, chord: string) {
    const field = page.getByLabel(`${title} shortcut`);
    await field.click();
    await row(title).getByText('请按下想修改的按键组合').waitFor();
    await page.keyboard.press(chord);
  }

  it("another action's shortcut and a lone typing key are refused in the field, and nothing is saved", async () => {
    await press('翻译输入（切换）', 'Alt+Period');
    await expect
      .poll(() => row('翻译输入（切换）').getByTestId('shortcut-reserved').textContent(), { timeout: 5000 })
      .toBe('此快捷键已用于「语音输入（切换）」，请使用其他组合键');
    expect(await page.getByLabel('翻译输入（切换） shortcut').inputValue()).toBe('Alt+Slash');

    await press('语音输入（切换）', 'k');
    await expect
      .poll(() => row('语音输入（切换）').getByTestId('shortcut-reserved').textContent(), { timeout: 5000 })
      .toBe('此键用于打字，请搭配 Ctrl 或 Alt 使用');
    expect(calls.filter((c) => c.cmd === 'update_config' || c.cmd === 'update_hotkeys')).toEqual([]);
    expect(talvo.storedConfig().hotkey).toEqual(defaultConfig().hotkey);
  }, 60_000);

  it('the back end refuses a key that types or a text that does not parse in the settings and hotkey commands, and keeps the stored shortcuts', async () => {
    const client = await BridgeClient.connect(talvo, 'settings');
    try {
      const hotkey = { ...defaultConfig().hotkey, toggleChat: 'Delete' };
      await expect(client.call('update_config', { partial: { hotkey } })).rejects.toThrow(
        `Hotkey error: Invalid toggle_chat shortcut 'Delete': \`Delete\` ${TYPING}`,
      );
      await expect(client.call('update_hotkeys', { config: { ...hotkey, toggleChat: '', toggle: 'K' } })).rejects.toThrow(
        `Invalid toggle shortcut 'K': \`KeyK\` ${TYPING}`,
      );
      // A text that does not parse would leave that action with no shortcut
      // after the next start.
      await expect(
        client.call('update_config', { partial: { hotkey: { ...defaultConfig().hotkey, toggleTranslate: 'Alt+' } } }),
      ).rejects.toThrow("Hotkey error: Invalid toggle_translate shortcut 'Alt+': empty key name");
      await expect(client.call('update_hotkeys', { config: { ...defaultConfig().hotkey, toggle: '' } })).rejects.toThrow(
        "Invalid toggle shortcut '': empty key name",
      );
    } finally {
      client.close();
    }
    expect(talvo.storedConfig().hotkey).toEqual(defaultConfig().hotkey);
  }, 30_000);

  it('every registration that fails is shown under its own field, whichever field asked', async () => {
    await press('随便说（切换）', 'Control+k');
    await expect.poll(() => talvo.storedConfig().hotkey.toggleChat, { timeout: 15_000 }).toBe('Ctrl+K');
    const rows: [string, string][] = [
      ['语音输入（切换）', 'toggle'],
      ['翻译输入（切换）', 'toggle_translate'],
      ['随便说（切换）', 'toggle_chat'],
    ];
    for (const [title, label] of rows) {
      await expect
        .poll(() => row(title).getByTestId('shortcut-failed').textContent(), { timeout: 15_000 })
        .toBe(`Failed to register ${label} shortcut: global shortcuts is not supported by the browser bridge`);
    }
    // Saved as chosen: a failed registration is no refusal.
    expect(await page.getByTestId('shortcut-reserved').count()).toBe(0);
    expect(await page.getByLabel('随便说（切换） shortcut').inputValue()).toBe('Ctrl+K');
  }, 60_000);

  it('Meta with K is captured as Super+K, which the back end takes and saves', async () => {
    await press('随便说（切换）', 'Meta+k');
    await expect.poll(() => talvo.storedConfig().hotkey.toggleChat, { timeout: 15_000 }).toBe('Super+K');
    // The field shows it once the page has the saved settings back.
    await expect
      .poll(() => page.getByLabel('随便说（切换） shortcut').inputValue(), { timeout: 15_000 })
      .toBe('Super+K');
    expect(await page.getByTestId('shortcut-reserved').count()).toBe(0);
  }, 60_000);

  it('at start the main window shows the shortcuts that could not be registered, with the way to change them', async () => {
    const main = await browser.newPage({ viewport: { width: 1100, height: 760 } });
    try {
      const socket = main.waitForEvent('websocket');
      await main.goto(talvo.url('main'));
      await socket;
      const card = main.getByTestId('shortcuts-card');
      await card.waitFor({ timeout: 30_000 });
      expect(await card.getByText('快捷键未生效').count()).toBe(1);
      for (const field of ['toggle', 'toggleTranslate', 'toggleChat']) {
        expect(await main.getByTestId(`shortcut-failure-${field}`).textContent()).toContain(
          'global shortcuts is not supported by the browser bridge',
        );
      }
      await card.getByRole('button', { name: '更换快捷键' }).click();
      await main.getByTestId('settings-modal').waitFor();
    } finally {
      await main.close();
    }
  }, 60_000);
});

// An older version saved a chat shortcut that no longer parses: the main
// window's registration repairs it to its default and saves that, and then
// every registration fails (the bridge has none). The repair is announced
// all the same, and the chat failure shows under the repaired text.
describe.skipIf(!existsSync(CHROMIUM) || !talvoBuilt())('a stored shortcut repaired at start on the real talvo', () => {
  let talvo: RealTalvo;
  let browser: Browser;

  beforeAll(async () => {
    const config = defaultConfig();
    config.general.onboardingCompleted = true;
    config.hotkey.toggleChat = 'Meta+K';
    talvo = await startTalvo(config);
    browser = await launchChromium(join(talvo.work, 'chromium'));
  }, 60_000);

  afterAll(async () => {
    await browser?.close();
    if (talvo) expect(await talvo.stop()).toBe(0);
  }, 30_000);

  it('the repair is announced and the failure shows under the chat field with its new text', async () => {
    const main = await browser.newPage({ viewport: { width: 1100, height: 760 } });
    const socket = main.waitForEvent('websocket');
    await main.goto(talvo.url('main'));
    await socket;
    const failure = 'Failed to register toggle_chat shortcut: global shortcuts is not supported by the browser bridge';

    const banner = main.getByTestId('hotkey-banner');
    await banner.waitFor({ timeout: 30_000 });
    expect(await banner.textContent()).toBe(
      '⚠检测到 1 个无效热键已自动修正：toggleChat（Meta+K → Alt+Space），请前往设置确认。✕',
    );
    expect(talvo.storedConfig().hotkey).toEqual(defaultConfig().hotkey);

    // On the home page once the settings hold the repaired text.
    const chatFailure = main.getByTestId('shortcut-failure-toggleChat');
    await chatFailure.waitFor({ timeout: 30_000 });
    expect(await chatFailure.textContent()).toBe(`随便说Alt + Space${failure}`);

    await main.getByTestId('shortcuts-card').getByRole('button', { name: '更换快捷键' }).click();
    const modal = main.getByTestId('settings-modal');
    await modal.getByRole('button', { name: '快捷键' }).click();
    const field = modal.getByLabel('随便说（切换） shortcut');
    expect(await field.inputValue()).toBe('Alt+Space');
    // The innermost box holding the field: its row.
    const chatRow = modal.locator('div.rounded-xl', { has: main.getByLabel('随便说（切换） shortcut') }).last();
    expect(await chatRow.getByTestId('shortcut-failed').textContent()).toBe(failure);
  }, 60_000);
});
