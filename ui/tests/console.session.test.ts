import { describe, expect, it } from 'vitest';
import type { RemoteControlCommand } from '../src/protocol/remoteControl';
import { ConsoleSession, type ConsoleDeps, type ConsoleState } from '../src/console/consoleSession';
import { liveVideoStream, type LiveVideoPlatform } from '../src/console/liveVideo';
import type { SignalingSocket } from '../src/protocol/socket';
import { createKeyPair, decryptEnvelope, deriveControlKey, keyCommitment, verificationCode } from '../src/protocol/e2ee';

class FakeSocket implements SignalingSocket {
  readyState = 0;
  sent: Record<string, unknown>[] = [];
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  constructor(readonly url: string) {}
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  close() {
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  receive(msg: Record<string, unknown>) {
    this.onmessage?.({ data: JSON.stringify(msg) });
  }
  ofType(type: string) {
    return this.sent.filter((m) => m.type === type);
  }
}

class FakeChannel {
  readyState = 'connecting';
  sent: string[] = [];
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(readonly label: string) {}
  send(text: string) {
    this.sent.push(text);
  }
  close() {
    this.readyState = 'closed';
    this.onclose?.();
  }
  openNow() {
    this.readyState = 'open';
    this.onopen?.();
  }
}

class FakePeer {
  calls: string[] = [];
  closed = false;
  connectionState = 'new';
  onicecandidate: ((ev: unknown) => void) | null = null;
  ontrack: ((ev: unknown) => void) | null = null;
  ondatachannel: ((ev: { channel: FakeChannel }) => void) | null = null;
  onconnectionstatechange: (() => void) | null = null;
  constructor(readonly config: RTCConfiguration) {}
  async setRemoteDescription(d: RTCSessionDescriptionInit) {
    this.calls.push(`remote:${d.type}:${d.sdp}`);
  }
  async createAnswer() {
    this.calls.push('createAnswer');
    return { type: 'answer', sdp: 'answer-sdp' };
  }
  async setLocalDescription(d: RTCSessionDescriptionInit) {
    this.calls.push(`local:${d.type}`);
  }
  async addIceCandidate(c: RTCIceCandidateInit) {
    this.calls.push(`ice:${c.candidate}`);
  }
  close() {
    this.closed = true;
  }
}

const flush = () => new Promise((r) => setTimeout(r, 0));
async function until(cond: () => boolean) {
  for (let i = 0; i < 200 && !cond(); i++) await flush();
  expect(cond()).toBe(true);
}

function harness(extra: Partial<ConsoleDeps> = {}) {
  const sockets: FakeSocket[] = [];
  const peers: FakePeer[] = [];
  const states: ConsoleState[] = [];
  const session = new ConsoleSession(
    'ws://127.0.0.1:8443/ws/signaling',
    {
      createSocket: (url) => {
        const s = new FakeSocket(url);
        sockets.push(s);
        return s;
      },
      createPeerConnection: (config) => {
        const p = new FakePeer(config);
        peers.push(p);
        return p as unknown as RTCPeerConnection;
      },
      ...extra,
    },
    (s) => states.push(s),
  );
  return { session, sockets, peers, states, ws: () => sockets[sockets.length - 1] };
}

const ICE = [{ urls: 'stun:127.0.0.1:3478' }];

async function toWaiting(code = 'abcd-2345', extra: Partial<ConsoleDeps> = {}) {
  const h = harness(extra);
  h.session.signIn('tok-123', '  Ana Pérez ');
  h.ws().open();
  h.ws().receive({ type: 'auth_ok', ice_servers: ICE });
  await h.session.join(code);
  h.ws().receive({ type: 'join_ok', session_id: 'S1', code: 'ABCD2345' });
  return h;
}

async function toActive(extra: Partial<ConsoleDeps> = {}) {
  const h = await toWaiting('abcd-2345', extra);
  const agent = await createKeyPair();
  h.ws().receive({ type: 'consent_decision', session_id: 'S1', accepted: true, e2ee_public_key_jwk: agent.publicKeyJwk });
  await until(() => h.ws().ofType('e2ee_key').length === 1);
  const techJwk = h.ws().ofType('e2ee_key')[0].public_key_jwk as JsonWebKey;
  const agentKey = await deriveControlKey(agent.privateKey, techJwk, 'ABCD2345');
  const channel = new FakeChannel('control');
  h.peers[0].ondatachannel?.({ channel });
  channel.openNow();
  return { ...h, agentKey, channel };
}

describe('console session', () => {
  it('logs in, joins with the normalised code and waits for consent', async () => {
    const h = await toWaiting('abcd-2345');
    expect(h.ws().url).toBe('ws://127.0.0.1:8443/ws/signaling');
    expect(h.ws().sent[0]).toEqual({ type: 'auth', role: 'technician', token: 'tok-123', name: 'Ana Pérez' });
    expect(h.ws().ofType('join')).toEqual([{ type: 'join', code: 'ABCD2345', key_commitment: expect.any(String) }]);
    expect(h.session.snapshot.phase).toBe('waitingConsent');
    expect(h.session.snapshot.sessionId).toBe('S1');
    expect(h.peers).toHaveLength(0);
    expect(h.states.map((s) => s.phase)).toEqual(expect.arrayContaining(['signingIn', 'ready', 'requesting', 'waitingConsent']));
  });

  it('sends commands the agent decrypts, in order, only once key and channel exist', async () => {
    const h = await toWaiting();
    const agent = await createKeyPair();
    // An offer before consent is not this console's business.
    h.ws().receive({ type: 'webrtc_offer', sdp: 'too-early' });
    expect(await h.session.sendCommand({ type: 'mouse_move', x: 0.5, y: 0.5, normalized: true })).toBe(false);

    h.ws().receive({ type: 'consent_decision', session_id: 'S1', accepted: true, e2ee_public_key_jwk: agent.publicKeyJwk });
    expect(h.peers).toHaveLength(1);
    expect(h.peers[0].config.iceServers).toEqual(ICE);
    await until(() => h.ws().ofType('e2ee_key').length === 1);
    const keyMsg = h.ws().ofType('e2ee_key')[0];
    expect(keyMsg.session_id).toBe('S1');
    // The key sent is the one committed to in the join, before the agent's key was known.
    expect(await keyCommitment(keyMsg.public_key_jwk)).toBe(h.ws().ofType('join')[0].key_commitment);
    expect(h.session.snapshot.verificationCode).toBe(
      await verificationCode(agent.publicKeyJwk, keyMsg.public_key_jwk, 'ABCD2345'),
    );
    expect(h.session.snapshot.verificationCode).toMatch(/^\d{6}$/);
    // No channel yet: still nothing leaves, and never in the clear.
    expect(await h.session.sendCommand({ type: 'mouse_move', x: 0.1, y: 0.1, normalized: true })).toBe(false);

    const channel = new FakeChannel('control');
    h.peers[0].ondatachannel?.({ channel });
    channel.openNow();
    const agentKey = await deriveControlKey(agent.privateKey, keyMsg.public_key_jwk as JsonWebKey, 'abcd2345');
    const commands: RemoteControlCommand[] = [
      { type: 'mouse_down', x: 0.25, y: 0.75, button: 'left', normalized: true },
      { type: 'mouse_up', x: 0.25, y: 0.75, button: 'left', normalized: true },
      { type: 'type_text', text: 'contraseña' },
      { type: 'key_combo', keys: ['ctrl', 'alt', 'delete'] },
    ];
    const results = await Promise.all(commands.map((c) => h.session.sendCommand(c)));
    expect(results).toEqual([true, true, true, true]);
    expect(channel.sent).toHaveLength(4);
    for (const text of channel.sent) expect(text).not.toContain('contraseña');
    const decrypted = await Promise.all(channel.sent.map((e) => decryptEnvelope(agentKey, e)));
    expect(decrypted).toEqual(commands);
    expect(new Set(channel.sent.map((e) => JSON.parse(e).iv)).size).toBe(4);
    // The server hears that the session is in use, not what was sent.
    expect(h.ws().ofType('activity')).toEqual([{ type: 'activity', session_id: 'S1' }]);
  });

  it('shows the remote video through the pass-through where the browser makes one, else the remote stream', async () => {
    const remote = { id: 'remote' } as unknown as MediaStream;
    const track = { kind: 'video' } as MediaStreamTrack;
    const live = { id: 'live' } as unknown as MediaStream;
    const asked: MediaStreamTrack[] = [];
    for (const [made, shown] of [[live, live], [null, remote]] as const) {
      const h = await toActive({ liveVideo: (t) => (asked.push(t), made) });
      h.peers[0].ontrack?.({ track, streams: [remote] });
      expect(h.states.at(-1)!.stream).toBe(shown);
    }
    expect(asked).toEqual([track, track]);
  });

  it('answers the offer and holds candidates that overtake it', async () => {
    const h = await toActive();
    const pc = h.peers[0];
    h.ws().receive({ type: 'webrtc_ice', candidate: { candidate: 'cand-1', sdpMid: '0' } });
    h.ws().receive({ type: 'webrtc_offer', session_id: 'S1', sdp: 'offer-sdp' });
    await until(() => h.ws().ofType('webrtc_answer').length === 1);
    expect(h.ws().ofType('webrtc_answer')[0]).toEqual({ type: 'webrtc_answer', session_id: 'S1', sdp: 'answer-sdp' });
    h.ws().receive({ type: 'webrtc_ice', candidate: { candidate: 'cand-2', sdpMid: '0' } });
    await until(() => pc.calls.includes('ice:cand-2'));
    expect(pc.calls).toEqual(['remote:offer:offer-sdp', 'ice:cand-1', 'createAnswer', 'local:answer', 'ice:cand-2']);

    pc.onicecandidate?.({ candidate: { toJSON: () => ({ candidate: 'local-1', sdpMid: '0' }) } });
    expect(h.ws().ofType('webrtc_ice')).toEqual([{ type: 'webrtc_ice', session_id: 'S1', candidate: { candidate: 'local-1', sdpMid: '0' } }]);
  });

  it('shows the secure desktop from agent_status and ends on session_ended', async () => {
    const h = await toActive();
    h.ws().receive({ type: 'agent_status', session_id: 'S1', uac_active: true });
    expect(h.session.snapshot.uacActive).toBe(true);
    h.ws().receive({ type: 'session_ended', ended_by: 'server', reason: 'idle_timeout' });
    expect(h.session.snapshot).toMatchObject({ phase: 'ended', endedBy: 'server', reason: 'idle_timeout', stream: null });
    expect(h.peers[0].closed).toBe(true);
    expect(h.channel.readyState).toBe('closed');
    expect(h.session.snapshot.verificationCode).toBeUndefined();
    expect(await h.session.sendCommand({ type: 'mouse_move', x: 0, y: 0 })).toBe(false);
  });

  it("follows the person's hand and the «¿Sigues compartiendo?» prompt from agent_status", async () => {
    const h = await toActive();
    expect(h.session.snapshot).toMatchObject({ localInput: false, continuePrompt: false });
    h.ws().receive({ type: 'agent_status', session_id: 'S1', local_input: true });
    h.ws().receive({ type: 'agent_status', session_id: 'S1', continue_prompt: true });
    expect(h.session.snapshot).toMatchObject({ localInput: true, continuePrompt: true, uacActive: false });
    h.ws().receive({ type: 'agent_status', session_id: 'S1', local_input: false, continue_prompt: 'x' });
    expect(h.session.snapshot).toMatchObject({ localInput: false, continuePrompt: true });
  });

  it('ends its own session and withdraws a pending request', async () => {
    const a = await toActive();
    a.session.end();
    expect(a.ws().ofType('end_session')).toEqual([{ type: 'end_session', session_id: 'S1' }]);
    expect(a.session.snapshot.phase).toBe('ended');
    expect(a.peers[0].closed).toBe(true);

    const w = await toWaiting();
    w.session.end();
    expect(w.ws().ofType('end_session')).toHaveLength(1);
    expect(w.session.snapshot.phase).toBe('ended');
  });

  it.each([
    ['auth_error', { type: 'auth_error', message: 'El token no es válido.' }, 'signedOut', 'El token no es válido.'],
    ['join_error', { type: 'join_error', reason: 'code_used', message: 'El código venció.' }, 'ready', 'El código venció.'],
  ])('shows the server refusal of %s', async (_label, refusal, phase, error) => {
    const h = harness();
    h.session.signIn('tok', 'Ana');
    h.ws().open();
    if (refusal.type === 'join_error') {
      h.ws().receive({ type: 'auth_ok', ice_servers: [] });
      await h.session.join('ZZZZ-ZZZZ');
    }
    h.ws().receive(refusal);
    expect(h.session.snapshot.phase).toBe(phase);
    expect(h.session.snapshot.error).toBe(error);
  });

  it('stays without media when the person denies', async () => {
    const h = await toWaiting();
    h.ws().receive({ type: 'consent_decision', session_id: 'S1', accepted: false });
    expect(h.session.snapshot.phase).toBe('denied');
    expect(h.peers).toHaveLength(0);
    expect(h.ws().ofType('e2ee_key')).toHaveLength(0);
    expect(h.session.snapshot.audit.map((e) => e.action)).toContain('consent_denied');
  });
});

describe('personal accounts and the server audit log', () => {
  it('takes the name from the account, asks the server for its audit entries and shows them', async () => {
    const h = harness();
    h.session.signIn('personal-token', '');
    h.ws().open();
    h.ws().receive({ type: 'auth_ok', name: 'Ana Pérez', verified: true, team: 'Mesa', ice_servers: ICE });
    expect(h.session.snapshot).toMatchObject({ phase: 'ready', name: 'Ana Pérez', verified: true, team: 'Mesa', admin: false });
    expect(h.ws().ofType('audit_query')).toEqual([{ type: 'audit_query', limit: 200 }]);
    const entry = { id: 3, at: 1, event: 'login', session: '', actor_type: 'technician', actor_name: 'Ana Pérez', verified: true };
    h.ws().receive({ type: 'audit_entries', entries: [entry] });
    expect(h.session.snapshot.serverAudit).toEqual([entry]);
    h.session.loadAudit({ from: 10, to: 20, session: 'abc', all: true });
    expect(h.ws().ofType('audit_query').at(-1)).toEqual({ type: 'audit_query', limit: 200, from: 10, to: 20, session: 'abc', all: true });
  });

  it('a revoked account is signed out mid-session with the server text, its media torn down', async () => {
    const h = await toActive();
    h.ws().receive({ type: 'auth_error', reason: 'revoked', message: 'Tu cuenta fue revocada. Pide una nueva a tu administrador.' });
    expect(h.session.snapshot).toMatchObject({
      phase: 'signedOut',
      error: 'Tu cuenta fue revocada. Pide una nueva a tu administrador.',
      stream: null,
      e2eeReady: false,
    });
    expect(h.peers[0].closed).toBe(true);
    expect(h.session.canControl).toBe(false);
  });

  it('«Pegar texto» sends one encrypted type_text, and refuses a text over the agent limit whole', async () => {
    const h = await toActive();
    await until(() => h.session.canControl);
    const sent = h.channel.sent.length;
    await expect(h.session.pasteText('x'.repeat(20001))).resolves.toEqual({ sent: false, reason: 'tooLong', count: 20001 });
    // Characters as the agent counts them: an emoji is one, not two.
    await expect(h.session.pasteText('😀'.repeat(20000))).resolves.toEqual({ sent: true, count: 20000 });
    expect(h.channel.sent.length).toBe(sent + 1);
    await expect(decryptEnvelope(h.agentKey, h.channel.sent.at(-1)!)).resolves.toEqual({ type: 'type_text', text: '😀'.repeat(20000) });
  });
});

describe("the console's live picture", () => {
  function platform(over: Partial<LiveVideoPlatform> = {}) {
    const piped: [unknown, unknown][] = [];
    const readable = { pipeTo: (w: unknown) => (piped.push([readable, w]), Promise.reject(new Error('track ended'))) };
    const writable = {};
    const Processor = class {
      readable = readable;
      constructor(public init: { track: MediaStreamTrack }) {}
    };
    const Generator = class {
      writable = writable;
      kind: string;
      constructor(init: { kind: string }) {
        this.kind = init.kind;
      }
    };
    const Stream = class {
      constructor(public tracks: unknown[]) {}
    };
    const p = { MediaStreamTrackProcessor: Processor, MediaStreamTrackGenerator: Generator, MediaStream: Stream, ...over };
    return { p: p as unknown as LiveVideoPlatform, piped, readable, writable };
  }

  it("pipes the remote track's frames into a track made in the page, and that alone is shown", async () => {
    const { p, piped, readable, writable } = platform();
    const stream = liveVideoStream({ kind: 'video' } as MediaStreamTrack, p) as unknown as { tracks: { kind: string; writable: unknown }[] };
    expect(stream.tracks).toHaveLength(1);
    expect(stream.tracks[0].kind).toBe('video');
    expect(stream.tracks[0].writable).toBe(writable);
    expect(piped).toEqual([[readable, writable]]);
    // The pipe ending with the remote track is not an error of the page.
    await flush();
  });

  it.each([
    ['an audio track', { kind: 'audio' }, {}],
    ['no processor', { kind: 'video' }, { MediaStreamTrackProcessor: undefined }],
    ['no generator', { kind: 'video' }, { MediaStreamTrackGenerator: undefined }],
    [
      'a processor that cannot be made',
      { kind: 'video' },
      {
        MediaStreamTrackProcessor: class {
          constructor() {
            throw new TypeError('not supported');
          }
        },
      },
    ],
  ])('gives the remote stream the element for %s', (_label, track, over) => {
    expect(liveVideoStream(track as MediaStreamTrack, platform(over as Partial<LiveVideoPlatform>).p)).toBeNull();
  });
});
