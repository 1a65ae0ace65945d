// How long ago a record was made, as the history page shows it.

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;
const WEEK = 7 * DAY;

// The short zh-CN date (year/month/day). One formatter for every record:
// toLocaleDateString builds a new one per call, which a long list feels.
const ZH_DATE = new Intl.DateTimeFormat('zh-CN');

export function relativeTime(createdAt: string, now: number = Date.now()): string {
  const at = Date.parse(createdAt);
  if (Number.isNaN(at)) return createdAt;
  const age = now - at;
  if (age < MINUTE) return '刚刚';
  if (age < HOUR) return `${Math.floor(age / MINUTE)} 分钟前`;
  if (age < DAY) return `${Math.floor(age / HOUR)} 小时前`;
  if (age < WEEK) return `${Math.floor(age / DAY)} 天前`;
  return ZH_DATE.format(at);
}
