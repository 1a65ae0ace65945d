// A stand-in for talvo's browser bridge, for driving the built page in
// headless Chromium: the files served as the bridge serves them (unknown paths
// fall back to the page), the WebSocket protocol with its token check,
// scripted answers, every call recorded with its window and events pushed to
// one window or to all.
//
//   const bridge = await StandInBridge.start();
//   bridge.answer('get_config', config).fail('inject_text', 'no focus');
//   const page = await bridge.open(browser, 'floating', { clock: true });
//   bridge.emit('session:state_changed', { state: 'recording' }, 'floating');
//   await bridge.waitForCall('show_floating_noactivate');
//
// By default `app_is_ready` succeeds, `get_config` answers the default
// settings, the window operations (`window:*`) succeed with null (the
// current monitor is `monitor`, 1920 × 1080 at scale 1) and anything else is
// refused as the dispatcher refuses an unknown name.

import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize, sep } from 'node:path';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { WebSocketServer, type WebSocket } from 'ws';
import { defaultConfig } from '../src/api/defaults';
import type { AppConfig } from '../src/api/types';

export const STAND_IN_TOKEN = 'stand-in-token';

// The policy the real bridge sends: the definitions' one with the page's
// inline scripts allowed by digest and the bridge's socket reachable.
export function bridgePolicy(html: string, host: string): string {
  const defs = JSON.parse(readFileSync(join(import.meta.dirname, '..', 'windows.json'), 'utf8'));
  const digests = [...html.matchAll(/<script(\s[^>]*)?>([\s\S]*?)<\/script>/gi)]
    .filter((m) => !/\ssrc\s*=/i.test(m[1] ?? ''))
    .map((m) => `'sha256-${createHash('sha256').update(m[2]).digest('base64')}'`);
  return (defs.app.security.csp as string)
    .replace(/script-src ([^;]*)/, (_, v) => `script-src ${[v, ...digests].join(' ')}`)
    .replace(/connect-src ([^;]*)/, (_, v) => `connect-src ${v} ws://${host}`);
}
export const NOT_MANAGED = 'state not managed for field `state` on command `app_is_ready`';

const TYPES: Record<string, string> = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

// The built file a request path names, or the page for any other path.
function builtFile(dist: string, path: string): string {
  const file = join(dist, normalize(path));
  const found = file.startsWith(dist + sep) && existsSync(file) && statSync(file).isFile();
  return found ? file : join(dist, 'index.html');
}

export interface StandInCall {
  window: string;
  cmd: string;
  args: Record<string, unknown>;
  // performance.now() of the test process when the call arrived.
  at: number;
}

// The answer to a call; a throw (or a rejection) is sent as the error text.
export type StandInHandler = (args: Record<string, unknown>, call: StandInCall) => unknown;

export interface MonitorAnswer {
  position: { x: number; y: number };
  size: { width: number; height: number };
  scaleFactor: number;
}

// Builds the page once per test process into `dir` (its own folder, so
// Vite's project lock between parallel test files is bypassed); a second try
// covers a build that collided with another one running at the same moment.
let built: Promise<string> | null = null;
function buildPage(dir: string): Promise<string> {
  built ??= new Promise((resolve, reject) => {
    const out = join(dir, 'dist');
    let stderr = '';
    for (let attempt = 0; attempt < 2; attempt++) {
      const r = spawnSync(join('node_modules', '.bin', 'vite'), ['build', '--logLevel', 'error', '--bypass-lock'], {
        env: { ...process.env, TALVO_UI_OUT_DIR: out },
        encoding: 'utf8',
      });
      if (r.status === 0) return resolve(out);
      stderr = r.stderr;
    }
    reject(new Error(`vite build failed: ${stderr}`));
  });
  return built;
}

// Stops a page's installed clock (it flows with real time until then).
export async function pauseClock(page: Page): Promise<void> {
  const now = await page.evaluate(() => Date.now());
  // A second ahead: the page's clock runs on while this call travels.
  await page.clock.pauseAt(now + 1_000);
}

export class StandInBridge {
  readonly calls: StandInCall[] = [];
  // Window labels in the order their sockets connected.
  readonly connections: string[] = [];
  // Content-security-policy violations the pages reported on their consoles.
  readonly policyViolations: string[] = [];
  // Whether `app_is_ready` succeeds; while false it answers the shell's
  // "state not managed" refusal.
  ready = true;
  monitor: MonitorAnswer | null = {
    position: { x: 0, y: 0 },
    size: { width: 1920, height: 1080 },
    scaleFactor: 1,
  };
  private readonly handlers = new Map<string, StandInHandler>();
  private readonly sockets = new Map<WebSocket, string>();
  private readonly waiters = new Set<() => void>();
  private base = '';

  private constructor(
    private readonly work: string,
    private readonly dist: string,
    private readonly server: Server,
    private readonly wss: WebSocketServer,
  ) {
    this.answer('get_config', defaultConfig());
  }

  static async start(): Promise<StandInBridge> {
    const work = mkdtempSync(join(tmpdir(), 'talvo-stand-in-'));
    const dist = await buildPage(work);
    const server = createServer();
    const wss = new WebSocketServer({ noServer: true });
    const bridge = new StandInBridge(work, dist, server, wss);
    server.on('request', (req, res) => {
      const path = new URL(req.url ?? '/', 'http://x').pathname;
      const file = builtFile(bridge.dist, path);
      const host = `127.0.0.1:${(server.address() as { port: number }).port}`;
      const page = readFileSync(join(bridge.dist, '/index.html'), 'utf8');
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)], 'Content-Security-Policy': bridgePolicy(page, host) });
      res.end(readFileSync(file));
    });
    server.on('upgrade', (req, socket, head) => {
      const url = new URL(req.url ?? '/', 'http://x');
      if (url.pathname !== '/ipc' || url.searchParams.get('token') !== STAND_IN_TOKEN) {
        socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
        return;
      }
      wss.handleUpgrade(req, socket, head, (ws) => bridge.accept(ws, url.searchParams.get('window') ?? ''));
    });
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
    bridge.base = `http://127.0.0.1:${(server.address() as { port: number }).port}`;
    return bridge;
  }

  // The folder for this bridge's files (a browser profile, say); removed by close().
  get folder(): string {
    return this.work;
  }

  get origin(): string {
    return this.base;
  }

  url(label: string, token: string | null = STAND_IN_TOKEN, extra: Record<string, string> = {}): string {
    const q = new URLSearchParams(token === null ? { window: label, ...extra } : { token, window: label, ...extra });
    return `${this.base}/?${q.toString()}`;
  }

  on(cmd: string, handler: StandInHandler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  // A back end that keeps what the pages write: `get_config` answers the
  // settings, `update_config` merges its sections into them. Returns the
  // reader of what is stored.
  keepSettings(config: AppConfig): () => AppConfig {
    let stored = structuredClone(config);
    this.on('get_config', () => stored).on('update_config', ({ partial }) => {
      const next = structuredClone(stored) as unknown as Record<string, object>;
      for (const [k, v] of Object.entries(partial as Record<string, object>)) next[k] = { ...next[k], ...v };
      stored = next as unknown as AppConfig;
      return stored;
    });
    return () => stored;
  }

  answer(cmd: string, value: unknown): this {
    return this.on(cmd, () => value);
  }

  fail(cmd: string, text: string): this {
    return this.on(cmd, () => {
      throw new Error(text);
    });
  }

  callsOf(cmd: string, window?: string): StandInCall[] {
    return this.calls.filter((c) => c.cmd === cmd && (window === undefined || c.window === window));
  }

  // Pushes an event to the windows of that label, or to every window.
  emit(event: string, payload: unknown = null, window?: string): void {
    const text = JSON.stringify({ event, payload });
    for (const [ws, label] of this.sockets) {
      if (window === undefined || label === window) ws.send(text);
    }
  }

  // Resolves with the first call (from `since` on) that matches.
  waitForCall(
    cmd: string,
    options: { window?: string; since?: number; timeoutMs?: number } = {},
  ): Promise<StandInCall> {
    const { window, since = 0, timeoutMs = 10_000 } = options;
    const find = () => this.callsOf(cmd, window).find((c) => this.calls.indexOf(c) >= since);
    return new Promise((resolve, reject) => {
      const check = () => {
        const hit = find();
        if (!hit) return;
        clearTimeout(timer);
        this.waiters.delete(check);
        resolve(hit);
      };
      const timer = setTimeout(() => {
        this.waiters.delete(check);
        reject(new Error(`no call of ${cmd} within ${timeoutMs} ms`));
      }, timeoutMs);
      this.waiters.add(check);
      check();
    });
  }

  // Resolves once a window of that label has connected.
  async waitForWindow(label: string, timeoutMs = 10_000): Promise<void> {
    const end = Date.now() + timeoutMs;
    while (!this.connections.includes(label)) {
      if (Date.now() > end) throw new Error(`window ${label} did not connect`);
      await new Promise((r) => setTimeout(r, 10));
    }
  }

  // Opens a window's page in a fresh context, or in `context` (whose pages
  // share local storage, as the windows of the desktop do). With `clock`, Playwright's
  // clock is installed first and paused once the page is connected, so the
  // page's timers run only when the test moves the clock on
  // (page.clock.runFor). `query` adds to the page address; `beforeLoad`
  // runs on the new page before it loads (to add init scripts, say).
  async open(
    browser: Browser,
    label: string,
    options: {
      clock?: boolean;
      clipboard?: boolean;
      viewport?: { width: number; height: number };
      query?: Record<string, string>;
      beforeLoad?: (page: Page) => Promise<unknown>;
      context?: BrowserContext;
    } = {},
  ): Promise<Page> {
    const context: BrowserContext = options.context ?? (await browser.newContext({ viewport: options.viewport ?? null }));
    if (options.clipboard) {
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: this.base });
    }
    const page = await context.newPage();
    // The browser may already be closing the context itself.
    if (!options.context) page.on('close', () => void context.close().catch(() => {}));
    page.on('console', (m) => {
      if (m.text().includes('Content Security Policy')) this.policyViolations.push(`${label}: ${m.text()}`);
    });
    if (options.clock) await page.clock.install();
    await options.beforeLoad?.(page);
    const before = this.connections.filter((l) => l === label).length;
    await page.goto(this.url(label, STAND_IN_TOKEN, options.query));
    const end = Date.now() + 10_000;
    while (this.connections.filter((l) => l === label).length === before) {
      if (Date.now() > end) throw new Error(`window ${label} did not connect`);
      await new Promise((r) => setTimeout(r, 10));
    }
    if (options.clock) await pauseClock(page);
    return page;
  }

  async close(): Promise<void> {
    for (const ws of this.sockets.keys()) ws.terminate();
    this.wss.close();
    await new Promise((r) => this.server.close(r));
    rmSync(this.work, { recursive: true, force: true });
  }

  private accept(ws: WebSocket, label: string): void {
    this.connections.push(label);
    this.sockets.set(ws, label);
    ws.on('close', () => this.sockets.delete(ws));
    ws.on('message', (raw) => {
      const { id, cmd, args } = JSON.parse(String(raw)) as { id: number; cmd: string; args?: Record<string, unknown> };
      const call: StandInCall = { window: label, cmd, args: args ?? {}, at: performance.now() };
      this.calls.push(call);
      for (const w of [...this.waiters]) w();
      void this.reply(call).then((answer) => ws.send(JSON.stringify({ id, ...answer })));
    });
  }

  private async reply(call: StandInCall): Promise<{ ok: true; value: unknown } | { ok: false; error: string }> {
    const handler = this.handlers.get(call.cmd) ?? this.builtIn(call.cmd);
    if (!handler) return { ok: false, error: `Command ${call.cmd} not found` };
    try {
      return { ok: true, value: (await handler(call.args, call)) ?? null };
    } catch (e) {
      return { ok: false, error: e instanceof Error ? e.message : String(e) };
    }
  }

  private builtIn(cmd: string): StandInHandler | undefined {
    if (cmd === 'app_is_ready')
      return () => {
        if (!this.ready) throw new Error(NOT_MANAGED);
        return true;
      };
    if (cmd === 'window:current-monitor') return () => this.monitor;
    if (cmd === 'window:scale-factor') return () => this.monitor?.scaleFactor ?? 1;
    if (cmd.startsWith('window:')) return () => null;
    return undefined;
  }
}
