// The onboarding's steps: five, moved through one at a time.

export const STEP_COUNT = 5;

export const stepForward = (step: number) => Math.min(STEP_COUNT, step + 1);
export const stepBack = (step: number) => Math.max(1, step - 1);
