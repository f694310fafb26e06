import { describe, expect, it, vi } from 'vitest';
import { handleBotRequest } from '../src/session/botRequests';
import type { CapturedFrame } from '../src/bridge';

const frame: CapturedFrame = {
  width: 1600,
  height: 900,
  monitor_width: 2560,
  monitor_height: 1440,
  content_type: 'image/jpeg',
  data_base64: '/9j/AAAA',
};

function harness(active = true) {
  const sent: Record<string, unknown>[] = [];
  const bridge = {
    captureScreenFrame: vi.fn(async (_maxWidth?: number, _quality?: number) => frame),
    applyRemoteInput: vi.fn(async (_command: unknown) => {}),
  };
  const session = { active };
  const deps = { bridge, sendWs: (m: Record<string, unknown>) => sent.push(m) };
  const run = (message: Record<string, unknown>) => handleBotRequest(session, deps, message);
  return { sent, bridge, session, run };
}

describe('bot input conversions', () => {
  it.each([
    ['click without payload', 'click', undefined, { type: 'mouse_click', x: 0, y: 0, button: 'left', double: false, normalized: false }],
    ['click with null payload', 'click', null, { type: 'mouse_click', x: 0, y: 0, button: 'left', double: false, normalized: false }],
    [
      'click with numeric texts and truthy flags',
      'click',
      { x: '120', y: 45.5, button: 'right', double: 'yes', normalized: 1 },
      { type: 'mouse_click', x: 120, y: 45.5, button: 'right', double: true, normalized: true },
    ],
    [
      'click with falsy flags and null members',
      'click',
      { x: null, y: null, button: null, double: 0, normalized: '' },
      { type: 'mouse_click', x: 0, y: 0, button: 'left', double: false, normalized: false },
    ],
    [
      'click passes an unknown button on unchanged',
      'click',
      { button: 7, double: '0' },
      { type: 'mouse_click', x: 0, y: 0, button: 7, double: true, normalized: false },
    ],
    ['type without payload', 'type', {}, { type: 'type_text', text: '', sensitive: false }],
    ['type converts text', 'type', { text: 42, sensitive: true }, { type: 'type_text', text: '42', sensitive: true }],
    ['type with false flag', 'type', { text: 'hola ñ', sensitive: false }, { type: 'type_text', text: 'hola ñ', sensitive: false }],
    ['keys converts every element', 'keys', { keys: ['ctrl', 1, true] }, { type: 'key_combo', keys: ['ctrl', '1', 'true'] }],
    ['keys that is not a list', 'keys', { keys: 'ctrl+c' }, { type: 'key_combo', keys: [] }],
    ['keys missing', 'keys', {}, { type: 'key_combo', keys: [] }],
  ])('%s', async (_name, op, payload, command) => {
    const h = harness();
    await h.run({ type: 'bot_request', req_id: 'r1', op, payload });
    expect(h.bridge.applyRemoteInput).toHaveBeenCalledTimes(1);
    expect(h.bridge.applyRemoteInput).toHaveBeenCalledWith(command);
    expect(h.sent).toEqual([{ type: 'bot_response', req_id: 'r1', ok: true }]);
  });
});

describe('bot answers', () => {
  it('a screenshot asks for 1600 px at quality 82 and answers the frame without the monitor size', async () => {
    const h = harness();
    await h.run({ type: 'bot_request', req_id: 7, op: 'screenshot' });
    expect(h.bridge.captureScreenFrame).toHaveBeenCalledWith(1600, 82);
    expect(h.sent).toEqual([
      { type: 'bot_response', req_id: 7, ok: true, content_type: 'image/jpeg', image_base64: '/9j/AAAA', width: 1600, height: 900 },
    ]);
  });

  it.each(['screenshot', 'click', 'type', 'keys', 'other'])('outside a session %s is refused without touching the native side', async (op) => {
    const h = harness(false);
    await h.run({ type: 'bot_request', req_id: { n: 1 }, op, payload: { x: 1 } });
    expect(h.sent).toEqual([{ type: 'bot_response', req_id: { n: 1 }, ok: false, error: 'session_not_active' }]);
    expect(h.bridge.captureScreenFrame).not.toHaveBeenCalled();
    expect(h.bridge.applyRemoteInput).not.toHaveBeenCalled();
  });

  it.each(['SCREENSHOT', 'Click', 'clik', '', undefined])('an unknown op %j does nothing and is answered ok', async (op) => {
    const h = harness();
    await h.run({ type: 'bot_request', req_id: 'x', op });
    expect(h.sent).toEqual([{ type: 'bot_response', req_id: 'x', ok: true }]);
    expect(h.bridge.captureScreenFrame).not.toHaveBeenCalled();
    expect(h.bridge.applyRemoteInput).not.toHaveBeenCalled();
  });

  it.each([
    ['a native refusal (plain text) of keys', 'keys', 'input', 'Tecla no soportada: hyper', 'execution_failed'],
    ['a native capture failure', 'screenshot', 'capture', 'Error al capturar la pantalla', 'execution_failed'],
    ['a page error of the capture', 'screenshot', 'capture', new Error('Captura nativa solo disponible en la aplicación de escritorio.'), 'Captura nativa solo disponible en la aplicación de escritorio.'],
    ['a page error of the input', 'click', 'input', new TypeError('boom'), 'boom'],
  ])('%s is answered with error %j', async (_name, op, where, failure, error) => {
    const h = harness();
    const fail = async () => {
      throw failure;
    };
    if (where === 'input') h.bridge.applyRemoteInput.mockImplementation(fail);
    else h.bridge.captureScreenFrame.mockImplementation(fail);
    await h.run({ type: 'bot_request', req_id: 3, op, payload: { keys: ['hyper'] } });
    expect(h.sent).toEqual([{ type: 'bot_response', req_id: 3, ok: false, error }]);
  });

  it('a request without req_id is answered without one; a null req_id is echoed', async () => {
    const h = harness();
    await h.run({ type: 'bot_request', op: 'type', payload: { text: 'a' } });
    await h.run({ type: 'bot_request', req_id: null, op: 'type', payload: { text: 'a' } });
    expect(h.sent[0]).toEqual({ type: 'bot_response', ok: true });
    expect('req_id' in h.sent[0]).toBe(false);
    expect(h.sent[1]).toEqual({ type: 'bot_response', req_id: null, ok: true });
  });

  it('a malformed screenshot reply still gets exactly one failure answer', async () => {
    const h = harness();
    h.bridge.captureScreenFrame.mockResolvedValue(null as unknown as CapturedFrame);
    await h.run({ type: 'bot_request', req_id: 1, op: 'screenshot' });
    expect(h.sent).toHaveLength(1);
    expect(h.sent[0]).toMatchObject({ type: 'bot_response', req_id: 1, ok: false });
  });

  it('requests do not wait for each other: answers leave as their work finishes', async () => {
    const h = harness();
    let releaseSlow!: () => void;
    h.bridge.applyRemoteInput.mockImplementationOnce(() => new Promise<void>((resolve) => (releaseSlow = resolve)));
    const slow = h.run({ type: 'bot_request', req_id: 'slow', op: 'type', payload: { text: 'a' } });
    await h.run({ type: 'bot_request', req_id: 'fast', op: 'screenshot' });
    expect(h.sent.map((m) => m.req_id)).toEqual(['fast']);
    releaseSlow();
    await slow;
    expect(h.sent.map((m) => m.req_id)).toEqual(['fast', 'slow']);
  });
});
