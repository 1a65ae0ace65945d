// Listening from code that may go away before its registration completes
// (a component that unmounts): the registration is released the moment it
// arrives, and no event reaches the handler after disposal.

import { useEffect, useRef } from 'react';
import { listen } from './index';

export function subscribe<T = unknown>(event: string, handler: (payload: T) => void): () => void {
  let disposed = false;
  let release: (() => void) | null = null;
  listen<T>(event, (p) => {
    if (!disposed) handler(p);
  }).then(
    (unlisten) => {
      if (disposed) unlisten();
      else release = unlisten;
    },
    (e) => console.warn(`[ipc] listen ${event} failed:`, e),
  );
  return () => {
    disposed = true;
    release?.();
    release = null;
  };
}

// The hook form: listens while the component is mounted; the latest handler
// is called without re-registering.
export function useEvent<T = unknown>(event: string, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  useEffect(() => {
    latest.current = handler;
  });
  useEffect(() => subscribe<T>(event, (p) => latest.current(p)), [event]);
}
