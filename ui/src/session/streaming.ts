// Screen streaming to the technician: native JPEG frames are drawn on an
// off-screen canvas, and each drawn picture becomes a frame of the one
// send-only video track of a peer connection the agent offers. The same
// connection carries the data channel "control" (see controlChannel.ts).
//
// Everything the browser or the native side provides is injected, so the whole
// flow runs in Node tests with fakes; `browserStreamingDeps` gives the real ones.

import type { CapturedFrame, NativeBridge } from '../bridge';
import { webrtcIce, webrtcOffer, type SignalingMessage } from '../protocol/signaling';
import { applyStreamUpdate, parseStreamMessage, type I420Picture } from './i420Stream';

export const FRAME_RATE = 15;
export const CAPTURE_PERIOD_MS = Math.round(1000 / FRAME_RATE); // 67
export const MIN_CAPTURE_PAUSE_MS = 15;
export const STREAM_MAX_WIDTH = 2560;
export const STREAM_JPEG_QUALITY = 88;
export const INITIAL_CANVAS_WIDTH = 1920;
export const INITIAL_CANVAS_HEIGHT = 1080;
export const MAX_VIDEO_BITRATE = 8_000_000;
export const CONTROL_CHANNEL_LABEL = 'control';
/**
 * The longest the track goes without a frame. Frames are handed only when
 * the picture changed; on a still screen this one refresh lets the encoder
 * answer a console that lost packets and asks for a new key frame.
 */
export const TRACK_REFRESH_MS = 2000;
/**
 * After a change the track gets the picture again on this many following
 * passes: a first frame after a still spell dropped on its way through the
 * encoder would otherwise leave the change waiting for the refresh. One is
 * enough: every repeat costs a whole frame's encode, and a caret blinking
 * in a text field is a change twice a second.
 */
export const TRACK_SETTLE_PASSES = 1;
/**
 * How often the stream looks whether the console asked for a key frame. A
 * console that cannot decode what it got asks for one, and the encoder makes
 * it from the next frame it is handed: on a still screen that would wait for
 * the refresh, two seconds more of a broken picture.
 */
export const KEY_FRAME_WATCH_MS = 250;

/** The drawing surface the loop paints on: a canvas element in the page. */
export interface StreamCanvas {
  width: number;
  height: number;
  getContext(kind: '2d', options: { alpha: boolean }): StreamCanvasContext | null;
  captureStream(frameRate: number): MediaStream;
}
export interface StreamCanvasContext {
  imageSmoothingEnabled: boolean;
  drawImage(image: CanvasImageSource, dx: number, dy: number, dw: number, dh: number): void;
  drawImage(
    image: CanvasImageSource,
    sx: number,
    sy: number,
    sw: number,
    sh: number,
    dx: number,
    dy: number,
    dw: number,
    dh: number,
  ): void;
}

/**
 * A video track fed one picture at a time. Where the platform can make one
 * it carries the stream instead of the canvas's capture stream: reading a
 * canvas back for its capture stream costs the page's main thread tens of
 * milliseconds per frame in this web view (colour conversion in plain
 * floating-point code), which starved the loop's own timers and held the
 * stream near half its rate. The canvas is still drawn, so it always holds
 * the picture being sent.
 */
export interface FrameTrack {
  readonly stream: MediaStream;
  /**
   * Hands one drawn picture to the track; dropped while the previous one is
   * still being taken. False when it was dropped.
   */
  push(picture: CanvasImageSource): boolean | void;
  /**
   * Hands the planes of an I420 picture, as `push` does a drawn one; absent
   * where the platform cannot make a frame of plain memory.
   */
  pushI420?(picture: I420Picture): boolean | void;
  /** Ends the track; later pushes are dropped. */
  close(): void;
}

/** A codec capability entry as the platform lists it. */
export interface CodecCapability {
  mimeType: string;
  clockRate?: number;
  channels?: number;
  sdpFmtpLine?: string;
}

/** A decoded frame; `close` releases its pixels at once. */
export interface DecodedFrame {
  close(): void;
}

/**
 * The fields of the session client this module reads and writes. The session
 * client is passed in as itself, so the stop-all sees what the setup stored.
 */
export interface StreamingSession {
  active: boolean;
  captureLoopRunning: boolean;
  pc: RTCPeerConnection | null;
  controlDc: RTCDataChannel | null;
  canvas: StreamCanvas | null;
  canvasCtx: StreamCanvasContext | null;
  frameTrack: FrameTrack | null;
  iceServers: RTCIceServer[];
  sessionId: string;
}

export interface StreamingDeps {
  /** `captureStreamMessage`, where there is one, is the stream's binary channel (I420 pieces). */
  bridge: Pick<NativeBridge, 'captureScreenFrame'> & Partial<Pick<NativeBridge, 'captureStreamMessage'>>;
  sendWs(message: SignalingMessage): void;
  /** Installed as the data channel's message handler. */
  onControlMessage(event: MessageEvent): void;
  createPeerConnection(config: RTCConfiguration): RTCPeerConnection;
  createCanvas(width: number, height: number): StreamCanvas;
  /** A frame-fed video track, or null where the platform has none (the canvas's capture stream is used). */
  createFrameTrack(): FrameTrack | null;
  decodeImage(blob: Blob): Promise<DecodedFrame & CanvasImageSource>;
  /** The sender's video codec capabilities, or null when the platform cannot list them. */
  videoCodecCapabilities(): CodecCapability[] | null;
  /** Monotonic milliseconds. */
  now(): number;
  sleep(ms: number): Promise<void>;
}

export function browserStreamingDeps(
  base: Pick<StreamingDeps, 'bridge' | 'sendWs' | 'onControlMessage'>,
): StreamingDeps {
  return {
    ...base,
    createPeerConnection: (config) => createUnpaddedPeerConnection(config),
    createCanvas: (width, height) => {
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      return canvas;
    },
    createFrameTrack: () => browserFrameTrack(),
    decodeImage: (blob) => createImageBitmap(blob),
    videoCodecCapabilities: () => {
      if (typeof RTCRtpSender === 'undefined' || typeof RTCRtpSender.getCapabilities !== 'function') return null;
      return (RTCRtpSender.getCapabilities('video')?.codecs as CodecCapability[] | undefined) ?? null;
    },
    now: () => performance.now(),
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  };
}

/**
 * The legacy constraint that sets the bitrate this web view pads a screen
 * content track up to. By default it pads to 100 kbit/s even while nothing
 * changes: some forty small packets a second, each waking the network
 * threads of two processes on the person's computer, for a picture that
 * needs a few kilobytes every two seconds. Bandwidth estimation does not
 * need the padding: the stream's own probes keep the estimate.
 */
export const NO_SCREEN_CONTENT_PADDING = { optional: [{ googScreencastMinBitrate: 0 }] };

type PeerConnectionClass = new (config: RTCConfiguration, constraints?: unknown) => RTCPeerConnection;

/**
 * A peer connection that does not pad a still screen's stream. Web views
 * that no longer read legacy constraints ignore the second argument; one
 * that refuses it gets a plain connection.
 */
export function createUnpaddedPeerConnection(
  config: RTCConfiguration,
  PC: PeerConnectionClass = RTCPeerConnection as unknown as PeerConnectionClass,
): RTCPeerConnection {
  try {
    return new PC(config, NO_SCREEN_CONTENT_PADDING);
  } catch {
    return new PC(config);
  }
}

interface VideoFrameLike {
  close(): void;
}
type GeneratorTrack = MediaStreamTrack & { writable: WritableStream<VideoFrameLike> };

/** What a video frame of plain memory is made with. */
export interface I420FrameInit {
  format: 'I420';
  codedWidth: number;
  codedHeight: number;
  visibleRect?: { x: number; y: number; width: number; height: number };
  timestamp: number;
}

/** The platform's pieces a frame-fed track is made of; any may be missing. */
export interface FrameTrackPlatform {
  MediaStreamTrackGenerator?: new (init: { kind: 'video' }) => GeneratorTrack;
  VideoFrame?: new (
    source: CanvasImageSource | Uint8Array<ArrayBuffer>,
    init: { timestamp: number } | I420FrameInit,
  ) => VideoFrameLike;
  MediaStream?: new (tracks: MediaStreamTrack[]) => MediaStream;
  performance?: { now(): number };
}

/** The frame for an I420 picture; only a picture of odd size names the part shown. */
export function i420FrameInit(picture: I420Picture, timestamp: number): I420FrameInit {
  const init: I420FrameInit = { format: 'I420', codedWidth: picture.codedWidth, codedHeight: picture.codedHeight, timestamp };
  if (picture.codedWidth !== picture.width || picture.codedHeight !== picture.height) {
    init.visibleRect = { x: 0, y: 0, width: picture.width, height: picture.height };
  }
  return init;
}

export function browserFrameTrack(g: FrameTrackPlatform = globalThis as unknown as FrameTrackPlatform): FrameTrack | null {
  const Generator = g.MediaStreamTrackGenerator;
  const Frame = g.VideoFrame;
  const Stream = g.MediaStream;
  const clock = g.performance;
  if (typeof Generator !== 'function' || typeof Frame !== 'function' || typeof Stream !== 'function' || !clock) return null;
  let takesMemory = false;
  try {
    new Frame(new Uint8Array(6), { format: 'I420', codedWidth: 2, codedHeight: 2, timestamp: 0 }).close();
    takesMemory = true;
  } catch {
    // Frames only from images: the stream keeps to JPEG pieces and the canvas.
  }
  try {
    const track = new Generator({ kind: 'video' });
    const writer = track.writable.getWriter();
    const stream = new Stream([track]);
    let taking = false;
    let closed = false;
    const hand = (make: () => VideoFrameLike): boolean => {
      // One frame at a time: a track that stops taking frames never holds
      // more than one picture's pixels.
      if (closed || taking) return false;
      let frame: VideoFrameLike;
      try {
        frame = make();
      } catch {
        return false;
      }
      taking = true;
      const done = () => {
        taking = false;
        frame.close();
      };
      writer.write(frame).then(done, done);
      return true;
    };
    const timestamp = () => Math.round(clock.now() * 1000);
    return {
      stream,
      push: (picture) => hand(() => new Frame(picture, { timestamp: timestamp() })),
      // The frame takes a copy of the planes: the picture can be patched again at once.
      ...(takesMemory
        ? { pushI420: (picture: I420Picture) => hand(() => new Frame(picture.data, i420FrameInit(picture, timestamp()))) }
        : {}),
      close() {
        if (closed) return;
        closed = true;
        writer.close().catch(() => undefined);
        track.stop();
      },
    };
  } catch {
    return null;
  }
}

// ---------------------------------------------------------------------------
// Codec order

/** Lower is preferred: VP9, H.264 High, other H.264, AV1, VP8, then the rest (rtx, red, ulpfec...). */
export function codecRank(codec: CodecCapability): number {
  const mime = (codec.mimeType ?? '').toLowerCase();
  switch (mime) {
    case 'video/vp9':
      return 0;
    case 'video/h264':
      return (codec.sdpFmtpLine ?? '').toLowerCase().includes('profile-level-id=64') ? 1 : 2;
    case 'video/av1':
      return 3;
    case 'video/vp8':
      return 4;
    default:
      return 5;
  }
}

/** A sorted copy; entries of equal rank keep the platform's order. */
export function rankCodecs<T extends CodecCapability>(codecs: readonly T[]): T[] {
  return codecs
    .map((codec, index) => ({ codec, index, rank: codecRank(codec) }))
    .sort((a, b) => a.rank - b.rank || a.index - b.index)
    .map((entry) => entry.codec);
}

export function applyCodecPreferences(
  transceiver: { setCodecPreferences?: (codecs: any[]) => void },
  capabilities: () => CodecCapability[] | null,
): void {
  try {
    if (typeof transceiver.setCodecPreferences !== 'function') return;
    const codecs = capabilities();
    if (!codecs || codecs.length === 0) return;
    transceiver.setCodecPreferences(rankCodecs(codecs));
  } catch {
    // The platform's own order stays.
  }
}

// ---------------------------------------------------------------------------
// Encoding limits

export async function applySenderParameters(pc: Pick<RTCPeerConnection, 'getSenders'>): Promise<void> {
  let senders: RTCRtpSender[];
  try {
    senders = pc.getSenders();
  } catch {
    return;
  }
  for (const sender of senders) {
    try {
      if (sender.track?.kind !== 'video') continue;
      const params = sender.getParameters();
      if (!params.encodings || params.encodings.length === 0) continue;
      for (const encoding of params.encodings) {
        encoding.maxBitrate = MAX_VIDEO_BITRATE;
        encoding.maxFramerate = FRAME_RATE;
        encoding.scaleResolutionDownBy = 1;
      }
      try {
        // Under pressure drop frame rate, never resolution: text must stay legible.
        await sender.setParameters({ ...params, degradationPreference: 'maintain-resolution' } as RTCRtpSendParameters);
      } catch {
        const { degradationPreference: _ignored, ...withoutPreference } = params as RTCRtpSendParameters & {
          degradationPreference?: unknown;
        };
        await sender.setParameters(withoutPreference as RTCRtpSendParameters);
      }
    } catch {
      // The platform's defaults apply to this sender.
    }
  }
}

// ---------------------------------------------------------------------------
// Frames

export function base64ToBlob(base64: string, mediaType: string): Blob {
  let bytes = decodePaddedBase64(base64);
  if (!bytes) {
    // Any other form (white space, no padding) or a fault: the platform's decoder accepts or refuses it.
    const binary = atob(base64);
    bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  }
  return new Blob([bytes], { type: mediaType });
}

const BASE64_VALUES = (() => {
  const values = new Int8Array(128).fill(-1);
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  for (let i = 0; i < alphabet.length; i++) values[alphabet.charCodeAt(i)] = i;
  return values;
})();

/**
 * The bytes of padded base64 without white space, the form the native side
 * writes; null for any other text. One pass straight into the bytes: the
 * frame path decodes a whole picture per frame, and going through a binary
 * string and a copy cost twice as long on the page's main thread.
 */
export function decodePaddedBase64(text: string): Uint8Array<ArrayBuffer> | null {
  const n = text.length;
  if (n % 4 !== 0) return null;
  const pad = n === 0 ? 0 : text.charCodeAt(n - 1) !== 61 ? 0 : text.charCodeAt(n - 2) !== 61 ? 1 : 2;
  const out = new Uint8Array((n / 4) * 3 - pad);
  const v = BASE64_VALUES;
  let o = 0;
  for (let i = 0; i < n; i += 4) {
    const c0 = text.charCodeAt(i);
    const c1 = text.charCodeAt(i + 1);
    const c2 = text.charCodeAt(i + 2);
    const c3 = text.charCodeAt(i + 3);
    if ((c0 | c1 | c2 | c3) > 127) return null;
    const last = i + 4 === n;
    const a = v[c0];
    const b = v[c1];
    const c = last && pad === 2 ? 0 : v[c2];
    const d = last && pad >= 1 ? 0 : v[c3];
    if ((a | b | c | d) < 0) return null;
    const bits = (a << 18) | (b << 12) | (c << 6) | d;
    out[o++] = bits >> 16;
    if (o < out.length) out[o++] = (bits >> 8) & 255;
    if (o < out.length) out[o++] = bits & 255;
  }
  return out;
}

export function capturePause(elapsedMs: number): number {
  return Math.max(MIN_CAPTURE_PAUSE_MS, CAPTURE_PERIOD_MS - elapsedMs);
}

// The loop that currently owns each session's canvas. A loop left sleeping by
// a stop-all must not wake up into the next session's stream and run beside
// that session's own loop.
const currentLoop = new WeakMap<StreamingSession, object>();

/**
 * What the loop keeps between passes: the native frame the canvas shows
 * (0: none, so the next answer is a whole frame), when the track last got a
 * frame, and whether the canvas holds a change the track has not taken yet.
 */
export interface LoopState {
  held: number;
  lastHanded: number;
  pending: boolean;
  settle: number;
  /** On the binary channel, the picture the track is handed; the canvas is not drawn then. */
  i420: I420Picture | null;
}

export async function runCaptureLoop(session: StreamingSession, deps: StreamingDeps): Promise<void> {
  const token = {};
  currentLoop.set(session, token);
  const running = () => session.captureLoopRunning && session.active && currentLoop.get(session) === token;
  const state: LoopState = { held: 0, lastHanded: -Infinity, pending: false, settle: 0, i420: null };
  void watchKeyFrameRequests(session, deps, state, running);
  // The binary channel where the bridge and the track both have it; a
  // channel that fails before its first answer (a shell without it) leaves
  // the loop on JPEG pieces for the session.
  let binary = typeof deps.bridge.captureStreamMessage === 'function' && !!session.frameTrack?.pushI420;
  let binaryAnswered = false;

  while (running()) {
    const started = deps.now();
    try {
      // Only what changed since the picture held; with nothing to hand the
      // track before the next refresh, the native side may hold an
      // "unchanged" until something changes, so a still screen costs no pass.
      const wait = waitBeforeNextRefresh(state, deps.now());
      if (binary) {
        const message = await deps.bridge.captureStreamMessage!(STREAM_MAX_WIDTH, state.held, wait);
        if (!running()) break;
        binaryAnswered = true;
        applyBinaryUpdate(session, deps, message, state);
      } else {
        const frame: CapturedFrame = await deps.bridge.captureScreenFrame(
          STREAM_MAX_WIDTH,
          STREAM_JPEG_QUALITY,
          state.held,
          wait,
        );
        if (!running()) break;
        await drawFrame(session, deps, frame, state);
      }
    } catch {
      if (binary && !binaryAnswered) {
        binary = false;
        state.held = 0;
        state.i420 = null;
        continue;
      }
      // Skipped frame: the stream keeps the last picture it has.
    }
    await deps.sleep(capturePause(deps.now() - started));
  }
}

/** Hands the picture the canvas holds as soon as the console's key-frame requests grow. */
async function watchKeyFrameRequests(
  session: StreamingSession,
  deps: StreamingDeps,
  state: LoopState,
  running: () => boolean,
): Promise<void> {
  const pc = session.pc;
  const sender = pc && typeof pc.getSenders === 'function' ? pc.getSenders().find((s) => s.track?.kind === 'video') : undefined;
  if (!pc || !sender || typeof sender.getStats !== 'function') return;
  const current = () => running() && session.pc === pc;
  let seen: number | null = null;
  while (current()) {
    await deps.sleep(KEY_FRAME_WATCH_MS);
    if (!current()) return;
    let asked = 0;
    try {
      (await sender.getStats()).forEach((r: { type?: string; pliCount?: number; firCount?: number }) => {
        if (r.type === 'outbound-rtp') asked += (r.pliCount ?? 0) + (r.firCount ?? 0);
      });
    } catch {
      continue;
    }
    if (!current()) return;
    const canvas = session.canvas;
    // Only a picture the loop finished drawing; one being drawn is handed by the loop itself.
    if (seen !== null && asked > seen && state.held !== 0 && !state.pending && canvas) {
      handToTrack(session, deps, state, canvas as unknown as CanvasImageSource, false);
    }
    seen = asked;
  }
}

/** Applies an answer of the binary channel to the held I420 picture, and hands the track what changed. */
function applyBinaryUpdate(session: StreamingSession, deps: StreamingDeps, message: ArrayBuffer, state: LoopState): void {
  const update = parseStreamMessage(message);
  if (update === null) {
    // Unreadable: the next answer is a whole frame.
    state.held = 0;
    return;
  }
  if (update.change === 'unchanged') {
    if (update.frame !== state.held || state.i420 === null) {
      state.held = 0;
      return;
    }
    handAgainIfDue(session, deps, state, null);
    return;
  }
  if (update.change === 'regions' && state.held === 0) return;
  const picture = applyStreamUpdate(state.i420, update);
  if (picture === null) {
    state.held = 0;
    return;
  }
  state.i420 = picture;
  handChange(session, deps, state, update.frame, null);
}

/**
 * On a pass that found nothing new: the picture again if the track still has
 * to take it, a refresh is due, or the change is settling.
 */
function handAgainIfDue(
  session: StreamingSession,
  deps: StreamingDeps,
  state: LoopState,
  picture: CanvasImageSource | null,
): void {
  const refresh = deps.now() - state.lastHanded >= TRACK_REFRESH_MS;
  const settling = state.settle > 0;
  if (settling) state.settle--;
  if (state.pending || refresh || settling) handToTrack(session, deps, state, picture, false);
}

/** A change is in the picture the loop holds: handed now and on the settling passes after it. */
function handChange(
  session: StreamingSession,
  deps: StreamingDeps,
  state: LoopState,
  frame: number,
  picture: CanvasImageSource | null,
): void {
  state.held = frame;
  state.pending = true;
  state.settle = TRACK_SETTLE_PASSES;
  handToTrack(session, deps, state, picture, true);
}

/** How long the next capture may wait for a change: until the track's refresh is due, or not at all while the track still has to take the picture. */
export function waitBeforeNextRefresh(state: Readonly<LoopState>, now: number): number {
  if (state.held === 0 || state.pending || state.settle > 0) return 0;
  const due = state.lastHanded + TRACK_REFRESH_MS - now;
  return Number.isFinite(due) ? Math.max(0, Math.min(TRACK_REFRESH_MS, Math.round(due))) : 0;
}

async function drawFrame(
  session: StreamingSession,
  deps: StreamingDeps,
  frame: CapturedFrame,
  state: LoopState,
): Promise<void> {
  const canvas = session.canvas;
  const ctx = session.canvasCtx;
  if (!canvas || !ctx) return;
  const change = frame.change ?? 'whole';

  if (change === 'unchanged' && frame.frame === state.held) {
    handAgainIfDue(session, deps, state, canvas as unknown as CanvasImageSource);
    return;
  }

  if (change === 'regions' && canvas.width === frame.width && canvas.height === frame.height && state.held !== 0) {
    // Every piece is decoded before any is drawn, so the canvas never shows
    // half an update; one that cannot be decoded makes the next frame whole.
    state.held = 0;
    const regions = frame.regions ?? [];
    const settled = await Promise.allSettled(
      regions.map((region) => deps.decodeImage(base64ToBlob(region.data_base64, frame.content_type))),
    );
    try {
      if (settled.some((s) => s.status === 'rejected')) throw new Error('undecodable piece');
      settled.forEach((s, i) => {
        const region = regions[i];
        const bitmap = (s as PromiseFulfilledResult<DecodedFrame & CanvasImageSource>).value;
        ctx.drawImage(bitmap, region.x, region.y, region.width, region.height);
      });
    } finally {
      for (const s of settled) if (s.status === 'fulfilled') s.value.close();
    }
    handChange(session, deps, state, frame.frame ?? 0, canvas as unknown as CanvasImageSource);
    return;
  }

  if (change !== 'whole') {
    // An answer about a frame the canvas does not show: start over.
    state.held = 0;
    return;
  }
  state.held = 0;
  if (canvas.width !== frame.width || canvas.height !== frame.height) {
    canvas.width = frame.width;
    canvas.height = frame.height;
    // Resizing a canvas resets its context state, smoothing included.
    ctx.imageSmoothingEnabled = false;
  }
  const bitmap = await deps.decodeImage(base64ToBlob(frame.data_base64, frame.content_type));
  try {
    ctx.drawImage(bitmap, 0, 0, frame.width, frame.height);
    handChange(session, deps, state, frame.frame ?? 0, bitmap);
  } finally {
    bitmap.close();
  }
}

/**
 * Gives the track the picture; a change it could not take yet is handed
 * again on the next pass. `drawn`: the canvas was drawn on this pass.
 */
function handToTrack(
  session: StreamingSession,
  deps: StreamingDeps,
  state: LoopState,
  picture: CanvasImageSource | null,
  drawn: boolean,
): void {
  const track = session.frameTrack;
  if (state.i420 !== null && track?.pushI420) {
    if (track.pushI420(state.i420) === false) return;
    state.pending = false;
    state.lastHanded = deps.now();
    return;
  }
  if (picture === null) return;
  if (!track) {
    // The canvas's capture stream makes a frame only of a canvas drawn
    // since its last one: the repeats and the refresh redraw one pixel of
    // the canvas onto itself, which leaves the picture as it is.
    const canvas = session.canvas;
    const ctx = session.canvasCtx;
    if (!drawn && canvas && ctx) {
      try {
        ctx.drawImage(canvas as unknown as CanvasImageSource, 0, 0, 1, 1, 0, 0, 1, 1);
      } catch {
        // The next pass tries again.
        return;
      }
    }
    state.pending = false;
    state.lastHanded = deps.now();
    return;
  }
  if (track.push(picture) === false) return;
  state.pending = false;
  state.lastHanded = deps.now();
}

// ---------------------------------------------------------------------------
// Setup

/**
 * Sets up the canvas, the peer connection and the data channel, sends the
 * offer and starts the capture loop. Resolves true once the offer is out and
 * the loop runs; false when the setup ended early (no 2D context, a failing
 * offer or local description, or a stop-all that closed the connection under
 * it). Never rejects: the session stays active without a picture.
 */
export async function startWebRtcStreaming(session: StreamingSession, deps: StreamingDeps): Promise<boolean> {
  try {
    const canvas = deps.createCanvas(INITIAL_CANVAS_WIDTH, INITIAL_CANVAS_HEIGHT);
    const ctx = canvas.getContext('2d', { alpha: false });
    if (!ctx) return false;
    ctx.imageSmoothingEnabled = false;
    session.canvas = canvas;
    session.canvasCtx = ctx;

    const frameTrack = deps.createFrameTrack();
    session.frameTrack = frameTrack;
    const stream = frameTrack ? frameTrack.stream : canvas.captureStream(FRAME_RATE);
    const pc = deps.createPeerConnection({ iceServers: session.iceServers });
    session.pc = pc;
    const superseded = () => session.pc !== pc;

    for (const track of stream.getVideoTracks()) {
      try {
        track.contentHint = 'text';
      } catch {
        // Encoder hint only.
      }
      const transceiver = pc.addTransceiver(track, {
        direction: 'sendonly',
        streams: [stream],
        sendEncodings: [{ maxBitrate: MAX_VIDEO_BITRATE, maxFramerate: FRAME_RATE, scaleResolutionDownBy: 1 }],
      });
      applyCodecPreferences(transceiver, deps.videoCodecCapabilities);
    }

    const dc = pc.createDataChannel(CONTROL_CHANNEL_LABEL, { ordered: true });
    session.controlDc = dc;
    dc.onmessage = (event) => deps.onControlMessage(event);

    pc.onicecandidate = (event) => {
      if (!event.candidate) return;
      deps.sendWs(webrtcIce(session.sessionId, event.candidate.toJSON()));
    };

    const offer = await pc.createOffer();
    if (superseded()) return false;
    await pc.setLocalDescription(offer);
    if (superseded()) return false;
    await applySenderParameters(pc);
    if (superseded()) return false;
    if (offer.sdp) deps.sendWs(webrtcOffer(session.sessionId, offer.sdp));

    session.captureLoopRunning = true;
    void runCaptureLoop(session, deps);
    return true;
  } catch {
    return false;
  }
}

/** Applies the console's answer; called for `webrtc_answer` while active with a peer connection. */
export async function applyRemoteAnswer(pc: RTCPeerConnection, sdp: string): Promise<void> {
  await pc.setRemoteDescription({ type: 'answer', sdp });
  await applySenderParameters(pc);
}
