/** Exactly "indicator" (case-sensitive) selects the bar; anything else is the main view. */
export function isIndicatorPage(search: string): boolean {
  return new URLSearchParams(search).get('view') === 'indicator';
}

/** The shell reloads the main page with "notice=restarted" after its renderer died. */
export function restartedAfterCrash(search: string): boolean {
  return new URLSearchParams(search).get('notice') === 'restarted';
}
