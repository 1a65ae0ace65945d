// The onboarding's microphone test: the chosen input captured raw, read by an
// analyser once per display frame, its level passed on until stopped.

import { levelFromBytes, micErrorText } from '../../../lib/micLevel';

// 256 gives 128 time-domain samples per reading: a frame's worth at 48 kHz
// is far more, so the reading is the newest few milliseconds.
export const ANALYSER_SIZE = 256;

// An analyser fed by a captured stream.
export interface Analysis {
  // Time-domain samples per reading.
  readonly samples: number;
  read(into: Uint8Array<ArrayBuffer>): void;
  close(): void;
}

// What the test needs of the web view; the page's own by default.
export interface MediaSeam {
  getUserMedia(constraints: MediaStreamConstraints): Promise<MediaStream>;
  enumerateDevices(): Promise<MediaDeviceInfo[]>;
  analyse(stream: MediaStream, size: number): Analysis;
  requestFrame(run: () => void): number;
  cancelFrame(id: number): void;
}

export function pageMedia(): MediaSeam {
  const media = () => {
    // Missing where the page is not a secure context; fails as any other opening does.
    if (!navigator.mediaDevices) throw new Error('media capture is not available');
    return navigator.mediaDevices;
  };
  return {
    getUserMedia: (c) => media().getUserMedia(c),
    enumerateDevices: () => media().enumerateDevices(),
    analyse(stream, size) {
      const context = new AudioContext();
      const source = context.createMediaStreamSource(stream);
      const analyser = context.createAnalyser();
      analyser.fftSize = size;
      // Not connected onwards: the microphone is never played back.
      source.connect(analyser);
      return {
        samples: analyser.frequencyBinCount,
        read: (into) => analyser.getByteTimeDomainData(into),
        close() {
          source.disconnect();
          context.close().catch(() => undefined);
        },
      };
    },
    requestFrame: (run) => requestAnimationFrame(run),
    cancelFrame: (id) => cancelAnimationFrame(id),
  };
}

// The back end names a device; the web view has identifiers of its own. The
// input whose label is that name, else none (the system default).
export function matchingInput(devices: readonly MediaDeviceInfo[], name: string | null): string | null {
  if (!name) return null;
  const found = devices.find((d) => d.kind === 'audioinput' && d.label.trim() === name.trim());
  return found ? found.deviceId : null;
}

export function captureConstraints(deviceId: string | null): MediaStreamConstraints {
  return {
    audio: {
      ...(deviceId ? { deviceId: { exact: deviceId } } : {}),
      // The raw signal: the meter shows what the recognizer will hear.
      echoCancellation: false,
      noiseSuppression: false,
      autoGainControl: false,
    },
    video: false,
  };
}

export class MicTest {
  private run = 0;
  private frame: number | null = null;
  private stream: MediaStream | null = null;
  private analysis: Analysis | null = null;

  constructor(
    private readonly onLevel: (level: number) => void,
    private readonly media: MediaSeam = pageMedia(),
  ) {}

  // Resolves with null once the meter runs, or with the text to show.
  async start(deviceName: string | null): Promise<string | null> {
    this.stop();
    const run = ++this.run;
    let stream: MediaStream;
    try {
      const deviceId = deviceName ? matchingInput(await this.media.enumerateDevices(), deviceName) : null;
      stream = await this.media.getUserMedia(captureConstraints(deviceId));
    } catch (e) {
      if (run !== this.run) return null;
      console.error('[mic] capture failed:', e);
      return micErrorText(e);
    }
    if (run !== this.run) {
      // Stopped (or restarted) while the capture opened.
      for (const t of stream.getTracks()) t.stop();
      return null;
    }
    this.stream = stream;
    try {
      const analysis = this.media.analyse(stream, ANALYSER_SIZE);
      this.analysis = analysis;
      const samples = new Uint8Array(analysis.samples);
      const read = () => {
        analysis.read(samples);
        this.onLevel(levelFromBytes(samples));
        this.frame = this.media.requestFrame(read);
      };
      this.frame = this.media.requestFrame(read);
    } catch (e) {
      console.error('[mic] audio processing failed:', e);
      this.stop();
      return micErrorText(e);
    }
    return null;
  }

  get running(): boolean {
    return this.stream !== null;
  }

  stop(): void {
    this.run++;
    if (this.frame !== null) this.media.cancelFrame(this.frame);
    this.frame = null;
    for (const t of this.stream?.getTracks() ?? []) t.stop();
    this.stream = null;
    this.analysis?.close();
    this.analysis = null;
    this.onLevel(0);
  }
}
