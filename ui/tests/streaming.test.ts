import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  applyCodecPreferences,
  applyRemoteAnswer,
  applySenderParameters,
  base64ToBlob,
  browserFrameTrack,
  createUnpaddedPeerConnection,
  NO_SCREEN_CONTENT_PADDING,
  type FrameTrackPlatform,
  rankCodecs,
  runCaptureLoop,
  startWebRtcStreaming,
  type StreamingDeps,
  type StreamingSession,
  decodePaddedBase64,
} from '../src/session/streaming';
import fc from 'fast-check';
import { SessionMedia } from '../src/session/media';
import { createI420Picture } from '../src/session/i420Stream';
import { settle } from './session-fakes';
import type { CapturedFrame } from '../src/bridge';

// ---------------------------------------------------------------------------
// Fakes of the browser's WebRTC and canvas objects, recording what is asked.

const c = (mimeType: string, sdpFmtpLine?: string) => ({ mimeType, clockRate: 90000, ...(sdpFmtpLine ? { sdpFmtpLine } : {}) });

class FakeSender {
  params: any = { transactionId: 't1', encodings: [{ active: true }], rtcp: {}, codecs: [], headerExtensions: [] };
  setCalls: any[] = [];
  rejectPreference = false;
  rejectAll = false;
  constructor(public track: { kind: string } | null) {}
  getParameters() {
    return structuredClone(this.params);
  }
  async setParameters(p: any) {
    this.setCalls.push(structuredClone(p));
    if (this.rejectAll) throw new Error('InvalidModificationError');
    if (this.rejectPreference && 'degradationPreference' in p) throw new Error('NotSupportedError');
  }
}

class FakeTransceiver {
  preferences: any[] | null = null;
  constructor(public sender: FakeSender, public init: any) {}
  setCodecPreferences(codecs: any[]) {
    this.preferences = codecs;
  }
}

class FakeDataChannel {
  onmessage: ((e: any) => void) | null = null;
  constructor(public label: string, public init: any) {}
  close = vi.fn();
}

class FakePeerConnection {
  transceivers: FakeTransceiver[] = [];
  channels: FakeDataChannel[] = [];
  onicecandidate: ((e: any) => void) | null = null;
  localDescription: any = null;
  remoteDescription: any = null;
  failOffer = false;
  holdLocal: Promise<void> | null = null;
  constructor(public config: RTCConfiguration) {}
  addTransceiver(track: any, init: any) {
    const t = new FakeTransceiver(new FakeSender(track), init);
    this.transceivers.push(t);
    return t;
  }
  createDataChannel(label: string, init: any) {
    const dc = new FakeDataChannel(label, init);
    this.channels.push(dc);
    return dc;
  }
  async createOffer(...args: unknown[]) {
    if (args.length) throw new Error('createOffer takes no options here');
    if (this.failOffer) throw new Error('offer failed');
    return { type: 'offer', sdp: 'v=0 fake-offer' };
  }
  async setLocalDescription(d: any) {
    if (this.holdLocal) await this.holdLocal;
    this.localDescription = d;
  }
  async setRemoteDescription(d: any) {
    this.remoteDescription = d;
  }
  getSenders() {
    return this.transceivers.map((t) => t.sender);
  }
  close = vi.fn();
}

class FakeCanvas {
  ctx: any = { imageSmoothingEnabled: true, drawImage: vi.fn() };
  track = { kind: 'video', contentHint: '' };
  captureRates: number[] = [];
  contextOptions: any[] = [];
  noContext = false;
  constructor(public width: number, public height: number) {}
  getContext(_kind: string, options: any) {
    this.contextOptions.push(options);
    return this.noContext ? null : this.ctx;
  }
  captureStream(rate: number) {
    this.captureRates.push(rate);
    const track = this.track;
    return { getVideoTracks: () => [track] } as unknown as MediaStream;
  }
  set size([w, h]: [number, number]) {
    this.width = w;
    this.height = h;
  }
}

function newSession(): StreamingSession {
  return {
    active: true,
    captureLoopRunning: false,
    pc: null,
    controlDc: null,
    canvas: null,
    canvasCtx: null,
    frameTrack: null,
    iceServers: [{ urls: 'stun:10.77.0.1:3478' }],
    sessionId: 'sess-1',
  };
}

function frameOf(width: number, height: number): CapturedFrame {
  return { width, height, monitor_width: width, monitor_height: height, content_type: 'image/jpeg', data_base64: 'AQID' };
}

function harness(over: Partial<StreamingDeps> = {}) {
  const sent: Record<string, any>[] = [];
  const pcs: FakePeerConnection[] = [];
  const canvases: FakeCanvas[] = [];
  const decoded: { blob: Blob; close: ReturnType<typeof vi.fn> }[] = [];
  const deps: StreamingDeps = {
    bridge: { captureScreenFrame: vi.fn(async () => frameOf(1920, 1080)) },
    sendWs: (m) => sent.push(m),
    onControlMessage: vi.fn(),
    createPeerConnection: (config) => {
      const pc = new FakePeerConnection(config);
      pcs.push(pc);
      return pc as unknown as RTCPeerConnection;
    },
    createCanvas: (w, h) => {
      const canvas = new FakeCanvas(w, h);
      canvases.push(canvas);
      return canvas as any;
    },
    createFrameTrack: () => null,
    decodeImage: async (blob) => {
      const bitmap = { blob, close: vi.fn() };
      decoded.push(bitmap);
      return bitmap as any;
    },
    videoCodecCapabilities: () => [c('video/VP8'), c('video/VP9'), c('video/rtx')],
    now: () => Date.now(),
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    ...over,
  };
  return { deps, sent, pcs, canvases, decoded };
}

afterEach(() => {
  vi.useRealTimers();
});

// ---------------------------------------------------------------------------

describe('codec ranking', () => {
  const h264High = c('video/H264', 'level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f');
  const h264HighUpper = c('video/h264', 'PROFILE-LEVEL-ID=640034');
  const h264Base = c('video/H264', 'level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f');
  const h264NoFmtp = c('video/H264');
  const vp9p0 = c('video/VP9', 'profile-id=0');
  const vp9p2 = c('video/VP9', 'profile-id=2');
  const av1 = c('video/AV1');
  const vp8 = c('video/VP8');
  const rtx = c('video/rtx', 'apt=96');
  const red = c('video/red');
  const fec = c('video/ulpfec');

  it.each([
    ['a typical desktop list', [vp8, rtx, vp9p0, rtx, h264Base, h264High, av1, red, fec], [vp9p0, h264High, h264Base, av1, vp8, rtx, rtx, red, fec]],
    ['letter case of MIME type and fmtp is ignored', [c('VIDEO/Vp8'), h264HighUpper, c('Video/vp9')], [c('Video/vp9'), h264HighUpper, c('VIDEO/Vp8')]],
    ['equal ranks keep the platform order (VP9 profiles)', [vp9p2, vp8, vp9p0], [vp9p2, vp9p0, vp8]],
    ['equal ranks keep the platform order (the rest)', [fec, red, vp8, rtx], [vp8, fec, red, rtx]],
    ['H.264 without fmtp is not High', [h264NoFmtp, h264High], [h264High, h264NoFmtp]],
    ['already ordered stays as is', [vp9p0, h264High, h264Base, av1, vp8, rtx], [vp9p0, h264High, h264Base, av1, vp8, rtx]],
    ['no video codec at all', [rtx, red], [rtx, red]],
    ['empty', [], []],
  ])('%s', (_name, input, expected) => {
    const before = [...input];
    expect(rankCodecs(input)).toEqual(expected);
    expect(input).toEqual(before); // a copy is sorted
  });

  it('stability holds on a long list of mixed and equal ranks', () => {
    // Long enough that an unstable sort would show itself.
    const list = Array.from({ length: 60 }, (_, i) => c(['video/rtx', 'video/VP8', 'video/red'][i % 3], `apt=${i}`));
    const vp8s = list.filter((x) => x.mimeType === 'video/VP8');
    const rest = list.filter((x) => x.mimeType !== 'video/VP8');
    const ranked = rankCodecs(list);
    expect(ranked.map((x) => x.sdpFmtpLine)).toEqual([...vp8s, ...rest].map((x) => x.sdpFmtpLine));
  });

  it('sets the ranked list on the transceiver', () => {
    const t = { setCodecPreferences: vi.fn() };
    applyCodecPreferences(t, () => [vp8, rtx, vp9p0]);
    expect(t.setCodecPreferences).toHaveBeenCalledWith([vp9p0, vp8, rtx]);
  });

  it.each([
    ['the transceiver cannot take preferences', {}, () => [vp8]],
    ['the platform cannot list capabilities', { setCodecPreferences: vi.fn() }, () => null],
    ['the capability list is empty', { setCodecPreferences: vi.fn() }, () => []],
  ])('does nothing when %s', (_name, t: any, caps) => {
    expect(() => applyCodecPreferences(t, caps)).not.toThrow();
    if (t.setCodecPreferences) expect(t.setCodecPreferences).not.toHaveBeenCalled();
  });

  it('ignores a refused preference list', () => {
    const t = {
      setCodecPreferences: () => {
        throw new Error('InvalidModificationError');
      },
    };
    expect(() => applyCodecPreferences(t, () => [vp8])).not.toThrow();
  });
});

describe('sender parameters', () => {
  const limits = { maxBitrate: 8_000_000, maxFramerate: 15, scaleResolutionDownBy: 1 };

  it('sets the limits on every encoding of video senders with "maintain-resolution"', async () => {
    const video = new FakeSender({ kind: 'video' });
    video.params.encodings = [{ active: true, maxBitrate: 100 }, { active: true }];
    const audio = new FakeSender({ kind: 'audio' });
    const trackless = new FakeSender(null);
    await applySenderParameters({ getSenders: () => [audio, trackless, video] as any });
    expect(audio.setCalls).toEqual([]);
    expect(trackless.setCalls).toEqual([]);
    expect(video.setCalls).toHaveLength(1);
    expect(video.setCalls[0].degradationPreference).toBe('maintain-resolution');
    expect(video.setCalls[0].transactionId).toBe('t1');
    expect(video.setCalls[0].encodings).toEqual([
      { active: true, ...limits },
      { active: true, ...limits },
    ]);
  });

  it('falls back to the same encodings without a degradation preference', async () => {
    const video = new FakeSender({ kind: 'video' });
    video.rejectPreference = true;
    await applySenderParameters({ getSenders: () => [video] as any });
    expect(video.setCalls).toHaveLength(2);
    expect('degradationPreference' in video.setCalls[1]).toBe(false);
    expect(video.setCalls[1].encodings).toEqual([{ active: true, ...limits }]);
  });

  it('skips a sender without encodings and survives a sender refusing everything', async () => {
    const empty = new FakeSender({ kind: 'video' });
    empty.params.encodings = [];
    const stubborn = new FakeSender({ kind: 'video' });
    stubborn.rejectAll = true;
    const fine = new FakeSender({ kind: 'video' });
    await expect(applySenderParameters({ getSenders: () => [empty, stubborn, fine] as any })).resolves.toBeUndefined();
    expect(empty.setCalls).toEqual([]);
    expect(stubborn.setCalls).toHaveLength(2);
    expect(fine.setCalls).toHaveLength(1);
  });

  it('an answer becomes the remote description, then the limits are applied again', async () => {
    const pc = new FakePeerConnection({});
    pc.addTransceiver({ kind: 'video' }, {});
    await applyRemoteAnswer(pc as any, 'v=0 answer');
    expect(pc.remoteDescription).toEqual({ type: 'answer', sdp: 'v=0 answer' });
    expect(pc.transceivers[0].sender.setCalls).toHaveLength(1);
  });
});

describe('base64ToBlob', () => {
  it('decodes into bytes of the given media type', async () => {
    const blob = base64ToBlob('/9j/4AAQ', 'image/jpeg');
    expect(blob.type).toBe('image/jpeg');
    expect([...new Uint8Array(await blob.arrayBuffer())]).toEqual([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10]);
  });
  it('refuses text that is not base64', () => {
    expect(() => base64ToBlob('not base64!', 'image/jpeg')).toThrow();
  });
  it("reads the native side's padded form in one pass, and any text exactly as the platform's decoder does", async () => {
    const platform = (text: string) => {
      const binary = atob(text);
      return Uint8Array.from(binary, (ch) => ch.charCodeAt(0));
    };
    fc.assert(
      fc.property(fc.uint8Array({ maxLength: 64 }), (bytes) => {
        const text = Buffer.from(bytes).toString('base64');
        expect(decodePaddedBase64(text)).toEqual(bytes);
      }),
    );
    const texts = fc.string({ unit: fc.constantFrom(...'AZaz09+/=', ' ', '\n', '-', '_', 'é', '😀'), maxLength: 12 });
    await fc.assert(
      fc.asyncProperty(texts, async (text) => {
        let expected: Uint8Array | null = null;
        try {
          expected = platform(text);
        } catch {
          expected = null;
        }
        if (expected === null) {
          expect(() => base64ToBlob(text, 'image/jpeg')).toThrow();
        } else {
          expect(new Uint8Array(await base64ToBlob(text, 'image/jpeg').arrayBuffer())).toEqual(expected);
        }
      }),
      { numRuns: 2000 },
    );
  });
});

describe('streaming setup', () => {
  it('builds the canvas, the send-only track, the data channel and sends the offer', async () => {
    vi.useFakeTimers();
    const h = harness();
    const s = newSession();
    await expect(startWebRtcStreaming(s, h.deps)).resolves.toBe(true);

    const canvas = h.canvases[0];
    expect([canvas.width, canvas.height]).toEqual([1920, 1080]);
    expect(canvas.contextOptions).toEqual([{ alpha: false }]);
    expect(canvas.ctx.imageSmoothingEnabled).toBe(false);
    expect(canvas.captureRates).toEqual([15]);
    expect(canvas.track.contentHint).toBe('text');
    expect(s.canvas).toBe(canvas);
    expect(s.canvasCtx).toBe(canvas.ctx);

    const pc = h.pcs[0];
    expect(s.pc).toBe(pc);
    expect(pc.config).toEqual({ iceServers: [{ urls: 'stun:10.77.0.1:3478' }] });
    expect(pc.transceivers).toHaveLength(1);
    const init = pc.transceivers[0].init;
    expect(init.direction).toBe('sendonly');
    expect(init.streams).toHaveLength(1);
    expect(init.sendEncodings).toEqual([{ maxBitrate: 8_000_000, maxFramerate: 15, scaleResolutionDownBy: 1 }]);
    expect(pc.transceivers[0].preferences!.map((x) => x.mimeType)).toEqual(['video/VP9', 'video/VP8', 'video/rtx']);
    expect(pc.transceivers[0].sender.setCalls[0].degradationPreference).toBe('maintain-resolution');

    expect(pc.channels.map((d) => [d.label, d.init])).toEqual([['control', { ordered: true }]]);
    expect(s.controlDc).toBe(pc.channels[0]);
    pc.channels[0].onmessage!({ data: 'x' });
    expect(h.deps.onControlMessage).toHaveBeenCalledWith({ data: 'x' });

    expect(pc.localDescription).toEqual({ type: 'offer', sdp: 'v=0 fake-offer' });
    expect(h.sent).toEqual([{ type: 'webrtc_offer', session_id: 'sess-1', sdp: 'v=0 fake-offer' }]);
    expect(s.captureLoopRunning).toBe(true);
    expect(h.deps.bridge.captureScreenFrame).toHaveBeenCalledWith(2560, 88, 0, 0);

    // Gathered candidates are forwarded in their JSON form; the end of gathering is not.
    const candidate = { candidate: 'candidate:1 1 udp 1 10.77.0.2 5000 typ host', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'u' };
    pc.onicecandidate!({ candidate: { toJSON: () => candidate } });
    pc.onicecandidate!({ candidate: null });
    expect(h.sent.slice(1)).toEqual([{ type: 'webrtc_ice', session_id: 'sess-1', candidate }]);
    s.active = false;
  });

  it('where the platform makes a frame-fed track, it carries the stream and gets every drawn picture', async () => {
    vi.useFakeTimers();
    const track = { kind: 'video', contentHint: '' };
    const pushed: unknown[] = [];
    const frameTrack = {
      stream: { getVideoTracks: () => [track] } as unknown as MediaStream,
      push: (picture: unknown) => void pushed.push(picture),
      close: vi.fn(),
    };
    const h = harness({ createFrameTrack: () => frameTrack });
    const s = newSession();
    await expect(startWebRtcStreaming(s, h.deps)).resolves.toBe(true);
    const canvas = h.canvases[0];
    expect(canvas.captureRates).toEqual([]);
    expect(s.frameTrack).toBe(frameTrack);
    expect(track.contentHint).toBe('text');
    const init = h.pcs[0].transceivers[0].init;
    expect(init.streams).toEqual([frameTrack.stream]);
    await vi.advanceTimersByTimeAsync(1);
    // The picture is drawn on the canvas and handed to the track before it is released.
    expect(canvas.ctx.drawImage).toHaveBeenCalledWith(h.decoded[0], 0, 0, 1920, 1080);
    expect(pushed).toEqual([h.decoded[0]]);
    expect(h.decoded[0].close).toHaveBeenCalledTimes(1);
    s.active = false;
    await vi.runAllTimersAsync();
  });

  // The platform's generator track, with writes the test settles by hand.
  function generatorPlatform(over: Partial<FrameTrackPlatform> = {}, takesMemory = false) {
    const log: string[] = [];
    const writes: { frame: { picture: unknown; timestamp: number; init: unknown }; settle(ok: boolean): void }[] = [];
    let clock = 5;
    class Frame {
      readonly picture: unknown;
      constructor(
        source: unknown,
        readonly init: { timestamp: number },
      ) {
        if (source === 'broken') throw new TypeError('not a picture');
        if (source instanceof Uint8Array && !takesMemory) throw new TypeError('not a picture');
        // The planes' first byte names a memory frame in the log; the probe's is 0.
        this.picture = source instanceof Uint8Array ? `i420 #${source[0]}` : source;
        this.timestamp = init.timestamp;
      }
      timestamp: number;
      close() {
        log.push(`close ${String(this.picture)}`);
      }
    }
    class Generator {
      kind = 'video';
      writable = {
        getWriter: () => ({
          write: (frame: { picture: unknown; timestamp: number; init: unknown }) =>
            new Promise<void>((resolve, reject) => {
              log.push(`write ${String(frame.picture)}`);
              writes.push({ frame, settle: (ok) => (ok ? resolve() : reject(new Error('gone'))) });
            }),
          close: () => {
            log.push('writer.close');
            return Promise.reject(new Error('already errored'));
          },
        }),
      };
      constructor(init: { kind: string }) {
        log.push(`generator ${init.kind}`);
      }
      stop() {
        log.push('track.stop');
      }
    }
    class Stream {
      constructor(readonly tracks: unknown[]) {}
    }
    const platform = {
      MediaStreamTrackGenerator: Generator,
      VideoFrame: Frame,
      MediaStream: Stream,
      performance: { now: () => clock },
      ...over,
    } as unknown as FrameTrackPlatform;
    return { platform, log, writes, tick: (ms: number) => void (clock += ms) };
  }

  it('the frame-fed track takes one picture at a time, closes every frame it made, and ends once', async () => {
    const p = generatorPlatform();
    const track = browserFrameTrack(p.platform)!;
    expect(track).not.toBeNull();
    expect((track.stream as unknown as { tracks: unknown[] }).tracks).toHaveLength(1);
    track.push('a' as unknown as CanvasImageSource);
    // Pushed while 'a' is still being taken: dropped, never made into a frame.
    track.push('b' as unknown as CanvasImageSource);
    expect(p.writes.map((w) => w.frame.picture)).toEqual(['a']);
    expect(p.writes[0].frame.timestamp).toBe(5000);
    p.writes[0].settle(true);
    await settle();
    p.tick(67);
    track.push('c' as unknown as CanvasImageSource);
    expect(p.writes[1].frame.timestamp).toBe(72000);
    // A write the track refuses still frees the frame and the turn.
    p.writes[1].settle(false);
    await settle();
    // A picture the platform cannot make a frame of is skipped without holding the turn.
    track.push('broken' as unknown as CanvasImageSource);
    track.push('d' as unknown as CanvasImageSource);
    p.writes[2].settle(true);
    await settle();
    track.close();
    track.close();
    track.push('e' as unknown as CanvasImageSource);
    expect(p.log).toEqual([
      'generator video',
      'write a',
      'close a',
      'write c',
      'close c',
      'write d',
      'close d',
      'writer.close',
      'track.stop',
    ]);
  });

  it('where frames can be made of memory, the track takes I420 planes as they are, the part shown named only for an odd size', async () => {
    expect(browserFrameTrack(generatorPlatform().platform)!.pushI420).toBeUndefined();
    const p = generatorPlatform({}, true);
    const track = browserFrameTrack(p.platform)!;
    const even = createI420Picture(4, 2);
    even.data[0] = 7;
    expect(track.pushI420!(even)).toBe(true);
    expect(p.writes[0].frame.init).toEqual({ format: 'I420', codedWidth: 4, codedHeight: 2, timestamp: 5000 });
    // One frame at a time, as for drawn pictures.
    expect(track.pushI420!(even)).toBe(false);
    p.writes[0].settle(true);
    await settle();
    const odd = createI420Picture(5, 3);
    odd.data[0] = 9;
    track.pushI420!(odd);
    expect(p.writes[1].frame.init).toEqual({
      format: 'I420',
      codedWidth: 6,
      codedHeight: 4,
      visibleRect: { x: 0, y: 0, width: 5, height: 3 },
      timestamp: 5000,
    });
    expect(p.log).toEqual(['close i420 #0', 'generator video', 'write i420 #7', 'close i420 #7', 'write i420 #9']);
  });

  it.each([
    ['no generator', { MediaStreamTrackGenerator: undefined }],
    ['no video frame', { VideoFrame: undefined }],
    ['no media stream', { MediaStream: undefined }],
  ])('without a frame-fed track on the platform (%s) the canvas stream is used', (_label, over) => {
    expect(browserFrameTrack(generatorPlatform(over as Partial<FrameTrackPlatform>).platform)).toBeNull();
  });

  it('a generator that cannot be made leaves the canvas stream in charge', () => {
    const failing = class {
      constructor() {
        throw new DOMException('not supported', 'NotSupportedError');
      }
    };
    expect(browserFrameTrack(generatorPlatform({ MediaStreamTrackGenerator: failing as never }).platform)).toBeNull();
  });

  it.each([
    ['reads the padding constraint', false, [['cfg', NO_SCREEN_CONTENT_PADDING]]],
    ['refuses a second argument', true, [['cfg', NO_SCREEN_CONTENT_PADDING], ['cfg']]],
  ])('the peer connection asks for no padding, and a web view that %s still gets one', (_label, refuse, calls) => {
    const made: unknown[][] = [];
    const PC = class {
      constructor(...args: unknown[]) {
        made.push(args.map((a) => (a === config ? 'cfg' : a)));
        if (refuse && args.length > 1) throw new TypeError('Failed to construct RTCPeerConnection');
      }
    };
    const config = { iceServers: [] };
    const pc = createUnpaddedPeerConnection(config, PC as never);
    expect(pc).toBeInstanceOf(PC);
    expect(made).toEqual(calls);
  });

  it("the session's media ends the frame-fed track when it closes, once", () => {
    const media = new SessionMedia('s-1', 'ABC-123', [], {} as any);
    const close = vi.fn();
    media.frameTrack = { stream: {} as MediaStream, push: vi.fn(), close };
    media.close();
    media.close();
    expect(close).toHaveBeenCalledTimes(1);
    expect(media.frameTrack).toBeNull();
  });

  it('without a 2D context no peer connection and no offer are made', async () => {
    const h = harness({
      createCanvas: (w, h) => {
        const canvas = new FakeCanvas(w, h);
        canvas.noContext = true;
        return canvas as any;
      },
    });
    const s = newSession();
    await expect(startWebRtcStreaming(s, h.deps)).resolves.toBe(false);
    expect(h.pcs).toHaveLength(0);
    expect(h.sent).toEqual([]);
    expect(s.active).toBe(true);
    expect(s.captureLoopRunning).toBe(false);
  });

  it('a failing offer ends the setup: nothing sent, no loop', async () => {
    const h = harness({
      createPeerConnection: (config) => {
        const pc = new FakePeerConnection(config);
        pc.failOffer = true;
        return pc as any;
      },
    });
    const s = newSession();
    await expect(startWebRtcStreaming(s, h.deps)).resolves.toBe(false);
    expect(h.sent).toEqual([]);
    expect(s.captureLoopRunning).toBe(false);
    expect(h.deps.bridge.captureScreenFrame).not.toHaveBeenCalled();
  });

  it('a stop-all while the local description is set ends the setup without an offer', async () => {
    let release!: () => void;
    const h = harness({
      createPeerConnection: (config) => {
        const pc = new FakePeerConnection(config);
        pc.holdLocal = new Promise((r) => (release = r));
        return pc as any;
      },
    });
    const s = newSession();
    const setup = startWebRtcStreaming(s, h.deps);
    await vi.waitFor(() => expect(release).toBeDefined());
    // what the stop-all does to the streaming fields
    s.active = false;
    s.captureLoopRunning = false;
    s.pc = null;
    s.controlDc = null;
    release();
    await expect(setup).resolves.toBe(false);
    expect(h.sent).toEqual([]);
    expect(s.captureLoopRunning).toBe(false);
  });

  it('a refused content hint and a platform without codec preferences still stream', async () => {
    vi.useFakeTimers();
    const h = harness({ videoCodecCapabilities: () => null });
    const canvasTrack = {
      kind: 'video',
      set contentHint(_v: string) {
        throw new Error('refused');
      },
    };
    h.deps.createCanvas = (w, hh) => {
      const canvas = new FakeCanvas(w, hh);
      canvas.track = canvasTrack as any;
      h.canvases.push(canvas);
      return canvas as any;
    };
    const s = newSession();
    await expect(startWebRtcStreaming(s, h.deps)).resolves.toBe(true);
    expect(h.pcs[0].transceivers[0].preferences).toBeNull();
    expect(h.sent.map((m) => m.type)).toEqual(['webrtc_offer']);
    s.active = false;
  });
});

describe('capture loop', () => {
  function loopHarness(passMs: number, frames: (CapturedFrame | Error)[] = []) {
    vi.useFakeTimers();
    const calls: number[] = [];
    const h = harness();
    let n = 0;
    h.deps.bridge.captureScreenFrame = vi.fn((maxWidth?: number, quality?: number, since?: number) => {
      calls.push(Date.now());
      // These frames are of the whole-frame form: the loop keeps asking since no frame.
      expect([maxWidth, quality, since]).toEqual([2560, 88, 0]);
      const next = frames[n++] ?? frameOf(1920, 1080);
      return new Promise<CapturedFrame>((resolve, reject) =>
        setTimeout(() => (next instanceof Error ? reject(next) : resolve(next)), passMs),
      );
    });
    const s = newSession();
    const canvas = new FakeCanvas(1920, 1080);
    s.canvas = canvas as any;
    s.canvasCtx = canvas.ctx;
    s.captureLoopRunning = true;
    return { ...h, s, canvas, calls };
  }

  it.each([
    // pass length, expected start times of the first four captures
    [100, [0, 115, 230, 345]], // 100 ms pass → 15 ms pause
    [20, [0, 67, 134, 201]], // 20 ms pass → 47 ms pause
    [67, [0, 82, 164, 246]], // exactly one period → still the minimum pause
    [0, [0, 67, 134, 201]],
  ])('a %i ms pass starts captures at %j', async (passMs, starts) => {
    const h = loopHarness(passMs);
    const start = Date.now();
    const loop = runCaptureLoop(h.s, h.deps);
    await vi.advanceTimersByTimeAsync(starts[3] + 1);
    expect(h.calls.map((t) => t - start)).toEqual(starts);
    h.s.captureLoopRunning = false;
    await vi.runAllTimersAsync();
    await loop;
  });

  it('failed captures and undecodable frames are skipped at the normal pace', async () => {
    const h = loopHarness(20, [new Error('refused'), frameOf(1920, 1080), frameOf(1920, 1080)]);
    let decodes = 0;
    h.deps.decodeImage = async () => {
      decodes++;
      if (decodes === 1) throw new Error('bad jpeg');
      return { close: vi.fn() } as any;
    };
    const start = Date.now();
    const loop = runCaptureLoop(h.s, h.deps);
    await vi.advanceTimersByTimeAsync(3 * 67 + 20);
    expect(h.calls.map((t) => t - start)).toEqual([0, 67, 134, 201]);
    expect(h.canvas.ctx.drawImage).toHaveBeenCalledTimes(2); // frames 3 and 4
    h.s.active = false;
    await vi.runAllTimersAsync();
    await loop;
  });

  it('the canvas follows the frame size, keeps smoothing off, and each bitmap is released', async () => {
    const h = loopHarness(10, [frameOf(1366, 768), frameOf(1366, 768), frameOf(2560, 1440)]);
    const loop = runCaptureLoop(h.s, h.deps);
    await vi.advanceTimersByTimeAsync(11);
    expect([h.canvas.width, h.canvas.height]).toEqual([1366, 768]);
    expect(h.canvas.ctx.drawImage).toHaveBeenLastCalledWith(h.decoded[0], 0, 0, 1366, 768);
    expect(h.canvas.ctx.imageSmoothingEnabled).toBe(false);
    h.canvas.ctx.imageSmoothingEnabled = true; // as a real resize would reset it
    await vi.advanceTimersByTimeAsync(67);
    expect(h.canvas.ctx.imageSmoothingEnabled).toBe(true); // same size: untouched
    await vi.advanceTimersByTimeAsync(67);
    expect([h.canvas.width, h.canvas.height]).toEqual([2560, 1440]);
    expect(h.canvas.ctx.imageSmoothingEnabled).toBe(false);
    expect(h.decoded).toHaveLength(3);
    expect(h.decoded.every((b) => b.close.mock.calls.length === 1)).toBe(true);
    expect(h.decoded[2].blob.type).toBe('image/jpeg');
    expect(new Uint8Array(await h.decoded[2].blob.arrayBuffer())).toEqual(new Uint8Array([1, 2, 3]));
    h.s.active = false;
    await vi.runAllTimersAsync();
    await loop;
  });

  it('a frame that arrives after the stop is discarded and the loop ends', async () => {
    const h = loopHarness(50);
    const loop = runCaptureLoop(h.s, h.deps);
    await vi.advanceTimersByTimeAsync(10);
    h.s.captureLoopRunning = false;
    await vi.advanceTimersByTimeAsync(1000);
    await loop;
    expect(h.calls).toHaveLength(1);
    expect(h.canvas.ctx.drawImage).not.toHaveBeenCalled();
  });

  it('never overlaps itself: a loop asleep across a stop and restart does not run beside the new one', async () => {
    const h = loopHarness(20);
    const first = runCaptureLoop(h.s, h.deps);
    await vi.advanceTimersByTimeAsync(30); // first loop now sleeps until t=67
    h.s.captureLoopRunning = false; // stop-all ...
    h.s.active = true; // ... and a new session right away
    h.s.captureLoopRunning = true;
    const second = runCaptureLoop(h.s, h.deps); // captures at t=30
    await vi.advanceTimersByTimeAsync(300);
    const start = h.calls[0];
    expect(h.calls.map((t) => t - start)).toEqual([0, 30, 97, 164, 231, 298]);
    h.s.active = false;
    await vi.runAllTimersAsync();
    await Promise.all([first, second]);
  });

  it('without a canvas the loop captures but draws nothing', async () => {
    const h = loopHarness(5);
    h.s.canvas = null;
    h.s.canvasCtx = null;
    const loop = runCaptureLoop(h.s, h.deps);
    await vi.advanceTimersByTimeAsync(70);
    expect(h.calls).toHaveLength(2);
    expect(h.decoded).toHaveLength(0);
    h.s.active = false;
    await vi.runAllTimersAsync();
    await loop;
  });
});
