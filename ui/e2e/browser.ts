// Debian's Chromium, headless, for the browser tests: every profile and cache
// file under the test's own folder.

import { join } from 'node:path';
import { chromium, type Browser, type Page } from 'playwright-core';

export const CHROMIUM = process.env.TALVO_CHROMIUM ?? '/usr/bin/chromium';

// `extraArgs` go after the usual switches (a fake microphone, say).
export function launchChromium(work: string, extraArgs: string[] = []): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    env: { ...process.env, HOME: work, XDG_CONFIG_HOME: join(work, 'config'), XDG_CACHE_HOME: join(work, 'cache') },
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic', ...extraArgs],
  });
}

// A page has mounted and its listeners are in place: it marks its root
// element so (see src/ipc/index.ts, `pageListening`).
export async function pageReady(page: Page): Promise<void> {
  await page.locator('html[data-ready="true"]').waitFor({ state: 'attached', timeout: 15_000 });
}
