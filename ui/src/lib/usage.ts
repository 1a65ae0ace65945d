// The home page's usage tiles, from the two counters of the settings' stats.

// Characters per minute a user types; what dictation saves is counted against it.
export const TYPING_CHARS_PER_MINUTE = 50;

export type UsageIcon = 'clock' | 'mic' | 'hourglass' | 'zap';

export interface UsageTile {
  label: string;
  icon: UsageIcon;
  value: string;
  unit?: string;
}

// A counter that is missing, negative or not a number counts as 0.
const counter = (n: unknown): number => (typeof n === 'number' && Number.isFinite(n) && n > 0 ? n : 0);

export function formatDuration(minutes: number): string {
  const h = Math.floor(minutes / 60);
  const r = Math.floor(minutes % 60);
  return h > 0 ? `${h} hr ${r} min` : `${r} min`;
}

export function formatChars(chars: number): string {
  if (chars < 1000) return String(chars);
  const thousands = (chars / 1000).toFixed(1);
  return `${thousands.endsWith('.0') ? thousands.slice(0, -2) : thousands}K`;
}

export function usageTiles(stats: { totalCharsRaw?: unknown; totalDictationSeconds?: unknown } | undefined): UsageTile[] {
  const chars = counter(stats?.totalCharsRaw);
  const minutes = counter(stats?.totalDictationSeconds) / 60;
  return [
    { label: '总口述时间', icon: 'clock', value: formatDuration(minutes) },
    { label: '口述字数', icon: 'mic', value: formatChars(chars), unit: '字' },
    { label: '节省时间', icon: 'hourglass', value: formatDuration(Math.max(0, chars / TYPING_CHARS_PER_MINUTE - minutes)) },
    { label: '平均口述速度', icon: 'zap', value: String(minutes > 0 ? Math.round(chars / minutes) : 0), unit: '每分钟字数' },
  ];
}
