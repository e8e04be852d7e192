// Onboarding's steps and where a restarted window resumes. Linux has no full-disk-access
// permission, so its onboarding passes over that step while still counting five.

export const STEPS = ['welcome', 'disk', 'model', 'claude', 'done'] as const;
export type Step = 0 | 1 | 2 | 3 | 4;
export const STEP_KEY = 'tavo.onboarding.step';

/** The stored step when it is exactly one of "1" to "4", else welcome. */
export function initialStep(stored: string | null, hasDiskStep: boolean): Step {
  const n = stored !== null && /^[1-4]$/.test(stored) ? (Number(stored) as Step) : 0;
  return n === 1 && !hasDiskStep ? 2 : n;
}

export function nextStep(step: Step, hasDiskStep: boolean): Step {
  const n = Math.min(4, step + 1) as Step;
  return n === 1 && !hasDiskStep ? 2 : n;
}

export function prevStep(step: Step, hasDiskStep: boolean): Step {
  const n = Math.max(0, step - 1) as Step;
  return n === 1 && !hasDiskStep ? 0 : n;
}
