// What a running session owns beyond its signaling: the peer connection, the
// data channel "control", the canvas the capture loop paints on and the
// control key. One object per Allow, owned by the session client, handed to
// the extensions that fill it; the stop-all closes it, and a handler or loop
// that still holds it sees it closed instead of reaching into the next session.
import type { SignalingMessage } from '../protocol/signaling';
import type { FrameTrack, StreamCanvas, StreamCanvasContext } from './streaming';
import type { KeyPair, SessionBridge } from './types';

export class SessionMedia {
  /** False once the stop-all closed it; never true again. */
  active = true;
  pc: RTCPeerConnection | null = null;
  controlDc: RTCDataChannel | null = null;
  canvas: StreamCanvas | null = null;
  canvasCtx: StreamCanvasContext | null = null;
  frameTrack: FrameTrack | null = null;
  captureLoopRunning = false;
  /** The control key derived from the technician's key; null until then. */
  aesKey: CryptoKey | null = null;

  constructor(
    readonly sessionId: string,
    readonly sessionCode: string,
    readonly iceServers: RTCIceServer[],
    readonly keyPair: KeyPair,
  ) {}

  /** Stops the loop, closes channel and connection, forgets the key. Idempotent. */
  close(): void {
    this.active = false;
    this.captureLoopRunning = false;
    // The channel before the connection that carries it.
    const closing = [this.controlDc, this.pc];
    this.controlDc = null;
    this.pc = null;
    this.aesKey = null;
    this.canvas = null;
    this.canvasCtx = null;
    const track = this.frameTrack;
    this.frameTrack = null;
    for (const target of [...closing, track]) closeQuietly(target);
  }
}

/** What the session client lends an extension besides the media. */
export interface SessionLink {
  readonly active: boolean;
  readonly bridge: SessionBridge;
  /** Sent only on an open socket; otherwise lost. */
  sendWs(message: SignalingMessage): void;
}

/**
 * Where streaming, the encrypted control channel and bot requests plug in.
 * The session client calls each hook only in the state in which the protocol
 * allows it; a missing hook means the message is not handled by this build.
 */
export interface SessionExtensions {
  /** After a technician's Allow: peer connection, offer, capture loop. */
  startStreaming?(media: SessionMedia, link: SessionLink): Promise<void>;
  /** `e2ee_key` while a session runs. */
  onE2eeKey?(media: SessionMedia, message: SignalingMessage): Promise<void> | void;
  /** `webrtc_answer` while a session runs with a peer connection. */
  onWebRtcAnswer?(pc: RTCPeerConnection, message: SignalingMessage): Promise<void> | void;
  /** `webrtc_ice` while a session runs with a peer connection. */
  onWebRtcIce?(pc: RTCPeerConnection, message: SignalingMessage): Promise<void> | void;
  /** Every `bot_request`, in any state. */
  handleBotRequest?(link: SessionLink, message: SignalingMessage): Promise<void> | void;
}

function closeQuietly(target: { close(): void } | null): void {
  if (!target) return;
  try {
    target.close();
  } catch {
    // Already closed.
  }
}
