// The session code as it travels and as people read it. One definition of the
// normalisation: the display form, the console's join and the key derivation
// must agree on it.

/** Upper-case, then keep only A–Z and 0–9: "abcd-1234" and "ABCD1234" are one code. */
export function normalizeCode(text: string): string {
  return String(text).toUpperCase().replace(/[^A-Z0-9]/g, '');
}

/** "abcd1234" → "ABCD-1234"; at most eight characters are kept. */
export function formatCode(text: string): string {
  const n = normalizeCode(text);
  if (n.length <= 4) return n;
  return `${n.slice(0, 4)}-${n.slice(4, 8)}`;
}
