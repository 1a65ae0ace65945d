// @vitest-environment node
// The onboarding's own-service step on the real talvo in bridge mode, on a
// private gnome-keyring locked before it starts: once another client unlocks
// the keyring during the step, the stored key shows, and typing the model
// then keeps it, in the keyring and after a restart.

import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { defaultConfig } from '../src/api/defaults';
import type { AppConfig } from '../src/api/types';
import { CHROMIUM, launchChromium } from './browser';
import { startPrivateKeyring, type PrivateKeyring } from './privateKeyring';
import { BridgeClient, TALVO, startTalvo, talvoBuilt } from './realTalvo';

const KEYRING_LOCK = TALVO ? join(dirname(TALVO), '..', 'tests', 'support', 'talvo_test_keyring_lock') : '';

describe.skipIf(!existsSync(CHROMIUM) || !talvoBuilt() || !existsSync(KEYRING_LOCK))(
  'the onboarding\'s own-service step with a keyring opened during it',
  () => {
    const folder = mkdtempSync(join(tmpdir(), 'talvo-e2e-onboarding-keyring-'));
    let keyring: PrivateKeyring | null = null;

    const keyringClient = (...args: string[]) =>
      spawnSync(KEYRING_LOCK, args, { env: { ...process.env, ...keyring!.env }, encoding: 'utf8' }).status;

    const config = defaultConfig();
    config.ai = { ...config.ai, useBuiltin: false, baseUrl: 'https://own.example/v1', model: 'm1' };

    beforeAll(async () => {
      keyring = await startPrivateKeyring(folder);
      if (!keyring) throw new Error('no private D-Bus session with gnome-keyring could start');
    }, 90_000);

    afterAll(async () => {
      await keyring?.stop();
      rmSync(folder, { recursive: true, force: true });
    }, 30_000);

    it('a key read once the keyring opened during step 4 stays when the user then types a model', async () => {
      // An earlier run stored the key in the keyring.
      const earlier = await startTalvo(config, keyring!.env);
      const client = await BridgeClient.connect(earlier, 'main');
      await client.call('update_config', { partial: { ai: { apiKey: 'sk-stored' } } });
      client.close();
      expect(await earlier.stop()).toBe(0);
      expect(keyringClient('lock')).toBe(0);

      const talvo = await startTalvo(config, keyring!.env);
      const browser = await launchChromium(join(talvo.work, 'chromium'));
      try {
        const page = await browser.newPage();
        await page.goto(talvo.url('main'));
        await page.getByRole('button', { name: '开始设置' }).click({ timeout: 15_000 });
        await page.getByRole('button', { name: '下一步', exact: true }).click();
        await page.getByText('登录 kavrund 账号').waitFor({ timeout: 10_000 });
        await page.getByRole('button', { name: '跳过' }).click();
        await page.getByText('自定义服务配置').waitFor({ timeout: 10_000 });
        const key = page.getByLabel('API Key', { exact: true });
        expect(await key.inputValue()).toBe('');

        expect(keyringClient('unlock', 'talvo-test')).toBe(0);
        await expect.poll(() => key.inputValue(), { timeout: 30_000 }).toBe('sk-stored');
        await page.getByLabel('模型名称', { exact: true }).fill('m2');
        await page.getByRole('button', { name: '下一步', exact: true }).click();
        await page.getByText('试用三种模式').waitFor({ timeout: 15_000 });
        expect(talvo.storedConfig().ai.model).toBe('m2');
      } finally {
        await browser.close();
        expect(await talvo.stop()).toBe(0);
      }

      // The key is still in the keyring: a new start reads it.
      const again = await startTalvo(config, keyring!.env);
      try {
        const reader = await BridgeClient.connect(again, 'main');
        const stored = (await reader.call('get_config', {})) as AppConfig;
        reader.close();
        expect(stored.ai.apiKey).toBe('sk-stored');
      } finally {
        expect(await again.stop()).toBe(0);
      }
    }, 120_000);
  },
);
