// @vitest-environment node
// The Feishu window of the real talvo executable in bridge mode, in headless
// Chromium, with the fake `lark-cli` first on talvo's PATH: the setup guide
// and its real shell, the switch to the main view once the tool is signed
// in, the chats from the tool and a reply sent through it.
// TALVO_EXECUTABLE names the built executable; the fake tool is found beside
// it in the build folder (or at TALVO_FAKE_LARK_CLI).

import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import WebSocket from 'ws';
import { CHROMIUM, launchChromium } from './browser';
import { FAKE_TOOL, loggedRuns, scenario, SEND_ARGS, SIGNED_IN_RULE } from './fakeLarkTool';

const TALVO = process.env.TALVO_EXECUTABLE ?? '';
const START_LINE = /^talvo bridge: (http:\/\/127\.0\.0\.1:\d+)\/\?token=([0-9a-f]{64})$/;
// The guide checks every 3 s and moves on 600 ms after a signed-in check.
const SIGN_IN_NOTICED_MS = 3600;

function toolRuns(log: string): string[][] {
  return loggedRuns(log).map((r) => r.args);
}

// The `auth status` runs that answered signed in.
function signedInChecks(log: string): number {
  return loggedRuns(log).filter((r) => r.args.join(' ') === 'auth status' && r.rule === SIGNED_IN_RULE).length;
}

// The parent and name of each running process.
function processes(): { pid: number; ppid: number; name: string }[] {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat: string;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue; // ended meanwhile
    }
    const close = stat.lastIndexOf(')');
    const ppid = Number(stat.slice(close + 2).split(' ')[1]);
    found.push({ pid: Number(entry), ppid, name: stat.slice(stat.indexOf('(') + 1, close) });
  }
  return found;
}

// Whether a program of that name runs under the terminal's shell, talvo's child.
function runsInShell(talvoPid: number, name: string): boolean {
  const all = processes();
  const shells = new Set(all.filter((p) => p.ppid === talvoPid).map((p) => p.pid));
  return all.some((p) => p.name === name && shells.has(p.ppid));
}

// The terminal's visible text.
function screen(page: Page): Promise<string> {
  return page.locator('.xterm-rows').innerText();
}

// What `stty size` says once the shell has followed the widget's grid (the
// rows the widget draws): the resize travels page → bridge → terminal.
async function shellSize(page: Page): Promise<{ rows: number; cols: number }> {
  let last = { rows: 0, cols: 0 };
  for (let attempt = 0; attempt < 5; attempt++) {
    await page.waitForTimeout(300);
    const rows = await page.locator('.xterm-rows > div').count();
    await page.keyboard.type('clear');
    await page.keyboard.press('Enter');
    await expect.poll(async () => /^\d+ \d+$/m.test(await screen(page)), { timeout: 10_000 }).toBe(false);
    await page.keyboard.type('stty size');
    await page.keyboard.press('Enter');
    let m: RegExpMatchArray | null = null;
    await expect.poll(async () => (m = (await screen(page)).match(/^(\d+) (\d+)$/m)) !== null, { timeout: 10_000 }).toBe(true);
    last = { rows: Number(m![1]), cols: Number(m![2]) };
    if (last.rows === rows) return last;
  }
  throw new Error(`the shell stayed at ${last.rows}x${last.cols}`);
}

describe.skipIf(!existsSync(CHROMIUM) || !TALVO || !existsSync(TALVO) || !existsSync(FAKE_TOOL))(
  'the Feishu window of the real talvo',
  () => {
    const work = mkdtempSync(join(tmpdir(), 'talvo-feishu-e2e-'));
    const scenarioFile = join(work, 'scenario.json');
    const callLog = join(work, 'calls.jsonl');
    let talvo: ChildProcess;
    let exited: Promise<number | null>;
    let browser: Browser;
    let base = '';
    let token = '';
    let page: Page;

    beforeAll(async () => {
      writeFileSync(scenarioFile, JSON.stringify(scenario(callLog, false)));
      mkdirSync(join(work, 'bin'));
      symlinkSync(FAKE_TOOL, join(work, 'bin', 'lark-cli'));
      mkdirSync(join(work, 'runtime'), { mode: 0o700 });
      const env: NodeJS.ProcessEnv = {
        PATH: `${join(work, 'bin')}:/usr/bin:/bin`,
        HOME: work,
        SHELL: '/bin/bash',
        // The shell reads its input as UTF-8, as in a user's session.
        LANG: 'C.UTF-8',
        XDG_DATA_HOME: join(work, 'data'),
        XDG_CONFIG_HOME: join(work, 'config'),
        XDG_CACHE_HOME: join(work, 'cache'),
        XDG_RUNTIME_DIR: join(work, 'runtime'),
        DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(work, 'no-bus')}`,
        FAKE_LARK_CLI_SCENARIO: scenarioFile,
        NO_COLOR: '1',
      };
      talvo = spawn(TALVO, ['--bridge'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
      exited = new Promise((resolve) => talvo.on('exit', (code) => resolve(code)));
      const lines = createInterface({ input: talvo.stdout! });
      const line = await new Promise<string>((resolve, reject) => {
        lines.on('line', (l) => {
          if (START_LINE.test(l)) resolve(l);
        });
        talvo.on('exit', () => reject(new Error('talvo ended before printing its address')));
      });
      [, base, token] = line.match(START_LINE)!;

      // The integrations page opens the window; here a socket of the main window does.
      const ws = new WebSocket(`${base.replace('http', 'ws')}/ipc?window=main&token=${token}`);
      await new Promise((resolve, reject) => {
        ws.on('open', resolve);
        ws.on('error', reject);
      });
      const opened = await new Promise<{ ok: boolean }>((resolve) => {
        ws.on('message', (raw) => {
          const m = JSON.parse(String(raw));
          if (m.id === 1) resolve(m);
        });
        ws.send(JSON.stringify({ id: 1, cmd: 'feishu_open_window', args: {} }));
      });
      expect(opened.ok).toBe(true);
      ws.close();

      browser = await launchChromium(join(work, 'chromium'));
      const context = await browser.newContext({ viewport: { width: 1000, height: 700 } });
      // Ctrl+V in the terminal pastes what the page reads from the clipboard.
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
      page = await context.newPage();
      await page.goto(`${base}/?token=${token}&window=feishu`);
    }, 60_000);

    afterAll(async () => {
      await browser?.close();
      if (talvo && talvo.exitCode === null) {
        talvo.kill('SIGTERM');
        expect(await exited).toBe(0);
      }
      rmSync(work, { recursive: true, force: true });
    }, 30_000);

    it('signed out, the guide shows a real shell: echo, stty size after a resize, Ctrl+C', async () => {
      await page.getByTestId('setup-guide').waitFor({ timeout: 15_000 });
      const terminal = page.locator('.xterm-helper-textarea');
      await page.locator('.xterm-rows').waitFor();
      await terminal.focus();
      // The shell's prompt (ending in $, or # for root): it runs and reads what is typed.
      await expect.poll(() => screen(page), { timeout: 10_000 }).toMatch(/[$#]\s*$/);

      await page.keyboard.type('echo 你好-$((6*7))');
      await page.keyboard.press('Enter');
      await expect.poll(() => screen(page), { timeout: 10_000 }).toContain('你好-42');

      await page.setViewportSize({ width: 800, height: 620 });
      const small = await shellSize(page);
      await page.setViewportSize({ width: 1000, height: 700 });
      const large = await shellSize(page);
      expect(large.cols).toBeGreaterThan(small.cols);
      expect(large.rows).toBeGreaterThan(small.rows);

      await page.keyboard.type('sleep 30; echo not-interrupted');
      await page.keyboard.press('Enter');
      await expect.poll(() => runsInShell(talvo.pid!, 'sleep'), { timeout: 10_000 }).toBe(true);
      await page.keyboard.press('Control+c');
      // Keys typed while the shell redraws its line may land out of order.
      await expect.poll(() => screen(page), { timeout: 5000 }).toMatch(/\^C\n\S+/);
      await expect.poll(() => runsInShell(talvo.pid!, 'sleep'), { timeout: 5000 }).toBe(false);
      await page.keyboard.type('echo after-$((20+1))');
      await page.keyboard.press('Enter');
      await expect.poll(() => screen(page), { timeout: 5000 }).toContain('after-21');
      expect(await screen(page)).not.toMatch(/^not-interrupted$/m);
    }, 90_000);

    // A paste larger than the terminal takes in waits for a program that
    // reads nothing; Ctrl+C must not wait behind it.
    it('Ctrl+C after a 30 KB paste into a busy program brings the prompt back at once, and no pasted line runs', async () => {
      await page.getByTestId('setup-guide').waitFor({ timeout: 15_000 });
      const terminal = page.locator('.xterm-helper-textarea');
      await terminal.focus();
      await expect.poll(() => screen(page), { timeout: 10_000 }).toMatch(/[$#]\s*$/);
      const ran = join(work, 'pasted-ran');
      const lines: string[] = [];
      for (let i = 0; lines.join('\n').length < 30 * 1024; i++) lines.push(`echo ${i} >> ${ran}`);
      await page.evaluate((text) => navigator.clipboard.writeText(text), `${lines.join('\n')}\n`);

      await page.keyboard.type('clear; sleep 600');
      await page.keyboard.press('Enter');
      await expect.poll(() => runsInShell(talvo.pid!, 'sleep'), { timeout: 10_000 }).toBe(true);
      await page.keyboard.press('Control+v');
      // The terminal echoes what it takes in: the paste has reached the shell's terminal.
      await expect.poll(() => screen(page), { timeout: 10_000 }).toContain(` >> ${ran}`);
      const pressed = Date.now();
      await page.keyboard.press('Control+c');
      await expect.poll(() => screen(page), { timeout: 1000, interval: 50 }).toMatch(/\^C\n[^\n]*[$#]\s*$/);
      console.log(`prompt back ${Date.now() - pressed} ms after Ctrl+C`);
      expect(runsInShell(talvo.pid!, 'sleep')).toBe(false);
      // Whatever of the paste could still run would run before this line.
      await page.keyboard.type('echo after-$((40+2))');
      await page.keyboard.press('Enter');
      await expect.poll(() => screen(page), { timeout: 5000 }).toContain('after-42');
      expect(existsSync(ran)).toBe(false);
    }, 60_000);

    // Ctrl+D ends the line typed before it. Typed behind a paste that the
    // program has not read yet, it must keep its place: ahead of that line it
    // would end the program, and the line would then run in the shell.
    it('Ctrl+D typed behind a paste a program has not read yet reaches it after the line typed before it', async () => {
      await page.getByTestId('setup-guide').waitFor({ timeout: 15_000 });
      const terminal = page.locator('.xterm-helper-textarea');
      await terminal.focus();
      await expect.poll(() => screen(page), { timeout: 10_000 }).toMatch(/[$#]\s*$/);
      const lines: string[] = [];
      for (let i = 0; lines.join('\n').length < 30 * 1024; i++) lines.push(`pasted-line-${i}`);
      await page.evaluate((text) => navigator.clipboard.writeText(text), `${lines.join('\n')}\n`);

      // cat reads nothing until `go` exists: the paste waits in the terminal.
      await page.keyboard.type(`clear; cd ${work}; until [ -e go ]; do sleep 0.2; done; cat > typed`);
      await page.keyboard.press('Enter');
      await expect.poll(() => runsInShell(talvo.pid!, 'sleep'), { timeout: 10_000 }).toBe(true);
      // The shell turns bracketed paste off before it runs the line, and the
      // widget wraps a paste in its markers until it has read that: the
      // screen cleared by the line shows it has.
      await expect.poll(() => screen(page), { timeout: 10_000 }).not.toContain('until [');
      await page.keyboard.press('Control+v');
      await expect.poll(() => screen(page), { timeout: 10_000 }).toContain('pasted-line-');
      await page.keyboard.type('touch ran-in-shell');
      await page.keyboard.press('Enter');
      await page.keyboard.press('Control+d');
      writeFileSync(join(work, 'go'), '');

      // The shell runs this only after cat has ended, and after whatever of
      // the typed input came to it before.
      await page.keyboard.type('echo after-$((50+5))');
      await page.keyboard.press('Enter');
      await expect.poll(() => screen(page), { timeout: 10_000 }).toContain('after-55');
      expect(readFileSync(join(work, 'typed'), 'utf8')).toBe(`${lines.join('\n')}\ntouch ran-in-shell\n`);
      expect(existsSync(join(work, 'ran-in-shell'))).toBe(false);
    }, 60_000);

    // The guide's own clock (a check every 3 s, the main view 600 ms after a
    // signed-in one) is held by its unit tests; here the real tool's answer
    // must be what moves the view: the first check that answered signed in,
    // not a later one. Besides, only the main view asks (for the user's own
    // id) at its start and again when it selects the first chat: three
    // signed-in checks in all, however slow the machine.
    it('once the tool is signed in, the main view shows at the first signed-in check with the chats from the tool', async () => {
      expect(signedInChecks(callLog)).toBe(0);
      writeFileSync(scenarioFile, JSON.stringify(scenario(callLog, true)));
      const from = Date.now();
      await page.getByTestId('feishu-main').waitFor({ timeout: 5 * SIGN_IN_NOTICED_MS });
      console.log(`signed-in status noticed after ${Date.now() - from} ms`);
      expect(signedInChecks(callLog)).toBeGreaterThanOrEqual(1);
      await page.locator('[data-testid="chat-item"][data-chat-id="oc_e2e"]').waitFor({ timeout: 10_000 });
      await page.getByTestId('conversation').getByText('来自假工具的消息').waitFor({ timeout: 10_000 });
      expect(await page.getByTestId('message-caption').first().textContent()).toMatch(/^李四 · \d\d:\d\d$/);
      expect(signedInChecks(callLog), JSON.stringify(loggedRuns(callLog))).toBeLessThanOrEqual(3);
    }, 40_000);

    it('a reply sent from the conversation reaches the tool with the exact arguments', async () => {
      const text = '收到 "quoted" $(id) `id`\n第二行';
      await page.getByTestId('reply-input').fill(text);
      await page.getByTestId('reply-input').press('Control+Enter');
      await expect.poll(() => toolRuns(callLog).filter((r) => r[1] === 'POST').length, { timeout: 10_000 }).toBe(1);
      const sent = toolRuns(callLog).find((r) => r[1] === 'POST')!;
      expect(sent).toEqual([
        ...SEND_ARGS,
        '--as',
        'user',
        '--params',
        '{"receive_id_type":"chat_id"}',
        '--data',
        JSON.stringify({ receive_id: 'oc_e2e', msg_type: 'text', content: JSON.stringify({ text }) }),
        '--format',
        'json',
      ]);
      await expect.poll(() => page.getByTestId('reply-input').inputValue()).toBe('');
    }, 30_000);
  },
);
