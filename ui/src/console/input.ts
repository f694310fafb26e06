// Turns the technician's mouse, wheel and keyboard over the video into the
// agent's remote-control commands: coordinates as fractions of the remote
// screen, key names from the agent's key table.
import type { RemoteControlCommand } from '../protocol/remoteControl';

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

/**
 * The point as fractions of the picture, or null outside it. The video is
 * shown with object-fit: contain, so the picture may be letterboxed inside
 * the element's box.
 */
export function normalizedPoint(
  clientX: number,
  clientY: number,
  box: Box,
  videoWidth: number,
  videoHeight: number,
): { x: number; y: number } | null {
  if (box.width <= 0 || box.height <= 0 || videoWidth <= 0 || videoHeight <= 0) return null;
  const scale = Math.min(box.width / videoWidth, box.height / videoHeight);
  const w = videoWidth * scale;
  const h = videoHeight * scale;
  const x = (clientX - box.left - (box.width - w) / 2) / w;
  const y = (clientY - box.top - (box.height - h) / 2) / h;
  if (x < 0 || x > 1 || y < 0 || y > 1) return null;
  return { x, y };
}

/** DOM mouse button number → the agent's button name. */
export function buttonName(button: number): string {
  return button === 2 ? 'right' : button === 1 ? 'middle' : 'left';
}

const NAMED_KEYS: Readonly<Record<string, string>> = {
  Control: 'ctrl',
  Alt: 'alt',
  Shift: 'shift',
  Meta: 'meta',
  OS: 'meta',
  Enter: 'enter',
  Backspace: 'backspace',
  Tab: 'tab',
  Escape: 'esc',
  Delete: 'delete',
  Home: 'home',
  End: 'end',
  PageUp: 'pageup',
  PageDown: 'pagedown',
  ArrowUp: 'up',
  ArrowDown: 'down',
  ArrowLeft: 'left',
  ArrowRight: 'right',
  ' ': 'space',
};

const MODIFIERS = new Set(['ctrl', 'alt', 'shift', 'meta']);

/** KeyboardEvent.key → a name of the agent's key table, or null when it has none. */
export function keyName(key: string): string | null {
  if (Object.prototype.hasOwnProperty.call(NAMED_KEYS, key)) return NAMED_KEYS[key];
  if (/^F([1-9]|1[0-2])$/.test(key)) return key.toLowerCase();
  if ([...key].length === 1) return key.replace(/[A-Z]/g, (c) => c.toLowerCase());
  return null;
}

export interface KeyInput {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
  altGraph?: boolean;
}

/**
 * One key press → one command. A plain character (Shift and AltGr already
 * folded into it) is typed as text, so the remote layout does not matter;
 * anything with Ctrl, Alt or Meta, and every named key, goes as a combination
 * with the modifiers first. A lone modifier sends nothing.
 */
export function keyCommand(e: KeyInput): RemoteControlCommand | null {
  const name = keyName(e.key);
  if (!name || MODIFIERS.has(name)) return null;
  const isChar = [...e.key].length === 1;
  const chorded = (e.ctrlKey || e.altKey || e.metaKey) && !e.altGraph;
  if (isChar && !chorded) return { type: 'type_text', text: e.key };
  const keys: string[] = [];
  if (e.ctrlKey && !e.altGraph) keys.push('ctrl');
  if (e.altKey && !e.altGraph) keys.push('alt');
  if (e.shiftKey) keys.push('shift');
  if (e.metaKey) keys.push('meta');
  keys.push(name);
  return { type: 'key_combo', keys };
}

/**
 * Wheel deltas → whole notches. Pixel deltas are gathered until a notch's
 * worth has accumulated, so touchpads do not flood the channel.
 */
export class WheelAccumulator {
  private dx = 0;
  private dy = 0;
  constructor(private readonly pixelsPerNotch = 100, private readonly linesPerNotch = 3) {}

  add(deltaX: number, deltaY: number, deltaMode: number): RemoteControlCommand | null {
    const unit = deltaMode === 1 ? this.linesPerNotch : deltaMode === 2 ? 1 : this.pixelsPerNotch;
    this.dx += deltaX / unit;
    this.dy += deltaY / unit;
    const sx = Math.trunc(this.dx) || 0; // never -0
    const sy = Math.trunc(this.dy) || 0;
    if (sx === 0 && sy === 0) return null;
    this.dx -= sx;
    this.dy -= sy;
    return { type: 'mouse_scroll', dx: sx, dy: sy };
  }
}
