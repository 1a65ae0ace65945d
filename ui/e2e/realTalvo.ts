// The real talvo executable in bridge mode for the end-to-end tests: a
// temporary home and data folder, a settings file written first, the address
// read from its start line, and a client that calls commands over the bridge
// socket as a window would (the calls a hotkey would lead the page to make).
// TALVO_EXECUTABLE names the built executable (scripts/test.sh sets it).

import { spawn, type ChildProcess } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import type { Browser, Page } from 'playwright-core';
import { pageReady } from './browser';
import { WebSocket } from 'ws';
import type { AppConfig } from '../src/api/types';

export const TALVO = process.env.TALVO_EXECUTABLE ?? '';
export const talvoBuilt = () => TALVO !== '' && existsSync(TALVO);
export const START_LINE = /^talvo bridge: (http:\/\/127\.0\.0\.1:\d+)\/\?token=([0-9a-f]{64})$/;

export interface RealTalvo {
  work: string;
  base: string;
  token: string;
  // The settings file, and what talvo last wrote into it.
  configFile: string;
  storedConfig(): AppConfig;
  url(label: string): string;
  // Its exit status once it has ended, by itself or by stop.
  ended: Promise<number | null>;
  stop(): Promise<number | null>;
}

// The stand-in speech library the tests build (TALVO_FAKE_SHERPA names another).
export const FAKE_SPEECH_LIBRARY =
  process.env.TALVO_FAKE_SHERPA ?? (TALVO ? join(dirname(TALVO), '..', 'tests', 'stt', 'libfake_sherpa.so') : '');
const SENSEVOICE_FOLDER = 'sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17';

export interface StartOptions {
  // The local recognizer hears through this speech library: talvo runs as a
  // copy beside it (it loads the library found beside itself), with
  // SenseVoice installed as stand-in files, which the stand-in library takes.
  speechLibrary?: string;
}

// A null config starts on a fresh data folder: no settings file at all.
export async function startTalvo(
  config: AppConfig | null,
  extraEnv: NodeJS.ProcessEnv = {},
  options: StartOptions = {},
): Promise<RealTalvo> {
  const work = mkdtempSync(join(tmpdir(), 'talvo-bridge-e2e-'));
  const appDir = join(work, 'data', 'com.talvo.app');
  mkdirSync(appDir, { recursive: true });
  if (config) writeFileSync(join(appDir, 'config.json'), JSON.stringify(config));
  let executable = TALVO;
  if (options.speechLibrary) {
    mkdirSync(join(work, 'bin'));
    executable = join(work, 'bin', 'talvo');
    copyFileSync(TALVO, executable);
    copyFileSync(options.speechLibrary, join(work, 'bin', 'libsherpa-onnx-c-api.so'));
    const model = join(appDir, 'models', SENSEVOICE_FOLDER);
    mkdirSync(model, { recursive: true });
    for (const file of ['model.onnx', 'tokens.txt']) writeFileSync(join(model, file), 'stand-in');
  }
  mkdirSync(join(work, 'runtime'), { mode: 0o700 });
  // No sound server of the user's is ever started for talvo.
  mkdirSync(join(work, 'config', 'pulse'), { recursive: true });
  writeFileSync(join(work, 'config', 'pulse', 'client.conf'), 'autospawn = no\n');

  const env: NodeJS.ProcessEnv = {
    PATH: process.env.PATH,
    HOME: work,
    XDG_DATA_HOME: join(work, 'data'),
    XDG_CONFIG_HOME: join(work, 'config'),
    XDG_CACHE_HOME: join(work, 'cache'),
    XDG_RUNTIME_DIR: join(work, 'runtime'),
    // No session bus: the credential store is never the user's.
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(work, 'no-bus')}`,
    NO_COLOR: '1',
    ...extraEnv,
  };
  const talvo: ChildProcess = spawn(executable, ['--bridge'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  const exited = new Promise<number | null>((resolve) => talvo.on('exit', (code) => resolve(code)));
  const lines = createInterface({ input: talvo.stdout! });
  const line = await new Promise<string>((resolve, reject) => {
    lines.on('line', (l) => {
      if (START_LINE.test(l)) resolve(l);
    });
    talvo.on('exit', () => reject(new Error('talvo ended before printing its address')));
  });
  const [, base, token] = line.match(START_LINE)!;
  return {
    work,
    base,
    token,
    configFile: join(appDir, 'config.json'),
    storedConfig: () => JSON.parse(readFileSync(join(appDir, 'config.json'), 'utf8')) as AppConfig,
    url: (label) => `${base}/?token=${token}&window=${label}`,
    ended: exited,
    async stop() {
      if (talvo.exitCode === null) talvo.kill('SIGTERM');
      const code = await exited;
      rmSync(work, { recursive: true, force: true });
      return code;
    },
  };
}

// A file where the data folder was: no write gets in, even as root, whom a
// read-only mode would not stop. Answers what puts the folder back.
export function blockDataFolder(talvo: RealTalvo): () => void {
  const folder = dirname(talvo.configFile);
  const away = `${folder}.away`;
  renameSync(folder, away);
  writeFileSync(folder, '');
  return () => {
    rmSync(folder, { force: true });
    renameSync(away, folder);
  };
}

// A window's socket driven from the test: calls and the events pushed to it.
export class BridgeClient {
  readonly events: { event: string; payload: unknown }[] = [];
  private nextId = 1;
  private readonly pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>();

  private constructor(private readonly ws: WebSocket) {
    ws.on('message', (raw) => {
      const m = JSON.parse(String(raw));
      if ('event' in m) {
        this.events.push({ event: m.event, payload: m.payload });
        return;
      }
      const p = this.pending.get(m.id);
      this.pending.delete(m.id);
      if (m.ok) p?.resolve(m.value);
      else p?.reject(new Error(m.error));
    });
  }

  static connect(talvo: RealTalvo, label: string): Promise<BridgeClient> {
    const host = new URL(talvo.base).host;
    const ws = new WebSocket(`ws://${host}/ipc?window=${label}&token=${talvo.token}`);
    return new Promise((resolve, reject) => {
      ws.once('open', () => resolve(new BridgeClient(ws)));
      ws.once('error', reject);
    });
  }

  call<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      this.ws.send(JSON.stringify({ id, cmd, args }));
    });
  }

  close(): void {
    this.ws.close();
  }
}

// The commands a page sends over its bridge socket, as Playwright sees the frames.
export function recordPageCalls(page: Page): { cmd: string; args: Record<string, unknown> }[] {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  page.on('websocket', (ws) => {
    ws.on('framesent', (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (typeof m.cmd === 'string') calls.push({ cmd: m.cmd, args: m.args ?? {} });
      } catch {
        // Not a call.
      }
    });
  });
  return calls;
}

// A window's page on the real talvo, once it says it is ready (mounted, its
// listeners in place); `clipboard`: the page may read and write the browser's clipboard.
export async function openWindow(
  browser: Browser,
  talvo: RealTalvo,
  label: string,
  viewport: { width: number; height: number },
  options: { clipboard?: boolean } = {},
) {
  const context = await browser.newContext({ viewport });
  if (options.clipboard) await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: talvo.base });
  const page = await context.newPage();
  page.on('close', () => void context.close().catch(() => {}));
  await page.goto(talvo.url(label));
  await pageReady(page);
  return page;
}
