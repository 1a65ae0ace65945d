// How fast the shell's output reaches the Feishu window's terminal through
// the real bridge: the real executable in bridge mode, its Feishu window in
// headless Chromium, and a shell in the setup guide's terminal printing
// 20 MB. Prints the throughput and the longest main-thread task the page
// reported (tasks under 50 ms are not reported by the browser).
//
//   node bench/terminal-throughput.mjs [path/to/talvo]   (default ../build/src/talvo)

import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';
import WebSocket from 'ws';

const TALVO = resolve(process.argv[2] ?? process.env.TALVO_EXECUTABLE ?? '../build/src/talvo');
const CHROMIUM = process.env.TALVO_CHROMIUM ?? '/usr/bin/chromium';
const OUTPUT_BYTES = 20_000_000;
const RUNS = Number(process.env.BENCH_RUNS ?? 3);

const work = mkdtempSync(join(tmpdir(), 'talvo-terminal-bench-'));
mkdirSync(join(work, 'runtime'), { mode: 0o700 });
const talvo = spawn(TALVO, ['--bridge'], {
  env: {
    PATH: '/usr/bin:/bin',
    HOME: work,
    SHELL: '/bin/bash',
    LANG: 'C.UTF-8',
    XDG_DATA_HOME: join(work, 'data'),
    XDG_CONFIG_HOME: join(work, 'config'),
    XDG_CACHE_HOME: join(work, 'cache'),
    XDG_RUNTIME_DIR: join(work, 'runtime'),
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(work, 'no-bus')}`,
    SPDLOG_LEVEL: 'talvo=warn',
    NO_COLOR: '1',
  },
  stdio: ['ignore', 'pipe', 'ignore'],
});
let browser;
try {
  const line = await new Promise((res, rej) => {
    createInterface({ input: talvo.stdout }).on('line', (l) => {
      if (l.startsWith('talvo bridge: ')) res(l.slice('talvo bridge: '.length));
    });
    talvo.on('exit', () => rej(new Error('talvo ended before printing its address')));
  });
  const url = new URL(line);
  const token = url.searchParams.get('token');

  const ws = new WebSocket(`ws://${url.host}/ipc?window=main&token=${token}`);
  await new Promise((res, rej) => ws.on('open', res).on('error', rej));
  await new Promise((res) => {
    ws.on('message', (raw) => JSON.parse(String(raw)).id === 1 && res());
    ws.send(JSON.stringify({ id: 1, cmd: 'feishu_open_window', args: {} }));
  });
  ws.close();

  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    env: { ...process.env, HOME: work },
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic'],
  });
  const page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
  await page.addInitScript(() => {
    window.__longest = 0;
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
    }).observe({ type: 'longtask', buffered: true });
  });
  await page.goto(`${url.origin}/?token=${token}&window=feishu`);
  await page.locator('.xterm-rows').waitFor({ timeout: 15_000 });
  await page.waitForTimeout(1000);
  await page.locator('.xterm-helper-textarea').focus();

  const results = [];
  for (let run = 0; run < RUNS; run++) {
    const mark = `DONE${run}`;
    // 15,000,000 random bytes in base64 with line feeds: 20 MB of output.
    await page.keyboard.type(`clear; head -c 15000000 /dev/urandom | base64 -w 99; echo ${mark.slice(0, 2)}""${mark.slice(2)}`);
    await page.evaluate(() => (window.__longest = 0));
    const start = performance.now();
    await page.keyboard.press('Enter');
    await page.waitForFunction((m) => document.querySelector('.xterm-rows')?.textContent?.includes(m), mark, {
      timeout: 300_000,
      polling: 50,
    });
    const seconds = (performance.now() - start) / 1000;
    const longest = await page.evaluate(() => window.__longest);
    results.push({ mbps: OUTPUT_BYTES / 1e6 / seconds, seconds, longest });
    console.log(`run ${run + 1}: ${(OUTPUT_BYTES / 1e6 / seconds).toFixed(1)} MB/s (${seconds.toFixed(2)} s), longest main-thread task ${longest.toFixed(0)} ms`);
  }
  const sorted = (k) => results.map((r) => r[k]).sort((a, b) => a - b);
  const median = (k) => sorted(k)[Math.floor(results.length / 2)];
  console.log(`median: ${median('mbps').toFixed(1)} MB/s; longest main-thread task: median ${median('longest').toFixed(0)} ms, worst ${sorted('longest').at(-1).toFixed(0)} ms`);
} finally {
  await browser?.close();
  talvo.kill('SIGTERM');
  rmSync(work, { recursive: true, force: true });
}
