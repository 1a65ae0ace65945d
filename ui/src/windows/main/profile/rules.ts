// The profile's choices: preset occupations, suggested interests and the
// rules for a custom occupation and for adding an interest.

export const PRESET_OCCUPATIONS = ['程序员', '产品经理', '设计师', '教师', '学生', '律师', '医生', '记者', '研究员', '自由职业'];

export const SUGGESTED_INTERESTS = ['编程', '阅读', '音乐', '运动', '旅行', '游戏', '摄影', '写作', '烹饪', '绘画'];

export const isCustomOccupation = (occupation: string) => occupation !== '' && !PRESET_OCCUPATIONS.includes(occupation);

// What a closed custom input stores: the trimmed text, or nothing when blank.
export function committedOccupation(edit: string): string | null {
  const t = edit.trim();
  return t === '' ? null : t;
}

// The list with the trimmed text appended, or null when it is blank or
// already listed exactly (letter case counts).
export function withInterest(interests: readonly string[], text: string): string[] | null {
  const t = text.trim();
  if (t === '' || interests.includes(t)) return null;
  return [...interests, t];
}

export const withoutInterestAt = (interests: readonly string[], index: number) => interests.filter((_, i) => i !== index);
