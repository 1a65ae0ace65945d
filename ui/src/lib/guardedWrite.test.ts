import { describe, expect, it } from 'vitest';
import { defaultConfig } from '../api/defaults';
import type { AppConfig, ConfigPatch } from '../api/types';
import { CommandError } from '../ipc';
import { CHANGED_SINCE_READ, KEPT_CHANGING_TEXT, MAX_ATTEMPTS, readValuesOf, writeOverFreshRead } from './guardedWrite';

const withRecords = (ids: string[]): AppConfig => {
  const c = defaultConfig();
  c.history.records = ids.map((id) => ({ id }) as AppConfig['history']['records'][number]);
  return c;
};

describe('writes that go in only over what they read', () => {
  it('the expected values are the fields the patch names, as read', () => {
    const fresh = withRecords(['a']);
    fresh.stats.totalCharsRaw = 5;
    expect(readValuesOf(fresh, { history: { records: [] }, stats: { totalCharsRaw: 9 } })).toEqual({
      history: { records: fresh.history.records },
      stats: { totalCharsRaw: 5 },
    });
  });

  it('a write refused as stale is composed again from a new read; any other failure is the answer', async () => {
    const reads = [withRecords(['a', 'b']), withRecords(['new', 'a', 'b'])];
    const sent: [ConfigPatch, ConfigPatch][] = [];
    const written = await writeOverFreshRead(
      async () => reads.shift()!,
      (fresh) => ({ history: { records: fresh.history.records.filter((r) => r.id !== 'b') } }),
      async (patch, expected) => {
        sent.push([patch, expected]);
        if (sent.length === 1) throw new CommandError(CHANGED_SINCE_READ);
        return 'ok';
      },
    );
    expect(written).toBe('ok');
    expect(sent.map(([p]) => p.history!.records!.map((r) => r.id))).toEqual([['a'], ['new', 'a']]);
    expect(sent.map(([, e]) => e.history!.records!.map((r) => r.id))).toEqual([['a', 'b'], ['new', 'a', 'b']]);

    await expect(
      writeOverFreshRead(async () => withRecords([]), () => ({ history: { records: [] } }), async () => {
        throw new CommandError('IO error: Not a directory (os error 20)');
      }),
    ).rejects.toThrow('IO error: Not a directory (os error 20)');
    // Nothing to change: nothing written.
    expect(await writeOverFreshRead(async () => withRecords([]), () => null, async () => 'written')).toBeNull();
  });

  it(`gives up after ${MAX_ATTEMPTS} refusals and says why`, async () => {
    let attempts = 0;
    await expect(
      writeOverFreshRead(async () => withRecords([]), () => ({ history: { records: [] } }), async () => {
        attempts++;
        throw new CommandError(CHANGED_SINCE_READ);
      }),
    ).rejects.toThrow(KEPT_CHANGING_TEXT);
    expect(attempts).toBe(MAX_ATTEMPTS);
  });
});
