// The only code of the page that talks to the desktop shell. Everything else
// goes through these wrappers, which also give fixed answers when the page is
// opened in an ordinary browser (preview), so the views still render there.

import catalogue from '../i18n/es-VE.json';
import type { RemoteControlCommand } from '../protocol/remoteControl';

/** The object the desktop shell injects into each page of its own. */
export interface ShellBridge {
  invoke(name: string, args: Record<string, unknown>, options?: unknown): Promise<unknown>;
  listen(event: string, handler: (event: { event: string; payload: unknown }) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void> | void;
  emit(event: string, payload: unknown): Promise<void> | void;
  openUrl(url: string): Promise<void> | void;
}

export const SHELL_BRIDGE_PROPERTY = '__VELANTO_SHELL__';

export interface PlatformInfo {
  os: string;
}
export interface PermissionStatus {
  os: string;
  screen_recording: boolean;
  accessibility: boolean;
  all_granted: boolean;
}
export interface SessionMeta {
  session_id: string;
  actor_name: string;
}
export interface CapturedFrame {
  width: number;
  height: number;
  monitor_width: number;
  monitor_height: number;
  content_type: string;
  data_base64: string;
  // Only in the stream's answers (a call that gives `since`):
  /** The frame the caller holds once it has drawn this answer. */
  frame?: number;
  /** "whole": data_base64 is the whole picture; "regions": only `regions` changed; "unchanged": nothing did. */
  change?: 'whole' | 'regions' | 'unchanged';
  /** The changed rectangles, each a JPEG of its own size to be drawn at (x, y). */
  regions?: FrameRegion[];
}
export interface FrameRegion {
  x: number;
  y: number;
  width: number;
  height: number;
  data_base64: string;
}
export type Unsubscribe = () => void;

export const INDICATOR_UPDATE_EVENT = 'velanto-indicator-update';
export const CUT_SESSION_EVENT = 'velanto-cut-session';
/** Where the desktop's own consent stands (the system's dialog on a Wayland desktop). */
export const DESKTOP_ACCESS_EVENT = 'velanto-desktop-access';
export type DesktopAccessState = 'waiting' | 'active' | 'view_only' | 'refused' | 'unavailable' | 'failed' | 'closed';
/** Asks the shell to bring the main window to the front (the «¿Sigues compartiendo?» prompt). */
export const MAIN_ATTENTION_EVENT = 'velanto-main-attention';

// The one address the program opens outside itself: the catalogue's brand
// website, so the link text and the allow-list cannot drift apart.
export const BRAND_WEBSITE_URL: string = catalogue.brand.websiteUrl;
export const allowedExternalUrls: ReadonlySet<string> = new Set([BRAND_WEBSITE_URL]);

function shell(): ShellBridge | undefined {
  if (typeof window === 'undefined' || window === null) return undefined;
  return (window as unknown as Record<string, ShellBridge | undefined>)[SHELL_BRIDGE_PROPERTY];
}

/** Asked anew on every call: never cached. */
export function isDesktopShell(): boolean {
  return typeof window !== 'undefined' && window !== null && SHELL_BRIDGE_PROPERTY in window;
}

export async function invokeCommand<T = unknown>(
  name: string,
  args: Record<string, unknown> = {},
  options?: unknown,
): Promise<T> {
  const bridge = shell();
  if (!bridge) throw new Error('desktop shell not present');
  return (await bridge.invoke(name, args ?? {}, options)) as T;
}

export async function listenEvent(name: string, handler: (event: { event: string; payload: unknown }) => void): Promise<Unsubscribe> {
  const bridge = shell();
  if (!bridge) throw new Error('desktop shell not present');
  let local: typeof handler | null = handler;
  const id = await bridge.listen(name, (event) => local?.(event));
  return () => {
    local = null;
    void bridge.unlisten(name, id);
  };
}

export async function emitEvent(name: string, payload: unknown): Promise<void> {
  const bridge = shell();
  if (!bridge) throw new Error('desktop shell not present');
  await bridge.emit(name, payload);
}

export async function getPlatformInfo(): Promise<PlatformInfo> {
  if (!isDesktopShell()) return { os: 'browser-preview' };
  return invokeCommand<PlatformInfo>('get_platform_info');
}

export async function checkPermissions(): Promise<PermissionStatus> {
  if (!isDesktopShell()) {
    return { os: 'browser-preview', screen_recording: true, accessibility: true, all_granted: true };
  }
  return invokeCommand<PermissionStatus>('check_permissions');
}

export async function checkWindowsUac(): Promise<boolean> {
  if (!isDesktopShell()) return false;
  return invokeCommand<boolean>('check_windows_uac');
}

export async function openMacosPrivacyPane(pane: string): Promise<void> {
  if (!isDesktopShell()) return;
  await invokeCommand('open_macos_privacy_pane', { pane });
}

export async function approveSession(sessionId: string, actorName: string): Promise<void> {
  if (!isDesktopShell()) return;
  await invokeCommand('approve_session', { sessionId, actorName });
}

export async function endSessionGuard(): Promise<void> {
  if (!isDesktopShell()) return;
  await invokeCommand('end_session_guard');
}

/**
 * A whole frame; or, with `since` (the frame the caller holds, 0 for none),
 * only what changed since that frame, as the stream asks.
 */
export async function captureScreenFrame(
  maxWidth = 2560,
  quality = 88,
  since?: number,
  wait?: number,
): Promise<CapturedFrame> {
  if (!isDesktopShell()) {
    throw new Error('Captura nativa solo disponible en la aplicación de escritorio.');
  }
  // `wait` (the stream's only): an answer of "unchanged" may be held up to
  // that many milliseconds, until something changes.
  const args =
    since === undefined
      ? { maxWidth, quality }
      : wait === undefined
        ? { maxWidth, quality, since }
        : { maxWidth, quality, since, wait };
  return invokeCommand<CapturedFrame>('capture_screen_frame', args);
}

/**
 * The stream's binary channel: what changed since the frame the caller holds
 * (0: a whole frame), as I420 pieces in the form `parseStreamMessage` reads.
 * Served by the shell to its own pages only, under the same session guard as
 * `captureScreenFrame`; an "unchanged" may be held up to `wait` ms.
 */
export async function captureStreamMessage(maxWidth: number, since: number, wait: number): Promise<ArrayBuffer> {
  if (!isDesktopShell() || location.protocol !== 'app:') {
    throw new Error('Canal binario solo disponible en la aplicación de escritorio.');
  }
  const query = new URLSearchParams({ maxWidth: String(maxWidth), since: String(since), wait: String(wait) });
  // XMLHttpRequest, not fetch: this web view's fetch refuses the shell's own scheme.
  return new Promise<ArrayBuffer>((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open('GET', `/stream/frame?${query}`);
    request.responseType = 'arraybuffer';
    request.onload = () => {
      if (request.status === 200 && request.response instanceof ArrayBuffer) resolve(request.response);
      else reject(new Error(`Captura binaria: ${request.status}`));
    };
    request.onerror = () => reject(new Error('Captura binaria rechazada'));
    request.send();
  });
}

export async function applyRemoteInput(command: RemoteControlCommand): Promise<void> {
  if (!isDesktopShell()) return;
  await invokeCommand('apply_remote_input', { command });
}

export async function getActiveSessionMeta(): Promise<SessionMeta | null> {
  if (!isDesktopShell()) return null;
  return invokeCommand<SessionMeta | null>('get_active_session_meta');
}

/** Exact, case-sensitive match against the allow-list; anything else is ignored silently. */
export async function openExternalUrl(url: string): Promise<void> {
  if (!allowedExternalUrls.has(url)) return;
  const bridge = shell();
  if (bridge) {
    await bridge.openUrl(url);
    return;
  }
  window.open(url, '_blank', 'noopener,noreferrer');
}

export async function requestCutSession(): Promise<void> {
  if (!isDesktopShell()) return;
  await emitEvent(CUT_SESSION_EVENT, {});
}

export async function onCutSession(handler: () => void): Promise<Unsubscribe> {
  if (!isDesktopShell()) return () => {};
  return listenEvent(CUT_SESSION_EVENT, () => handler());
}

export async function onDesktopAccess(handler: (state: DesktopAccessState) => void): Promise<Unsubscribe> {
  if (!isDesktopShell()) return () => {};
  return listenEvent(DESKTOP_ACCESS_EVENT, (event) => {
    const state = (event.payload as { state?: unknown } | null)?.state;
    if (typeof state === 'string') handler(state as DesktopAccessState);
  });
}

export async function onIndicatorUpdate(handler: (meta: SessionMeta | null) => void): Promise<Unsubscribe> {
  if (!isDesktopShell()) return () => {};
  return listenEvent(INDICATOR_UPDATE_EVENT, (event) => handler((event.payload ?? null) as SessionMeta | null));
}

export async function bringMainForward(): Promise<void> {
  if (!isDesktopShell()) return;
  await emitEvent(MAIN_ATTENTION_EVENT, {});
}

/** The whole bridge as one object, so the session client can be given a fake. */
export const nativeBridge = {
  getPlatformInfo,
  onDesktopAccess,
  checkPermissions,
  checkWindowsUac,
  openMacosPrivacyPane,
  approveSession,
  endSessionGuard,
  captureScreenFrame,
  captureStreamMessage,
  applyRemoteInput,
  getActiveSessionMeta,
  openExternalUrl,
  requestCutSession,
  onCutSession,
  onIndicatorUpdate,
  bringMainForward,
};
export type NativeBridge = typeof nativeBridge;
