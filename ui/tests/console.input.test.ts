import { describe, expect, it } from 'vitest';
import { WheelAccumulator, buttonName, keyCommand, keyName, normalizedPoint } from '../src/console/input';

const plain = { ctrlKey: false, altKey: false, shiftKey: false, metaKey: false };

describe('key mapping', () => {
  it.each([
    [{ key: 'a' }, { type: 'type_text', text: 'a' }],
    [{ key: 'A', shiftKey: true }, { type: 'type_text', text: 'A' }],
    [{ key: 'ñ' }, { type: 'type_text', text: 'ñ' }],
    [{ key: '@', ctrlKey: true, altKey: true, altGraph: true }, { type: 'type_text', text: '@' }],
    [{ key: 'c', ctrlKey: true }, { type: 'key_combo', keys: ['ctrl', 'c'] }],
    [{ key: 'T', ctrlKey: true, shiftKey: true }, { type: 'key_combo', keys: ['ctrl', 'shift', 't'] }],
    [{ key: 'Enter' }, { type: 'key_combo', keys: ['enter'] }],
    [{ key: 'Tab', shiftKey: true }, { type: 'key_combo', keys: ['shift', 'tab'] }],
    [{ key: 'ArrowLeft', altKey: true }, { type: 'key_combo', keys: ['alt', 'left'] }],
    [{ key: 'F12' }, { type: 'key_combo', keys: ['f12'] }],
    [{ key: ' ', ctrlKey: true }, { type: 'key_combo', keys: ['ctrl', 'space'] }],
    [{ key: 'Delete', ctrlKey: true, altKey: true }, { type: 'key_combo', keys: ['ctrl', 'alt', 'delete'] }],
    [{ key: 'Escape' }, { type: 'key_combo', keys: ['esc'] }],
    [{ key: 'r', metaKey: true }, { type: 'key_combo', keys: ['meta', 'r'] }],
  ])('%j → %j', (event, expected) => {
    expect(keyCommand({ ...plain, ...event })).toEqual(expected);
  });

  it.each(['Control', 'Shift', 'Alt', 'Meta', 'CapsLock', 'Insert', 'F13', 'Unidentified', 'Dead'])(
    'sends nothing for %s',
    (key) => {
      expect(keyCommand({ ...plain, key })).toBeNull();
    },
  );

  it('only emits names the agent resolves', () => {
    const table = new Set(['alt', 'backspace', 'ctrl', 'delete', 'down', 'end', 'esc', 'home', 'left', 'meta', 'pagedown',
      'pageup', 'enter', 'right', 'shift', 'space', 'tab', 'up', ...Array.from({ length: 12 }, (_, i) => `f${i + 1}`)]);
    for (const key of ['Control', 'Alt', 'Shift', 'Meta', 'OS', 'Enter', 'Backspace', 'Tab', 'Escape', 'Delete', 'Home',
      'End', 'PageUp', 'PageDown', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', ' ', 'F1', 'F10']) {
      expect(table.has(keyName(key) ?? '')).toBe(true);
    }
  });
});

describe('pointer mapping', () => {
  const box = { left: 100, top: 50, width: 800, height: 600 };
  it.each([
    // 1600×900 in 800×600: 800×450 picture, 75 px bars above and below.
    [100, 125, 1600, 900, { x: 0, y: 0 }],
    [900, 575, 1600, 900, { x: 1, y: 1 }],
    [500, 350, 1600, 900, { x: 0.5, y: 0.5 }],
    [500, 100, 1600, 900, null],
    // 600×600 in 800×600: 100 px bars left and right.
    [200, 50, 600, 600, { x: 0, y: 0 }],
    [150, 300, 600, 600, null],
  ])('(%d, %d) over %d×%d', (cx, cy, vw, vh, expected) => {
    const p = normalizedPoint(cx, cy, box, vw, vh);
    if (expected === null) expect(p).toBeNull();
    else {
      expect(p!.x).toBeCloseTo(expected.x, 6);
      expect(p!.y).toBeCloseTo(expected.y, 6);
    }
  });

  it('has no point before the video has a size', () => {
    expect(normalizedPoint(10, 10, box, 0, 0)).toBeNull();
  });

  it('names the buttons', () => {
    expect([0, 1, 2, 3].map(buttonName)).toEqual(['left', 'middle', 'right', 'left']);
  });
});

describe('wheel', () => {
  it('gathers pixel deltas into whole notches and keeps the rest', () => {
    const w = new WheelAccumulator(100, 3);
    expect(w.add(0, 40, 0)).toBeNull();
    expect(w.add(0, 70, 0)).toEqual({ type: 'mouse_scroll', dx: 0, dy: 1 });
    expect(w.add(0, 95, 0)).toEqual({ type: 'mouse_scroll', dx: 0, dy: 1 }); // 10 + 95
    expect(w.add(-250, 0, 0)).toEqual({ type: 'mouse_scroll', dx: -2, dy: 0 });
    // Lines count three to a notch: 0.05 - 2 leaves one whole notch up.
    expect(w.add(0, -6, 1)).toEqual({ type: 'mouse_scroll', dx: 0, dy: -1 });
  });
});
