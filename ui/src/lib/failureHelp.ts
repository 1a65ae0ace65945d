// What a failed download, install or tool check tells the user: the reason
// in words, and for the failures the user can get around by hand, what to do.
// Unknown failures show the back end's own text: it is still the reason.

export interface FailureHelp {
  reason: string;
  hint: string | null;
}

export const MODEL_BY_HAND_HINT = '请按 README 的说明手动安装模型，放入“打开模型目录”打开的文件夹';
export const LARK_CLI_ON_PATH_HINT = '请自行安装 lark-cli 并确保它在 PATH 中';

const KNOWN: { test: RegExp; help: FailureHelp }[] = [
  {
    test: /No checksum on record for model/,
    help: { reason: 'talvo 还没有这个模型的校验值，无法确认下载内容完好，因此不下载', hint: MODEL_BY_HAND_HINT },
  },
  {
    test: /no verified SHA-256 digest of .* is on record/,
    help: { reason: 'talvo 还没有 lark-cli 安装包的校验值，无法确认下载内容完好，因此不安装', hint: LARK_CLI_ON_PATH_HINT },
  },
  { test: /lark-cli not found/, help: { reason: '未找到 lark-cli', hint: LARK_CLI_ON_PATH_HINT } },
];

// `otherwise`: the hint for a failure not known here.
export function explainFailure(text: string, otherwise: string | null = null): FailureHelp {
  return KNOWN.find((k) => k.test.test(text))?.help ?? { reason: text, hint: otherwise };
}
