// The recording state as the main window's dictation driver sees it.

import { createStore } from './store';

export type SessionStateName = 'idle' | 'recording' | 'processing' | 'polishing' | 'ready' | 'injecting';

export interface SessionStateState {
  state: SessionStateName;
  error: string | null;
}

export const sessionStateStore = createStore<SessionStateState>({ state: 'idle', error: null });

// Only a new recording clears the error: why the last dictation failed stays
// in view until the next one starts, whatever states follow it.
export const setSessionState = (state: SessionStateName) =>
  sessionStateStore.set(state === 'recording' ? { state, error: null } : { state });
export const setSessionError = (error: string | null) => sessionStateStore.set({ error });
export const resetSession = () => sessionStateStore.set({ state: 'idle', error: null });
