// The microphone test's numbers and texts: the level of one analyser reading
// and what a failed capture tells the user.

// Speech rarely fills the range; scaled up, a normal voice nears the top.
export const LEVEL_GAIN = 4;

// 8-bit time-domain samples centred on 128 → min(1, gain × RMS), 0 for none.
export function levelFromBytes(samples: ArrayLike<number>): number {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (let i = 0; i < samples.length; i++) {
    const v = (samples[i] - 128) / 128;
    sum += v * v;
  }
  return Math.min(1, Math.sqrt(sum / samples.length) * LEVEL_GAIN);
}

export const MIC_DENIED_TEXT = '麦克风权限被拒绝，请在系统设置中允许访问后重试。';
export const MIC_MISSING_TEXT = '未找到可用的麦克风设备。';
export const MIC_FAILED_TEXT = '无法打开麦克风，请检查设备后重试。';

// By the failure's name (a DOMException's, or an older browser's).
export function micErrorText(error: unknown): string {
  const name = typeof error === 'object' && error !== null ? (error as { name?: unknown }).name : undefined;
  switch (name) {
    case 'NotAllowedError':
    case 'PermissionDeniedError':
      return MIC_DENIED_TEXT;
    case 'NotFoundError':
    case 'DevicesNotFoundError':
      return MIC_MISSING_TEXT;
    default:
      return MIC_FAILED_TEXT;
  }
}

// The bar's width: the level in whole per cent.
export const levelPercent = (level: number) => Math.round(Math.min(1, Math.max(0, level)) * 100);
