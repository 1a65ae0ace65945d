// Small shared conventions of the pages: sign-in button texts, the e-mail
// display filter and client-made ids.

// The maker's service gives users who signed in with Feishu an address of
// this domain; it is no real mailbox, so it is never shown.
export const SYNTHETIC_FEISHU_EMAIL_SUFFIX = '@feishu.users.talvo.app';

const WAITING_FOR_BROWSER = '等待浏览器授权…';

export const accountLoginLabel = (loading: boolean) => (loading ? WAITING_FOR_BROWSER : '使用 kavrund 账号登录');
export const feishuLoginLabel = (loading: boolean) => (loading ? WAITING_FOR_BROWSER : '使用飞书账号登录');

export function displayEmail(email: string | null | undefined): string {
  const trimmed = (email ?? '').trim();
  return trimmed.toLowerCase().endsWith(SYNTHETIC_FEISHU_EMAIL_SUFFIX) ? '' : trimmed;
}

// "<epoch ms>-<up to six base-36 characters>", as dictionary words and
// history records are keyed.
export function newClientId(now: number = Date.now(), random: number = Math.random()): string {
  const digits = random.toString(36).split('.')[1] ?? '';
  return `${now}-${digits.slice(0, 6)}`;
}
