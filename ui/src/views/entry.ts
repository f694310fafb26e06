/** Exactly "indicator" (case-sensitive) selects the bar; anything else is the main view. */
export function isIndicatorPage(search: string): boolean {
  return new URLSearchParams(search).get('view') === 'indicator';
}
