// The stream's binary channel: I420 pieces patched into the picture the
// page holds, and handed to the track as planes.
import { afterEach, describe, expect, it, vi } from 'vitest';
import fc from 'fast-check';
import {
  applyStreamUpdate,
  createI420Picture,
  i420Bytes,
  parseStreamMessage,
  STREAM_MESSAGE_MAGIC,
  type I420Picture,
  type StreamMove,
} from '../src/session/i420Stream';
import { runCaptureLoop, type StreamingDeps, type StreamingSession } from '../src/session/streaming';
import type { CapturedFrame } from '../src/bridge';

interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** A message as the native side writes it; with moves, of kind 3. */
function message(
  kind: number,
  frame: number,
  width: number,
  height: number,
  pieces: (Box & { planes: Uint8Array })[],
  moves: StreamMove[] = [],
): ArrayBuffer {
  const planes = pieces.reduce((n, p) => n + p.planes.length, 0);
  const table = moves.length > 0 ? 4 + 24 * moves.length : 0;
  const out = new Uint8Array(36 + 16 * pieces.length + table + planes);
  const view = new DataView(out.buffer);
  const words = [STREAM_MESSAGE_MAGIC, kind, frame % 2 ** 32, Math.floor(frame / 2 ** 32), width, height, width, height, pieces.length];
  pieces.forEach((p) => words.push(p.x, p.y, p.width, p.height));
  if (moves.length > 0) {
    words.push(moves.length);
    moves.forEach((m) => words.push(m.x, m.y, m.width, m.height, m.toX, m.toY));
  }
  words.forEach((w, i) => view.setUint32(4 * i, w, true));
  let at = 36 + 16 * pieces.length + table;
  for (const p of pieces) {
    out.set(p.planes, at);
    at += p.planes.length;
  }
  return out.buffer;
}

/** The screen as the native side converts it: planes with a value per sample. */
class Screen {
  y: Uint8Array;
  u: Uint8Array;
  v: Uint8Array;
  constructor(
    readonly width: number,
    readonly height: number,
  ) {
    const cw = Math.ceil(width / 2);
    const ch = Math.ceil(height / 2);
    this.y = new Uint8Array(width * height).fill(16);
    this.u = new Uint8Array(cw * ch).fill(128);
    this.v = new Uint8Array(cw * ch).fill(128);
  }
  get cw() {
    return Math.ceil(this.width / 2);
  }
  paint(box: Box, value: number) {
    for (let j = box.y; j < box.y + box.height; j++) for (let i = box.x; i < box.x + box.width; i++) this.y[j * this.width + i] = value;
    for (let j = box.y >> 1; j <= (box.y + box.height - 1) >> 1; j++)
      for (let i = box.x >> 1; i <= (box.x + box.width - 1) >> 1; i++) {
        this.u[j * this.cw + i] = value ^ 0x55;
        this.v[j * this.cw + i] = value ^ 0xaa;
      }
  }
  /** What a scroll does: the rectangle (even places and sides) shows again at (toX, toY). */
  move(m: StreamMove) {
    const before = { y: this.y.slice(), u: this.u.slice(), v: this.v.slice() };
    for (let j = 0; j < m.height; j++)
      for (let i = 0; i < m.width; i++) this.y[(m.toY + j) * this.width + m.toX + i] = before.y[(m.y + j) * this.width + m.x + i];
    for (let j = 0; j < m.height / 2; j++)
      for (let i = 0; i < m.width / 2; i++) {
        const to = (m.toY / 2 + j) * this.cw + m.toX / 2 + i;
        const from = (m.y / 2 + j) * this.cw + m.x / 2 + i;
        this.u[to] = before.u[from];
        this.v[to] = before.v[from];
      }
  }
  /** A piece's planes; the box starts at even coordinates. */
  planes(box: Box): Uint8Array {
    const out = new Uint8Array(i420Bytes(box.width, box.height));
    let at = 0;
    for (let j = 0; j < box.height; j++) for (let i = 0; i < box.width; i++) out[at++] = this.y[(box.y + j) * this.width + box.x + i];
    const cw = Math.ceil(box.width / 2);
    const ch = Math.ceil(box.height / 2);
    for (const plane of [this.u, this.v])
      for (let j = 0; j < ch; j++) for (let i = 0; i < cw; i++) out[at++] = plane[(box.y / 2 + j) * this.cw + box.x / 2 + i];
    return out;
  }
}

/** The shown part of a held picture, in the screen's plane layout. */
function shown(picture: I420Picture): { y: number[]; u: number[]; v: number[] } {
  const { width, height, codedWidth, codedHeight, data } = picture;
  const cw = Math.ceil(width / 2);
  const ch = Math.ceil(height / 2);
  const y: number[] = [];
  const u: number[] = [];
  const v: number[] = [];
  for (let j = 0; j < height; j++) y.push(...data.subarray(j * codedWidth, j * codedWidth + width));
  const luma = codedWidth * codedHeight;
  const chroma = (codedWidth / 2) * (codedHeight / 2);
  for (let j = 0; j < ch; j++) {
    u.push(...data.subarray(luma + (j * codedWidth) / 2, luma + (j * codedWidth) / 2 + cw));
    v.push(...data.subarray(luma + chroma + (j * codedWidth) / 2, luma + chroma + (j * codedWidth) / 2 + cw));
  }
  return { y, u, v };
}

describe('the binary message', () => {
  const screen = new Screen(6, 4);
  screen.paint({ x: 2, y: 0, width: 3, height: 3 }, 200);
  const piece = { x: 2, y: 0, width: 3, height: 3 };
  const good = message(1, 2 ** 40 + 7, 6, 4, [{ ...piece, planes: screen.planes(piece) }]);

  it('reads what the native side wrote', () => {
    const update = parseStreamMessage(good)!;
    expect(update).toMatchObject({ change: 'regions', frame: 2 ** 40 + 7, width: 6, height: 4, pieces: [{ ...piece, offset: 52 }] });
    expect(parseStreamMessage(message(0, 3, 6, 4, []))!.change).toBe('unchanged');
  });

  const bytes = (edit: (b: Uint8Array) => void, from = good) => {
    const b = new Uint8Array(from.slice(0));
    edit(b);
    return b.buffer;
  };
  const word = (at: number, value: number) => (b: Uint8Array) => new DataView(b.buffer).setUint32(at, value, true);
  it.each([
    ['shorter than its header', good.slice(0, 35)],
    ['another magic', bytes(word(0, 0x31464c57))],
    ['an unknown kind', bytes(word(4, 3))],
    ['a frame id beyond what a number holds', bytes(word(12, 2 ** 21))],
    ['no size', bytes(word(16, 0))],
    ['a piece at an odd column', bytes(word(36, 1))],
    ['a piece past the right edge', bytes(word(44, 5))],
    ['a piece past the bottom', bytes(word(40, 2))],
    ['an empty piece', bytes(word(48, 0))],
    ['a byte short of its planes', good.slice(0, good.byteLength - 1)],
    ['a byte more than its planes', message(1, 1, 6, 4, [{ ...piece, planes: new Uint8Array(i420Bytes(3, 3) + 1) }])],
    ['more pieces than its length holds', bytes(word(32, 1_000_000))],
    ['"unchanged" with pieces', bytes(word(4, 0))],
    ['a whole frame that does not cover the picture', bytes(word(4, 2))],
    ['an unknown kind beyond moves', bytes(word(4, 4))],
    ['moves but no move table', bytes(word(4, 3))],
    ...(
      [
        ['a move at an odd row', { x: 0, y: 1, width: 2, height: 2, toX: 0, toY: 0 }],
        ['a move of odd width', { x: 0, y: 0, width: 3, height: 2, toX: 2, toY: 0 }],
        ['a move past the right edge', { x: 0, y: 0, width: 4, height: 2, toX: 4, toY: 0 }],
        ['a move from past the bottom', { x: 0, y: 2, width: 2, height: 4, toX: 0, toY: 0 }],
        ['an empty move', { x: 0, y: 0, width: 0, height: 2, toX: 0, toY: 2 }],
      ] as [string, StreamMove][]
    ).map(([label, m]): [string, ArrayBuffer] => [label, message(3, 1, 6, 4, [{ ...piece, planes: screen.planes(piece) }], [m])]),
    ['more moves than its length holds', bytes(word(36, 1_000_000), message(3, 1, 6, 4, [], [{ x: 0, y: 0, width: 2, height: 2, toX: 0, toY: 2 }]))],
    ['a move table cut short', message(3, 1, 6, 4, [], [{ x: 0, y: 0, width: 2, height: 2, toX: 0, toY: 2 }]).slice(0, 36 + 4 + 20)],
  ])('refuses a message with %s', (_label, buffer) => {
    expect(parseStreamMessage(buffer)).toBeNull();
  });

  it('the held picture equals the screen after any sequence of pieces, odd sizes included', () => {
    fc.assert(
      fc.property(
        fc.integer({ min: 1, max: 9 }),
        fc.integer({ min: 1, max: 7 }),
        fc.array(fc.record({ x: fc.nat(8), y: fc.nat(6), w: fc.integer({ min: 1, max: 5 }), h: fc.integer({ min: 1, max: 4 }), v: fc.nat(255) }), {
          maxLength: 10,
        }),
        (width, height, paints) => {
          const s = new Screen(width, height);
          const whole = { x: 0, y: 0, width, height };
          let held = applyStreamUpdate(null, parseStreamMessage(message(2, 1, width, height, [{ ...whole, planes: s.planes(whole) }]))!);
          for (const [n, p] of paints.entries()) {
            // The native side's pieces start at even places and end at even
            // places or the picture's edge, as its 32-pixel tiles do.
            const x = Math.min(p.x, width - 1) & ~1;
            const y = Math.min(p.y, height - 1) & ~1;
            const box = {
              x,
              y,
              width: Math.min(width, (x + p.w + 1) & ~1) - x,
              height: Math.min(height, (y + p.h + 1) & ~1) - y,
            };
            s.paint(box, p.v);
            held = applyStreamUpdate(held, parseStreamMessage(message(1, n + 2, width, height, [{ ...box, planes: s.planes(box) }]))!);
          }
          expect(shown(held!)).toEqual({ y: [...s.y], u: [...s.u], v: [...s.v] });
        },
      ),
      { numRuns: 200 },
    );
  });

  it('takes as many moves as a scroll between windows makes, and moves alone', () => {
    // A scroll seen between windows standing over it: a move for each part.
    const moves = Array.from({ length: 40 }, (_, i) => ({ x: (i % 4) * 2, y: 2, width: 2, height: 2, toX: (i % 4) * 2, toY: 0 }));
    const update = parseStreamMessage(message(3, 5, 8, 4, [], moves))!;
    expect(update).toMatchObject({ change: 'regions', pieces: [] });
    expect(update.moves).toHaveLength(40);
  });

  it('the held picture equals the screen after any sequence of scrolls and the pieces they uncover', () => {
    const even = (n: number) => n & ~1;
    fc.assert(
      fc.property(
        fc.integer({ min: 2, max: 12 }),
        fc.integer({ min: 2, max: 12 }),
        fc.array(
          fc.record({
            x: fc.nat(11),
            y: fc.nat(11),
            w: fc.integer({ min: 2, max: 12 }),
            h: fc.integer({ min: 2, max: 12 }),
            toX: fc.nat(11),
            toY: fc.nat(11),
            paint: fc.record({ x: fc.nat(11), y: fc.nat(11), v: fc.nat(255) }),
          }),
          { maxLength: 8 },
        ),
        (width, height, steps) => {
          const s = new Screen(width, height);
          for (let j = 0; j < height; j++) for (let i = 0; i < width; i++) s.paint({ x: i, y: j, width: 1, height: 1 }, (i * 31 + j * 17) & 0xff);
          const whole = { x: 0, y: 0, width, height };
          let held = applyStreamUpdate(null, parseStreamMessage(message(2, 1, width, height, [{ ...whole, planes: s.planes(whole) }]))!);
          for (const [n, step] of steps.entries()) {
            // Overlapping moves included, up and down, left and right.
            const w = Math.min(even(step.w), even(width));
            const h = Math.min(even(step.h), even(height));
            if (w === 0 || h === 0) continue;
            const m = {
              x: Math.min(even(step.x), even(width - w)),
              y: Math.min(even(step.y), even(height - h)),
              width: w,
              height: h,
              toX: Math.min(even(step.toX), even(width - w)),
              toY: Math.min(even(step.toY), even(height - h)),
            };
            s.move(m);
            const box = { x: even(Math.min(step.paint.x, width - 1)), y: even(Math.min(step.paint.y, height - 1)), width: 1, height: 1 };
            s.paint(box, step.paint.v);
            held = applyStreamUpdate(held, parseStreamMessage(message(3, n + 2, width, height, [{ ...box, planes: s.planes(box) }], [m]))!);
          }
          expect(shown(held!)).toEqual({ y: [...s.y], u: [...s.u], v: [...s.v] });
        },
      ),
      { numRuns: 300 },
    );
  });

  it('pieces for another size are not applied; a whole frame of a new size starts a new picture', () => {
    const held = createI420Picture(6, 4);
    const other = new Screen(8, 4);
    const box = { x: 0, y: 0, width: 2, height: 2 };
    expect(applyStreamUpdate(held, parseStreamMessage(message(1, 2, 8, 4, [{ ...box, planes: other.planes(box) }]))!)).toBeNull();
    const whole = { x: 0, y: 0, width: 8, height: 4 };
    other.paint(whole, 90);
    const next = applyStreamUpdate(held, parseStreamMessage(message(2, 3, 8, 4, [{ ...whole, planes: other.planes(whole) }]))!)!;
    expect([next.width, next.height]).toEqual([8, 4]);
    expect(shown(next).y).toEqual(new Array(32).fill(90));
  });
});

describe('the capture loop on the binary channel', () => {
  afterEach(() => vi.useRealTimers());

  // The native side: a whole frame for any `since` but the last it answered, then pieces or "unchanged".
  function setup(channel: 'works' | 'missing' | 'fails at first' | 'fails later') {
    vi.useFakeTimers();
    const screen = new Screen(6, 4);
    let id = 0;
    let dirty: Box | null = null;
    let calls = 0;
    const captureStreamMessage = vi.fn(async (_maxWidth: number, since: number) => {
      calls++;
      if (channel === 'fails at first' || (channel === 'fails later' && calls === 3)) throw new Error('channel down');
      if (since !== id || id === 0) {
        dirty = null;
        const whole = { x: 0, y: 0, width: 6, height: 4 };
        return message(2, ++id, 6, 4, [{ ...whole, planes: screen.planes(whole) }]);
      }
      if (dirty === null) return message(0, id, 6, 4, []);
      const box: Box = dirty;
      dirty = null;
      return message(1, ++id, 6, 4, [{ ...box, planes: screen.planes(box) }]);
    });
    const jpeg: CapturedFrame = { width: 6, height: 4, monitor_width: 6, monitor_height: 4, content_type: 'image/jpeg', data_base64: 'AA==', frame: 1, change: 'whole', regions: [] };
    const captureScreenFrame = vi.fn(async () => jpeg);
    const handed: { y: number[] }[] = [];
    const drawn: unknown[] = [];
    const session: StreamingSession = {
      active: true,
      captureLoopRunning: true,
      pc: null,
      controlDc: null,
      canvas: { width: 6, height: 4 } as any,
      canvasCtx: { imageSmoothingEnabled: false, drawImage: (image: unknown) => drawn.push(image) } as any,
      frameTrack: {
        stream: {} as MediaStream,
        push: (picture: unknown) => {
          drawn.push(picture);
          return true;
        },
        pushI420: (picture: I420Picture) => {
          handed.push({ y: shown(picture).y });
          return true;
        },
        close: () => undefined,
      },
      iceServers: [],
      sessionId: 's',
    };
    const deps = {
      bridge: channel === 'missing' ? { captureScreenFrame } : { captureScreenFrame, captureStreamMessage },
      decodeImage: async () => ({ close: () => undefined }),
      now: () => Date.now(),
      sleep: (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)),
    } as unknown as StreamingDeps;
    const loop = runCaptureLoop(session, deps);
    const paint = (box: Box, value: number) => {
      screen.paint(box, value);
      dirty = box;
    };
    const stop = async () => {
      session.active = false;
      await vi.runAllTimersAsync();
      await loop;
    };
    return { screen, handed, drawn, captureStreamMessage, captureScreenFrame, paint, stop };
  }

  it('hands the track the planes: the whole frame, then each change patched in, and nothing is drawn', async () => {
    const h = setup('works');
    await vi.advanceTimersByTimeAsync(1);
    h.paint({ x: 2, y: 2, width: 2, height: 2 }, 99);
    await vi.advanceTimersByTimeAsync(67 * 6);
    expect(h.handed[0].y).toEqual(new Array(24).fill(16));
    expect(h.handed.at(-1)!.y).toEqual([...h.screen.y]);
    expect(h.captureStreamMessage.mock.calls.map((c) => c[1]).slice(0, 3)).toEqual([0, 1, 2]);
    expect(h.captureScreenFrame).not.toHaveBeenCalled();
    expect(h.drawn).toEqual([]);
    await h.stop();
  });

  it.each([
    ['a bridge without the channel', 'missing', 0],
    ['a channel that fails on its first call', 'fails at first', 1],
  ] as const)('falls back to JPEG pieces on %s', async (_label, channel, binaryCalls) => {
    const h = setup(channel);
    await vi.advanceTimersByTimeAsync(67 * 3);
    expect(h.captureStreamMessage).toHaveBeenCalledTimes(binaryCalls);
    expect(h.captureScreenFrame).toHaveBeenCalled();
    expect(h.handed).toEqual([]);
    await h.stop();
  });

  it('a channel that fails after it answered skips that pass and stays', async () => {
    const h = setup('fails later');
    await vi.advanceTimersByTimeAsync(67 * 5);
    expect(h.captureStreamMessage.mock.calls.length).toBeGreaterThanOrEqual(5);
    expect(h.captureScreenFrame).not.toHaveBeenCalled();
    h.paint({ x: 0, y: 0, width: 6, height: 4 }, 50);
    await vi.advanceTimersByTimeAsync(67 * 2);
    expect(h.handed.at(-1)!.y).toEqual(new Array(24).fill(50));
    await h.stop();
  });
});
