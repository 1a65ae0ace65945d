// The few words the pill shows beside its red mark for a session's error,
// by the error's code; the whole message is the mark's tooltip and stands in
// the main window's strip.

const HEADLINES: Record<string, string> = {
  microphone_lost: '麦克风已断开',
  microphone_replaced: '未用所选麦克风',
  no_speech: '未识别到语音',
  recognition_failed: '识别失败',
  recognition_timed_out: '识别超时',
  pipeline_start_failed: '无法开始录音',
  pipeline_start_timed_out: '识别未能启动',
  polish_failed: '润色未完成',
  translation_failed: '翻译未完成',
};

export const UNKNOWN_ERROR_HEADLINE = '出错了';

export function errorHeadline(code: string | undefined): string {
  return (code !== undefined && HEADLINES[code]) || UNKNOWN_ERROR_HEADLINE;
}
