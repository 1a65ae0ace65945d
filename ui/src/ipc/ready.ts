// The readiness gate: calls that need the back end's state wait until
// `app_is_ready` succeeds or "app:ready" arrives.

import { errorText, type Transport, type Unlisten } from './transport';

export const READY_POLL_MS = 50;
// Start-up on a slow machine (settings load, tray, hotkeys) stays well inside this.
export const READY_TIMEOUT_MS = 15_000;
export const READY_TIMEOUT_TEXT = 'Timed out waiting for app:ready';

// Only the shell's "state not managed" refusal means "not yet"; any other
// failure means the state exists and the command itself failed.
export function probeMeansReady(failureText: string | null): boolean {
  if (failureText === null) return true;
  return !(failureText.includes('state not managed') || failureText.includes('not managed for field'));
}

async function probe(t: Transport): Promise<boolean> {
  try {
    await t.invoke('app_is_ready', {});
    return true;
  } catch (e) {
    return probeMeansReady(errorText(e));
  }
}

function waitOnce(t: Transport): Promise<void> {
  return probe(t).then(
    (ready) =>
      ready
        ? undefined
        : new Promise<void>((resolve, reject) => {
            let done = false;
            let unlisten: Unlisten | null = null;
            let poll: ReturnType<typeof setInterval> | null = null;
            let probing = false;

            const finish = (error?: unknown) => {
              if (done) return;
              done = true;
              clearTimeout(timer);
              if (poll !== null) clearInterval(poll);
              unlisten?.();
              unlisten = null;
              if (error === undefined) resolve();
              else reject(error);
            };

            const timer = setTimeout(() => finish(new Error(READY_TIMEOUT_TEXT)), READY_TIMEOUT_MS);

            t.listen('app:ready', () => finish()).then(
              (u) => {
                if (done) {
                  u();
                  return;
                }
                unlisten = u;
                poll = setInterval(() => {
                  if (probing) return;
                  probing = true;
                  void probe(t).then((ok) => {
                    probing = false;
                    if (ok) finish();
                  });
                }, READY_POLL_MS);
              },
              (e) => finish(e),
            );
          }),
  );
}

// One shared wait per page: concurrent callers share it, success is kept,
// a failure is forgotten so the next call starts again.
export function createReadinessGate(getTransport: () => Transport): () => Promise<void> {
  let wait: Promise<void> | null = null;
  return () => {
    if (wait) return wait;
    const w = waitOnce(getTransport()).catch((e) => {
      if (wait === w) wait = null;
      throw e;
    });
    wait = w;
    return w;
  };
}
