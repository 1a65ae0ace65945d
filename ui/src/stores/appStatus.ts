// Follows the permission status: every "app:status", and a fresh
// `get_app_status` after every settings change.

import { getAppStatus } from '../api/commands';
import type { AppStatus } from '../api/types';
import { listen } from '../ipc';

export async function subscribeAppStatus(callback: (status: AppStatus) => void): Promise<() => void> {
  const stopStatus = await listen<AppStatus>('app:status', callback);
  let stopUpdated: () => void;
  try {
    stopUpdated = await listen('config:updated', () => {
      getAppStatus().then(callback, (e) => console.error('[status] refresh failed:', e));
    });
  } catch (e) {
    stopStatus();
    throw e;
  }
  return () => {
    stopStatus();
    stopUpdated();
  };
}
