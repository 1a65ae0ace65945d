// A failure where it happened: what went wrong, then what the user can do.

import { explainFailure } from '../lib/failureHelp';

// `hint`: what to do when the failure is none the help knows by its text.
export function FailureLines({ text, prefix, testId, className = '', hint: otherwise = null }: {
  text: string;
  prefix: string;
  testId: string;
  className?: string;
  hint?: string | null;
}) {
  const { reason, hint } = explainFailure(text, otherwise);
  return (
    <div data-testid={testId} role="alert" className={`text-xs text-red-500 ${className}`}>
      <p data-testid={`${testId}-reason`}>{prefix + reason}</p>
      {hint && <p data-testid={`${testId}-hint`} className="mt-0.5 text-neutral-500 dark:text-neutral-400">{hint}</p>}
    </div>
  );
}
