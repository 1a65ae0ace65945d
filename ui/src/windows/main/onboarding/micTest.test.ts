import { describe, expect, it, vi } from 'vitest';
import { MIC_DENIED_TEXT, MIC_FAILED_TEXT, MIC_MISSING_TEXT } from '../../../lib/micLevel';
import { ANALYSER_SIZE, MicTest, type MediaSeam } from './micTest';

function fakeTrack() {
  return { stop: vi.fn() };
}

// A web view whose capture answers `capture`, whose analyser reads `bytes`
// and whose display frames run when the test says.
function seam(capture: () => Promise<unknown>, bytes = 160) {
  const frames = new Map<number, () => void>();
  let nextFrame = 1;
  const tracks = [fakeTrack()];
  const closed = vi.fn();
  const media: MediaSeam & { frame(): void; tracks: typeof tracks; closed: typeof closed; constraints: unknown[]; size?: number } = {
    tracks,
    closed,
    constraints: [],
    getUserMedia: (c) => {
      media.constraints.push(c);
      return capture() as Promise<MediaStream>;
    },
    enumerateDevices: async () =>
      [
        { kind: 'audioinput', label: 'Built-in Mic', deviceId: 'web-1' },
        { kind: 'audiooutput', label: 'Headset', deviceId: 'web-2' },
        { kind: 'audioinput', label: 'Headset', deviceId: 'web-3' },
      ] as MediaDeviceInfo[],
    analyse: (_stream, size) => {
      media.size = size;
      return { samples: size / 2, read: (into) => into.fill(bytes), close: closed };
    },
    requestFrame: (run) => {
      frames.set(nextFrame, run);
      return nextFrame++;
    },
    cancelFrame: (id) => frames.delete(id),
    frame() {
      const due = [...frames.values()];
      frames.clear();
      for (const run of due) run();
    },
  };
  const stream = { getTracks: () => tracks };
  return { media, stream };
}

const rejected = (name: string) => () => Promise.reject(new DOMException('no', name));

describe('the microphone test', () => {
  it.each<[string, string]>([
    ['NotAllowedError', MIC_DENIED_TEXT],
    ['PermissionDeniedError', MIC_DENIED_TEXT],
    ['NotFoundError', MIC_MISSING_TEXT],
    ['DevicesNotFoundError', MIC_MISSING_TEXT],
    ['NotReadableError', MIC_FAILED_TEXT],
    ['OverconstrainedError', MIC_FAILED_TEXT],
  ])('a capture refused with %s shows its text', async (name, text) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { media } = seam(rejected(name));
    const levels: number[] = [];
    expect(await new MicTest((l) => levels.push(l), media).start(null)).toBe(text);
  });

  it('reads raw audio of the matching input each frame; stopping ends the tracks and returns to 0', async () => {
    const { media, stream } = seam(async () => null);
    media.getUserMedia = async (c) => {
      media.constraints.push(c);
      return stream as unknown as MediaStream;
    };
    const levels: number[] = [];
    const test = new MicTest((l) => levels.push(l), media);
    expect(await test.start('Headset')).toBeNull();
    expect(media.constraints).toEqual([
      {
        audio: { deviceId: { exact: 'web-3' }, echoCancellation: false, noiseSuppression: false, autoGainControl: false },
        video: false,
      },
    ]);
    expect(media.size).toBe(ANALYSER_SIZE);
    media.frame();
    media.frame();
    expect(levels.slice(-2)).toEqual([1, 1]);
    test.stop();
    expect(levels.at(-1)).toBe(0);
    expect(media.tracks[0].stop).toHaveBeenCalled();
    expect(media.closed).toHaveBeenCalled();
    media.frame();
    expect(levels.at(-1)).toBe(0);
  });

  it('an unknown device name opens the default input; a stop during the opening ends the late stream', async () => {
    let resolve!: (s: unknown) => void;
    const { media, stream } = seam(() => new Promise((r) => (resolve = r)));
    const test = new MicTest(() => undefined, media);
    const starting = test.start('Not in the web view');
    await vi.waitFor(() => expect(media.constraints).toHaveLength(1));
    expect((media.constraints[0] as { audio: object }).audio).not.toHaveProperty('deviceId');
    test.stop();
    resolve(stream);
    expect(await starting).toBeNull();
    expect(media.tracks[0].stop).toHaveBeenCalled();
    expect(test.running).toBe(false);
  });
});
