// @vitest-environment node
// Two windows writing one list on the real talvo in bridge mode: the main
// window's history and dictionary pages in Chromium, and the pill's history
// writer (ui/src/lib/history.ts) run in this process over a socket of its
// own as the window "floating". A change made between another window's read
// and its write is never undone by that write, however the two interleave.

import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page, WebSocketRoute } from 'playwright-core';
import { WebSocket } from 'ws';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { defaultConfig } from '../src/api/defaults';
import type { AppConfig, DictionaryWord, HistoryRecord } from '../src/api/types';
import { invoke, setTransport } from '../src/ipc';
import { BridgeTransport, bridgeSocketUrl, type SocketLike } from '../src/ipc/bridge';
import { buildHistoryRecord, saveHistoryRecord } from '../src/lib/history';
import { CHROMIUM, launchChromium } from './browser';
import { startTalvo, talvoBuilt, type RealTalvo } from './realTalvo';

const record = (id: string): HistoryRecord => ({
  id,
  createdAt: new Date().toISOString(),
  recordType: 'transcription',
  rawText: `raw ${id}`,
  polishedText: null,
  injectedText: `text ${id}`,
  chatTurns: [],
  poorQuality: false,
});

const dictation = (text: string) =>
  buildHistoryRecord({ recordType: 'transcription', rawText: text, polishedText: null, injectedText: text, chatTurns: [] });

// The main window's socket, passed through with the answer to one chosen
// `get_config` held back until the test lets it go, and its calls counted
// until answered.
class MainWindowSocket {
  private holdNext = false;
  private heldId: number | null = null;
  private heldAnswer: { send: () => void } | null = null;
  private heldSignal: (() => void) | null = null;
  private holdCall: string | null = null;
  private heldCall: (() => void) | null = null;
  unanswered = 0;

  route(ws: WebSocketRoute): void {
    const server = ws.connectToServer();
    ws.onMessage((m) => {
      const call = JSON.parse(String(m));
      if (typeof call.id === 'number') this.unanswered++;
      if (this.holdCall !== null && call.cmd === this.holdCall) {
        this.holdCall = null;
        this.heldCall = () => server.send(m);
        this.heldSignal?.();
        return;
      }
      if (this.holdNext && call.cmd === 'get_config') {
        this.holdNext = false;
        this.heldId = call.id;
      }
      server.send(m);
    });
    server.onMessage((m) => {
      const answer = JSON.parse(String(m));
      if ('id' in answer) this.unanswered--;
      if (this.heldId !== null && answer.id === this.heldId) {
        this.heldId = null;
        this.heldAnswer = { send: () => ws.send(m) };
        this.heldSignal?.();
        return;
      }
      ws.send(m);
    });
  }

  // The answer to the next `get_config` the page sends waits for release().
  holdNextRead(): Promise<void> {
    this.holdNext = true;
    return new Promise((resolve) => {
      this.heldSignal = resolve;
    });
  }

  // The next call of `cmd` the page sends reaches talvo only at release().
  holdNextCall(cmd: string): Promise<void> {
    this.holdCall = cmd;
    return new Promise((resolve) => {
      this.heldSignal = resolve;
    });
  }

  release(): void {
    this.heldAnswer?.send();
    this.heldAnswer = null;
    this.heldCall?.();
    this.heldCall = null;
    this.heldSignal = null;
  }
}

describe.skipIf(!existsSync(CHROMIUM) || !talvoBuilt())('two windows writing one list on the real talvo', () => {
  let talvo: RealTalvo;
  let browser: Browser;
  let page: Page;
  const socket = new MainWindowSocket();

  beforeAll(async () => {
    const config = defaultConfig();
    config.general.onboardingCompleted = true;
    config.history.records = [record('keep'), record('drop')];
    config.dictionary = { words: [{ id: 'w1', text: '大模型', source: 'manual', frequency: 2 }] };
    talvo = await startTalvo(config);
    const host = new URL(talvo.base).host;
    setTransport(
      new BridgeTransport(bridgeSocketUrl(host, 'floating', talvo.token), (u) => new WebSocket(u) as unknown as SocketLike),
    );
    browser = await launchChromium(join(talvo.work, 'chromium'));
    page = await browser.newPage();
    await page.routeWebSocket(/\/ipc\?/, (ws) => socket.route(ws));
    await page.goto(talvo.url('main'));
  }, 60_000);

  afterAll(async () => {
    setTransport(null);
    await browser?.close();
    if (talvo) expect(await talvo.stop()).toBe(0);
  }, 30_000);

  const stored = () => talvo.storedConfig();
  const nav = (name: string) => page.getByRole('navigation').getByRole('button', { name, exact: true }).click();
  const entries = () => page.getByTestId('history-entry');

  it('a record the pill writes while the history page deletes one it showed stays, and the deleted one stays gone', async () => {
    await nav('历史记录');
    await expect.poll(() => entries().count(), { timeout: 15_000 }).toBe(2);
    const held = socket.holdNextCall('remove_history_records');
    await entries().filter({ hasText: 'text drop' }).getByRole('button', { name: '删除记录' }).click();
    await held;
    // The page's deletion is on its way; the pill writes meanwhile.
    const written = dictation('written meanwhile');
    await saveHistoryRecord(written);
    expect(stored().history.records.map((r) => r.id)).toEqual([written.id, 'keep', 'drop']);
    socket.release();
    await expect.poll(() => stored().history.records.map((r) => r.id), { timeout: 15_000 }).toEqual([written.id, 'keep']);
    await expect.poll(() => entries().count(), { timeout: 15_000 }).toBe(2);
  }, 60_000);

  it('a word learned while the dictionary page edits a description from an older read stays, and so does the edit', async () => {
    await nav('词典');
    const rows = page.getByTestId('dictionary-word');
    await expect.poll(() => rows.count(), { timeout: 15_000 }).toBe(1);
    await rows.filter({ hasText: '大模型' }).getByRole('button', { name: '编辑' }).click();
    const dialog = page.getByRole('dialog', { name: '编辑词语' });
    await dialog.getByLabel('描述').fill('LLM');
    const held = socket.holdNextRead();
    await dialog.getByRole('button', { name: '保存' }).click();
    await held;
    // A learned word put in front of the stored list, as the back end adds it.
    const learned: DictionaryWord = { id: 'learned-1', text: 'Kubernetes', source: 'auto', description: '容器编排', frequency: 0 };
    const now = await invoke<AppConfig>('get_config');
    await invoke('update_config', { partial: { dictionary: { words: [learned, ...now.dictionary.words] } } });
    socket.release();
    await expect
      .poll(() => stored().dictionary.words.map((w) => [w.id, w.description ?? null]), { timeout: 15_000 })
      .toEqual([
        ['learned-1', '容器编排'],
        ['w1', 'LLM'],
      ]);
    expect(stored().dictionary.words[1].frequency).toBe(2);
  }, 60_000);

  it('200 deletes by id from the main window and 200 records from the pill at once: exactly the records not deleted remain, config.json whole', async () => {
    const doomed = Array.from({ length: 200 }, (_, i) => record(`burst-del-${i}`));
    const before = await invoke<AppConfig>('get_config');
    await invoke('update_config', { partial: { history: { records: [...doomed, ...before.history.records] } } });
    await nav('历史记录');
    const kept = before.history.records.map((r) => r.id);
    await entries().filter({ hasText: 'text burst-del-0' }).waitFor({ timeout: 15_000 });

    // The main window's deletions by id, one call per record as its page
    // sends them, over a socket of its own, while the pill writes.
    const mainWindow = new BridgeTransport(
      bridgeSocketUrl(new URL(talvo.base).host, 'main', talvo.token),
      (u) => new WebSocket(u) as unknown as SocketLike,
    );
    const written = Array.from({ length: 200 }, (_, i) => dictation(`burst new ${i}`));
    const removed = Promise.all(doomed.map((r) => mainWindow.invoke('remove_history_records', { ids: [r.id] })));
    const [counts] = await Promise.all([removed, Promise.all(written.map((r) => saveHistoryRecord(r)))]);
    expect(counts).toEqual(doomed.map(() => 1));

    // The pill's records newest first, then the records that were kept.
    const expected = [...written.map((r) => r.id).reverse(), ...kept];
    await expect
      .poll(() => (socket.unanswered === 0 ? stored().history.records.map((r) => r.id) : null), { timeout: 120_000 })
      .toEqual(expected);
    const text = readFileSync(talvo.configFile, 'utf8');
    const file = JSON.parse(text) as AppConfig;
    expect(file.history.records.map((r) => r.id)).toEqual(expected);
    expect((await invoke<AppConfig>('get_config')).history.records.map((r) => r.id)).toEqual(expected);
    expect(file.stats.totalCharsRaw).toBe(before.stats.totalCharsRaw + written.reduce((n, r) => n + r.rawText.length, 0));
    // The page shows the newest record first once it has read the list again.
    await entries().first().filter({ hasText: 'burst new 199' }).waitFor({ timeout: 15_000 });
  }, 180_000);
});

