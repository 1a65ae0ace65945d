import { describe, expect, it } from 'vitest';
import { levelFromBytes, levelPercent } from './micLevel';

// 128 samples alternating between two byte values.
const frame = (a: number, b: number) => Array.from({ length: 128 }, (_, i) => (i % 2 === 0 ? a : b));

describe('the microphone level of one reading', () => {
  it.each<[string, number[], number]>([
    ['silence (all 128)', frame(128, 128), 0],
    ['±16 around the centre', frame(144, 112), 0.5],
    ['±32 reaches the top', frame(160, 96), 1],
    ['louder stays at the top', frame(255, 0), 1],
    ['a one-sided offset counts as loudness', frame(136, 136), 0.25],
    ['no samples', [], 0],
  ])('%s', (_, samples, level) => {
    expect(levelFromBytes(Uint8Array.from(samples))).toBeCloseTo(level, 10);
  });

  it.each<[number, number]>([
    [0, 0],
    [0.284, 28],
    [0.995, 100],
    [1, 100],
  ])('a level of %d fills %d per cent of the bar', (level, percent) => {
    expect(levelPercent(level)).toBe(percent);
  });
});
