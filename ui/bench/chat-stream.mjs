// Streams 4,000 "chat:delta" events growing to 40 KB into the chat window's
// page in headless Chromium, behind a stand-in bridge, and prints one JSON
// line per run: the lag from the last delta's arrival at the page to its
// text painted in the bubble, and the longest main-thread task meanwhile.
//
//   node bench/chat-stream.mjs <runs>      (from ui/; bench/chat_stream_bench runs it)

import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize, sep } from 'node:path';
import { chromium } from 'playwright-core';
import { WebSocketServer } from 'ws';

const DELTAS = 4_000;
const PIECE = '流式回答abcdefghij'.slice(0, 10); // 10 UTF-16 units: 40,000 in all
const TOKEN = 'bench-token';
const runs = Number(process.argv[2] ?? 10);

const work = mkdtempSync(join(tmpdir(), 'talvo-chat-bench-'));
const dist = join(work, 'dist');
const built = spawnSync(join('node_modules', '.bin', 'vite'), ['build', '--logLevel', 'error'], {
  env: { ...process.env, TALVO_UI_OUT_DIR: dist },
  encoding: 'utf8',
});
if (built.status !== 0) throw new Error(built.stderr);

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
// The built file a request path names, or the page for any other path.
function builtFile(path) {
  const file = join(dist, normalize(path));
  const found = file.startsWith(dist + sep) && existsSync(file) && statSync(file).isFile();
  return found ? file : join(dist, 'index.html');
}
const server = createServer((req, res) => {
  const file = builtFile(new URL(req.url ?? '/', 'http://x').pathname);
  res.writeHead(200, { 'Content-Type': TYPES[extname(file)] });
  res.end(readFileSync(file));
});
const wss = new WebSocketServer({ noServer: true });
let socket = null;
server.on('upgrade', (req, s, head) => {
  const url = new URL(req.url ?? '/', 'http://x');
  if (url.searchParams.get('token') !== TOKEN) return s.end('HTTP/1.1 403 Forbidden\r\n\r\n');
  wss.handleUpgrade(req, s, head, (ws) => {
    socket = ws;
    ws.on('message', (raw) => {
      const { id, cmd } = JSON.parse(String(raw));
      ws.send(JSON.stringify({ id, ok: true, value: cmd === 'window:current-monitor'
        ? { position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 } : null }));
    });
  });
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({
  executablePath: process.env.TALVO_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  env: { ...process.env, HOME: work, XDG_CONFIG_HOME: join(work, 'config'), XDG_CACHE_HOME: join(work, 'cache') },
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-quic'],
});

try {
  for (let run = 0; run < runs; run++) {
   try {
    const page = await browser.newPage({ viewport: { width: 360, height: 480 } });
    // Times, on the page's clock, of each delta's arrival and of long tasks.
    await page.addInitScript(() => {
      const w = window;
      w.__bench = { lastArrival: 0, longest: 0 };
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) w.__bench.longest = Math.max(w.__bench.longest, e.duration);
      }).observe({ type: 'longtask', buffered: false });
      const Original = w.WebSocket;
      w.WebSocket = class extends Original {
        constructor(...a) {
          super(...a);
          this.addEventListener('message', (ev) => {
            if (typeof ev.data === 'string' && ev.data.startsWith('{"event":"chat:delta"')) w.__bench.lastArrival = performance.now();
          });
        }
      };
    });
    socket = null;
    await page.goto(`${base}/?token=${TOKEN}&window=chat`);
    while (!socket) await new Promise((r) => setTimeout(r, 10));
    await page.waitForTimeout(300);
    const finalLength = DELTAS * PIECE.length;
    // Resolves with the paint time of the first frame that shows the whole answer.
    const painted = page.evaluate((length) => new Promise((resolve) => {
      const check = () => {
        const bubble = document.querySelector('[data-role="assistant"] [data-testid="chat-bubble"]');
        if (bubble && bubble.textContent.length === length) {
          observer.disconnect();
          requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0));
        }
      };
      const observer = new MutationObserver(check);
      observer.observe(document.body, { subtree: true, childList: true, characterData: true });
    }), finalLength);
    socket.send(JSON.stringify({ event: 'session:state_changed', payload: { state: 'processing', isChat: true } }));
    let text = '';
    for (let i = 0; i < DELTAS; i++) {
      text += PIECE;
      socket.send(JSON.stringify({ event: 'chat:delta', payload: { delta: PIECE, accumulated: text } }));
    }
    // A run that never shows the whole answer counts as failed, not as a hang.
    const shownAt = await Promise.race([painted, new Promise((_, no) => setTimeout(() => no(new Error('not shown in 60 s')), 60_000))]);
    const { lastArrival, longest } = await page.evaluate(() => window.__bench);
    console.log(JSON.stringify({ lagMs: shownAt - lastArrival, longestTaskMs: longest }));
    await page.close();
   } catch (e) {
    // A run the browser dropped (a crashed page) is reported and left out.
    console.error(`run ${run} failed:`, e);
   }
  }
} finally {
  await browser.close();
  wss.close();
  server.close();
  rmSync(work, { recursive: true, force: true });
}
