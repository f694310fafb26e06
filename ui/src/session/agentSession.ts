// The session client: one per registration. It owns the signaling socket and,
// once the person consents, the running session (native guard, watchdog and
// the one media object the extensions fill: key pair, peer connection, control
// key). No DOM here, and no extension is imported: every transport and every
// extension is injected (see environment.ts for the real ones), so flows can
// be driven by a scripted peer.
import { commitmentMatches, isKeyCommitment, verificationCode } from '../protocol/e2ee';
import {
  authMessage,
  consentDecision,
  endSessionMessage,
  permissionsRevokedStatus,
  signalingUrl,
  uacStatus,
  type SignalingMessage,
} from '../protocol/signaling';
import { SOCKET_CONNECTING, SOCKET_OPEN, type SignalingSocket } from '../protocol/socket';
import { SessionMedia, type SessionExtensions } from './media';
import type { AgentSessionCallbacks, IntervalTimers, KeyPair, SessionBridge, SessionSecurity } from './types';

export const HEALTH_WATCHDOG_MS = 2000;

export interface SessionEnvironment {
  createWebSocket(url: string): SignalingSocket;
  bridge: SessionBridge;
  timers: IntervalTimers;
  createKeyPair(): Promise<KeyPair>;
  extensions: SessionExtensions;
}

export interface AgentSessionOptions {
  serverBaseUrl: string;
  sessionId: string;
  sessionCode: string;
  agentSecret: string;
  iceServers: unknown[];
  callbacks: AgentSessionCallbacks;
  environment: SessionEnvironment;
}

/**
 * Where the client is in its life. Only a current Allow leaves 'allowing'
 * (for 'active', or back to 'idle' when it fails); every stop-all returns to
 * 'idle'; 'closed' is final.
 */
export type SessionPhase = 'idle' | 'allowing' | 'active' | 'closed';

// Shared by every session client of the page, so that a serial never names two
// requests, not even requests of two registrations.
let lastConsentSerial = 0;

/** Thrown inside a flow that lost its race against a stop-all; never escapes. */
class Superseded extends Error {}

export class AgentSession {
  ws: SignalingSocket | null = null;
  /** The running session's media; null unless the phase is 'active'. */
  media: SessionMedia | null = null;
  private healthTimer: unknown = null;

  readonly serverBaseUrl: string;
  readonly sessionId: string;
  readonly sessionCode: string;
  readonly agentSecret: string;
  // Handed to the browser as the server gave them; it refuses what it cannot use.
  iceServers: RTCIceServer[];
  readonly callbacks: AgentSessionCallbacks;

  phase: SessionPhase = 'idle';
  activeActorType: string | null = null;
  activeActorName = '';
  lastUacState = false;

  // The technician's key commitment of the pending request, and the one bound
  // to the running session by the Allow that answered it. Null: the request
  // carried none, and the session keys exactly as peers without it expect.
  pendingKeyCommitment: string | null = null;
  keyCommitment: string | null = null;
  private committedKeyAccepted = false;

  readonly env: SessionEnvironment;

  // Bumped by every stop-all and every Allow. A flow that waited on the native
  // side, key generation or the network compares it afterwards: if it moved, a
  // cut, an end, a close or a newer Allow landed meanwhile and wins.
  private epoch = 0;
  // The one request an answer may still answer. Dropped by its answer and by
  // everything that makes it stale: a newer request, the server's end, the
  // socket's loss, any stop-all, the client's close.
  private pendingConsentSerial: number | null = null;

  constructor(options: AgentSessionOptions) {
    this.serverBaseUrl = String(options.serverBaseUrl ?? '').replace(/\/+$/, '');
    this.sessionId = options.sessionId;
    this.sessionCode = options.sessionCode;
    this.agentSecret = options.agentSecret;
    this.iceServers = Array.isArray(options.iceServers) ? (options.iceServers as RTCIceServer[]) : [];
    this.callbacks = options.callbacks;
    this.env = options.environment;
  }

  get active(): boolean {
    return this.phase === 'active';
  }

  get closed(): boolean {
    return this.phase === 'closed';
  }

  get bridge(): SessionBridge {
    return this.env.bridge;
  }

  // ---- signaling -----------------------------------------------------------

  connect(): void {
    this.callbacks.onConnectionChange('connecting');
    const ws = this.env.createWebSocket(signalingUrl(this.serverBaseUrl));
    this.ws = ws;
    ws.onopen = () => {
      if (this.closed) return;
      this.sendWs(authMessage(this.sessionId, this.agentSecret));
    };
    ws.onmessage = (event) => {
      if (this.closed) return;
      // Binary frames are not text and therefore never a message.
      if (typeof event?.data !== 'string') return;
      let parsed: unknown;
      try {
        parsed = JSON.parse(event.data);
      } catch {
        return;
      }
      if (!isMessage(parsed)) return;
      void this.handleMessage(parsed);
    };
    ws.onerror = () => {
      if (this.closed) return;
      this.callbacks.onConnectionChange('disconnected');
    };
    ws.onclose = () => {
      if (this.closed) return;
      // The server can no longer hear a decision: the request shown is void.
      this.pendingConsentSerial = null;
      this.callbacks.onConnectionChange('disconnected');
      // An Allow still on its way loses too: its decision could not reach the
      // server, and no session may start on a socket that is gone.
      if (this.phase === 'active' || this.phase === 'allowing') void this.stopAllMediaAndGuard().catch(() => {});
    };
  }

  /** Sent only on an open socket; otherwise lost without a trace. */
  sendWs(message: SignalingMessage): void {
    const ws = this.ws;
    if (!ws || ws.readyState !== SOCKET_OPEN) return;
    try {
      ws.send(JSON.stringify(message));
    } catch {
      // A socket that fails while sending drops the message like a closed one.
    }
  }

  /** Dispatches one parsed message; a failing handler fails silently. */
  async handleMessage(message: SignalingMessage): Promise<void> {
    try {
      await this.dispatch(message);
    } catch {
      // Swallowed at the edge of the socket handler.
    }
  }

  private async dispatch(message: SignalingMessage): Promise<void> {
    const ext = this.env.extensions;
    switch (message.type) {
      case 'auth_ok': {
        const servers = message.ice_servers;
        if (!Array.isArray(servers)) throw new TypeError('ice_servers is not an array');
        if (servers.length > 0) this.iceServers = servers as RTCIceServer[];
        this.callbacks.onConnectionChange('connected');
        return;
      }
      case 'auth_error': {
        this.callbacks.onError(textOf(message.message));
        this.close();
        return;
      }
      case 'consent_request': {
        const serial = ++lastConsentSerial;
        this.pendingConsentSerial = serial;
        this.activeActorType = typeof message.actor_type === 'string' ? message.actor_type : null;
        this.activeActorName = typeof message.actor_name === 'string' ? message.actor_name : '';
        this.pendingKeyCommitment = commitmentOf(message);
        this.callbacks.onConsentRequest({
          sessionId: message.session_id as string,
          actorType: message.actor_type as string,
          actorName: message.actor_name as string,
          // Only what the server said: an older server says nothing, and
          // its names were all typed.
          ...(typeof message.actor_verified === 'boolean' ? { actorVerified: message.actor_verified } : {}),
          ...(typeof message.actor_team === 'string' && message.actor_team !== '' ? { actorTeam: message.actor_team } : {}),
          serial,
        });
        return;
      }
      case 'e2ee_key':
        if (this.media) await this.acceptTechnicianKey(this.media, message);
        return;
      case 'webrtc_answer':
        if (this.media?.pc) await ext.onWebRtcAnswer?.(this.media.pc, message);
        return;
      case 'webrtc_ice':
        if (this.media?.pc) await ext.onWebRtcIce?.(this.media.pc, message);
        return;
      case 'bot_request':
        await this.handleBotRequest(message);
        return;
      case 'session_ended': {
        await this.stopAllMediaAndGuard();
        this.callbacks.onSessionEnded(message.ended_by, message.reason);
        return;
      }
      default:
        return;
    }
  }

  /**
   * A key that does not hash to the commitment the person consented under is
   * never used: the session is cut as the person's own cut would, so the
   * server and the console are told, and the person is warned. The committed
   * key announced again changes nothing.
   */
  private async acceptTechnicianKey(media: SessionMedia, message: SignalingMessage): Promise<void> {
    const epoch = this.epoch;
    const commitment = this.keyCommitment;
    const stale = () => !this.active || this.epoch !== epoch;
    if (commitment !== null) {
      const matches = await commitmentMatches(commitment, message.public_key_jwk);
      if (stale()) return;
      if (!matches) {
        await this.cutSessionLocally();
        this.callbacks.onUnsafeConnection?.();
        return;
      }
      if (this.committedKeyAccepted) return;
      this.committedKeyAccepted = true;
    }
    await this.env.extensions.onE2eeKey?.(media, message);
    if (stale() || media.aesKey === null) return;
    // Only a committed key gives a code worth reading aloud: without the
    // commitment a relaying server could search for keys that make both agree.
    const code =
      commitment === null ? null : await verificationCode(media.keyPair.publicKeyJwk, message.public_key_jwk, this.sessionCode);
    if (stale()) return;
    this.reportSecurity({ kind: 'endToEnd', verificationCode: code });
  }

  private reportSecurity(security: SessionSecurity): void {
    this.callbacks.onSecurityChange?.(security);
  }

  async handleBotRequest(message: SignalingMessage): Promise<void> {
    await this.env.extensions.handleBotRequest?.(this, message);
  }

  // ---- consent -------------------------------------------------------------

  /**
   * The answer to the pending consent request. `serial` names the request the
   * person saw (by default the one pending now); an answer to any other
   * request, or when none is pending, does nothing at all: it sends nothing,
   * arms nothing and tears nothing down. Never rejects.
   */
  async respondConsent(accepted: boolean, serial: number | null = this.pendingConsentSerial): Promise<void> {
    if (this.phase === 'closed' || serial === null || serial !== this.pendingConsentSerial) return;
    this.pendingConsentSerial = null;
    // The actor of the request answered: a newer request that lands while this
    // Allow waits must not get the guard armed in its name.
    const actor = { name: this.activeActorName, type: this.activeActorType };
    try {
      if (accepted) await this.allow(actor);
      else await this.deny();
    } catch {
      // A failing step ends its flow; nothing is reported.
    }
  }

  private async deny(): Promise<void> {
    this.sendWs(consentDecision(this.sessionId, false));
    await this.stopAllMediaAndGuard();
  }

  private async allow(actor: { name: string; type: string | null }): Promise<void> {
    // A running or half-started session is replaced, never doubled: its media,
    // loop, watchdog and guard go down before the new Allow goes on.
    if (this.phase === 'active' || this.phase === 'allowing') await this.stopAllMediaAndGuard();
    if (this.phase === 'closed') return;
    const epoch = ++this.epoch;
    // Every stop-all and every newer Allow moves the epoch; 'closed' only comes with a stop-all.
    const stillCurrent = () => {
      if (this.epoch !== epoch) throw new Superseded();
    };
    this.phase = 'allowing';
    try {
      const permissions = await this.env.bridge.checkPermissions();
      stillCurrent();
      if (permissions?.all_granted !== true) {
        this.sendWs(consentDecision(this.sessionId, false));
        this.callbacks.onPermissionRevoked();
        return;
      }
      const keyPair = await this.env.createKeyPair();
      stillCurrent();
      const actorName = actor.name;
      const actorType = actor.type;
      const keyCommitment = this.pendingKeyCommitment;
      await this.env.bridge.approveSession(this.sessionId, actorName);
      // A stop-all that started while approve_session was on its way sent
      // end_session_guard after it, so the guard already ends disarmed.
      stillCurrent();
      this.keyCommitment = keyCommitment;
      this.committedKeyAccepted = false;
      const media = new SessionMedia(this.sessionId, this.sessionCode, this.iceServers, keyPair);
      this.media = media;
      this.phase = 'active';
      this.callbacks.onActiveChange(true, actorName);
      this.reportSecurity(actorType === 'bot' ? { kind: 'bot' } : { kind: 'waitingKey' });
      this.sendWs(consentDecision(this.sessionId, true, keyPair.publicKeyJwk));
      this.startHealthWatchdog();
      if (actorType === 'technician') await this.env.extensions.startStreaming?.(media, this);
    } catch (error) {
      if (!(error instanceof Superseded)) throw error;
    } finally {
      // An Allow that ended short of 'active' (missing permissions, a failing
      // step) leaves its phase behind, unless something newer already took over.
      if (this.epoch === epoch && this.phase === 'allowing') this.phase = 'idle';
    }
  }

  // ---- watchdog --------------------------------------------------------------

  private startHealthWatchdog(): void {
    const timers = this.env.timers;
    if (this.healthTimer !== null) timers.clearInterval(this.healthTimer);
    this.healthTimer = timers.setInterval(() => {
      void this.healthTick();
    }, HEALTH_WATCHDOG_MS);
  }

  private async healthTick(): Promise<void> {
    if (!this.active) return;
    const epoch = this.epoch;
    // A tick whose session ended while it waited must not report into
    // whatever came after.
    const stale = () => !this.active || this.epoch !== epoch;
    try {
      const permissions = await this.env.bridge.checkPermissions();
      if (stale()) return;
      if (permissions?.all_granted !== true) {
        this.sendWs(permissionsRevokedStatus(this.sessionId));
        await this.stopAllMediaAndGuard();
        this.callbacks.onPermissionRevoked();
        return;
      }
      const uac = await this.env.bridge.checkWindowsUac();
      if (stale()) return;
      if (uac !== this.lastUacState) {
        this.lastUacState = uac;
        this.callbacks.onUacChange(uac);
        this.sendWs(uacStatus(this.sessionId, uac));
      }
    } catch {
      // This tick ends; the next one runs normally.
    }
  }

  // ---- teardown --------------------------------------------------------------

  /**
   * The one teardown every end goes through; callable in any state. Local
   * state goes down at once, before the native call. Rejects only when
   * end_session_guard fails, and then reports nothing.
   */
  async stopAllMediaAndGuard(): Promise<void> {
    this.epoch++;
    this.pendingConsentSerial = null;
    if (this.phase !== 'closed') this.phase = 'idle';
    if (this.healthTimer !== null) {
      this.env.timers.clearInterval(this.healthTimer);
      this.healthTimer = null;
    }
    const media = this.media;
    this.media = null;
    media?.close();
    this.keyCommitment = null;
    this.committedKeyAccepted = false;
    await this.env.bridge.endSessionGuard();
    this.callbacks.onActiveChange(false);
  }

  /** The person's cut: media and guard are down before the server hears of it. Never rejects. */
  async cutSessionLocally(): Promise<void> {
    try {
      await this.stopAllMediaAndGuard();
      this.sendWs(endSessionMessage(this.sessionId));
    } catch {
      // end_session_guard failed: the flow ends here.
    }
  }

  /** Ends the client for good; its socket reports nothing afterwards. */
  close(): void {
    if (this.phase === 'closed') return;
    this.phase = 'closed';
    this.pendingConsentSerial = null;
    void this.stopAllMediaAndGuard().catch(() => {});
    const ws = this.ws;
    this.ws = null;
    if (ws && (ws.readyState === SOCKET_CONNECTING || ws.readyState === SOCKET_OPEN)) {
      try {
        ws.close();
      } catch {
        // Already going away.
      }
    }
  }
}

function isMessage(value: unknown): value is SignalingMessage {
  return typeof value === 'object' && value !== null && !Array.isArray(value) && 'type' in value;
}

// A commitment that is present but malformed is one no key can meet: the
// session it is bound to ends at the first key instead of running unverified.
const UNMEETABLE_COMMITMENT = '';

function commitmentOf(message: SignalingMessage): string | null {
  const value = message.key_commitment;
  if (value === undefined || value === null) return null;
  return isKeyCommitment(value) ? value : UNMEETABLE_COMMITMENT;
}

function textOf(value: unknown): string {
  if (typeof value === 'string') return value;
  return value === undefined || value === null ? '' : String(value);
}
