// @vitest-environment node
// The built page in a real headless Chromium, talking to a stand-in bridge:
// files served as the shell serves them (unknown paths fall back to the page)
// and the WebSocket protocol with its token check.

import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { WebSocketServer } from 'ws';
import { defaultConfig } from '../src/api/defaults';
import { CHROMIUM, launchChromium } from './browser';

const TOKEN = 'e2e-token';
const NOT_MANAGED = 'state not managed for field `state` on command `app_is_ready`';
const TYPES: Record<string, string> = {
  '/index.html': 'text/html',
  '/assets/index.js': 'text/javascript',
  '/assets/index.css': 'text/css',
};

describe.skipIf(!existsSync(CHROMIUM))('the built page in Chromium', () => {
  const work = mkdtempSync(join(tmpdir(), 'talvo-e2e-'));
  const dist = join(work, 'dist');
  let server: Server;
  let wss: WebSocketServer;
  let browser: Browser;
  let base = '';
  let ready = false;
  const connections: string[] = [];
  const sockets = new Set<import('ws').WebSocket>();

  beforeAll(async () => {
    const built = spawnSync(join('node_modules', '.bin', 'vite'), ['build', '--logLevel', 'error'], {
      env: { ...process.env, TALVO_UI_OUT_DIR: dist },
      encoding: 'utf8',
    });
    expect(built.status, built.stderr).toBe(0);

    server = createServer((req, res) => {
      const path = new URL(req.url ?? '/', 'http://x').pathname;
      const file = Object.hasOwn(TYPES, path) ? path : '/index.html';
      res.writeHead(200, { 'Content-Type': TYPES[file] });
      res.end(readFileSync(join(dist, file)));
    });
    wss = new WebSocketServer({ noServer: true });
    server.on('upgrade', (req, socket, head) => {
      const url = new URL(req.url ?? '/', 'http://x');
      if (url.pathname !== '/ipc' || url.searchParams.get('token') !== TOKEN) {
        socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
        return;
      }
      wss.handleUpgrade(req, socket, head, (ws) => {
        connections.push(url.searchParams.get('window') ?? '');
        sockets.add(ws);
        ws.on('close', () => sockets.delete(ws));
        ws.on('message', (raw) => {
          const { id, cmd } = JSON.parse(String(raw));
          const answer =
            cmd === 'app_is_ready'
              ? ready ? { ok: true, value: true } : { ok: false, error: NOT_MANAGED }
              : cmd === 'get_config'
                ? { ok: true, value: { ...defaultConfig(), hotkey: { toggle: 'Ctrl+Alt+K', toggleTranslate: '', toggleChat: '' } } }
                : { ok: false, error: `Command ${cmd} not found` };
          ws.send(JSON.stringify({ id, ...answer }));
        });
      });
    });
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
    base = `http://127.0.0.1:${(server.address() as { port: number }).port}`;

    browser = await launchChromium(work);
  }, 120_000);

  afterAll(async () => {
    await browser?.close();
    for (const s of sockets) s.terminate();
    wss?.close();
    await new Promise((r) => (server ? server.close(r) : r(null)));
    rmSync(work, { recursive: true, force: true });
  });

  it('the main window waits for "app:ready", then shows a value read with get_config', async () => {
    const page = await browser.newPage();
    await page.goto(`${base}/?token=${TOKEN}&window=main`);
    await expect.poll(() => connections.includes('main')).toBe(true);
    expect(await page.getByTestId('settings-state').textContent()).toBe('正在连接…');
    ready = true;
    for (const s of sockets) s.send(JSON.stringify({ event: 'app:ready', payload: null }));
    await page.getByTestId('hotkey-toggle').waitFor();
    expect(await page.getByTestId('hotkey-toggle').textContent()).toBe('Ctrl + Alt + K');
    expect(await page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(true);
    await page.close();
  }, 30_000);

  it('another label on another path shows its own page', async () => {
    const page = await browser.newPage();
    await page.goto(`${base}/anything?token=${TOKEN}&window=floating`);
    await page.locator('[data-page]').first().waitFor();
    expect(await page.locator('[data-page]').getAttribute('data-page')).toBe('浮动录音条');
    await page.close();
  }, 30_000);

  it('a page opened without the token gets nothing', async () => {
    const before = connections.length;
    const page = await browser.newPage();
    await page.goto(`${base}/?window=main`);
    await page.getByTestId('settings-state').waitFor();
    await page.waitForTimeout(300);
    expect(await page.getByTestId('settings-state').textContent()).toBe('正在连接…');
    expect(connections.length).toBe(before);
    await page.close();
  }, 30_000);
});
