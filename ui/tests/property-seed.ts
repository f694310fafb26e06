// Every property of the test command runs from one fixed seed, so that a run
// that passes and one that fails differ by the code and never by luck; a
// failure names the seed and path fast-check took, and repeats as it is.
// The long random search belongs with the fuzzers (scripts/fuzz.sh), which
// sets VELANTO_PROPERTY_SEED=random and raises VELANTO_PROPERTY_RUNS.
import fc from 'fast-check';

export const FIXED_PROPERTY_SEED = 20261214;

const chosen = process.env.VELANTO_PROPERTY_SEED;
if (chosen !== 'random') {
  const seed = chosen === undefined || chosen === '' ? FIXED_PROPERTY_SEED : Number(chosen);
  if (!Number.isSafeInteger(seed)) throw new Error(`VELANTO_PROPERTY_SEED is neither an integer nor "random": ${chosen}`);
  fc.configureGlobal({ seed });
}

/**
 * Parameters of a long property: `runs` from the fixed seed in the test
 * command; under VELANTO_PROPERTY_SECONDS as many runs as fit in that time,
 * counted by `counted` so the caller can print them.
 */
export function longProperty(runs: number): { params: fc.Parameters<unknown>; timeout: number; report(count: number): void } {
  const seconds = Number(process.env.VELANTO_PROPERTY_SECONDS ?? 0);
  if (seconds > 0) {
    return {
      params: { numRuns: Number.MAX_SAFE_INTEGER, interruptAfterTimeLimit: seconds * 1000, markInterruptAsFailure: false },
      timeout: seconds * 1000 + 120_000,
      report: (count) => console.log(`property runs: ${count}`),
    };
  }
  const n = Number(process.env.VELANTO_PROPERTY_RUNS ?? runs);
  return { params: { numRuns: n }, timeout: 60_000 + n * 100, report: () => {} };
}
