// Why a page's last change did not go through, or runs without being saved,
// under the page's heading until a later change of the page goes through.

import { useWriteTrouble, type FreshWriter } from '../../stores/freshWrite';

export function WriteTrouble({ writer }: { writer: FreshWriter }) {
  const trouble = useWriteTrouble(writer);
  if (trouble === null) return null;
  return (
    <p role="alert" data-testid="write-trouble" className="mb-3 rounded-lg border border-red-200 bg-red-50 px-3 py-2 text-sm text-red-600 dark:border-red-500/30 dark:bg-red-500/10 dark:text-red-400">
      {trouble}
    </p>
  );
}
