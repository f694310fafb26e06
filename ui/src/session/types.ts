// Shapes shared by the session client, its transports and the main view.
import type { CapturedFrame, PermissionStatus } from '../bridge';
import type { E2eeKeyPair } from '../protocol/e2ee';
import type { RemoteControlCommand } from '../protocol/remoteControl';

export type ConnectionState = 'connecting' | 'connected' | 'disconnected';

/** The server's registration answer; only these members are read. */
export interface AgentRegistration {
  session_id?: string;
  code?: string;
  agent_secret?: string;
  ice_servers?: unknown[];
  expires_at?: string;
  [member: string]: unknown;
}

export interface ConsentRequest {
  sessionId: string;
  actorType: string;
  actorName: string;
  /**
   * The server checked the name against a personal account; otherwise it was
   * only typed by whoever asks. Old servers send neither member.
   */
  actorVerified?: boolean;
  actorTeam?: string;
  /**
   * Names this one request among every request any session client of the page
   * has shown; an answer carries it back, so an answer to a request that was
   * ended, replaced or dropped meanwhile is recognised and does nothing.
   */
  serial: number;
}

/**
 * What the active panel may truthfully say about the session's protection:
 * a bot's actions pass through the server; a technician's control is end to
 * end only once the key is derived, and then carries the code to read aloud
 * when the technician committed to the key.
 */
export type SessionSecurity =
  | { kind: 'none' }
  | { kind: 'bot' }
  | { kind: 'waitingKey' }
  | { kind: 'endToEnd'; verificationCode: string | null };

export interface AgentSessionCallbacks {
  onConnectionChange(state: ConnectionState): void;
  onConsentRequest(request: ConsentRequest): void;
  onActiveChange(active: boolean, actorName?: string): void;
  onSessionEnded(endedBy: unknown, reason: unknown): void;
  onPermissionRevoked(): void;
  onUacChange(state: boolean): void;
  onError(text: string): void;
  /** Optional so clients built before the verification code keep compiling. */
  onSecurityChange?(security: SessionSecurity): void;
  /** The technician's key broke its commitment; the session was already cut. */
  onUnsafeConnection?(): void;
  /** «¿Sigues compartiendo?» opened (with the actor's name) or closed. */
  onContinuePrompt?(open: boolean, actorName?: string): void;
  /** Nobody answered the prompt in time; the session was already cut. */
  onContinueTimedOut?(): void;
  /** What the session that just ended used, once, after its end. */
  onSessionSummary?(summary: SessionSummary): void;
}

/**
 * What a session used, for the person to see once it ends: counts only, never
 * what was typed or seen. Kept in memory, never stored or sent.
 */
export interface SessionSummary {
  actorName: string;
  actorType: string | null;
  startedAt: number;
  endedAt: number | null;
  /** Pictures of the screen streamed to a technician. */
  screenFrames: number;
  /** Clicks, presses, releases and wheel turns; bare pointer moves are not counted. */
  pointerActions: number;
  /** Key combinations and key presses. */
  keyActions: number;
  textsTyped: number;
  /** Characters (code points) of the typed texts. */
  charactersTyped: number;
  /** A bot's screenshots. */
  screenshots: number;
  /** Remote actions dropped because the person was using the computer. */
  heldBack: number;
}

export function newSessionSummary(actorName: string, actorType: string | null, startedAt: number): SessionSummary {
  return {
    actorName,
    actorType,
    startedAt,
    endedAt: null,
    screenFrames: 0,
    pointerActions: 0,
    keyActions: 0,
    textsTyped: 0,
    charactersTyped: 0,
    screenshots: 0,
    heldBack: 0,
  };
}

/** Counts one applied command into `summary`. */
export function countRemoteCommand(summary: SessionSummary, command: RemoteControlCommand): void {
  switch (command?.type) {
    case 'mouse_click':
    case 'mouse_down':
    case 'mouse_up':
    case 'mouse_scroll':
      summary.pointerActions++;
      return;
    case 'key_combo':
      summary.keyActions++;
      return;
    case 'key_event':
      if (command.state === 'down') summary.keyActions++;
      return;
    case 'type_text':
      if (typeof command.text === 'string' && command.text !== '') {
        summary.textsTyped++;
        summary.charactersTyped += [...command.text].length;
      }
      return;
    default:
      return;
  }
}

/** The native commands the session client calls. */
export interface SessionBridge {
  checkPermissions(): Promise<PermissionStatus>;
  checkWindowsUac(): Promise<boolean>;
  approveSession(sessionId: string, actorName: string): Promise<void>;
  endSessionGuard(): Promise<void>;
  captureScreenFrame(maxWidth?: number, quality?: number, since?: number, wait?: number): Promise<CapturedFrame>;
  /** The stream's binary channel (I420 pieces); absent where the shell has none. */
  captureStreamMessage?(maxWidth: number, since: number, wait: number): Promise<ArrayBuffer>;
  applyRemoteInput(command: RemoteControlCommand): Promise<void>;
  /**
   * Where the desktop's own consent stands: on a Wayland desktop the system
   * asks the person again after Allow (its dialog), before anything is shared.
   */
  onDesktopAccess?(handler: (state: string) => void): Promise<() => void>;
}

export interface IntervalTimers {
  setInterval(handler: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export type KeyPair = E2eeKeyPair;
