// A fake chat-completions service on loopback for the real-executable tests:
// one scripted answer per request, in order (a streamed answer, or a status
// with its body); every request body is kept.

import { createServer, type Server } from 'node:http';

export const API_KEY = 'e2e-chat-key';

export type ScriptedAnswer = string[] | { status: number; body: string };

export class FakeChatService {
  readonly requests: { messages: { role: string; content?: string | null; tool_call_id?: string }[] }[] = [];
  readonly answers: ScriptedAnswer[] = [];
  private server: Server | null = null;
  base = '';

  async start(): Promise<void> {
    this.server = createServer((req, res) => {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => {
        if (req.url !== '/v1/chat/completions' || req.headers.authorization !== `Bearer ${API_KEY}`) {
          res.writeHead(401, { 'Content-Type': 'application/json' });
          res.end('{"error":{"message":"unauthorized"}}');
          return;
        }
        this.requests.push(JSON.parse(body));
        const answer = this.answers.shift() ?? [textChunk('（没有更多回答）'), stop()];
        if (!Array.isArray(answer)) {
          res.writeHead(answer.status, { 'Content-Type': 'application/json' });
          res.end(answer.body);
          return;
        }
        res.writeHead(200, { 'Content-Type': 'text/event-stream' });
        void (async () => {
          for (const e of answer) {
            res.write(`data: ${e}\n\n`);
            await new Promise((r) => setTimeout(r, 30));
          }
          res.end('data: [DONE]\n\n');
        })();
      });
    });
    await new Promise<void>((r) => this.server!.listen(0, '127.0.0.1', r));
    this.base = `http://127.0.0.1:${(this.server.address() as { port: number }).port}/v1`;
  }

  stop(): Promise<void> {
    return new Promise((r) => (this.server ? this.server.close(() => r()) : r()));
  }
}

export const chunk = (delta: unknown, finish: string | null = null) =>
  JSON.stringify({ id: 'c', object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] });
export const textChunk = (content: string) => chunk({ content });
export const stop = () => chunk({}, 'stop');
export const toolCall = (id: string, name: string, args: string) =>
  chunk({ tool_calls: [{ index: 0, id, type: 'function', function: { name, arguments: args } }] });

export async function until(what: string, check: () => boolean | Promise<boolean>, timeoutMs = 20_000) {
  const end = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
