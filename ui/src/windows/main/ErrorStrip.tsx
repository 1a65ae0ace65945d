// The latest session error or readiness refusal, under the title bar.

import { sessionStateStore } from '../../stores/session';
import { useStore } from '../../stores/store';

export function ErrorStrip() {
  const error = useStore(sessionStateStore, (s) => s.error);
  if (!error) return null;
  return (
    <div role="alert" data-testid="error-strip" className="animate-strip-in bg-amber-500/15 px-4 py-2 text-sm text-amber-700 dark:text-amber-300">
      {error}
    </div>
  );
}
