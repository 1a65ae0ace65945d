// Pure helpers of the Feishu window: the sign-in status, times, own messages.

export interface FeishuAuthStatus {
  logged_in: boolean;
  user_open_id: string;
  cli: string;
  raw: string;
}

// The JSON text `feishu_auth_status` answers; throws when it does not parse
// as an object. Missing fields read as false or empty.
export function parseAuthStatus(text: string): FeishuAuthStatus {
  const v: unknown = JSON.parse(text);
  if (!v || typeof v !== 'object' || Array.isArray(v)) throw new Error('sign-in status is not an object');
  const o = v as Record<string, unknown>;
  const str = (x: unknown) => (typeof x === 'string' ? x : '');
  return { logged_in: o.logged_in === true, user_open_id: str(o.user_open_id), cli: str(o.cli), raw: str(o.raw) };
}

// "06:13": the local hour and minute of a millisecond timestamp.
export function timeCaption(ms: number): string {
  return new Intl.DateTimeFormat('zh-CN', { hour: '2-digit', minute: '2-digit', hour12: false }).format(new Date(ms));
}

// "6/10 06:13": the local month/day, hour and minute.
export function dayTimeCaption(ms: number): string {
  return new Intl.DateTimeFormat('zh-CN', {
    month: 'numeric',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    hour12: false,
  }).format(new Date(ms));
}

export function isOwnMessage(senderId: string, ownOpenId: string): boolean {
  return ownOpenId !== '' && senderId === ownOpenId;
}

export const MISSING_SCOPE = 'missing_scope';

// The first character (code point) of a name, for its round badge.
export function initial(name: string): string {
  return Array.from(name)[0] ?? '?';
}
