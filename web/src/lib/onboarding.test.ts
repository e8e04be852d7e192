import { describe, expect, it } from 'vitest';
import { initialStep, nextStep, prevStep } from './onboarding';

describe('onboarding steps', () => {
  it.each([
    ['2', true, 2],
    ['4', true, 4],
    ['1', true, 1],
    ['1', false, 2],
    ['0', true, 0],
    ['7', true, 0],
    ['x', true, 0],
    [' 2', true, 0],
    ['2.0', true, 0],
    ['', true, 0],
    [null, true, 0],
  ] as const)('stored %j (disk step %s) resumes at %d', (stored, disk, want) => {
    expect(initialStep(stored, disk)).toBe(want);
  });

  it('passes over the disk step only where there is none, and never beyond done', () => {
    expect(nextStep(0, true)).toBe(1);
    expect(nextStep(0, false)).toBe(2);
    expect(prevStep(2, false)).toBe(0);
    expect(prevStep(2, true)).toBe(1);
    expect(nextStep(4, true)).toBe(4);
    expect(prevStep(0, true)).toBe(0);
  });
});
