// @vitest-environment node
// The real talvo in bridge mode on a private gnome-keyring locked before it
// starts, with no prompter on the bus: the settings page says why the stored
// API Key is not there, and once another client unlocks the keyring the key
// comes back into the field and the note goes, without a restart.

import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { defaultConfig } from '../src/api/defaults';
import { CHROMIUM, launchChromium } from './browser';
import { startPrivateKeyring, type PrivateKeyring } from './privateKeyring';
import { BridgeClient, TALVO, startTalvo, talvoBuilt, type RealTalvo } from './realTalvo';

const LOCKED = '钥匙串已锁定，读不到已保存的密钥；解锁钥匙串后会自动读回';
const KEYRING_LOCK = TALVO ? join(dirname(TALVO), '..', 'tests', 'support', 'talvo_test_keyring_lock') : '';

describe.skipIf(!existsSync(CHROMIUM) || !talvoBuilt() || !existsSync(KEYRING_LOCK))(
  'a locked keyring on the real talvo',
  () => {
    const folder = mkdtempSync(join(tmpdir(), 'talvo-e2e-locked-'));
    let keyring: PrivateKeyring | null = null;
    let talvo: RealTalvo | null = null;
    let browser: Browser | null = null;

    // Another client of the keyring's bus.
    const keyringClient = (...args: string[]) =>
      spawnSync(KEYRING_LOCK, args, { env: { ...process.env, ...keyring!.env }, encoding: 'utf8' }).status;

    const config = defaultConfig();
    config.general.onboardingCompleted = true;
    config.ai = { ...config.ai, useBuiltin: false, baseUrl: 'https://own.example/v1' };

    beforeAll(async () => {
      keyring = await startPrivateKeyring(folder);
      if (!keyring) throw new Error('no private D-Bus session with gnome-keyring could start');
      // An earlier run stored the key in the keyring.
      const earlier = await startTalvo(config, keyring.env);
      const client = await BridgeClient.connect(earlier, 'main');
      await client.call('update_config', { partial: { ai: { apiKey: 'sk-stored' } } });
      client.close();
      expect(await earlier.stop()).toBe(0);
      expect(keyringClient('lock')).toBe(0);
      talvo = await startTalvo(config, keyring.env);
      browser = await launchChromium(join(talvo.work, 'chromium'));
    }, 90_000);

    afterAll(async () => {
      await browser?.close();
      if (talvo) expect(await talvo.stop()).toBe(0);
      await keyring?.stop();
      rmSync(folder, { recursive: true, force: true });
    }, 30_000);

    it('says why the key is empty, and the key comes back once another client unlocks the keyring', async () => {
      const page = await browser!.newPage({ viewport: { width: 1000, height: 700 } });
      await page.goto(talvo!.url('settings'));
      await page.getByRole('button', { name: 'AI 润色' }).click({ timeout: 15_000 });
      const key = page.getByLabel('API Key');
      const trouble = page.getByTestId('secret-trouble');
      await expect.poll(() => trouble.textContent(), { timeout: 15_000 }).toBe(LOCKED);
      expect(await key.inputValue()).toBe('');

      expect(keyringClient('unlock', 'talvo-test')).toBe(0);
      await expect.poll(() => key.inputValue(), { timeout: 30_000 }).toBe('sk-stored');
      expect(await trouble.count()).toBe(0);
      await page.close();
    }, 90_000);

    it('a key typed while the keyring is locked waits in config.json with a note; at the unlock it moves in and the note ends', async () => {
      const page = await browser!.newPage({ viewport: { width: 1000, height: 700 } });
      await page.goto(talvo!.url('settings'));
      await page.getByRole('button', { name: 'AI 润色' }).click({ timeout: 15_000 });
      const key = page.getByLabel('API Key');
      await expect.poll(() => key.inputValue(), { timeout: 15_000 }).toBe('sk-stored');
      expect(keyringClient('lock')).toBe(0);
      await key.fill('sk-typed');
      await key.blur();
      const trouble = page.getByTestId('secret-trouble');
      await expect.poll(() => trouble.textContent(), { timeout: 15_000 }).toMatch(/，密钥暂存在 config\.json 中，钥匙串可用后会自动移入$/);
      expect(talvo!.storedConfig().ai.apiKey).toBe('sk-typed');

      expect(keyringClient('unlock', 'talvo-test')).toBe(0);
      await expect.poll(() => talvo!.storedConfig().ai.apiKey, { timeout: 30_000 }).toBe('');
      await expect.poll(() => trouble.count(), { timeout: 15_000 }).toBe(0);
      expect(await key.inputValue()).toBe('sk-typed');
      await page.close();
    }, 90_000);
  },
);
