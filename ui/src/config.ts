// The support server the agent starts with. It is fixed when the page is
// built (VITE_DEFAULT_SERVER_URL); nothing is read at run time and nothing is
// remembered between runs.

export const FALLBACK_SERVER_URL = 'http://127.0.0.1:8443';

/** Trailing "/" removed; an empty setting means the local reference server. */
export function resolveDefaultServerUrl(setting: string | undefined | null): string {
  const url = String(setting ?? '').trim().replace(/\/+$/, '');
  return url === '' ? FALLBACK_SERVER_URL : url;
}

const buildSetting = (import.meta as unknown as { env?: Record<string, string | undefined> }).env
  ?.VITE_DEFAULT_SERVER_URL;

export const defaultServerUrl: string = resolveDefaultServerUrl(buildSetting);
