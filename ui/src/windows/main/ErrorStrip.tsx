// The amber strip under the title bar with what became of this start's
// settings file when it could not be loaded, the latest session error (or
// why the onboarding's completion was not saved), a settings key or id
// refused after its field was closed ("AI 润色：…"), and, while changes run
// unsaved, why; it slides in, and out again once all are cleared.

import { useEffect, useState } from 'react';
import { configNoticeStore } from '../../stores/configNotice';
import { sessionStateStore } from '../../stores/session';
import { useSettings } from '../../stores/settings';
import { useStore } from '../../stores/store';
import { UNSAVED_STRIP_TEXT, useUnsavedSettings } from '../../stores/unsaved';
import { useRefusalsElsewhere } from '../settings/refusals';

const LEAVE_MS = 150;

export function ErrorStrip() {
  const sessionError = useStore(sessionStateStore, (s) => s.error);
  const configNotice = useStore(configNoticeStore, (s) => s.notice);
  // A refusal holds only against the stored settings: the window keeps them fresh while it may show one.
  useSettings();
  const refused = useRefusalsElsewhere(true);
  const unsaved = useUnsavedSettings();
  const error = [configNotice, sessionError, refused, unsaved === null ? null : `${UNSAVED_STRIP_TEXT}${unsaved}`].filter((t) => t).join('\n') || null;
  const [shown, setShown] = useState<string | null>(error);
  const leaving = error === null && shown !== null;

  useEffect(() => {
    if (error !== null) {
      setShown(error);
      return;
    }
    const timer = setTimeout(() => setShown(null), LEAVE_MS);
    return () => clearTimeout(timer);
  }, [error]);

  const text = error ?? shown;
  if (text === null) return null;
  return (
    // A leaving strip is no alert any more, only its fading picture.
    <div
      role={leaving ? undefined : 'alert'}
      aria-hidden={leaving || undefined}
      data-testid={leaving ? undefined : 'error-strip'}
      className={`mx-8 mt-2 rounded-lg border whitespace-pre-line border-amber-300 bg-amber-50 px-4 py-2 text-sm text-amber-800 transition-all duration-150 dark:border-amber-700/60 dark:bg-amber-900/30 dark:text-amber-200 ${
        leaving ? '-translate-y-1.5 opacity-0' : 'animate-strip-in'
      }`}
    >
      {text}
    </div>
  );
}
