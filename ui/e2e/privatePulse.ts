// A private PulseAudio daemon for the end-to-end tests: its own folder and
// socket, a pipe source as the default microphone. Feeding keeps the source
// supplied with silence while talvo records (a read of more than was written
// would block the daemon).

import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { closeSync, constants, mkdirSync, mkdtempSync, openSync, rmSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export interface PrivatePulse {
  server: string;
  // Writes 100 ms of silence every 100 ms until stopped.
  feedSilence(): () => void;
  stop(): void;
}

export async function startPrivatePulse(): Promise<PrivatePulse | string> {
  const dir = mkdtempSync(join(tmpdir(), 'talvo-e2e-pulse-'));
  mkdirSync(join(dir, 'pulse'));
  mkdirSync(join(dir, 'state'));
  const socket = join(dir, 'pulse', 'native');
  const fifo = join(dir, 'mic.fifo');
  const env = {
    PATH: process.env.PATH,
    HOME: dir,
    XDG_RUNTIME_DIR: dir,
    PULSE_RUNTIME_PATH: join(dir, 'pulse'),
    PULSE_STATE_PATH: join(dir, 'state'),
  };
  let daemon: ChildProcess;
  try {
    daemon = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--disable-shm=yes',
      '-L', `module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
      '-L', `module-pipe-source source_name=vmic file=${fifo} format=s16le rate=16000 channels=1`,
      '-L', 'module-null-sink sink_name=speakers'], { env, stdio: 'ignore' });
  } catch {
    rmSync(dir, { recursive: true, force: true });
    return 'pulseaudio could not be run';
  }
  const server = `unix:${socket}`;
  const stop = () => {
    daemon.kill('SIGKILL');
    rmSync(dir, { recursive: true, force: true });
  };
  const end = Date.now() + 10_000;
  while (spawnSync('pactl', ['-s', server, 'info'], { env, stdio: 'ignore' }).status !== 0) {
    if (Date.now() > end || daemon.exitCode !== null) {
      stop();
      return 'the private PulseAudio daemon did not start';
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  spawnSync('pactl', ['-s', server, 'set-default-source', 'vmic'], { env, stdio: 'ignore' });
  return {
    server,
    stop,
    feedSilence() {
      const fd = openSync(fifo, constants.O_WRONLY | constants.O_NONBLOCK);
      const chunk = Buffer.alloc(3200);
      const timer = setInterval(() => {
        try {
          writeSync(fd, chunk);
        } catch {
          // The pipe is full while nobody reads: try again on the next turn.
        }
      }, 100);
      return () => {
        clearInterval(timer);
        closeSync(fd);
      };
    },
  };
}
