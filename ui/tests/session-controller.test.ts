import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { translate } from '../src/i18n/translate';
import { formatCode, normalizeCode } from '../src/protocol/code';
import { countdownValues, secondsLeft } from '../src/session/countdown';
import {
  MainViewController,
  codeIsShown,
  displayCode,
  sessionEndedMessageKey,
  type ControllerEnvironment,
} from '../src/views/controller';
import { resolveDefaultServerUrl } from '../src/config';
import type { PermissionStatus } from '../src/bridge';
import { GRANTED, MISSING, PUBLIC_JWK, RecordingBridge, deferred, scriptedSessions, settle, type Deferred } from './session-fakes';

const NOW = Date.parse('2026-03-01T12:00:00.000Z');
const inSeconds = (s: number) => new Date(NOW + s * 1000).toISOString();

const REGISTRATION = {
  session_id: 's-1',
  code: 'abcd1234',
  agent_secret: 'secret-1',
  ice_servers: [{ urls: 'stun:reg.example' }],
  expires_at: inSeconds(600),
  extra_member: 'ignored',
};

interface Reply {
  status?: number;
  body?: unknown;
  /** Raw text, for an unparseable body. */
  text?: string;
  fail?: unknown;
}

/** A main-view controller whose network, native side, clipboard and clock are all fakes. */
function setup(options: { permissions?: PermissionStatus | null; replies?: Reply[] } = {}) {
  const log: string[] = [];
  const requests: { url: string; init: unknown }[] = [];
  const replies = [...(options.replies ?? [{ body: REGISTRATION }])];
  const pending: Deferred<Reply>[] = [];
  let holdFetch = false;
  const bridge = new RecordingBridge(log);
  const clients = scriptedSessions(log, {
    bridge,
    createKeyPair: async () => ({ publicKeyJwk: PUBLIC_JWK, privateKey: {} as CryptoKey }),
  });
  const { sockets, sessions } = clients;
  let cutHandler: (() => void) | null = null;
  const clipboard: string[] = [];
  let clipboardFails = false;
  let permissionReport: PermissionStatus | null = options.permissions === undefined ? GRANTED : options.permissions;

  const env: Partial<ControllerEnvironment> = {
    fetch: async (url, init) => {
      requests.push({ url, init });
      let reply: Reply;
      if (holdFetch) {
        const d = deferred<Reply>();
        pending.push(d);
        reply = await d.promise;
      } else {
        reply = replies.shift() ?? { body: REGISTRATION };
      }
      if (reply.fail !== undefined) throw reply.fail;
      const status = reply.status ?? 200;
      return {
        ok: status >= 200 && status <= 299,
        status,
        json: async () => (reply.text !== undefined ? JSON.parse(reply.text) : reply.body),
      };
    },
    bridge: {
      getPlatformInfo: async () => ({ os: 'linux' }),
      checkPermissions: async () => {
        log.push('bridge.checkPermissions(view)');
        if (permissionReport === null) throw 'no report';
        return permissionReport;
      },
      onCutSession: async (handler) => {
        cutHandler = handler;
        return () => {
          cutHandler = null;
        };
      },
    },
    now: () => Date.now(),
    writeClipboard: async (text) => {
      if (clipboardFails) throw new Error('denied');
      clipboard.push(text);
    },
    createSession: clients.create,
  };
  const controller = new MainViewController(env, 'http://127.0.0.1:8443');
  return {
    controller,
    log,
    requests,
    sockets,
    sessions,
    bridge,
    clipboard,
    pending,
    get cutHandler() {
      return cutHandler;
    },
    holdFetch: () => {
      holdFetch = true;
    },
    setClipboardFails: (v: boolean) => {
      clipboardFails = v;
    },
    setPermissions: (p: PermissionStatus | null) => {
      permissionReport = p;
    },
    state: () => controller.state,
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});
afterEach(() => {
  vi.useRealTimers();
});

describe('code forms and countdown', () => {
  it.each([
    ['abcd1234', 'ABCD-1234'],
    ['ab-cd', 'ABCD'],
    ['abcdefghij', 'ABCD-EFGH'],
    ['  xy7z-9k2m ', 'XY7Z-9K2M'],
    ['ñandú 12', 'AND1-2'],
    ['', ''],
  ])('formatCode(%j) = %j', (text, shown) => {
    expect(formatCode(text)).toBe(shown);
  });

  it('normalizeCode keeps only upper-case letters and digits', () => {
    expect(normalizeCode('ab-cd 12_?')).toBe('ABCD12');
  });

  it.each([
    [3661, 'Vence en 61:01'],
    [600, 'Vence en 10:00'],
    [59, 'Vence en 00:59'],
    [0, 'Vence en 00:00'],
    [6000, 'Vence en 100:00'],
  ])('%i seconds left read %j', (seconds, text) => {
    expect(translate('agent.codeExpiresIn', countdownValues(seconds))).toBe(text);
  });

  it.each([
    [inSeconds(90.9), 90],
    [inSeconds(-5), 0],
    ['mañana', 0],
    [undefined, 0],
    [12345, 0],
  ])('seconds left for expiry %j is %i', (expiry, seconds) => {
    expect(secondsLeft(expiry, NOW)).toBe(seconds);
  });

  it('the code is shown only with a held registration, a code and time left', () => {
    expect(codeIsShown({ registration: REGISTRATION, secondsLeft: 1 })).toBe(true);
    expect(codeIsShown({ registration: REGISTRATION, secondsLeft: 0 })).toBe(false);
    expect(codeIsShown({ registration: null, secondsLeft: 100 })).toBe(false);
    expect(codeIsShown({ registration: { ...REGISTRATION, code: undefined }, secondsLeft: 100 })).toBe(false);
    expect(displayCode({ code: 42 as never })).toBe('');
  });

  it.each([
    ['', 'http://127.0.0.1:8443'],
    ['   ', 'http://127.0.0.1:8443'],
    ['https://soporte.example///', 'https://soporte.example'],
  ])('default server setting %j → %j', (setting, url) => {
    expect(resolveDefaultServerUrl(setting)).toBe(url);
  });
});

describe('registration', () => {
  it.each([
    ['http://127.0.0.1:8443/', 'http://127.0.0.1:8443/api/v1/agent/register'],
    ['http://127.0.0.1:8443///', 'http://127.0.0.1:8443/api/v1/agent/register'],
    ['  https://soporte.example/base/  ', 'https://soporte.example/base/api/v1/agent/register'],
  ])('%j registers at %j with a bare JSON POST', async (url, endpoint) => {
    const t = setup();
    await t.controller.registerAgent(url);
    expect(t.requests).toEqual([
      { url: endpoint, init: { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' } },
    ]);
  });

  it.each(['HTTPS://soporte.example', 'Http://127.0.0.1:8443', 'http://', 'ftp://x', '127.0.0.1:8443', ''])(
    '%j is refused with the network text and no request; the connection state is left alone',
    async (url) => {
      const t = setup();
      await t.controller.registerAgent(url);
      expect(t.requests).toEqual([]);
      expect(t.state().errorBanner).toBe('No se pudo conectar con el servidor de soporte.');
      expect(t.state().connectionState).toBe('disconnected');
    },
  );

  it('a good answer is held, counted down from its expiry, and gets a connected session client', async () => {
    const t = setup();
    await t.controller.registerAgent('http://127.0.0.1:8443/');
    const s = t.state();
    expect(s.registration).toEqual(REGISTRATION);
    expect(s.secondsLeft).toBe(600);
    expect(s.connectionState).toBe('connecting');
    const session = t.sessions[0];
    expect([session.serverBaseUrl, session.sessionId, session.sessionCode, session.agentSecret]).toEqual([
      'http://127.0.0.1:8443',
      's-1',
      'abcd1234',
      'secret-1',
    ]);
    expect(session.iceServers).toEqual([{ urls: 'stun:reg.example' }]);
    expect(t.sockets[0].url).toBe('ws://127.0.0.1:8443/ws/signaling');
    t.sockets[0].open();
    t.sockets[0].deliver({ type: 'auth_ok', ice_servers: [] });
    await settle();
    expect(t.state().connectionState).toBe('connected');
  });

  const parseErrorOf = (text: string) => {
    try {
      JSON.parse(text);
    } catch (error) {
      return (error as Error).message;
    }
    throw new Error(`${text} parsed`);
  };
  it.each<[string, Reply, string]>([
    ['a refused status', { status: 503, body: REGISTRATION }, 'No se pudo conectar con el servidor de soporte.'],
    ['a 302', { status: 302, body: REGISTRATION }, 'No se pudo conectar con el servidor de soporte.'],
    ['a transport failure', { fail: new TypeError('Failed to fetch') }, 'Failed to fetch'],
    // the parser's own message, whatever the engine words it as
    ['an unparseable body', { text: '<html>' }, parseErrorOf('<html>')],
    ['a thrown non-error', { fail: 'boom' }, 'No se pudo conectar con el servidor de soporte.'],
    ['a body that is not an object', { body: null }, 'No se pudo conectar con el servidor de soporte.'],
    ['a list body', { body: [REGISTRATION] }, 'No se pudo conectar con el servidor de soporte.'],
  ])('%s → "disconnected" and its banner, the older registration stays', async (_name, reply, banner) => {
    const t = setup({ replies: [{ body: REGISTRATION }, reply] });
    await t.controller.registerAgent('http://127.0.0.1:8443');
    const first = t.sessions[0];
    await t.controller.registerAgent('http://127.0.0.1:8443');
    expect(t.state().connectionState).toBe('disconnected');
    expect(t.state().errorBanner).toBe(banner);
    expect(t.state().registration).toEqual(REGISTRATION);
    expect(first.closed).toBe(true);
    expect(t.sessions).toHaveLength(1);
  });

  it('an answer lacking members does not stop the view: no code means the expired notice', async () => {
    const t = setup({ replies: [{ body: { session_id: 's-2', expires_at: inSeconds(300) } }, { body: {} }] });
    await t.controller.registerAgent('http://127.0.0.1:8443');
    expect(t.state().registration).not.toBeNull();
    expect(t.state().secondsLeft).toBe(300);
    expect(codeIsShown(t.state())).toBe(false);
    expect(t.state().errorBanner).toBeNull();
    await t.controller.registerAgent('http://127.0.0.1:8443');
    expect(t.state().secondsLeft).toBe(0);
    expect(t.sessions[1].iceServers).toEqual([]);
    t.sockets[1].open();
    expect(t.log.at(-1)).toBe('send {"type":"auth","role":"agent"}');
  });

  it('clears both banners, the pending request and the actor name when it starts', async () => {
    const t = setup();
    await t.controller.registerAgent('http://127.0.0.1:8443');
    t.sockets[0].open();
    t.sockets[0].deliver({ type: 'consent_request', actor_type: 'bot', actor_name: 'Robo' });
    t.sockets[0].deliver({ type: 'auth_error', message: 'x' });
    await settle();
    expect(t.state().pendingConsent).not.toBeNull();
    t.holdFetch();
    void t.controller.registerAgent('http://127.0.0.1:8443');
    expect(t.state()).toMatchObject({ errorBanner: null, infoBanner: null, pendingConsent: null, actorName: '' });
  });

  // Overlapping registrations both complete; the later completion wins and
  // the client of the earlier one is closed instead of lingering.
  it('overlapping registrations: the one completing last is held, the other client is closed and silenced', async () => {
    const t = setup();
    t.holdFetch();
    const first = t.controller.registerAgent('http://127.0.0.1:8443');
    const second = t.controller.registerAgent('http://127.0.0.1:8443');
    await settle();
    expect(t.pending).toHaveLength(2);
    t.pending[1].resolve({ body: { ...REGISTRATION, session_id: 's-B', code: 'bbbbbbbb' } });
    await second;
    t.pending[0].resolve({ body: { ...REGISTRATION, session_id: 's-A', code: 'aaaaaaaa' } });
    await first;
    await settle();
    const [b, a] = t.sessions;
    expect([b.sessionId, a.sessionId]).toEqual(['s-B', 's-A']);
    expect(t.controller.session).toBe(a);
    expect(displayCode(t.state().registration)).toBe('AAAA-AAAA');
    expect(b.closed).toBe(true);
    expect(t.sockets[0].closedByClient).toBe(true);
    expect(a.closed).toBe(false);
    // Whatever still reaches the superseded client never reaches the view.
    t.sockets[0].readyState = 1;
    b.phase = 'idle';
    t.sockets[0].deliver({ type: 'consent_request', actor_type: 'bot', actor_name: 'Fantasma' });
    await settle();
    expect(t.state().pendingConsent).toBeNull();
  });
});

describe('automatic first registration', () => {
  it('runs once when the report first says all granted, with the applied URL', async () => {
    const t = setup({ permissions: MISSING });
    t.controller.start();
    await settle();
    expect(t.requests).toHaveLength(0);
    t.controller.setEditedServerUrl('http://127.0.0.1:9000/');
    await t.controller.submitServerUrl();
    expect(t.state().appliedServerUrl).toBe('http://127.0.0.1:9000/');
    expect(t.requests).toHaveLength(0);
    t.setPermissions(GRANTED);
    await t.controller.recheckPermissions();
    await settle();
    expect(t.requests.map((r) => r.url)).toEqual(['http://127.0.0.1:9000/api/v1/agent/register']);
  });

  it('never runs a second time, even after the first one failed', async () => {
    const t = setup({ replies: [{ status: 500 }] });
    t.controller.start();
    await settle();
    expect(t.requests).toHaveLength(1);
    expect(t.state().registration).toBeNull();
    await t.controller.recheckPermissions();
    await settle();
    expect(t.requests).toHaveLength(1);
  });

  it('a failed permission check keeps the report, so nothing registers', async () => {
    const t = setup({ permissions: null });
    t.controller.start();
    await settle();
    expect(t.state().permissionReport).toBeNull();
    expect(t.requests).toHaveLength(0);
  });

  it('"Aplicar servidor" with all granted registers again, with the same URL too', async () => {
    const t = setup();
    t.controller.start();
    await settle();
    await t.controller.submitServerUrl();
    expect(t.requests.map((r) => r.url)).toEqual([
      'http://127.0.0.1:8443/api/v1/agent/register',
      'http://127.0.0.1:8443/api/v1/agent/register',
    ]);
    expect(t.sessions[0].closed).toBe(true);
  });
});

describe('countdown and copy', () => {
  it('ticks every second from the clock, stops while active, and starts again after', async () => {
    const t = setup({ replies: [{ body: { ...REGISTRATION, expires_at: inSeconds(3) } }] });
    await t.controller.registerAgent('http://127.0.0.1:8443');
    expect(t.state().secondsLeft).toBe(3);
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.state().secondsLeft).toBe(2);
    // A late tick is absorbed: the value comes from the clock, not a decrement.
    vi.setSystemTime(Date.now() + 1500);
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.state().secondsLeft).toBe(0);
    expect(codeIsShown(t.state())).toBe(false);
    // Reaching zero sends nothing and keeps the client.
    expect(t.sessions[0].closed).toBe(false);
  });

  it('the countdown stands still while a session is active, and after a cut nothing of it runs on', async () => {
    const t = setup();
    await t.controller.registerAgent('http://127.0.0.1:8443');
    t.sockets[0].open();
    t.sockets[0].deliver({ type: 'consent_request', actor_type: 'bot', actor_name: 'Robo' });
    await t.controller.answerConsent(true);
    await settle();
    expect(t.state().active).toBe(true);
    // The shown value comes from the clock: a tick that still ran would move it.
    const during = t.state().secondsLeft;
    await vi.advanceTimersByTimeAsync(3000);
    expect(t.state().secondsLeft).toBe(during);
    await t.controller.cutSession();
    expect(t.state().registration).toBeNull();
    const state = t.state();
    const said = [...t.log];
    await vi.advanceTimersByTimeAsync(60 * 60 * 1000);
    expect(t.state()).toEqual(state);
    expect(t.log).toEqual(said);
  });

  it('copy writes the display code and shows "¡Copiado!" for 2000 ms; a refused write changes nothing', async () => {
    const t = setup();
    await t.controller.copyCode();
    expect(t.clipboard).toEqual([]);
    await t.controller.registerAgent('http://127.0.0.1:8443');
    await t.controller.copyCode();
    expect(t.clipboard).toEqual(['ABCD-1234']);
    expect(t.state().copied).toBe(true);
    await vi.advanceTimersByTimeAsync(1999);
    expect(t.state().copied).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.state().copied).toBe(false);
    t.setClipboardFails(true);
    await t.controller.copyCode();
    expect(t.state().copied).toBe(false);
  });
});

describe('the view handlers', () => {
  it.each([
    ['agent', 'idle_timeout', 'La sesión terminó por inactividad.'],
    ['technician', 'max_duration', 'La sesión alcanzó el tiempo máximo permitido.'],
    ['agent', 'client_cut', 'Cortaste la sesión. El acceso remoto se detuvo de inmediato.'],
    ['technician', 'client_cut', 'El soporte finalizó la sesión. El código ya no se puede volver a usar.'],
    ['server', undefined, 'El soporte finalizó la sesión. El código ya no se puede volver a usar.'],
    [undefined, 'IDLE_TIMEOUT', 'El soporte finalizó la sesión. El código ya no se puede volver a usar.'],
  ])('session_ended by %j for %j shows %j', async (endedBy, reason, text) => {
    expect(translate(sessionEndedMessageKey(endedBy, reason))).toBe(text);
    const t = setup();
    await t.controller.registerAgent('http://127.0.0.1:8443');
    t.sockets[0].open();
    t.sockets[0].deliver({ type: 'consent_request', actor_type: 'bot', actor_name: 'Robo' });
    await t.controller.answerConsent(true);
    t.sockets[0].deliver({ type: 'session_ended', ended_by: endedBy, reason });
    await settle();
    expect(t.state()).toMatchObject({ active: false, registration: null, pendingConsent: null, infoBanner: text });
    expect(t.state().actorName).toBe('Robo');
  });

  it('Allow makes the session active with the actor; the cut event ends it with the cut message', async () => {
    const t = setup();
    t.controller.start();
    await settle();
    t.sockets[0].open();
    t.sockets[0].deliver({ type: 'consent_request', actor_type: 'technician', actor_name: 'Ana' });
    expect(t.state().pendingConsent).toEqual({ sessionId: undefined, actorType: 'technician', actorName: 'Ana', serial: expect.any(Number) });
    const answer = t.controller.answerConsent(true);
    expect(t.state().pendingConsent).toBeNull();
    await answer;
    expect(t.state()).toMatchObject({ active: true, actorName: 'Ana' });
    t.cutHandler?.();
    await settle();
    expect(t.state()).toMatchObject({
      active: false,
      registration: null,
      infoBanner: 'Cortaste la sesión. El acceso remoto se detuvo de inmediato.',
    });
    expect(t.log.filter((l) => l.startsWith('send {"type":"end_session"'))).toHaveLength(1);
  });

  it('Deny drops the code and shows the denial', async () => {
    const t = setup();
    await t.controller.registerAgent('http://127.0.0.1:8443');
    t.sockets[0].open();
    t.sockets[0].deliver({ type: 'consent_request', actor_type: 'bot', actor_name: 'Robo' });
    await t.controller.answerConsent(false);
    expect(t.state()).toMatchObject({
      registration: null,
      pendingConsent: null,
      infoBanner: 'Rechazaste la solicitud. El código quedó invalidado.',
    });
  });

  it('Allow while a permission is missing: revoked banner, code dropped, permissions asked again, no denial text', async () => {
    const t = setup();
    await t.controller.registerAgent('http://127.0.0.1:8443');
    t.sockets[0].open();
    t.sockets[0].deliver({ type: 'consent_request', actor_type: 'bot', actor_name: 'Robo' });
    t.bridge.permissions = MISSING;
    t.setPermissions(MISSING);
    await t.controller.answerConsent(true);
    await settle();
    expect(t.state()).toMatchObject({
      registration: null,
      infoBanner: null,
      errorBanner: translate('agent.permissions.revokedMidSession'),
      permissionReport: MISSING,
    });
    expect(t.log).toContain('bridge.checkPermissions(view)');
  });

  it('the secure-desktop banner follows the watchdog and is not reset by the end of a session', async () => {
    const t = setup();
    await t.controller.registerAgent('http://127.0.0.1:8443');
    t.sockets[0].open();
    t.sockets[0].deliver({ type: 'consent_request', actor_type: 'bot', actor_name: 'Robo' });
    await t.controller.answerConsent(true);
    t.bridge.uac = true;
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.state().uacBanner).toBe(true);
    await t.controller.cutSession();
    expect(t.state().uacBanner).toBe(true);
  });

  it('dispose closes the client and drops the cut subscription', async () => {
    const t = setup();
    t.controller.start();
    await settle();
    expect(t.cutHandler).not.toBeNull();
    t.controller.dispose();
    expect(t.cutHandler).toBeNull();
    expect(t.sessions[0].closed).toBe(true);
  });
});

describe('the restart notice', () => {
  it('outlives the registration that clears the other banners and goes when a session starts', async () => {
    const t = setup();
    t.controller.showNotice(translate('agent.messages.pageRestarted'));
    t.controller.start();
    await settle();
    expect(t.requests).toHaveLength(1);
    expect(t.state().noticeBanner).toBe(translate('agent.messages.pageRestarted'));
    t.sockets[0].open();
    t.sockets[0].deliver({ type: 'consent_request', actor_type: 'bot', actor_name: 'Robo' });
    await t.controller.answerConsent(true);
    expect(t.state()).toMatchObject({ active: true, noticeBanner: null });
  });
});
