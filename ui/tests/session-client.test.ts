import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { signalingUrl } from '../src/protocol/signaling';
import {
  ClosableStub,
  MISSING,
  PUBLIC_JWK,
  allowActor,
  createHarness,
  settle,
  type Harness,
} from './session-fakes';

const AUTH = '{"type":"auth","role":"agent","session_id":"s-1","token":"secret-1"}';
const ALLOWED = `{"type":"consent_decision","session_id":"s-1","accepted":true,"e2ee_public_key_jwk":${JSON.stringify(PUBLIC_JWK)}}`;
const REFUSED = '{"type":"consent_decision","session_id":"s-1","accepted":false}';
const CUT = '{"type":"end_session","session_id":"s-1","reason":"client_cut"}';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

/** A technician session whose streaming hook installs a peer connection and data channel. */
function streamingHarness(extra: Parameters<typeof createHarness>[0] = {}) {
  const started: string[] = [];
  const h = createHarness({
    ...extra,
    extensions: {
      startStreaming: async (media) => {
        const actor = h.session.activeActorName;
        started.push(actor);
        h.log.push(`startStreaming(${actor})`);
        media.pc = new ClosableStub(`pc[${actor}]`, h.log) as unknown as RTCPeerConnection;
        media.controlDc = new ClosableStub(`dc[${actor}]`, h.log) as unknown as RTCDataChannel;
        media.captureLoopRunning = true;
      },
      onE2eeKey: (_s, m) => void h.log.push(`hook.e2ee_key ${JSON.stringify(m.public_key_jwk)}`),
      onWebRtcAnswer: (_s, m) => void h.log.push(`hook.webrtc_answer ${m.sdp}`),
      onWebRtcIce: (_s, m) => void h.log.push(`hook.webrtc_ice ${JSON.stringify(m.candidate)}`),
      handleBotRequest: (s, m) => void h.log.push(`hook.bot_request ${m.req_id} active=${s.active}`),
      ...extra.extensions,
    },
  });
  return { h, started };
}

describe('signaling address and opening', () => {
  it.each([
    ['http://127.0.0.1:8443', 'ws://127.0.0.1:8443/ws/signaling'],
    ['https://127.0.0.1:8443', 'wss://127.0.0.1:8443/ws/signaling'],
    ['HTTPS://Example.org', 'wss://Example.org/ws/signaling'],
    ['Http://host:1', 'ws://host:1/ws/signaling'],
    ['https://support.example/base//', 'wss://support.example/base/ws/signaling'],
  ])('%s → %s', (base, url) => {
    expect(signalingUrl(base)).toBe(url);
  });

  it('reports "connecting", opens the derived URL and sends auth as the first message on open', () => {
    const h = createHarness({ serverBaseUrl: 'https://127.0.0.1:8443/' });
    expect(h.socket.url).toBe('wss://127.0.0.1:8443/ws/signaling');
    expect(h.log).toEqual(['onConnectionChange(connecting)', `send ${AUTH}`]);
  });

  it('drops a message sent before the socket is open, without queueing it', () => {
    const h = createHarness();
    h.socket.readyState = 0;
    h.clear();
    h.session.sendWs({ type: 'agent_status', session_id: 's-1', uac_active: true });
    h.socket.readyState = 1;
    h.session.sendWs({ type: 'agent_status', session_id: 's-1', uac_active: false });
    expect(h.sent()).toEqual([{ type: 'agent_status', session_id: 's-1', uac_active: false }]);
  });
});

describe('server messages', () => {
  it('auth_ok: a non-empty list replaces the ICE servers, an empty one keeps them; both report "connected"', async () => {
    const h = createHarness();
    h.clear();
    h.socket.deliver({ type: 'auth_ok', ice_servers: [] });
    await settle();
    expect(h.session.iceServers).toEqual([{ urls: 'stun:reg.example' }]);
    h.socket.deliver({ type: 'auth_ok', ice_servers: [{ urls: 'turn:t.example', username: 'u' }] });
    await settle();
    expect(h.session.iceServers).toEqual([{ urls: 'turn:t.example', username: 'u' }]);
    expect(h.log).toEqual(['onConnectionChange(connected)', 'onConnectionChange(connected)']);
  });

  it('auth_ok without an array fails silently: nothing reported, nothing sent, socket stays', async () => {
    const h = createHarness();
    h.clear();
    for (const ice of [undefined, null, 'stun:x', { urls: 'a' }]) h.socket.deliver({ type: 'auth_ok', ice_servers: ice });
    await settle();
    expect(h.log).toEqual([]);
    expect(h.session.iceServers).toEqual([{ urls: 'stun:reg.example' }]);
  });

  it('auth_error shows the text verbatim, then closes the client, which reports nothing more', async () => {
    const h = createHarness();
    h.clear();
    h.socket.deliver({ type: 'auth_error', message: 'Credenciales inválidas' });
    await settle();
    expect(h.log).toEqual([
      'onError(Credenciales inválidas)',
      'bridge.endSessionGuard',
      'socket.close',
      'onActiveChange(false)',
    ]);
    expect(h.session.closed).toBe(true);
    h.clear();
    h.socket.deliver({ type: 'consent_request', actor_type: 'bot', actor_name: 'B' });
    h.socket.fail();
    h.socket.drop();
    await settle();
    expect(h.log).toEqual([]);
  });

  it('consent_request stores the actor and reports it, in every state', async () => {
    const h = createHarness();
    h.clear();
    h.socket.deliver({ type: 'consent_request', session_id: 'srv-9', actor_type: 'bot', actor_name: 'Robo', extra: 1 });
    await settle();
    expect(h.log).toEqual([expect.stringMatching(/^onConsentRequest\(\{"sessionId":"srv-9","actorType":"bot","actorName":"Robo","serial":\d+\}\)$/)]);
    expect([h.session.activeActorType, h.session.activeActorName]).toEqual(['bot', 'Robo']);
  });

  it('e2ee_key, webrtc_answer and webrtc_ice before Allow are dropped and not replayed; after Allow they reach the media hooks', async () => {
    const { h } = streamingHarness();
    const early = [
      { type: 'e2ee_key', public_key_jwk: { k: 1 } },
      { type: 'webrtc_answer', sdp: 'v=0 early' },
      { type: 'webrtc_ice', candidate: { candidate: 'early' } },
    ];
    early.forEach((m) => h.socket.deliver(m));
    await settle();
    expect(h.log.filter((l) => l.startsWith('hook.'))).toEqual([]);

    await allowActor(h, 'technician', 'Ana');
    h.clear();
    h.socket.deliver({ type: 'e2ee_key', public_key_jwk: { k: 2 } });
    h.socket.deliver({ type: 'webrtc_answer', sdp: 'v=0 late' });
    h.socket.deliver({ type: 'webrtc_ice', candidate: { candidate: 'late' } });
    await settle();
    expect(h.log).toEqual(['hook.e2ee_key {"k":2}', 'hook.webrtc_answer v=0 late', 'hook.webrtc_ice {"candidate":"late"}']);
  });

  it('a bot actor gets the key but no peer connection: answer and candidates stay ignored', async () => {
    const { h, started } = streamingHarness();
    await allowActor(h, 'bot', 'Robo');
    h.clear();
    h.socket.deliver({ type: 'e2ee_key', public_key_jwk: {} });
    h.socket.deliver({ type: 'webrtc_answer', sdp: 'x' });
    h.socket.deliver({ type: 'webrtc_ice', candidate: {} });
    await settle();
    expect(started).toEqual([]);
    expect(h.log).toEqual(['hook.e2ee_key {}']);
  });

  it('bot_request goes to the bot handler in every state', async () => {
    const { h } = streamingHarness();
    h.socket.deliver({ type: 'bot_request', req_id: 1, op: 'screenshot' });
    await allowActor(h, 'bot', 'Robo');
    h.socket.deliver({ type: 'bot_request', req_id: 2, op: 'click' });
    await settle();
    expect(h.log.filter((l) => l.startsWith('hook.'))).toEqual([
      'hook.bot_request 1 active=false',
      'hook.bot_request 2 active=true',
    ]);
  });

  it('session_ended runs the stop-all, waits for it, then reports the end (also with no session active)', async () => {
    const h = createHarness();
    h.clear();
    const guard = h.bridge.hold<void>('endSessionGuard');
    h.socket.deliver({ type: 'session_ended', ended_by: 'technician', reason: 'client_end' });
    await settle();
    expect(h.log).toEqual(['bridge.endSessionGuard']);
    guard.resolve();
    await settle();
    expect(h.log).toEqual(['bridge.endSessionGuard', 'onActiveChange(false)', 'onSessionEnded(technician,client_end)']);
  });

  it.each([
    ['a type in other letter case', JSON.stringify({ type: 'AUTH_OK', ice_servers: [] })],
    ['an unknown type', JSON.stringify({ type: 'hello' })],
    ['unparseable text', '{"type": "auth_ok",'],
    ['a JSON array', '[{"type":"auth_ok","ice_servers":[]}]'],
    ['an object without type', '{"ice_servers":[]}'],
    ['a JSON null', 'null'],
    ['a JSON string', '"auth_ok"'],
  ])('ignores %s', async (_name, text) => {
    const h = createHarness();
    h.clear();
    h.socket.deliverRaw(text);
    await settle();
    expect(h.log).toEqual([]);
    expect(h.socket.closedByClient).toBe(false);
  });

  it('ignores binary frames', async () => {
    const h = createHarness();
    h.clear();
    h.socket.deliverRaw(new TextEncoder().encode('{"type":"auth_ok","ice_servers":[]}').buffer);
    h.socket.deliverRaw(new Blob(['{"type":"auth_ok","ice_servers":[]}']));
    await settle();
    expect(h.log).toEqual([]);
  });
});

describe('Allow and Deny', () => {
  it('Allow for a technician: permissions, key pair, guard, active, decision with the key, watchdog, streaming', async () => {
    const { h } = streamingHarness();
    h.socket.deliver({ type: 'consent_request', session_id: 's-1', actor_type: 'technician', actor_name: 'Ana' });
    h.clear();
    await h.session.respondConsent(true);
    expect(h.log).toEqual([
      'bridge.checkPermissions',
      'createKeyPair',
      'bridge.approveSession(s-1,Ana)',
      'onActiveChange(true,Ana)',
      `send ${ALLOWED}`,
      'startStreaming(Ana)',
    ]);
    expect(h.session.active).toBe(true);
    h.clear();
    await vi.advanceTimersByTimeAsync(1999);
    expect(h.log).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.log).toEqual(['bridge.checkPermissions', 'bridge.checkWindowsUac']);
  });

  it.each([
    ['bot', 'Robo'],
    ['supervisor', 'Carla'],
    [null, 'Sin tipo'],
  ])('Allow for actor type %s runs the watchdog but starts no stream', async (type, name) => {
    const { h, started } = streamingHarness();
    await allowActor(h, type as string, name);
    expect(started).toEqual([]);
    expect(h.session.active).toBe(true);
    expect(h.session.media?.pc).toBeNull();
    h.clear();
    await vi.advanceTimersByTimeAsync(2000);
    expect(h.log).toEqual(['bridge.checkPermissions', 'bridge.checkWindowsUac']);
  });

  it('Allow with a permission missing refuses, reports it, and never arms the guard', async () => {
    const h = createHarness();
    h.bridge.permissions = MISSING;
    h.socket.deliver({ type: 'consent_request', session_id: 's-1', actor_type: 'technician', actor_name: 'Ana' });
    h.clear();
    await h.session.respondConsent(true);
    expect(h.log).toEqual(['bridge.checkPermissions', `send ${REFUSED}`, 'onPermissionRevoked()']);
    await vi.advanceTimersByTimeAsync(10000);
    expect(h.log).toHaveLength(3);
  });

  it('Deny sends the refusal first, then disarms the guard although it was never armed', async () => {
    const h = createHarness();
    h.socket.deliver({ type: 'consent_request', session_id: 's-1', actor_type: 'technician', actor_name: 'Ana' });
    h.clear();
    await h.session.respondConsent(false);
    expect(h.log).toEqual([`send ${REFUSED}`, 'bridge.endSessionGuard', 'onActiveChange(false)']);
  });

  it('a desktop that asks again: nothing is accepted until it answers; view only is told to the technician', async () => {
    const { h } = streamingHarness();
    h.bridge.asksDesktop = true;
    h.socket.deliver({ type: 'consent_request', session_id: 's-1', actor_type: 'technician', actor_name: 'Ana' });
    h.clear();
    const allowing = h.session.respondConsent(true);
    await settle();
    expect(h.log).toEqual(['bridge.checkPermissions', 'createKeyPair', 'bridge.approveSession(s-1,Ana)']);
    h.bridge.desktop('view_only');
    await allowing;
    expect(h.log.slice(3)).toEqual([
      'onActiveChange(true,Ana)',
      `send ${ALLOWED}`,
      `send ${JSON.stringify({ type: 'agent_status', session_id: 's-1', view_only: true })}`,
      'startStreaming(Ana)',
    ]);
  });

  it.each(['refused', 'unavailable', 'failed', 'closed'])(
    'a desktop that answers %s: the request is declined, the guard disarmed, nothing becomes active',
    async (answer) => {
      const h = createHarness();
      h.bridge.asksDesktop = true;
      h.socket.deliver({ type: 'consent_request', session_id: 's-1', actor_type: 'bot', actor_name: 'Robo' });
      h.clear();
      const allowing = h.session.respondConsent(true);
      await settle();
      h.bridge.desktop(answer);
      await allowing;
      expect(h.log.slice(3)).toEqual([`send ${REFUSED}`, 'bridge.endSessionGuard', 'onActiveChange(false)']);
      expect(h.session.active).toBe(false);
    },
  );

  it('a failing approve_session stops Allow before anything becomes active or is sent', async () => {
    const h = createHarness();
    h.bridge.failing.add('approveSession');
    h.socket.deliver({ type: 'consent_request', actor_type: 'technician', actor_name: 'Ana' });
    h.clear();
    await expect(h.session.respondConsent(true)).resolves.toBeUndefined();
    expect(h.log).toEqual(['bridge.checkPermissions', 'createKeyPair', 'bridge.approveSession(s-1,Ana)']);
    expect(h.session.active).toBe(false);
  });
});

describe('health watchdog', () => {
  it('a lost permission reports to the server, tears down, then tells the view; the watchdog stops', async () => {
    const { h } = streamingHarness();
    await allowActor(h, 'technician', 'Ana');
    const media = h.session.media!;
    h.bridge.permissions = MISSING;
    h.clear();
    await vi.advanceTimersByTimeAsync(2000);
    expect(h.log).toEqual([
      'bridge.checkPermissions',
      'send {"type":"agent_status","session_id":"s-1","permissions_revoked":true}',
      'dc[Ana].close',
      'pc[Ana].close',
      'bridge.endSessionGuard',
      'onActiveChange(false)',
      'onPermissionRevoked()',
    ]);
    expect([media.captureLoopRunning, h.session.media]).toEqual([false, null]);
    h.clear();
    await vi.advanceTimersByTimeAsync(20000);
    expect(h.log).toEqual([]);
  });

  it('reports only changes of the secure desktop, to the view before the server', async () => {
    const h = createHarness();
    await allowActor(h, 'bot', 'Robo');
    h.clear();
    const uacSeen = [false, true, true, false];
    for (const uac of uacSeen) {
      h.bridge.uac = uac;
      await vi.advanceTimersByTimeAsync(2000);
    }
    expect(h.log.filter((l) => !l.startsWith('bridge.'))).toEqual([
      'onUacChange(true)',
      'send {"type":"agent_status","session_id":"s-1","uac_active":true}',
      'onUacChange(false)',
      'send {"type":"agent_status","session_id":"s-1","uac_active":false}',
    ]);
  });

  it('a failing check ends only its own tick', async () => {
    const h = createHarness();
    await allowActor(h, 'bot', 'Robo');
    h.bridge.failing.add('checkWindowsUac');
    await vi.advanceTimersByTimeAsync(2000);
    h.bridge.failing.delete('checkWindowsUac');
    h.bridge.uac = true;
    h.clear();
    await vi.advanceTimersByTimeAsync(2000);
    expect(h.log).toEqual([
      'bridge.checkPermissions',
      'bridge.checkWindowsUac',
      'onUacChange(true)',
      'send {"type":"agent_status","session_id":"s-1","uac_active":true}',
    ]);
  });

  it('a tick whose session was cut while it waited reports nothing', async () => {
    const h = createHarness();
    await allowActor(h, 'bot', 'Robo');
    const check = h.bridge.hold<unknown>('checkPermissions');
    await vi.advanceTimersByTimeAsync(2000);
    await h.session.cutSessionLocally();
    h.clear();
    check.resolve(MISSING);
    await settle();
    expect(h.log).toEqual([]);
  });
});

describe('cut, socket loss and close', () => {
  it('a local cut takes media and guard down before telling the server', async () => {
    const { h } = streamingHarness();
    await allowActor(h, 'technician', 'Ana');
    const media = h.session.media!;
    h.clear();
    await h.session.cutSessionLocally();
    expect(h.log).toEqual([
      'dc[Ana].close',
      'pc[Ana].close',
      'bridge.endSessionGuard',
      'onActiveChange(false)',
      `send ${CUT}`,
    ]);
    expect([h.session.active, h.session.media]).toEqual([false, null]);
    expect([media.active, media.pc, media.controlDc, media.aesKey]).toEqual([false, null, null, null]);
  });

  it('a cut with only a code shown still disarms and tells the server', async () => {
    const h = createHarness();
    h.clear();
    await h.session.cutSessionLocally();
    expect(h.log).toEqual(['bridge.endSessionGuard', 'onActiveChange(false)', `send ${CUT}`]);
  });

  it('when end_session_guard fails, the cut reports nothing and sends no end_session', async () => {
    const h = createHarness();
    await allowActor(h, 'bot', 'Robo');
    h.bridge.failing.add('endSessionGuard');
    h.clear();
    await expect(h.session.cutSessionLocally()).resolves.toBeUndefined();
    expect(h.log).toEqual(['bridge.endSessionGuard']);
    expect(h.session.active).toBe(false);
  });

  it('the socket closing while active reports "disconnected", then tears down; an error alone only reports', async () => {
    const { h } = streamingHarness();
    await allowActor(h, 'technician', 'Ana');
    h.clear();
    h.socket.fail();
    expect(h.log).toEqual(['onConnectionChange(disconnected)']);
    h.socket.drop();
    await settle();
    expect(h.log).toEqual([
      'onConnectionChange(disconnected)',
      'onConnectionChange(disconnected)',
      'dc[Ana].close',
      'pc[Ana].close',
      'bridge.endSessionGuard',
      'onActiveChange(false)',
    ]);
  });

  it('the socket closing with no session active only reports "disconnected"', async () => {
    const h = createHarness();
    h.clear();
    h.socket.drop();
    await settle();
    expect(h.log).toEqual(['onConnectionChange(disconnected)']);
  });

  it('close tears down, closes the socket once, and silences the client for good', async () => {
    const { h } = streamingHarness();
    await allowActor(h, 'technician', 'Ana');
    h.clear();
    h.session.close();
    h.session.close();
    await settle();
    expect(h.log).toEqual(['dc[Ana].close', 'pc[Ana].close', 'bridge.endSessionGuard', 'socket.close', 'onActiveChange(false)']);
    expect(h.session.ws).toBeNull();
    h.clear();
    h.socket.deliver({ type: 'session_ended', ended_by: 'x', reason: 'y' });
    h.socket.fail();
    h.socket.drop();
    h.session.sendWs({ type: 'agent_status', session_id: 's-1', uac_active: true });
    await vi.advanceTimersByTimeAsync(10000);
    expect(h.log).toEqual([]);
  });

  it('a socket lost while the dialog is open voids the request: Allow sends nothing and arms nothing', async () => {
    const h = createHarness();
    h.socket.deliver({ type: 'consent_request', actor_type: 'bot', actor_name: 'Robo' });
    h.socket.drop();
    h.clear();
    await h.session.respondConsent(true);
    expect(h.log).toEqual([]);
    expect(h.session.active).toBe(false);
  });

  it('Allow on a closed client arms nothing', async () => {
    const h = createHarness();
    h.socket.deliver({ type: 'consent_request', actor_type: 'bot', actor_name: 'Robo' });
    h.session.close();
    await settle();
    h.clear();
    await h.session.respondConsent(true);
    expect(h.log).toEqual([]);
    expect(h.session.active).toBe(false);
  });

  it('close does not try to close a socket that is already closing or closed', async () => {
    const h = createHarness();
    h.socket.readyState = 2;
    h.clear();
    h.session.close();
    await settle();
    expect(h.log).toEqual(['bridge.endSessionGuard', 'onActiveChange(false)']);
  });
});

// A cut, a server end or a close that lands while Allow waits wins: the Allow
// flow stops, nothing becomes active, and the guard ends disarmed.
describe('an end that lands while Allow is waiting wins', () => {
  type Cause = (h: Harness) => Promise<void> | void;
  const causes: [string, Cause][] = [
    ['a local cut', (h) => h.session.cutSessionLocally()],
    ['session_ended', (h) => h.socket.deliver({ type: 'session_ended', ended_by: 'technician', reason: 'x' })],
    ['close', (h) => h.session.close()],
  ];
  const waits = ['permissions', 'key pair', 'approve_session'] as const;

  const cases = causes.flatMap(([name, cause]) => waits.map((wait) => [name, wait, cause] as const));

  it.each(cases)('%s while Allow waits for %s', async (_name, wait, cause) => {
    const { h, started } = streamingHarness({ holdKeyPairs: true });
    h.socket.deliver({ type: 'consent_request', session_id: 's-1', actor_type: 'technician', actor_name: 'Ana' });
    const permissions = wait === 'permissions' ? h.bridge.hold<unknown>('checkPermissions') : null;
    const approve = wait === 'approve_session' ? h.bridge.hold<void>('approveSession') : null;
    const allow = h.session.respondConsent(true);
    await settle();
    if (wait !== 'key pair' && h.keyPairs[0]) h.keyPairs[0].resolve({ publicKeyJwk: PUBLIC_JWK, privateKey: {} });
    await settle();

    await cause(h);
    await settle();
    permissions?.resolve({ os: 'linux', screen_recording: true, accessibility: true, all_granted: true });
    h.keyPairs[0]?.resolve({ publicKeyJwk: PUBLIC_JWK, privateKey: {} });
    approve?.resolve();
    await allow;
    await settle();

    expect(h.session.active).toBe(false);
    expect(h.log).not.toContain('onActiveChange(true,Ana)');
    expect(h.sent().filter((m: any) => m.type === 'consent_decision')).toEqual([]);
    expect(started).toEqual([]);
    const guardCalls = h.bridge.calls.filter((c) => c.startsWith('bridge.approve') || c === 'bridge.endSessionGuard');
    expect(guardCalls.at(-1)).toBe('bridge.endSessionGuard');
    expect(guardCalls.filter((c) => c.startsWith('bridge.approve'))).toHaveLength(wait === 'approve_session' ? 1 : 0);
    h.clear();
    await vi.advanceTimersByTimeAsync(10000);
    expect(h.log).toEqual([]);
  });
});

// A consent request during an active session opens the dialog again; Allow
// then replaces the running session instead of stacking a second one on it.
describe('Allow during an active session replaces it', () => {
  it('stops the old stream, loop, watchdog and guard before the new Allow goes on', async () => {
    const { h, started } = streamingHarness();
    await allowActor(h, 'technician', 'Ana');
    h.socket.deliver({ type: 'consent_request', session_id: 's-1', actor_type: 'technician', actor_name: 'Beto' });
    await settle();
    expect(h.log.at(-1)).toMatch(/^onConsentRequest\(\{"sessionId":"s-1","actorType":"technician","actorName":"Beto","serial":\d+\}\)$/);
    h.clear();
    await h.session.respondConsent(true);
    await settle();
    expect(h.log).toEqual([
      'dc[Ana].close',
      'pc[Ana].close',
      'bridge.endSessionGuard',
      'onActiveChange(false)',
      'bridge.checkPermissions',
      'createKeyPair',
      'bridge.approveSession(s-1,Beto)',
      'onActiveChange(true,Beto)',
      `send ${ALLOWED}`,
      'startStreaming(Beto)',
    ]);
    expect(started).toEqual(['Ana', 'Beto']);
    h.clear();
    await vi.advanceTimersByTimeAsync(2000);
    expect(h.log).toEqual(['bridge.checkPermissions', 'bridge.checkWindowsUac']);
  });

  it('a second Allow while the first still waits for approve_session leaves one session, the newer one', async () => {
    const { h, started } = streamingHarness();
    h.socket.deliver({ type: 'consent_request', actor_type: 'technician', actor_name: 'Ana' });
    const firstApprove = h.bridge.hold<void>('approveSession');
    const first = h.session.respondConsent(true);
    await settle();
    h.socket.deliver({ type: 'consent_request', actor_type: 'technician', actor_name: 'Beto' });
    const second = h.session.respondConsent(true);
    await settle();
    firstApprove.resolve();
    await Promise.all([first, second]);
    await settle();
    const guardCalls = h.bridge.calls.filter((c) => c.startsWith('bridge.approve') || c === 'bridge.endSessionGuard');
    expect(guardCalls).toEqual(['bridge.approveSession(s-1,Ana)', 'bridge.endSessionGuard', 'bridge.approveSession(s-1,Beto)']);
    expect(started).toEqual(['Beto']);
    expect(h.sent().filter((m: any) => m.type === 'consent_decision')).toHaveLength(1);
    h.clear();
    await vi.advanceTimersByTimeAsync(2000);
    expect(h.log).toEqual(['bridge.checkPermissions', 'bridge.checkWindowsUac']);
  });
});
