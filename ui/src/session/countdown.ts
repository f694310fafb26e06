// The countdown to the session code's expiry, as the main view shows it.

/**
 * Whole seconds until `expiresAt`, never negative. Recomputed from the clock on
 * every tick rather than decremented, so late ticks and clock changes are
 * absorbed. An unparseable or missing expiry counts as already expired.
 */
export function secondsLeft(expiresAt: unknown, nowMs: number): number {
  const expiry = typeof expiresAt === 'string' ? Date.parse(expiresAt) : NaN;
  if (!Number.isFinite(expiry)) return 0;
  return Math.max(0, Math.floor((expiry - nowMs) / 1000));
}

/** The values of the "Vence en {minutes}:{seconds}" text: 3661 → 61, 01. */
export function countdownValues(seconds: number): { minutes: string; seconds: string } {
  const s = Math.max(0, Math.floor(seconds));
  return {
    minutes: String(Math.floor(s / 60)).padStart(2, '0'),
    seconds: String(s % 60).padStart(2, '0'),
  };
}
