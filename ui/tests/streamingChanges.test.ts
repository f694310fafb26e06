// The stream carries only changes: the page draws the native side's pieces
// onto the canvas at their places, hands the track a frame only when
// something changed, and refreshes the track on a still screen.
import { afterEach, describe, expect, it, vi } from 'vitest';
import fc from 'fast-check';
import {
  KEY_FRAME_WATCH_MS,
  runCaptureLoop,
  TRACK_REFRESH_MS,
  TRACK_SETTLE_PASSES,
  type StreamingDeps,
  type StreamingSession,
} from '../src/session/streaming';
import type { CapturedFrame, FrameRegion } from '../src/bridge';

// A picture is a grid of numbers, one a pixel; "JPEG" pieces are that grid as JSON in base64.
interface Grid {
  width: number;
  height: number;
  px: number[];
}
const grid = (width: number, height: number, value = 0): Grid => ({ width, height, px: new Array(width * height).fill(value) });
const encode = (g: Grid) => Buffer.from(JSON.stringify(g)).toString('base64');
function crop(g: Grid, x: number, y: number, w: number, h: number): Grid {
  const out = grid(w, h);
  for (let j = 0; j < h; j++) for (let i = 0; i < w; i++) out.px[j * w + i] = g.px[(y + j) * g.width + x + i];
  return out;
}

class PixelCanvas {
  picture: Grid;
  /** When the canvas was drawn onto itself (the capture stream's refresh where no track takes frames). */
  selfDraws: number[] = [];
  ctx = {
    imageSmoothingEnabled: false,
    drawImage: (image: any, ...at: number[]) => {
      if (image === this) {
        // One pixel onto itself, in place: the picture stays as it is.
        const [sx, sy, sw, sh, dx, dy, dw, dh] = at;
        expect([sx, sy, sw, sh, dx, dy, dw, dh]).toEqual([0, 0, 1, 1, 0, 0, 1, 1]);
        this.selfDraws.push(Date.now());
        return;
      }
      const [dx, dy, dw, dh] = at;
      const src: Grid = image.grid;
      expect([src.width, src.height]).toEqual([dw, dh]);
      for (let j = 0; j < dh; j++) for (let i = 0; i < dw; i++) this.picture.px[(dy + j) * this.picture.width + dx + i] = src.px[j * dw + i];
    },
  };
  constructor(width: number, height: number) {
    this.picture = grid(width, height, -1);
  }
  get width() {
    return this.picture.width;
  }
  set width(w: number) {
    this.picture = grid(w, this.picture.height, -1);
  }
  get height() {
    return this.picture.height;
  }
  set height(h: number) {
    this.picture = grid(this.picture.width, h, -1);
  }
  getContext() {
    return this.ctx;
  }
  captureStream(): MediaStream {
    throw new Error('not used');
  }
}

// The native side as the page sees it: answers what changed since the frame
// the caller holds, as the bounding box of what differs (or several boxes
// when asked to split), a whole frame for any other `since`.
class FakeNative {
  screen = grid(8, 6, 0);
  private sent: Grid | null = null;
  private id = 0;
  calls: (number | undefined)[] = [];
  splitRegions = false;
  frame(since?: number): CapturedFrame {
    this.calls.push(since);
    const base = { width: this.screen.width, height: this.screen.height, monitor_width: 0, monitor_height: 0, content_type: 'image/jpeg' };
    const sent = this.sent;
    const current = since !== undefined && since !== 0 && since === this.id && sent !== null;
    if (!current || sent.width !== this.screen.width || sent.height !== this.screen.height) {
      this.sent = structuredClone(this.screen);
      return { ...base, data_base64: encode(this.screen), frame: ++this.id, change: 'whole', regions: [] };
    }
    const changed: [number, number][] = [];
    this.screen.px.forEach((v, i) => {
      if (v !== sent.px[i]) changed.push([i % this.screen.width, Math.floor(i / this.screen.width)]);
    });
    if (changed.length === 0) return { ...base, data_base64: '', frame: this.id, change: 'unchanged', regions: [] };
    const boxes = this.splitRegions ? changed.map(([x, y]) => [x, y, x, y]) : [[
      Math.min(...changed.map((p) => p[0])), Math.min(...changed.map((p) => p[1])),
      Math.max(...changed.map((p) => p[0])), Math.max(...changed.map((p) => p[1])),
    ]];
    const regions: FrameRegion[] = boxes.map(([x0, y0, x1, y1]) => ({
      x: x0, y: y0, width: x1 - x0 + 1, height: y1 - y0 + 1,
      data_base64: encode(crop(this.screen, x0, y0, x1 - x0 + 1, y1 - y0 + 1)),
    }));
    this.sent = structuredClone(this.screen);
    return { ...base, data_base64: '', frame: ++this.id, change: 'regions', regions };
  }
}

// The native side's hold: an "unchanged" asked with a wait is answered once
// the screen changes (poke) or the wait runs out.
class HoldingNative extends FakeNative {
  waits: (number | undefined)[] = [];
  private wake: (() => void) | null = null;
  ask(since?: number, wait?: number): Promise<CapturedFrame> {
    this.waits.push(wait);
    const now = this.frame(since);
    if (now.change !== 'unchanged' || !wait) return Promise.resolve(now);
    this.calls.pop();
    return new Promise((resolve) => {
      const answer = () => {
        clearTimeout(timer);
        this.wake = null;
        resolve(this.frame(since));
      };
      const timer = setTimeout(answer, wait);
      this.wake = answer;
    });
  }
  poke() {
    this.wake?.();
  }
}

function setup(native: FakeNative, takes: (at: number) => boolean = () => true, withTrack = true, pc: unknown = null) {
  vi.useFakeTimers();
  const canvas = new PixelCanvas(1920, 1080);
  const started = Date.now();
  const pushed: number[] = [];
  let undecodable = false;
  const session: StreamingSession = {
    active: true, captureLoopRunning: true, pc: pc as RTCPeerConnection | null, controlDc: null,
    canvas: canvas as any, canvasCtx: canvas.ctx as any,
    frameTrack: withTrack
      ? {
          stream: {} as MediaStream,
          push: () => {
            pushed.push(Date.now());
            return takes(Date.now() - started);
          },
          close: () => undefined,
        }
      : null,
    iceServers: [], sessionId: 's',
  };
  const ask = (_w?: number, _q?: number, since?: number, wait?: number) =>
    native instanceof HoldingNative ? native.ask(since, wait) : Promise.resolve(native.frame(since));
  const deps = {
    bridge: { captureScreenFrame: vi.fn(ask) },
    decodeImage: async (blob: Blob) => {
      if (undecodable) {
        undecodable = false;
        throw new Error('bad jpeg');
      }
      return { grid: JSON.parse(Buffer.from(await blob.arrayBuffer()).toString()), close: vi.fn() } as any;
    },
    now: () => Date.now(),
    sleep: (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)),
  } as unknown as StreamingDeps;
  const loop = runCaptureLoop(session, deps);
  return { canvas, pushed, session, deps, loop, breakNextDecode: () => (undecodable = true) };
}

afterEach(() => vi.useRealTimers());

describe('a stream of changes', () => {
  it('the canvas equals the screen after any sequence of partial updates, lost answers and bad pieces', async () => {
    await fc.assert(
      fc.asyncProperty(
        fc.array(
          fc.oneof(
            fc.record({ kind: fc.constant('paint' as const), x: fc.nat(7), y: fc.nat(5), w: fc.integer({ min: 1, max: 4 }), h: fc.integer({ min: 1, max: 3 }), v: fc.nat(9) }),
            fc.record({ kind: fc.constant('resize' as const), w: fc.integer({ min: 2, max: 9 }), h: fc.integer({ min: 2, max: 7 }) }),
            fc.record({ kind: fc.constant('badPiece' as const) }),
            fc.record({ kind: fc.constant('split' as const), on: fc.boolean() }),
          ),
          { maxLength: 12 },
        ),
        async (steps) => {
          const native = new FakeNative();
          const h = setup(native);
          try {
          await vi.advanceTimersByTimeAsync(1);
          for (const step of steps) {
            if (step.kind === 'paint') {
              for (let j = step.y; j < Math.min(step.y + step.h, native.screen.height); j++)
                for (let i = step.x; i < Math.min(step.x + step.w, native.screen.width); i++) native.screen.px[j * native.screen.width + i] = step.v;
            } else if (step.kind === 'resize') {
              native.screen = grid(step.w, step.h, 3);
            } else if (step.kind === 'badPiece') {
              h.breakNextDecode();
            } else {
              native.splitRegions = step.on;
            }
            await vi.advanceTimersByTimeAsync(67);
          }
          // Two more passes: a piece that could not be drawn is made good by a whole frame.
          await vi.advanceTimersByTimeAsync(2 * 67);
          expect(h.canvas.picture).toEqual(native.screen);
          } finally {
            h.session.active = false;
            await vi.runAllTimersAsync();
            await h.loop;
          }
        },
      ),
      { numRuns: 25 },
    );
  }, 60_000);

  it('asks with the frame it holds and sends pieces, not whole frames, after the first', async () => {
    const native = new FakeNative();
    const h = setup(native);
    await vi.advanceTimersByTimeAsync(1);
    native.screen.px[3] = 7;
    await vi.advanceTimersByTimeAsync(67);
    expect(native.calls).toEqual([0, 1]);
    expect(h.canvas.picture).toEqual(native.screen);
    h.session.active = false;
    await vi.runAllTimersAsync();
  });

  it('a still screen hands the track the frame (and one repeat), then one refresh every 2 s', async () => {
    const native = new FakeNative();
    const h = setup(native);
    const start = Date.now();
    await vi.advanceTimersByTimeAsync(5000);
    // Passes every 67 ms: the whole frame at 0 and on the next pass (67),
    // then the first pass 2000 ms after the last frame (2077), and 4087.
    expect([TRACK_REFRESH_MS, TRACK_SETTLE_PASSES]).toEqual([2000, 1]);
    expect(h.pushed.map((t) => t - start)).toEqual([0, 67, 2077, 4087]);
    // A change is handed at once, and repeated the same way.
    native.screen.px[0] = 5;
    const before = h.pushed.length;
    await vi.advanceTimersByTimeAsync(67 * 10);
    const after = h.pushed.slice(before);
    expect(after.map((t) => t - after[0])).toEqual([0, 67]);
    h.session.active = false;
    await vi.runAllTimersAsync();
  });

  it('a refresh the track could not take yet is handed again on the next pass', async () => {
    const native = new FakeNative();
    const h = setup(native, (t) => t !== 2077);
    const start = Date.now();
    await vi.advanceTimersByTimeAsync(3000);
    expect(h.pushed.map((t) => t - start)).toEqual([0, 67, 2077, 2144]);
    h.session.active = false;
    await vi.runAllTimersAsync();
  });

  it('where no track takes frames, the canvas stream gets the same repeats and refresh, the picture untouched', async () => {
    const native = new FakeNative();
    const h = setup(native, () => true, false);
    const start = Date.now();
    await vi.advanceTimersByTimeAsync(5000);
    // As the track's pushes above, but the first frame is the drawing itself.
    expect(h.canvas.selfDraws.map((t) => t - start)).toEqual([67, 2077, 4087]);
    expect(h.canvas.picture).toEqual(native.screen);
    h.session.active = false;
    await vi.runAllTimersAsync();
  });

  it("a console's key-frame request on a still screen gets the picture within a look, not at the next refresh", async () => {
    const native = new HoldingNative();
    // The sender's statistics as the platform reports them: requests counted on the video sender.
    const asked = { pli: 0, fir: 0 };
    const videoSender = {
      track: { kind: 'video' },
      getStats: async () => new Map([['o', { type: 'outbound-rtp', kind: 'video', pliCount: asked.pli, firCount: asked.fir }]]),
    };
    const pc = { getSenders: () => [{ track: { kind: 'audio' }, getStats: async () => new Map() }, videoSender] };
    const h = setup(native, () => true, true, pc);
    const start = Date.now();
    await vi.advanceTimersByTimeAsync(1000);
    const settled = h.pushed.length;
    // Held on a still screen: nothing more until a request comes.
    await vi.advanceTimersByTimeAsync(500);
    expect(h.pushed.length).toBe(settled);
    asked.pli++;
    const at = Date.now();
    await vi.advanceTimersByTimeAsync(KEY_FRAME_WATCH_MS);
    expect(h.pushed.length).toBe(settled + 1);
    expect(h.pushed.at(-1)! - at).toBeLessThanOrEqual(KEY_FRAME_WATCH_MS);
    asked.fir++;
    await vi.advanceTimersByTimeAsync(KEY_FRAME_WATCH_MS);
    expect(h.pushed.length).toBe(settled + 2);
    // The picture handed is the screen, and the refresh keeps its pace from the last hand.
    expect(h.canvas.picture).toEqual(native.screen);
    await vi.advanceTimersByTimeAsync(TRACK_REFRESH_MS + 100);
    expect(h.pushed.length).toBe(settled + 3);
    expect(h.pushed.at(-1)! - start).toBeGreaterThan(at - start + TRACK_REFRESH_MS);
    h.session.active = false;
    await vi.runAllTimersAsync();
  });

  it('on a still screen the loop lets the native side wait for a change until the refresh is due', async () => {
    const native = new HoldingNative();
    const h = setup(native);
    const start = Date.now();
    await vi.advanceTimersByTimeAsync(5000);
    // The frame and its repeat ask without waiting; then each pass
    // waits until the next refresh, so a still screen takes a few passes in
    // 5 s rather than seventy-five, and the refresh keeps its pace.
    expect(native.waits.slice(0, 3)).toEqual([0, 0, 1933]);
    expect(native.waits.length).toBeLessThanOrEqual(9);
    expect(h.pushed.map((t) => t - start)).toEqual([0, 67, 2067, 4067]);

    // A change during a wait is drawn and handed at once.
    native.screen.px[2] = 9;
    const poked = Date.now();
    native.poke();
    await vi.advanceTimersByTimeAsync(1);
    expect(h.pushed.at(-1)).toBe(poked);
    expect(h.canvas.picture).toEqual(native.screen);
    h.session.active = false;
    native.poke();
    await vi.runAllTimersAsync();
  });
});
