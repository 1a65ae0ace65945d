// What the page address tells a window: its label and the bridge token,
// as in /?token=<token>&window=<label>.

export const DEFAULT_WINDOW_LABEL = 'main';

export interface PageAddress {
  label: string;
  token: string | null;
}

export function parsePageAddress(search: string): PageAddress {
  const q = new URLSearchParams(search);
  const label = q.get('window');
  return { label: label ? label : DEFAULT_WINDOW_LABEL, token: q.get('token') };
}

export function currentPageAddress(): PageAddress {
  return parsePageAddress(typeof location === 'undefined' ? '' : location.search);
}
