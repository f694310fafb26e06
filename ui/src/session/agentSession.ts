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
  continuePromptStatus,
  endSessionMessage,
  localInputStatus,
  permissionsRevokedStatus,
  viewOnlyStatus,
  signalingUrl,
  uacStatus,
  type SignalingMessage,
} from '../protocol/signaling';
import { SOCKET_CONNECTING, SOCKET_OPEN, type SignalingSocket } from '../protocol/socket';
import { SessionMedia, type SessionExtensions } from './media';
import {
  countRemoteCommand,
  newSessionSummary,
  type AgentSessionCallbacks,
  type IntervalTimers,
  type KeyPair,
  type SessionBridge,
  type SessionSecurity,
  type SessionSummary,
} from './types';
import type { RemoteControlCommand } from '../protocol/remoteControl';

export const HEALTH_WATCHDOG_MS = 2000;

/** How often an active session asks «¿Sigues compartiendo?», and how long it waits for an answer. */
export interface ContinuePromptTiming {
  everyMs: number;
  answerWithinMs: number;
}
export const CONTINUE_PROMPT: ContinuePromptTiming = { everyMs: 30 * 60_000, answerWithinMs: 5 * 60_000 };

/** What remote input gets while the person is being asked whether to go on. */
export const CONTINUE_PROMPT_OPEN = 'continue_prompt_open';
/** What remote input gets while the person uses their own pointer or keyboard. */
export const LOCAL_INPUT_HELD = 'local_input';
/** The technician hears that the person is using the computer for this long after the last dropped action. */
export const LOCAL_INPUT_NOTICE_MS = 2500;

export interface SessionEnvironment {
  createWebSocket(url: string): SignalingSocket;
  bridge: SessionBridge;
  timers: IntervalTimers;
  createKeyPair(): Promise<KeyPair>;
  extensions: SessionExtensions;
  /** Shortened only by tests and the test build of the program. */
  continuePrompt?: ContinuePromptTiming;
  /** Wall-clock milliseconds, for the end-of-session summary. */
  now?(): number;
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

  // The «¿Sigues compartiendo?» check of the running session: the timer to
  // the next prompt, and while a prompt is open, the timer to its deadline.
  private continueTimer: unknown = null;
  private continueDeadline: unknown = null;
  /** A prompt is open: remote input is refused until the person answers. */
  continuePromptOpen = false;
  /** What the running session used; reported once at its end, kept nowhere. */
  private summary: SessionSummary | null = null;
  // The console was told the person is using the computer; cleared (and the
  // console told) once remote input has not been dropped for a while.
  private localInputNotice: unknown = null;
  /** The bridge handed to the extensions: counts what the session used, and refuses input while the prompt is open. */
  readonly sessionBridge: SessionBridge;

  constructor(options: AgentSessionOptions) {
    this.serverBaseUrl = String(options.serverBaseUrl ?? '').replace(/\/+$/, '');
    this.sessionId = options.sessionId;
    this.sessionCode = options.sessionCode;
    this.agentSecret = options.agentSecret;
    this.iceServers = Array.isArray(options.iceServers) ? (options.iceServers as RTCIceServer[]) : [];
    this.callbacks = options.callbacks;
    this.env = options.environment;
    const native = () => this.env.bridge;
    this.sessionBridge = {
      checkPermissions: () => native().checkPermissions(),
      checkWindowsUac: () => native().checkWindowsUac(),
      approveSession: (sessionId, actorName) => native().approveSession(sessionId, actorName),
      endSessionGuard: () => native().endSessionGuard(),
      captureScreenFrame: async (maxWidth, quality, since, wait) => {
        const summary = this.summary;
        // The stream's `since` and `wait` go through (it asks only for
        // changes, and may wait for one); a bot's screenshot asks as before,
        // for a whole frame.
        const frame =
          since === undefined
            ? await native().captureScreenFrame(maxWidth, quality)
            : wait === undefined
              ? await native().captureScreenFrame(maxWidth, quality, since)
              : await native().captureScreenFrame(maxWidth, quality, since, wait);
        // A bot has no stream: every picture it gets is one of its screenshots.
        if (summary !== null && summary === this.summary) {
          if (summary.actorType === 'bot') summary.screenshots++;
          else summary.screenFrames++;
        }
        return frame;
      },
      captureStreamMessage: async (maxWidth, since, wait) => {
        const bridge = native();
        if (typeof bridge.captureStreamMessage !== 'function') throw new Error('Canal binario no disponible');
        const summary = this.summary;
        const message = await bridge.captureStreamMessage(maxWidth, since, wait);
        if (summary !== null && summary === this.summary) summary.screenFrames++;
        return message;
      },
      applyRemoteInput: async (command: RemoteControlCommand) => {
        // Nothing from the other side may answer the prompt for the person.
        if (this.continuePromptOpen) throw new Error(CONTINUE_PROMPT_OPEN);
        const summary = this.summary;
        try {
          await native().applyRemoteInput(command);
        } catch (refusal) {
          if (!isLocalInputRefusal(refusal)) throw refusal;
          if (summary !== null && summary === this.summary) {
            summary.heldBack++;
            this.noteLocalInput();
          }
          throw new Error(LOCAL_INPUT_HELD);
        }
        if (summary !== null && summary === this.summary) countRemoteCommand(summary, command);
      },
    };
  }

  get active(): boolean {
    return this.phase === 'active';
  }

  get closed(): boolean {
    return this.phase === 'closed';
  }

  get bridge(): SessionBridge {
    return this.sessionBridge;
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
    // The actor and key commitment of the request answered, taken at the click:
    // a newer request that lands while this Allow waits must get neither the
    // guard armed in its name nor its commitment bound to this session.
    const actor = { name: this.activeActorName, type: this.activeActorType, commitment: this.pendingKeyCommitment };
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

  private async allow(actor: { name: string; type: string | null; commitment: string | null }): Promise<void> {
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
      const keyCommitment = actor.commitment;
      // The desktop may ask the person again (the system's dialog on
      // Wayland): it says so while approve_session runs, and nothing is
      // accepted towards the server until it has answered.
      const access = await this.listenDesktopAccess();
      let answer: string | null = null;
      try {
        await this.env.bridge.approveSession(this.sessionId, actorName);
        // A stop-all that started while approve_session was on its way sent
        // end_session_guard after it, so the guard already ends disarmed.
        stillCurrent();
        if (access.asked()) {
          answer = await access.answer;
          stillCurrent();
          if (answer !== 'active' && answer !== 'view_only') {
            // Refused, unavailable or failed: the request ends declined, with
            // nothing armed (the native side has already disarmed).
            this.sendWs(consentDecision(this.sessionId, false));
            await this.stopAllMediaAndGuard();
            return;
          }
        }
      } finally {
        access.stop();
      }
      this.keyCommitment = keyCommitment;
      this.committedKeyAccepted = false;
      const media = new SessionMedia(this.sessionId, this.sessionCode, this.iceServers, keyPair);
      this.media = media;
      this.phase = 'active';
      this.summary = newSessionSummary(actorName, actorType, this.now());
      this.callbacks.onActiveChange(true, actorName);
      this.reportSecurity(actorType === 'bot' ? { kind: 'bot' } : { kind: 'waitingKey' });
      this.sendWs(consentDecision(this.sessionId, true, keyPair.publicKeyJwk));
      // Shared without input: the technician hears it, and every input command is refused natively.
      if (answer === 'view_only') this.sendWs(viewOnlyStatus(this.sessionId));
      this.startHealthWatchdog();
      this.scheduleContinuePrompt();
      if (actorType === 'technician') await this.env.extensions.startStreaming?.(media, this);
    } catch (error) {
      if (!(error instanceof Superseded)) throw error;
    } finally {
      // An Allow that ended short of 'active' (missing permissions, a failing
      // step) leaves its phase behind, unless something newer already took over.
      if (this.epoch === epoch && this.phase === 'allowing') this.phase = 'idle';
    }
  }

  /** Hears the desktop's consent from now on: whether it was asked, and its first answer. */
  private async listenDesktopAccess(): Promise<{ asked(): boolean; answer: Promise<string>; stop(): void }> {
    let waiting = false;
    let settle: (state: string) => void = () => {};
    const answer = new Promise<string>((resolve) => (settle = resolve));
    let stop: () => void = () => {};
    try {
      stop =
        (await this.env.bridge.onDesktopAccess?.((state) => {
          if (state === 'waiting') waiting = true;
          else settle(state);
        })) ?? stop;
    } catch {
      // Without the event there is no second consent to wait for.
    }
    return { asked: () => waiting, answer, stop };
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

  // ---- local input first -------------------------------------------------------

  /** Tells the console, once per stretch, that the person's hand is on the computer. */
  private noteLocalInput(): void {
    const timers = this.env.timers;
    if (this.localInputNotice === null) this.sendWs(localInputStatus(this.sessionId, true));
    else timers.clearInterval(this.localInputNotice);
    const epoch = this.epoch;
    this.localInputNotice = timers.setInterval(() => {
      this.clearLocalInputNotice();
      if (this.active && this.epoch === epoch) this.sendWs(localInputStatus(this.sessionId, false));
    }, LOCAL_INPUT_NOTICE_MS);
  }

  private clearLocalInputNotice(): void {
    if (this.localInputNotice !== null) this.env.timers.clearInterval(this.localInputNotice);
    this.localInputNotice = null;
  }

  // ---- «¿Sigues compartiendo?» ---------------------------------------------------

  private get continueTiming(): ContinuePromptTiming {
    return this.env.continuePrompt ?? CONTINUE_PROMPT;
  }

  private now(): number {
    return this.env.now ? this.env.now() : Date.now();
  }

  private clearContinueTimers(): void {
    const timers = this.env.timers;
    if (this.continueTimer !== null) timers.clearInterval(this.continueTimer);
    if (this.continueDeadline !== null) timers.clearInterval(this.continueDeadline);
    this.continueTimer = null;
    this.continueDeadline = null;
  }

  /** The next prompt comes a whole interval after the Allow or the last «Seguir compartiendo». */
  private scheduleContinuePrompt(): void {
    this.clearContinueTimers();
    this.continueTimer = this.env.timers.setInterval(() => void this.openContinuePrompt(), this.continueTiming.everyMs);
  }

  private async openContinuePrompt(): Promise<void> {
    if (!this.active || this.continuePromptOpen) return;
    this.clearContinueTimers();
    this.continuePromptOpen = true;
    const epoch = this.epoch;
    // One-shot, on the repeating timers the session already has.
    this.continueDeadline = this.env.timers.setInterval(() => void this.continueTimedOut(epoch), this.continueTiming.answerWithinMs);
    this.sendWs(continuePromptStatus(this.sessionId, true));
    // Approving the same session again starts a new approval natively: input
    // already queued or half-typed under the old one is refused from here on.
    // The prompt is drawn only once that holds, so a click that was already on
    // its way cannot land on «Seguir compartiendo» (or «Cortar sesión»).
    const meta = this.summary;
    try {
      await this.env.bridge.approveSession(this.sessionId, meta?.actorName ?? this.activeActorName);
    } catch {
      // The page-side refusal still holds.
    }
    if (!this.active || !this.continuePromptOpen || this.epoch !== epoch) return;
    this.callbacks.onContinuePrompt?.(true, this.activeActorName);
  }

  /** «Seguir compartiendo»: the prompt closes and the next comes a whole interval later. */
  keepSharing(): void {
    if (!this.active || !this.continuePromptOpen) return;
    this.continuePromptOpen = false;
    this.scheduleContinuePrompt();
    this.callbacks.onContinuePrompt?.(false);
    this.sendWs(continuePromptStatus(this.sessionId, false));
  }

  /** No answer in time: the session ends as the person's own cut would. */
  private async continueTimedOut(epoch: number): Promise<void> {
    if (!this.active || !this.continuePromptOpen || this.epoch !== epoch) return;
    await this.cutSessionLocally();
    this.callbacks.onContinueTimedOut?.();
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
    this.clearContinueTimers();
    this.clearLocalInputNotice();
    const promptWasOpen = this.continuePromptOpen;
    this.continuePromptOpen = false;
    const media = this.media;
    this.media = null;
    media?.close();
    this.keyCommitment = null;
    this.committedKeyAccepted = false;
    const summary = this.summary;
    this.summary = null;
    if (summary !== null) summary.endedAt = this.now();
    await this.env.bridge.endSessionGuard();
    if (promptWasOpen) this.callbacks.onContinuePrompt?.(false);
    this.callbacks.onActiveChange(false);
    if (summary !== null) this.callbacks.onSessionSummary?.(summary);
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

/** The native side's answer to remote input while the person uses their own mouse or keyboard. */
export const LOCAL_INPUT_REFUSAL = 'La persona está usando el equipo; la acción remota se descartó.';

function isLocalInputRefusal(refusal: unknown): boolean {
  return refusal === LOCAL_INPUT_REFUSAL || (refusal instanceof Error && refusal.message === LOCAL_INPUT_REFUSAL);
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
