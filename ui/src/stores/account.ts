// The sign-in state of this window and the sign-in actions.

import {
  authFeishuAvailable,
  authGetStatus,
  authLogin,
  authLoginFeishu,
  authLogout,
} from '../api/commands';
import type { AuthStatus } from '../api/types';
import { useEffect } from 'react';
import { errorText } from '../ipc';
import { createStore, useStore } from './store';

export interface AccountState {
  status: AuthStatus | null;
  loading: boolean;
  error: string | null;
  feishuAvailable: boolean;
}

export const accountStore = createStore<AccountState>({
  status: null,
  loading: false,
  error: null,
  feishuAvailable: false,
});

export async function refreshAccount(): Promise<void> {
  try {
    accountStore.set({ status: await authGetStatus(), error: null });
  } catch (e) {
    accountStore.set({ error: errorText(e) });
  }
}

export async function probeFeishu(): Promise<void> {
  let available = false;
  try {
    available = (await authFeishuAvailable()) === true;
  } catch {
    // Not offered, as far as this window can tell.
  }
  accountStore.set({ feishuAvailable: available });
}

// Sets `loading` for the length of the action and keeps its failure text;
// sign-in failures also go to the caller, a sign-out failure does not.
async function accountAction(run: () => Promise<unknown>, passOn: boolean): Promise<void> {
  accountStore.set({ loading: true, error: null });
  try {
    await run();
    await refreshAccount();
  } catch (e) {
    accountStore.set({ error: errorText(e) });
    if (passOn) throw e;
  } finally {
    accountStore.set({ loading: false });
  }
}

// A second sign-in while one runs does nothing.
const signIn = (run: () => Promise<unknown>) =>
  accountStore.get().loading ? Promise.resolve() : accountAction(run, true);

export const login = () => signIn(authLogin);
export const loginWithFeishu = () => signIn(authLoginFeishu);

// Runs even while a sign-in is pending, so the user can always get out.
export const logout = () => accountAction(authLogout, false);

// The account as a page shows it, read afresh (status and the Feishu offer)
// when the page opens.
export function useAccount(): AccountState {
  const status = useStore(accountStore, (s) => s.status);
  const loading = useStore(accountStore, (s) => s.loading);
  const error = useStore(accountStore, (s) => s.error);
  const feishuAvailable = useStore(accountStore, (s) => s.feishuAvailable);
  useEffect(() => {
    void refreshAccount();
    void probeFeishu();
  }, []);
  return { status, loading, error, feishuAvailable };
}
