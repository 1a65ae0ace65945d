// The fake `lark-cli` of the real-executable Feishu tests: where it is
// built, the scenario it answers from and the runs it logged.
// TALVO_EXECUTABLE names the built executable; the fake tool is found beside
// it in the build folder (or at TALVO_FAKE_LARK_CLI).

import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

const TALVO = process.env.TALVO_EXECUTABLE ?? '';
export const FAKE_TOOL =
  process.env.TALVO_FAKE_LARK_CLI ?? (TALVO ? join(dirname(TALVO), '..', 'tests', 'support', 'fake_lark_cli') : '');

export const SEND_ARGS = ['api', 'POST', '/open-apis/im/v1/messages'];

// The signed-in answer to `auth status` comes from a rule of its own index
// (SIGNED_IN_RULE), so the call log tells which checks answered signed in.
export const SIGNED_IN_RULE = 0;

// One chat with one message from 李四; `sendDelayMs`: how long a send takes.
export function scenario(log: string, signedIn: boolean, sendDelayMs = 0) {
  const answer = (stdout: unknown, delay_ms = 0) => [
    { stdout: typeof stdout === 'string' ? stdout : JSON.stringify(stdout), delay_ms },
  ];
  const status = {
    argv: ['auth', 'status'],
    answers: answer(signedIn ? { identity: 'user', userOpenId: 'ou_me' } : { identity: 'bot' }),
  };
  const version = { argv: ['--version'], answers: answer('lark-cli version 1.0.0\n') };
  return {
    log,
    rules: [
      ...(signedIn ? [status, version] : [version, status]),
      {
        prefix: ['api', 'GET', '/open-apis/im/v1/chats'],
        answers: answer({ data: { items: [{ chat_id: 'oc_e2e', name: '端到端群', chat_type: 'group' }] } }),
      },
      { prefix: ['contact', '+search-user'], answers: answer({ data: { users: [] } }) },
      {
        prefix: ['api', 'GET', '/open-apis/im/v1/messages'],
        answers: answer({
          data: {
            items: [
              {
                message_id: 'om_1',
                chat_id: 'oc_e2e',
                msg_type: 'text',
                create_time: String(Date.now() - 60_000),
                sender: { id: 'ou_li', sender_type: 'user' },
                body: { content: JSON.stringify({ text: '来自假工具的消息' }) },
              },
            ],
          },
        }),
      },
      { prefix: ['api', 'GET', '/open-apis/contact/v3/users/ou_li'], answers: answer({ data: { user: { name: '李四' } } }) },
      { prefix: SEND_ARGS, answers: answer({ code: 0 }, sendDelayMs) },
    ],
  };
}

// The tool's runs so far, each as its argument list and the rule that answered.
export function loggedRuns(log: string): { args: string[]; rule: number }[] {
  if (!existsSync(log)) return [];
  return readFileSync(log, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l) as { args: string[]; rule: number });
}
