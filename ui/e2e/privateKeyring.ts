// A private D-Bus session with an unlocked gnome-keyring, for giving the
// real talvo a credential store of its own: pass `env` to startTalvo.
// Resolves to null when either daemon cannot start here.

import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export interface PrivateKeyring {
  env: NodeJS.ProcessEnv;
  stop(): void;
}

export async function startPrivateKeyring(folder: string): Promise<PrivateKeyring | null> {
  mkdirSync(folder, { recursive: true });
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1', `--address=unix:path=${join(folder, 'bus')}`],
    { stdio: ['ignore', 'pipe', 'ignore'] });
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
  const stop = () => {
    if (pid !== '') process.kill(Number(pid));
    bus.kill();
  };
  if (pid === '') {
    stop();
    return null;
  }
  return { env: { DBUS_SESSION_BUS_ADDRESS: address }, stop };
}
