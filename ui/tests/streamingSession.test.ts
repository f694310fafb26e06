// The media pieces plugged into the real session client, driven through its
// signaling socket by a scripted server.
import { describe, expect, it, vi } from 'vitest';
import { createAgentSession } from '../src/session/environment';
import { mediaExtensions } from '../src/session/mediaExtensions';
import { createKeyPair, deriveControlKey, encryptEnvelope } from '../src/protocol/e2ee';
import type { StreamingDeps } from '../src/session/streaming';
import type { SignalingSocket } from '../src/protocol/socket';

class ScriptedSocket implements SignalingSocket {
  readyState = 1;
  sent: any[] = [];
  onopen: ((e: unknown) => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  onclose: ((e: unknown) => void) | null = null;
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  close() {
    this.readyState = 3;
  }
  deliver(message: unknown) {
    this.onmessage?.({ data: JSON.stringify(message) });
  }
  ofType(type: string) {
    return this.sent.filter((m) => m.type === type);
  }
}

function fakePeerConnection() {
  const channel = { onmessage: null as null | ((e: any) => void), close: vi.fn() };
  const sender = {
    track: { kind: 'video' },
    getParameters: () => ({ encodings: [{}] }),
    setParameters: vi.fn(async () => {}),
  };
  return {
    channel,
    sender,
    onicecandidate: null as any,
    remote: null as any,
    candidates: [] as any[],
    addTransceiver: vi.fn(() => ({ setCodecPreferences: vi.fn(), sender })),
    createDataChannel: vi.fn(() => channel),
    createOffer: async () => ({ type: 'offer', sdp: 'v=0 offer' }),
    setLocalDescription: async () => {},
    async setRemoteDescription(d: any) {
      if (!d.sdp) throw new Error('no sdp');
      this.remote = d;
    },
    async addIceCandidate(c: any) {
      this.candidates.push(c);
    },
    getSenders() {
      return [sender];
    },
    close: vi.fn(),
  };
}

async function setup(actorType: 'technician' | 'bot') {
  const socket = new ScriptedSocket();
  const pcs: ReturnType<typeof fakePeerConnection>[] = [];
  const bridge = {
    checkPermissions: vi.fn(async () => ({ os: 'linux', screen_recording: true, accessibility: true, all_granted: true })),
    checkWindowsUac: vi.fn(async () => false),
    approveSession: vi.fn(async () => {}),
    endSessionGuard: vi.fn(async () => {}),
    captureScreenFrame: vi.fn(async () => ({
      width: 4,
      height: 2,
      monitor_width: 4,
      monitor_height: 2,
      content_type: 'image/jpeg',
      data_base64: 'AAAA',
    })),
    applyRemoteInput: vi.fn(async () => {}),
  };
  let sleeping: (() => void)[] = [];
  const streamingDeps = (base: Pick<StreamingDeps, 'bridge' | 'sendWs' | 'onControlMessage'>): StreamingDeps => ({
    ...base,
    createPeerConnection: () => {
      const pc = fakePeerConnection();
      pcs.push(pc);
      return pc as unknown as RTCPeerConnection;
    },
    createCanvas: (width, height) =>
      ({
        width,
        height,
        getContext: () => ({ imageSmoothingEnabled: true, drawImage: vi.fn() }),
        captureStream: () => ({ getVideoTracks: () => [{ kind: 'video', contentHint: '' }] }) as unknown as MediaStream,
      }) as any,
    createFrameTrack: () => null,
    decodeImage: async () => ({ close() {} }) as any,
    videoCodecCapabilities: () => null,
    now: () => 0,
    // The loop parks here until the test lets it go on.
    sleep: () => new Promise<void>((resolve) => sleeping.push(resolve)),
  });
  const session = createAgentSession({
    serverBaseUrl: 'http://10.77.0.1:8443/',
    sessionId: 'S1',
    sessionCode: 'QRST-4567',
    agentSecret: 'secret',
    iceServers: [],
    callbacks: {
      onConnectionChange: () => {},
      onConsentRequest: () => {},
      onActiveChange: () => {},
      onSessionEnded: () => {},
      onPermissionRevoked: () => {},
      onUacChange: () => {},
      onError: () => {},
    },
    environment: {
      createWebSocket: () => socket,
      bridge,
      timers: { setInterval: () => 1, clearInterval: () => {} },
      createKeyPair,
      extensions: mediaExtensions({ streamingDeps }),
    },
  });
  session.connect();
  socket.deliver({ type: 'consent_request', session_id: 'S1', actor_type: actorType, actor_name: 'Ana' });
  await session.respondConsent(true);
  const wake = () => {
    const s = sleeping;
    sleeping = [];
    s.forEach((r) => r());
  };
  return { socket, session, bridge, pcs, wake };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('a technician session through the session client', () => {
  it('offers, takes the answer and candidates, and applies encrypted commands once the key arrived', async () => {
    const { socket, session, bridge, pcs, wake } = await setup('technician');
    expect(pcs).toHaveLength(1);
    expect(socket.ofType('webrtc_offer')).toEqual([{ type: 'webrtc_offer', session_id: 'S1', sdp: 'v=0 offer' }]);
    expect(bridge.captureScreenFrame).toHaveBeenCalledTimes(1);
    wake();
    await settle();
    expect(bridge.captureScreenFrame).toHaveBeenCalledTimes(2);

    const pc = pcs[0];
    socket.deliver({ type: 'webrtc_answer', sdp: 'v=0 answer' });
    socket.deliver({ type: 'webrtc_ice', candidate: { candidate: 'candidate:1', sdpMid: '0' } });
    await settle();
    expect(pc.remote).toEqual({ type: 'answer', sdp: 'v=0 answer' });
    expect(pc.candidates).toEqual([{ candidate: 'candidate:1', sdpMid: '0' }]);
    expect(pc.sender.setParameters).toHaveBeenCalledTimes(2); // after the offer and after the answer

    const agentJwk = socket.ofType('consent_decision')[0].e2ee_public_key_jwk;
    const tech = await createKeyPair();
    const consoleKey = await deriveControlKey(tech.privateKey, agentJwk, 'qrst4567');
    pc.channel.onmessage!({ data: await encryptEnvelope(consoleKey, { type: 'mouse_move', x: 1, y: 2 }) });
    socket.deliver({ type: 'e2ee_key', public_key_jwk: tech.publicKeyJwk });
    await vi.waitFor(() => expect((session.media?.aesKey ?? null)).not.toBeNull());
    pc.channel.onmessage!({ data: await encryptEnvelope(consoleKey, { type: 'mouse_move', x: 3, y: 4 }) });
    await vi.waitFor(() => expect(bridge.applyRemoteInput).toHaveBeenCalledTimes(1));
    expect(bridge.applyRemoteInput).toHaveBeenCalledWith({ type: 'mouse_move', x: 3, y: 4 });

    // The person's cut: media down, the loop ends, later messages are dropped.
    await session.cutSessionLocally();
    expect(pc.close).toHaveBeenCalled();
    expect(pc.channel.close).toHaveBeenCalled();
    pc.channel.onmessage!({ data: await encryptEnvelope(consoleKey, { type: 'mouse_move', x: 5, y: 6 }) });
    wake();
    await settle();
    expect(bridge.captureScreenFrame).toHaveBeenCalledTimes(2);
    expect(bridge.applyRemoteInput).toHaveBeenCalledTimes(1);

    socket.deliver({ type: 'bot_request', req_id: 9, op: 'screenshot' });
    await settle();
    expect(socket.ofType('bot_response')).toEqual([{ type: 'bot_response', req_id: 9, ok: false, error: 'session_not_active' }]);
  });

  it('a malformed answer is ignored and the session stays active', async () => {
    const { socket, session, pcs } = await setup('technician');
    socket.deliver({ type: 'webrtc_answer' });
    await settle();
    expect(pcs[0].remote).toBeNull();
    expect(session.active).toBe(true);
    await session.cutSessionLocally();
  });
});

describe('a bot session through the session client', () => {
  it('gets no stream and its requests are answered', async () => {
    const { socket, session, bridge, pcs } = await setup('bot');
    expect(pcs).toHaveLength(0);
    expect(socket.ofType('webrtc_offer')).toEqual([]);
    expect(bridge.captureScreenFrame).not.toHaveBeenCalled();

    socket.deliver({ type: 'bot_request', req_id: 'a', op: 'screenshot' });
    socket.deliver({ type: 'bot_request', req_id: 'b', op: 'click', payload: { x: '12', y: 34 } });
    await settle();
    expect(bridge.captureScreenFrame).toHaveBeenCalledWith(1600, 82);
    expect(bridge.applyRemoteInput).toHaveBeenCalledWith({ type: 'mouse_click', x: 12, y: 34, button: 'left', double: false, normalized: false });
    expect(socket.ofType('bot_response')).toEqual([
      { type: 'bot_response', req_id: 'a', ok: true, content_type: 'image/jpeg', image_base64: 'AAAA', width: 4, height: 2 },
      { type: 'bot_response', req_id: 'b', ok: true },
    ]);
    await session.cutSessionLocally();
  });
});

// The control key of one consent must be gone when that consent ends: a
// session that follows (a replacing Allow, or a new Allow after a cut or an
// end) starts without a key, so an envelope of the earlier technician, sealed
// under the earlier key, is dropped until the new technician's key arrives.
describe('the control key does not outlive its session', () => {
  type Setup = Awaited<ReturnType<typeof setup>>;
  const ends: [string, (s: Setup) => Promise<void> | void][] = [
    ['nothing: the next Allow replaces it', () => {}],
    ['a cut', (s) => s.session.cutSessionLocally()],
    ['session_ended', (s) => s.socket.deliver({ type: 'session_ended', ended_by: 'technician', reason: 'x' })],
  ];

  it.each(ends)('ended by %s, the next Allow drops the old envelope', async (name, end) => {
    const s = await setup('technician');
    const { socket, session, bridge, pcs } = s;
    const agentJwk = socket.ofType('consent_decision')[0].e2ee_public_key_jwk;
    const tech = await createKeyPair();
    const oldKey = await deriveControlKey(tech.privateKey, agentJwk, 'QRST4567');
    socket.deliver({ type: 'e2ee_key', public_key_jwk: tech.publicKeyJwk });
    await vi.waitFor(() => expect((session.media?.aesKey ?? null)).not.toBeNull());
    const stale = await encryptEnvelope(oldKey, { type: 'type_text', text: 'viejo' });
    pcs[0].channel.onmessage!({ data: stale });
    await vi.waitFor(() => expect(bridge.applyRemoteInput).toHaveBeenCalledTimes(1));
    // What the old channel's handler still holds on to.
    const first = session.media!;

    await end(s);
    await settle();
    if (name !== ends[0][0]) expect((session.media?.aesKey ?? null)).toBeNull();
    socket.deliver({ type: 'consent_request', session_id: 'S1', actor_type: 'technician', actor_name: 'Beto' });
    await session.respondConsent(true);
    expect(session.active).toBe(true);
    expect(pcs).toHaveLength(2);
    // The key of the ended consent is forgotten, not merely out of reach.
    expect(first.aesKey).toBeNull();
    pcs[0].channel.onmessage!({ data: stale });
    expect((session.media?.aesKey ?? null)).toBeNull();

    // The earlier technician's envelope, replayed on the new channel.
    pcs[1].channel.onmessage!({ data: stale });
    await settle();
    await settle();
    expect(bridge.applyRemoteInput).toHaveBeenCalledTimes(1);

    // The new technician's key opens the channel again, for the new key only.
    const next = await createKeyPair();
    const newAgentJwk = socket.ofType('consent_decision').at(-1).e2ee_public_key_jwk;
    const newKey = await deriveControlKey(next.privateKey, newAgentJwk, 'QRST4567');
    socket.deliver({ type: 'e2ee_key', public_key_jwk: next.publicKeyJwk });
    await vi.waitFor(() => expect((session.media?.aesKey ?? null)).not.toBeNull());
    pcs[1].channel.onmessage!({ data: stale });
    pcs[1].channel.onmessage!({ data: await encryptEnvelope(newKey, { type: 'mouse_move', x: 7, y: 8 }) });
    await vi.waitFor(() => expect(bridge.applyRemoteInput).toHaveBeenCalledTimes(2));
    await settle();
    expect(bridge.applyRemoteInput).toHaveBeenCalledTimes(2);
    expect(bridge.applyRemoteInput).toHaveBeenLastCalledWith({ type: 'mouse_move', x: 7, y: 8 });
    await session.cutSessionLocally();
  });
});
