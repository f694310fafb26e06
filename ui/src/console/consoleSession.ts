// The technician console's session logic, free of the DOM: the signaling
// socket, the consent round, the answer to the agent's offer, the control key
// and the encrypted control channel. Transports are injected so the flow is
// tested with scripted peers.
import { translate } from '../i18n/translate';
import { normalizeCode } from '../protocol/code';
import {
  createKeyPair,
  deriveControlKey,
  encryptEnvelope,
  keyCommitment,
  verificationCode,
  type E2eeKeyPair,
} from '../protocol/e2ee';
import { MAX_TYPED_CHARACTERS, typedCharacterCount, type RemoteControlCommand } from '../protocol/remoteControl';
import type { SignalingSocket } from '../protocol/socket';
import { preferVideoCodec, receiverVideoCapabilities } from './codecChoice';

export type Phase =
  | 'signedOut'
  | 'signingIn'
  | 'ready'
  | 'requesting'
  | 'waitingConsent'
  | 'denied'
  | 'active'
  | 'ended';

export type AuditAction =
  | 'technician_login'
  | 'technician_logout'
  | 'consent_requested'
  | 'consent_granted'
  | 'consent_denied'
  | 'session_started'
  | 'session_ended'
  | 'control_enabled'
  | 'control_disabled'
  | 'input_sent';

export interface AuditEntry {
  at: number;
  action: AuditAction;
  sessionId?: string;
  details?: string;
}

/** One line of the server's audit log, as the server sends it. */
export interface ServerAuditEntry {
  id: number;
  at: number;
  event: string;
  session: string;
  actor_type: string;
  actor_name: string;
  verified: boolean;
  team?: string;
  reason?: string;
  duration_ms?: number;
  op?: string;
}

export interface AuditFilter {
  /** Milliseconds since the epoch; 0 or absent: no bound. */
  from?: number;
  to?: number;
  session?: string;
  /** Every account's entries (an administrator's account only). */
  all?: boolean;
}

export type PasteResult =
  | { sent: true; count: number }
  | { sent: false; reason: 'empty' | 'notReady' | 'tooLong'; count: number };

export interface ConsoleState {
  phase: Phase;
  name: string;
  /** The name is an account's, checked by the server (not typed at login). */
  verified: boolean;
  team?: string;
  /** The account may read every account's audit entries. */
  admin: boolean;
  /** The server's audit entries for the last filter; null until they come. */
  serverAudit: ServerAuditEntry[] | null;
  auditFilter: AuditFilter;
  /** How the server's log names the current session. */
  auditSession?: string;
  /** A refusal to show as it came from the server (login or join). */
  error?: string;
  sessionId?: string;
  code?: string;
  uacActive: boolean;
  /** The person shared the screen only: input will be refused. */
  viewOnly: boolean;
  /** The person is using their own pointer or keyboard: the technician's input is being dropped. */
  localInput: boolean;
  /** The person is being asked whether to keep sharing: the technician's input is refused. */
  continuePrompt: boolean;
  e2eeReady: boolean;
  /** Six digits to read aloud to the person, once the control key exists. */
  verificationCode?: string;
  controlChannelOpen: boolean;
  peerState: RTCPeerConnectionState | 'none';
  stream: MediaStream | null;
  endedBy?: string;
  reason?: string;
  audit: AuditEntry[];
}

export interface ConsoleDeps {
  createSocket(url: string): SignalingSocket;
  createPeerConnection(config: RTCConfiguration): RTCPeerConnection;
  /** A stream showing the remote video as it is decoded, or null to show the remote stream itself. */
  liveVideo?(track: MediaStreamTrack): MediaStream | null;
  now?(): number;
}

const OPEN = 1;
const ACTIVITY_PING_MS = 10_000;
const AUDIT_LIMIT = 500;

/** ws(s)://host/ws/signaling for the page's own server. */
export function signalingUrlFor(location: { protocol: string; host: string }): string {
  return `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}/ws/signaling`;
}

export class ConsoleSession {
  private state: ConsoleState = {
    phase: 'signedOut',
    name: '',
    verified: false,
    admin: false,
    serverAudit: null,
    auditFilter: {},
    uacActive: false,
    viewOnly: false,
    localInput: false,
    continuePrompt: false,
    e2eeReady: false,
    controlChannelOpen: false,
    peerState: 'none',
    stream: null,
    audit: [],
  };
  private ws: SignalingSocket | null = null;
  private iceServers: RTCIceServer[] = [];
  private pc: RTCPeerConnection | null = null;
  private dc: RTCDataChannel | null = null;
  private aesKey: CryptoKey | null = null;
  // Made before the join and committed to in it, so the server learns this
  // key's hash before it relays the agent's key and cannot pick keys after.
  private keyPair: E2eeKeyPair | null = null;
  private joinSerial = 0;
  private pendingCandidates: RTCIceCandidateInit[] = [];
  private remoteSet = false;
  private sendChain: Promise<unknown> = Promise.resolve();
  private lastActivity = -Infinity;
  private inputCount = 0;
  // Bumped at every session start and end: late async steps of an older
  // session see the change and stop.
  private generation = 0;

  constructor(
    private readonly signalingUrl: string,
    private readonly deps: ConsoleDeps,
    private readonly onChange: (state: ConsoleState) => void,
  ) {}

  get snapshot(): ConsoleState {
    return this.state;
  }

  // Read through a call so a check after an await is not narrowed by the one before it.
  private phase(): Phase {
    return this.state.phase;
  }

  private now(): number {
    return this.deps.now ? this.deps.now() : Date.now();
  }

  private set(patch: Partial<ConsoleState>): void {
    this.state = { ...this.state, ...patch };
    this.onChange(this.state);
  }

  private audit(action: AuditAction, details?: string): void {
    const entry: AuditEntry = { at: this.now(), action, sessionId: this.state.sessionId, details };
    this.set({ audit: [entry, ...this.state.audit].slice(0, AUDIT_LIMIT) });
  }

  private send(msg: Record<string, unknown>): void {
    if (this.ws && this.ws.readyState === OPEN) this.ws.send(JSON.stringify(msg));
  }

  // ------------------------------------------------------------ login

  signIn(token: string, name: string): void {
    this.closeSocket();
    const trimmed = name.trim();
    this.set({
      phase: 'signingIn',
      name: trimmed,
      verified: false,
      team: undefined,
      admin: false,
      serverAudit: null,
      auditFilter: {},
      error: undefined,
    });
    const ws = this.deps.createSocket(this.signalingUrl);
    this.ws = ws;
    ws.onopen = () => {
      // The token lives only in this message; the page keeps no copy.
      ws.send(JSON.stringify({ type: 'auth', role: 'technician', token, name: trimmed }));
    };
    ws.onmessage = (ev) => {
      if (this.ws !== ws || typeof ev.data !== 'string') return;
      let msg: unknown;
      try {
        msg = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (typeof msg === 'object' && msg !== null && typeof (msg as { type?: unknown }).type === 'string') {
        void this.handle(msg as Record<string, unknown>).catch(() => undefined);
      }
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      const wasActive = this.state.phase === 'active' || this.state.phase === 'waitingConsent';
      this.teardownMedia();
      this.inputCount = 0;
      this.set({ phase: 'signedOut', error: translate('console.viewer.connectionLost') });
      if (wasActive) this.audit('session_ended', 'connection');
    };
    ws.onerror = () => undefined;
  }

  signOut(): void {
    if (this.state.phase === 'active' || this.state.phase === 'waitingConsent') this.end();
    this.audit('technician_logout');
    this.closeSocket();
    this.teardownMedia();
    this.set({ phase: 'signedOut', sessionId: undefined, code: undefined, error: undefined });
  }

  private closeSocket(): void {
    const ws = this.ws;
    this.ws = null;
    if (ws) {
      ws.onopen = ws.onmessage = ws.onclose = ws.onerror = null;
      try {
        ws.close();
      } catch {
        /* already closed */
      }
    }
  }

  // ------------------------------------------------------------ join

  async join(code: string): Promise<void> {
    if (this.state.phase !== 'ready' && this.state.phase !== 'denied' && this.state.phase !== 'ended') return;
    this.set({ phase: 'requesting', error: undefined, endedBy: undefined, reason: undefined, uacActive: false, viewOnly: false, localInput: false, continuePrompt: false });
    const serial = ++this.joinSerial;
    const ws = this.ws;
    let pair: E2eeKeyPair;
    let commitment: string;
    try {
      pair = await createKeyPair();
      commitment = await keyCommitment(pair.publicKeyJwk);
    } catch {
      if (serial === this.joinSerial && this.phase() === 'requesting') this.set({ phase: 'ready' });
      return;
    }
    // Signed out, reconnected or answered meanwhile: this join is void.
    if (serial !== this.joinSerial || this.ws !== ws || this.phase() !== 'requesting') return;
    this.keyPair = pair;
    this.send({ type: 'join', code: normalizeCode(code), key_commitment: commitment });
  }

  /** Withdraws a pending request, or ends the running session. */
  end(): void {
    if (this.state.phase !== 'active' && this.state.phase !== 'waitingConsent') return;
    this.send({ type: 'end_session', session_id: this.state.sessionId });
    this.finish('technician', 'technician_end');
  }

  private finish(endedBy: string, reason: string): void {
    this.teardownMedia();
    this.audit('session_ended', `${endedBy}: ${reason}`);
    this.set({ phase: 'ended', endedBy, reason });
    this.loadAudit(this.state.auditFilter);
  }

  // ------------------------------------------------------------ audit

  /**
   * Asks the server for this login's audit entries (an administrator may ask
   * for everyone's); the answer replaces `serverAudit`. The server keeps the
   * log, so a reload or another console sees the same entries.
   */
  loadAudit(filter: AuditFilter): void {
    this.set({ auditFilter: filter });
    const msg: Record<string, unknown> = { type: 'audit_query', limit: 200 };
    if (filter.from) msg.from = filter.from;
    if (filter.to) msg.to = filter.to;
    if (filter.session) msg.session = filter.session;
    if (filter.all) msg.all = true;
    this.send(msg);
  }

  // ------------------------------------------------------------ messages

  private async handle(msg: Record<string, unknown>): Promise<void> {
    switch (msg.type) {
      case 'auth_ok':
        this.iceServers = Array.isArray(msg.ice_servers) ? (msg.ice_servers as RTCIceServer[]) : [];
        // A personal account's name comes from the server, not from the form.
        this.set({
          phase: 'ready',
          error: undefined,
          name: typeof msg.name === 'string' && msg.name !== '' ? msg.name : this.state.name,
          verified: msg.verified === true,
          team: typeof msg.team === 'string' && msg.team !== '' ? msg.team : undefined,
          admin: msg.admin === true,
        });
        this.audit('technician_login', this.state.name);
        this.loadAudit(this.state.auditFilter);
        return;
      case 'auth_error': {
        // A revoked account is cut in the middle of its work: what it was
        // doing ends here too.
        const wasActive = this.state.phase === 'active' || this.state.phase === 'waitingConsent';
        this.set({ error: typeof msg.message === 'string' ? msg.message : undefined });
        this.closeSocket();
        this.teardownMedia();
        this.set({ phase: 'signedOut' });
        if (wasActive) this.audit('session_ended', 'revoked');
        return;
      }
      case 'audit_entries':
        if (Array.isArray(msg.entries)) this.set({ serverAudit: msg.entries as ServerAuditEntry[] });
        return;
      case 'join_ok':
        this.set({
          phase: 'waitingConsent',
          sessionId: String(msg.session_id ?? ''),
          code: String(msg.code ?? ''),
          auditSession: typeof msg.audit_session === 'string' ? msg.audit_session : undefined,
        });
        this.audit('consent_requested');
        this.loadAudit(this.state.auditFilter);
        return;
      case 'join_error':
        if (this.state.phase === 'requesting') {
          this.set({ phase: 'ready', error: typeof msg.message === 'string' ? msg.message : undefined });
        }
        return;
      case 'consent_decision':
        if (this.state.phase !== 'waitingConsent') return;
        this.loadAudit(this.state.auditFilter);
        if (msg.accepted === true) {
          await this.startSession(msg.e2ee_public_key_jwk as JsonWebKey | undefined);
        } else {
          this.audit('consent_denied');
          this.set({ phase: 'denied' });
        }
        return;
      case 'webrtc_offer':
        if (this.state.phase === 'active' && typeof msg.sdp === 'string') await this.answerOffer(msg.sdp);
        return;
      case 'webrtc_ice':
        if (this.state.phase === 'active' && msg.candidate && typeof msg.candidate === 'object') {
          await this.addRemoteCandidate(msg.candidate as RTCIceCandidateInit);
        }
        return;
      case 'agent_status':
        if (this.state.phase === 'active' && typeof msg.uac_active === 'boolean') this.set({ uacActive: msg.uac_active });
        if (this.state.phase === 'active' && msg.view_only === true) this.set({ viewOnly: true });
        if (this.state.phase === 'active' && typeof msg.local_input === 'boolean') this.set({ localInput: msg.local_input });
        if (this.state.phase === 'active' && typeof msg.continue_prompt === 'boolean') this.set({ continuePrompt: msg.continue_prompt });
        return;
      case 'session_ended':
        if (this.state.phase === 'active' || this.state.phase === 'waitingConsent') {
          this.finish(String(msg.ended_by ?? ''), String(msg.reason ?? ''));
        }
        return;
      default:
        return;
    }
  }

  private async startSession(agentJwk: JsonWebKey | undefined): Promise<void> {
    const generation = ++this.generation;
    this.audit('consent_granted');
    // The peer connection exists before anything slow runs, so an offer that
    // follows the consent right away finds it.
    const pc = this.deps.createPeerConnection({ iceServers: this.iceServers });
    this.pc = pc;
    this.remoteSet = false;
    this.pendingCandidates = [];
    pc.onicecandidate = (ev) => {
      if (ev.candidate && this.pc === pc) {
        this.send({ type: 'webrtc_ice', session_id: this.state.sessionId, candidate: ev.candidate.toJSON() });
      }
    };
    pc.ontrack = (ev) => {
      if (this.pc !== pc) return;
      const stream = this.deps.liveVideo?.(ev.track) ?? ev.streams[0] ?? new MediaStream([ev.track]);
      this.set({ stream });
    };
    pc.ondatachannel = (ev) => {
      if (this.pc !== pc || ev.channel.label !== 'control') return;
      this.attachControlChannel(ev.channel);
    };
    pc.onconnectionstatechange = () => {
      if (this.pc !== pc) return;
      this.set({ peerState: pc.connectionState });
      if (pc.connectionState === 'connected') this.audit('session_started');
    };
    this.set({ phase: 'active', peerState: pc.connectionState, e2eeReady: false, controlChannelOpen: false, stream: null });

    // The committed key goes out only now, after the agent's key is here.
    const pair = this.keyPair;
    if (!agentJwk || typeof agentJwk !== 'object' || !pair) return;
    const code = this.state.code ?? '';
    const key = await deriveControlKey(pair.privateKey, agentJwk, code);
    const digits = await verificationCode(agentJwk, pair.publicKeyJwk, code);
    if (generation !== this.generation) return;
    this.aesKey = key;
    this.send({ type: 'e2ee_key', session_id: this.state.sessionId, public_key_jwk: pair.publicKeyJwk });
    this.set({ e2eeReady: true, verificationCode: digits });
  }

  private attachControlChannel(dc: RTCDataChannel): void {
    this.dc = dc;
    const update = () => {
      if (this.dc === dc) this.set({ controlChannelOpen: dc.readyState === 'open' });
    };
    dc.onopen = update;
    dc.onclose = update;
    update();
  }

  private async answerOffer(sdp: string): Promise<void> {
    const pc = this.pc;
    if (!pc) return;
    await pc.setRemoteDescription({ type: 'offer', sdp });
    this.remoteSet = true;
    const queued = this.pendingCandidates;
    this.pendingCandidates = [];
    for (const c of queued) await pc.addIceCandidate(c).catch(() => undefined);
    preferVideoCodec(pc, receiverVideoCapabilities);
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    if (this.pc === pc && answer.sdp) this.send({ type: 'webrtc_answer', session_id: this.state.sessionId, sdp: answer.sdp });
  }

  private async addRemoteCandidate(candidate: RTCIceCandidateInit): Promise<void> {
    const pc = this.pc;
    if (!pc) return;
    // Candidates that overtake the offer wait for the remote description.
    if (!this.remoteSet) {
      this.pendingCandidates.push(candidate);
      return;
    }
    await pc.addIceCandidate(candidate).catch(() => undefined);
  }

  private teardownMedia(): void {
    this.generation++;
    this.aesKey = null;
    this.keyPair = null;
    const dc = this.dc;
    const pc = this.pc;
    this.dc = null;
    this.pc = null;
    this.pendingCandidates = [];
    this.remoteSet = false;
    try {
      dc?.close();
    } catch {
      /* gone */
    }
    try {
      pc?.close();
    } catch {
      /* gone */
    }
    if (
      this.state.stream ||
      this.state.e2eeReady ||
      this.state.verificationCode !== undefined ||
      this.state.controlChannelOpen ||
      this.state.peerState !== 'none'
    ) {
      this.set({ stream: null, e2eeReady: false, verificationCode: undefined, controlChannelOpen: false, peerState: 'none' });
    }
  }

  // ------------------------------------------------------------ control

  /** True when the control channel and key are ready, so commands can leave. */
  get canControl(): boolean {
    return this.state.phase === 'active' && this.aesKey !== null && this.dc?.readyState === 'open';
  }

  /**
   * Encrypts and sends one command on the control channel. Commands leave in
   * the order given (a press before its release), each with its own vector.
   * Without a key or an open channel nothing is sent: input is never sent in
   * the clear.
   */
  sendCommand(command: RemoteControlCommand): Promise<boolean> {
    const key = this.aesKey;
    const dc = this.dc;
    if (!this.canControl || !key || !dc) return Promise.resolve(false);
    const generation = this.generation;
    const result = this.sendChain.then(async () => {
      const envelope = await encryptEnvelope(key, command);
      if (generation !== this.generation || dc.readyState !== 'open') return false;
      dc.send(envelope);
      return true;
    });
    this.sendChain = result.catch(() => false);
    this.noteActivity();
    return result.catch(() => false);
  }

  /** Input goes over the peer connection, which the server cannot see: tell it the session is in use. */
  private noteActivity(): void {
    this.inputCount++;
    const t = this.now();
    if (t - this.lastActivity < ACTIVITY_PING_MS) return;
    this.lastActivity = t;
    this.send({ type: 'activity', session_id: this.state.sessionId });
    this.audit('input_sent', String(this.inputCount));
  }

  private lastStats: { at: number; bytes: number; frames: number } | null = null;

  /** Figures of the incoming video for the viewer's statistics, or null before any. */
  async videoStats(): Promise<{ width: number; height: number; fps: number; mbps: number; codec: string } | null> {
    const pc = this.pc;
    if (!pc) return null;
    const report = await pc.getStats();
    let inbound: Record<string, unknown> | null = null;
    report.forEach((r: Record<string, unknown>) => {
      if (r.type === 'inbound-rtp' && (r.kind === 'video' || r.mediaType === 'video')) inbound = r;
    });
    if (!inbound) return null;
    const v = inbound as Record<string, unknown>;
    const codecReport = typeof v.codecId === 'string' ? (report.get(v.codecId) as Record<string, unknown> | undefined) : undefined;
    const at = Number(v.timestamp ?? this.now());
    const bytes = Number(v.bytesReceived ?? 0);
    const frames = Number(v.framesDecoded ?? 0);
    let mbps = 0;
    let fps = Number(v.framesPerSecond ?? 0);
    if (this.lastStats && at > this.lastStats.at) {
      const seconds = (at - this.lastStats.at) / 1000;
      mbps = ((bytes - this.lastStats.bytes) * 8) / seconds / 1e6;
      if (!fps) fps = (frames - this.lastStats.frames) / seconds;
    }
    this.lastStats = { at, bytes, frames };
    return {
      width: Number(v.frameWidth ?? 0),
      height: Number(v.frameHeight ?? 0),
      fps: Math.round(fps),
      mbps: Math.round(mbps * 100) / 100,
      codec: String(codecReport?.mimeType ?? '').replace(/^video\//, '') || '—',
    };
  }

  /**
   * A block of text typed on the remote computer as one command over the
   * encrypted channel. A text longer than the agent takes is refused whole
   * here, so nothing is half typed.
   */
  async pasteText(text: string): Promise<PasteResult> {
    const count = typedCharacterCount(text);
    if (count === 0) return { sent: false, reason: 'empty', count };
    if (count > MAX_TYPED_CHARACTERS) return { sent: false, reason: 'tooLong', count };
    if (!this.canControl) return { sent: false, reason: 'notReady', count };
    const sent = await this.sendCommand({ type: 'type_text', text });
    return sent ? { sent: true, count } : { sent: false, reason: 'notReady', count };
  }

  setControl(enabled: boolean): void {
    this.audit(enabled ? 'control_enabled' : 'control_disabled');
  }
}
