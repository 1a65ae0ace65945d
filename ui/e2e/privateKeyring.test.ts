// @vitest-environment node
// The private keyring the browser tests give talvo: a second one started in
// the same folder right after the first was stopped keeps its bus even when
// the first bus takes its time to go, as on a busy machine.

import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { startPrivateKeyring, type PrivateKeyring } from './privateKeyring';

const installed = (program: string) => spawnSync('sh', ['-c', `command -v ${program}`]).status === 0;

describe.skipIf(!installed('dbus-daemon') || !installed('gnome-keyring-daemon'))('a private keyring', () => {
  const parent = mkdtempSync(join(tmpdir(), 'talvo-keyring-test-'));
  afterAll(() => rmSync(parent, { recursive: true, force: true }));

  it('started again in the same folder while the last bus is still going, it keeps a bus that answers', async () => {
    const first = await startPrivateKeyring(parent);
    expect(first).not.toBeNull();
    const busPid = Number(spawnSync('pgrep', ['-f', '--', `--address=unix:path=${parent}/`], { encoding: 'utf8' }).stdout.trim());
    expect(busPid).toBeGreaterThan(0);
    // Held, the first bus cannot act on its stop until the second is up.
    process.kill(busPid, 'SIGSTOP');
    const firstGone = first!.stop();
    let second: PrivateKeyring | null;
    try {
      second = await startPrivateKeyring(parent);
    } finally {
      process.kill(busPid, 'SIGCONT');
    }
    await firstGone;
    try {
      expect(second).not.toBeNull();
      const asked = spawnSync('dbus-send', ['--session', '--print-reply=literal', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
        'org.freedesktop.DBus.GetConnectionUnixProcessID', 'string:org.freedesktop.secrets'],
      { env: { ...process.env, ...second!.env }, encoding: 'utf8' });
      expect(asked.stderr).toBe('');
      expect(asked.stdout).toMatch(/uint32 \d+/);
    } finally {
      await second?.stop();
    }
  }, 60_000);
});
