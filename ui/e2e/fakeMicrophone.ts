// Chromium's fake microphone, fed from a WAV file the test writes: the
// switches that make it the capture device and accept the page's request
// without asking, and 16-bit mono WAVs of silence or a sine tone.

import { writeFileSync } from 'node:fs';

export const FAKE_MIC_RATE = 48_000;

export function fakeMicrophoneArgs(wav: string): string[] {
  return ['--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${wav}`, '--use-fake-ui-for-media-stream',
    '--autoplay-policy=no-user-gesture-required'];
}

// `seconds` of a `hz` sine at `amplitude` (0 to 1 of full scale); hz 0 is silence.
export function writeToneWav(path: string, hz: number, amplitude: number, seconds = 2): void {
  const n = Math.round(FAKE_MIC_RATE * seconds);
  const wav = Buffer.alloc(44 + n * 2);
  wav.write('RIFF', 0);
  wav.writeUInt32LE(36 + n * 2, 4);
  wav.write('WAVEfmt ', 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20); // PCM
  wav.writeUInt16LE(1, 22); // mono
  wav.writeUInt32LE(FAKE_MIC_RATE, 24);
  wav.writeUInt32LE(FAKE_MIC_RATE * 2, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write('data', 36);
  wav.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) {
    const v = hz === 0 ? 0 : amplitude * Math.sin((2 * Math.PI * hz * i) / FAKE_MIC_RATE);
    wav.writeInt16LE(Math.round(v * 32767), 44 + i * 2);
  }
  writeFileSync(path, wav);
}

// Keeps every stream the page captures in `window.__capturedStreams`, so a
// test can ask whether any of their tracks still runs.
export const RECORD_CAPTURED_STREAMS = `(() => {
  const streams = [];
  window.__capturedStreams = streams;
  const md = navigator.mediaDevices;
  if (!md) return;
  const open = md.getUserMedia.bind(md);
  md.getUserMedia = async (c) => {
    const s = await open(c);
    streams.push(s);
    return s;
  };
})();`;

export const LIVE_TRACKS = () =>
  ((window as unknown as { __capturedStreams?: MediaStream[] }).__capturedStreams ?? [])
    .flatMap((s) => s.getTracks())
    .filter((t) => t.readyState === 'live').length;
