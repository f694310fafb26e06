import { afterEach, describe, expect, it, vi } from 'vitest';
import * as bridge from '../src/bridge';
import { translate } from '../src/i18n/translate';

type Listener = (event: { event: string; payload: unknown }) => void;

// A stand-in for the object the shell injects, recording every call.
function installShell(answers: Record<string, unknown> = {}, failures: Record<string, string> = {}) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const listeners = new Map<number, { event: string; handler: Listener }>();
  const log: string[] = [];
  let nextId = 7;
  const shell = {
    invoke: vi.fn(async (name: string, args: Record<string, unknown>) => {
      calls.push([name, args]);
      if (name in failures) throw failures[name];
      return answers[name] ?? null;
    }),
    listen: vi.fn(async (event: string, handler: Listener) => {
      const id = nextId++;
      listeners.set(id, { event, handler });
      return id;
    }),
    unlisten: vi.fn((event: string, id: number) => {
      log.push(`unlisten ${event} ${id}`);
      listeners.delete(id);
    }),
    emit: vi.fn(async (event: string, payload: unknown) => {
      for (const l of listeners.values()) if (l.event === event) l.handler({ event, payload });
    }),
    openUrl: vi.fn(async () => {}),
  };
  const fire = (event: string, payload: unknown) => {
    for (const l of [...listeners.values()]) if (l.event === event) l.handler({ event, payload });
  };
  (globalThis as any).window = { [bridge.SHELL_BRIDGE_PROPERTY]: shell, open: vi.fn() };
  return { shell, calls, listeners, fire, log };
}

afterEach(() => {
  delete (globalThis as any).window;
});

describe('outside the shell every wrapper has its fixed answer', () => {
  it.each([
    ['no window object', () => undefined],
    ['a window without the bridge', () => ((globalThis as any).window = { open: vi.fn() })],
  ])('%s', async (_label, setup) => {
    setup();
    expect(bridge.isDesktopShell()).toBe(false);
    expect(await bridge.getPlatformInfo()).toEqual({ os: 'browser-preview' });
    expect(await bridge.checkPermissions()).toEqual({
      os: 'browser-preview', screen_recording: true, accessibility: true, all_granted: true,
    });
    expect(await bridge.checkWindowsUac()).toBe(false);
    expect(await bridge.openMacosPrivacyPane('accessibility')).toBeUndefined();
    expect(await bridge.approveSession('s-1', 'Ana')).toBeUndefined();
    expect(await bridge.endSessionGuard()).toBeUndefined();
    expect(await bridge.applyRemoteInput({ type: 'mouse_move', x: 1, y: 2 })).toBeUndefined();
    expect(await bridge.getActiveSessionMeta()).toBeNull();
    expect(await bridge.requestCutSession()).toBeUndefined();
    await expect(bridge.captureScreenFrame()).rejects.toThrow(
      'Captura nativa solo disponible en la aplicación de escritorio.',
    );
    const handler = vi.fn();
    const offCut = await bridge.onCutSession(handler);
    const offUpdate = await bridge.onIndicatorUpdate(handler);
    offCut();
    offCut();
    offUpdate();
    expect(handler).not.toHaveBeenCalled();
  });

  it('opens only the brand website, in a new browsing context without opener', async () => {
    const open = vi.fn();
    (globalThis as any).window = { open };
    await bridge.openExternalUrl(bridge.BRAND_WEBSITE_URL);
    await bridge.openExternalUrl(bridge.BRAND_WEBSITE_URL + '/');
    expect(open.mock.calls).toEqual([[bridge.BRAND_WEBSITE_URL, '_blank', 'noopener,noreferrer']]);
  });
});

describe('inside the shell', () => {
  it('each wrapper calls its command with camelCase arguments', async () => {
    const meta = { session_id: 's-1', actor_name: 'Ana' };
    const frame = { width: 2, height: 1, monitor_width: 4, monitor_height: 2, content_type: 'image/jpeg', data_base64: 'QQ==' };
    const { calls } = installShell({
      get_platform_info: { os: 'linux' },
      check_windows_uac: true,
      get_active_session_meta: meta,
      capture_screen_frame: frame,
      approve_session: 'ignored',
    });
    expect(bridge.isDesktopShell()).toBe(true);
    expect(await bridge.getPlatformInfo()).toEqual({ os: 'linux' });
    expect(await bridge.checkWindowsUac()).toBe(true);
    expect(await bridge.approveSession('s-1', 'Ana')).toBeUndefined();
    expect(await bridge.getActiveSessionMeta()).toEqual(meta);
    expect(await bridge.captureScreenFrame()).toEqual(frame);
    await bridge.captureScreenFrame(1600, 82);
    await bridge.captureScreenFrame(2560, 88, 0);
    await bridge.captureScreenFrame(2560, 88, 41);
    await bridge.applyRemoteInput({ type: 'key_combo', keys: ['Control', 'c'] });
    await bridge.openMacosPrivacyPane('screen_recording');
    await bridge.endSessionGuard();
    await bridge.checkPermissions();
    expect(calls).toEqual([
      ['get_platform_info', {}],
      ['check_windows_uac', {}],
      ['approve_session', { sessionId: 's-1', actorName: 'Ana' }],
      ['get_active_session_meta', {}],
      ['capture_screen_frame', { maxWidth: 2560, quality: 88 }],
      ['capture_screen_frame', { maxWidth: 1600, quality: 82 }],
      // The stream's form: the frame it holds.
      ['capture_screen_frame', { maxWidth: 2560, quality: 88, since: 0 }],
      ['capture_screen_frame', { maxWidth: 2560, quality: 88, since: 41 }],
      ['apply_remote_input', { command: { type: 'key_combo', keys: ['Control', 'c'] } }],
      ['open_macos_privacy_pane', { pane: 'screen_recording' }],
      ['end_session_guard', {}],
      ['check_permissions', {}],
    ]);
  });

  it('a rejection reaches the caller as the plain native text', async () => {
    const text = translate('errors.sessionNotActive');
    installShell({}, { capture_screen_frame: text, apply_remote_input: text });
    await expect(bridge.captureScreenFrame()).rejects.toBe(text);
    await expect(bridge.applyRemoteInput({ type: 'type_text', text: 'x' })).rejects.toBe(text);
  });

  it('events: payloads reach handlers, unsubscribe drops the local handler first', async () => {
    const { fire, log, shell } = installShell();
    const updates: unknown[] = [];
    const cuts = vi.fn();
    const offUpdate = await bridge.onIndicatorUpdate((meta) => updates.push(meta));
    const offCut = await bridge.onCutSession(cuts);
    fire('velanto-indicator-update', { session_id: 'a', actor_name: 'b' });
    fire('velanto-indicator-update', null);
    fire('velanto-cut-session', null);
    await bridge.requestCutSession();
    expect(shell.emit).toHaveBeenCalledWith('velanto-cut-session', {});
    expect(updates).toEqual([{ session_id: 'a', actor_name: 'b' }, null]);
    expect(cuts).toHaveBeenCalledTimes(2);
    expect(cuts.mock.calls[0]).toEqual([]);

    offUpdate();
    offCut();
    expect(log).toEqual(['unlisten velanto-indicator-update 7', 'unlisten velanto-cut-session 8']);
    fire('velanto-indicator-update', { session_id: 'c', actor_name: 'd' });
    expect(updates).toHaveLength(2);
  });

  it.each([
    [bridge.BRAND_WEBSITE_URL, true],
    [bridge.BRAND_WEBSITE_URL + '/', false],
    [bridge.BRAND_WEBSITE_URL.toUpperCase(), false],
    ['HTTPS://soporte.velanto.com', false],
    ['http://soporte.velanto.com', false],
    [' ' + bridge.BRAND_WEBSITE_URL, false],
    ['https://soporte.velanto.com.evil.example', false],
    ['file:///etc/passwd', false],
  ])('openExternalUrl(%j) opens: %s', async (url, opens) => {
    const { shell } = installShell();
    await bridge.openExternalUrl(url);
    expect(shell.openUrl.mock.calls).toEqual(opens ? [[url]] : []);
    expect((globalThis as any).window.open).not.toHaveBeenCalled();
  });
});

it('the allow-list holds exactly the catalogue brand website', () => {
  expect([...bridge.allowedExternalUrls]).toEqual([translate('brand.websiteUrl')]);
  expect(bridge.BRAND_WEBSITE_URL).toBe(translate('brand.websiteUrl'));
  // what leaves the program for the system browser is a secure address
  expect(new URL(bridge.BRAND_WEBSITE_URL).protocol).toBe('https:');
});
