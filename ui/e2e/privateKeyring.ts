// A private D-Bus session with an unlocked gnome-keyring, for giving the
// real talvo a credential store of its own: pass `env` to startTalvo.
// Resolves to null when either daemon cannot start here. Every start has a
// folder of its own under `parent`: a bus stopped a moment before may still be
// on its way out, and as it goes it removes its socket path, which a shared
// path would have handed to the next bus.

import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export interface PrivateKeyring {
  env: NodeJS.ProcessEnv;
  // Resolves once the bus has exited.
  stop(): Promise<void>;
}

export async function startPrivateKeyring(parent: string): Promise<PrivateKeyring | null> {
  mkdirSync(parent, { recursive: true });
  const folder = mkdtempSync(join(parent, 'session-'));
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1', `--address=unix:path=${join(folder, 'bus')}`],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const busExited = new Promise<void>((resolve) => {
    bus.once('exit', () => resolve());
    bus.once('error', () => resolve());
  });
  const address = await new Promise<string | null>((resolve) => {
    createInterface({ input: bus.stdout! }).once('line', (l) => resolve(l.trim()));
    bus.once('error', () => resolve(null));
    bus.once('exit', () => resolve(null));
  });
  if (!address) return null;
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, HOME: folder, XDG_DATA_HOME: join(folder, 'data'),
    XDG_RUNTIME_DIR: folder };
  spawnSync('sh', ['-c', 'printf talvo-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null'], { env });
  // The launcher may return before the daemon owns its name: up to 10 s.
  let pid = '';
  for (let i = 0; i < 100 && pid === ''; i++) {
    const r = spawnSync('dbus-send', ['--session', '--print-reply=literal', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
      'org.freedesktop.DBus.GetConnectionUnixProcessID', 'string:org.freedesktop.secrets'], { env, encoding: 'utf8' });
    pid = /uint32 (\d+)/.exec(r.stdout ?? '')?.[1] ?? '';
    if (pid === '') await new Promise((r2) => setTimeout(r2, 100));
  }
  const stop = async () => {
    if (pid !== '') {
      try {
        process.kill(Number(pid));
      } catch {
        // already gone with its bus
      }
    }
    if (bus.exitCode === null && bus.signalCode === null) bus.kill();
    await busExited;
  };
  if (pid === '') {
    await stop();
    return null;
  }
  return { env: { DBUS_SESSION_BUS_ADDRESS: address }, stop };
}
