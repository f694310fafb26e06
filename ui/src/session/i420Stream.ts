// The stream's binary channel: the native side answers the capture loop with
// I420 planes instead of JPEG in base64. The page keeps the whole picture as
// I420 and patches the changed pieces into it, so a frame for the video
// track is the planes as they are: no image to decode, no canvas to draw or
// read back, and no colour conversion left to the web engine.
//
// The message (little-endian 32-bit words): "VLF1", kind (0 unchanged,
// 1 regions, 2 whole, 3 regions after moves), frame id (low, high), width,
// height, monitor width, monitor height, piece count, then x, y, width,
// height per piece; for kind 3 a move count and x, y, width, height, to x,
// to y per move; then each piece's planes in order: luma width x height,
// then the two chroma planes at half size rounded up.
//
// A move is a part of the picture held that the screen shows again
// elsewhere (a page or a terminal scrolled): the page copies it within its
// picture, so a scroll costs the rows it uncovers, not the screen.

export const STREAM_MESSAGE_MAGIC = 0x31464c56; // "VLF1"
const HEADER_BYTES = 36;
const PIECE_BYTES = 16;
const MOVE_BYTES = 24;
/** Beyond any screen the stream takes (its widest is 3840 after shrinking). */
export const MAX_STREAM_SIDE = 16384;
/** More pieces (or moves) than 32-pixel tiles on the largest picture is a broken message. */
const MAX_PIECES = (MAX_STREAM_SIDE / 32) * (MAX_STREAM_SIDE / 32);

export type StreamChange = 'unchanged' | 'regions' | 'whole';

export interface StreamPiece {
  x: number;
  y: number;
  width: number;
  height: number;
  /** Offset of the piece's planes in the message. */
  offset: number;
}

/** A rectangle of the held picture copied to (toX, toY); all even. */
export interface StreamMove {
  x: number;
  y: number;
  width: number;
  height: number;
  toX: number;
  toY: number;
}

export interface StreamUpdate {
  change: StreamChange;
  /** Applied in order, each to the picture as the ones before it left it, before the pieces. */
  moves: StreamMove[];
  frame: number;
  width: number;
  height: number;
  monitorWidth: number;
  monitorHeight: number;
  pieces: StreamPiece[];
  bytes: Uint8Array<ArrayBuffer>;
}

export function i420Bytes(width: number, height: number): number {
  const cw = Math.ceil(width / 2);
  const ch = Math.ceil(height / 2);
  return width * height + 2 * cw * ch;
}

/**
 * The update a message holds, or null for anything malformed: a piece
 * outside the picture or at an odd place, planes that do not add up to the
 * message's length, a whole frame that is not one piece covering it.
 */
export function parseStreamMessage(buffer: ArrayBuffer): StreamUpdate | null {
  if (buffer.byteLength < HEADER_BYTES) return null;
  const view = new DataView(buffer);
  const word = (at: number) => view.getUint32(at, true);
  if (word(0) !== STREAM_MESSAGE_MAGIC) return null;
  const kind = word(4);
  if (kind > 3) return null;
  const high = word(12);
  if (high >= 2 ** 21) return null; // beyond what a number holds exactly
  const frame = high * 2 ** 32 + word(8);
  const width = word(16);
  const height = word(20);
  const count = word(32);
  if (width === 0 || height === 0 || width > MAX_STREAM_SIDE || height > MAX_STREAM_SIDE || count > MAX_PIECES) {
    return null;
  }
  const change: StreamChange = kind === 0 ? 'unchanged' : kind === 2 ? 'whole' : 'regions';
  let offset = HEADER_BYTES + count * PIECE_BYTES;
  if (offset > buffer.byteLength) return null;
  const moves: StreamMove[] = [];
  if (kind === 3) {
    if (offset + 4 > buffer.byteLength) return null;
    const moveCount = word(offset);
    const table = offset + 4;
    if (moveCount === 0 || moveCount > MAX_PIECES || table + moveCount * MOVE_BYTES > buffer.byteLength) return null;
    for (let i = 0; i < moveCount; i++) {
      const at = table + i * MOVE_BYTES;
      const move = { x: word(at), y: word(at + 4), width: word(at + 8), height: word(at + 12), toX: word(at + 16), toY: word(at + 20) };
      const { x, y, width: w, height: h, toX, toY } = move;
      if (w === 0 || h === 0 || [x, y, w, h, toX, toY].some((v) => v % 2 !== 0)) return null;
      if (Math.max(x, toX) + w > width || Math.max(y, toY) + h > height) return null;
      moves.push(move);
    }
    offset = table + moveCount * MOVE_BYTES;
  }
  const pieces: StreamPiece[] = [];
  for (let i = 0; i < count; i++) {
    const at = HEADER_BYTES + i * PIECE_BYTES;
    const piece = { x: word(at), y: word(at + 4), width: word(at + 8), height: word(at + 12), offset };
    if (piece.width === 0 || piece.height === 0 || piece.x % 2 !== 0 || piece.y % 2 !== 0) return null;
    if (piece.x + piece.width > width || piece.y + piece.height > height) return null;
    offset += i420Bytes(piece.width, piece.height);
    pieces.push(piece);
  }
  if (offset !== buffer.byteLength) return null;
  if (change === 'unchanged' && count !== 0) return null;
  if (change === 'whole') {
    const [only] = pieces;
    if (count !== 1 || only.x !== 0 || only.y !== 0 || only.width !== width || only.height !== height) return null;
  }
  return {
    change,
    moves,
    frame,
    width,
    height,
    monitorWidth: word(24),
    monitorHeight: word(28),
    pieces,
    bytes: new Uint8Array(buffer),
  };
}

/**
 * The whole picture in I420. Its coded size is the picture's rounded up to
 * even, as a video frame's chroma needs; `width` and `height` are the part
 * that is shown.
 */
export interface I420Picture {
  width: number;
  height: number;
  codedWidth: number;
  codedHeight: number;
  data: Uint8Array<ArrayBuffer>;
}

export function createI420Picture(width: number, height: number): I420Picture {
  const codedWidth = width + (width % 2);
  const codedHeight = height + (height % 2);
  const data = new Uint8Array(codedWidth * codedHeight * 3 / 2);
  // Black, so a part no piece has reached yet is not green.
  data.fill(16, 0, codedWidth * codedHeight);
  data.fill(128, codedWidth * codedHeight);
  return { width, height, codedWidth, codedHeight, data };
}

/** Copies one piece's planes into the picture at the piece's place. */
export function patchPiece(picture: I420Picture, bytes: Uint8Array, piece: StreamPiece): void {
  const { codedWidth, codedHeight, data } = picture;
  const lumaSize = codedWidth * codedHeight;
  const chromaStride = codedWidth / 2;
  const chromaSize = chromaStride * (codedHeight / 2);
  const pw = piece.width;
  const ph = piece.height;
  const cw = Math.ceil(pw / 2);
  const ch = Math.ceil(ph / 2);
  let from = piece.offset;
  for (let row = 0; row < ph; row++, from += pw) {
    data.set(bytes.subarray(from, from + pw), (piece.y + row) * codedWidth + piece.x);
  }
  const cx = piece.x / 2;
  const cy = piece.y / 2;
  for (const plane of [lumaSize, lumaSize + chromaSize]) {
    for (let row = 0; row < ch; row++, from += cw) {
      data.set(bytes.subarray(from, from + cw), plane + (cy + row) * chromaStride + cx);
    }
  }
}

/** Copies a rectangle within the picture, each plane at its own scale; rows in the order overlap needs. */
export function applyMove(picture: I420Picture, move: StreamMove): void {
  const { codedWidth, codedHeight, data } = picture;
  const lumaSize = codedWidth * codedHeight;
  const chromaSize = (codedWidth / 2) * (codedHeight / 2);
  const planes: [number, number, number][] = [
    [0, codedWidth, 1],
    [lumaSize, codedWidth / 2, 2],
    [lumaSize + chromaSize, codedWidth / 2, 2],
  ];
  for (const [base, stride, scale] of planes) {
    const x = move.x / scale;
    const w = move.width / scale;
    const h = move.height / scale;
    const y = move.y / scale;
    const toX = move.toX / scale;
    const toY = move.toY / scale;
    const down = toY > y;
    for (let k = 0; k < h; k++) {
      const j = down ? h - 1 - k : k;
      const from = base + (y + j) * stride + x;
      data.copyWithin(base + (toY + j) * stride + toX, from, from + w);
    }
  }
}

/**
 * The picture after the update, or null when the update cannot be applied
 * to what the caller holds (a new whole frame is then needed). A whole frame
 * of even size takes the message's memory as its own; one of odd size reuses
 * the held picture's memory when the size is the same.
 */
export function applyStreamUpdate(held: I420Picture | null, update: StreamUpdate): I420Picture | null {
  if (update.change === 'unchanged') return held;
  const sameSize = held !== null && held.width === update.width && held.height === update.height;
  if (update.change === 'regions' && !sameSize) return null;
  if (update.change === 'whole' && update.width % 2 === 0 && update.height % 2 === 0) {
    // The message's planes are already the picture's layout: used where they
    // lie, with no copy of megabytes. Later pieces are patched into them.
    const { offset } = update.pieces[0];
    const data = update.bytes.subarray(offset, offset + i420Bytes(update.width, update.height));
    return { width: update.width, height: update.height, codedWidth: update.width, codedHeight: update.height, data };
  }
  const picture = sameSize ? held : createI420Picture(update.width, update.height);
  for (const move of update.moves) applyMove(picture, move);
  for (const piece of update.pieces) patchPiece(picture, update.bytes, piece);
  return picture;
}
