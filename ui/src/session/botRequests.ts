// Requests of a support bot, which has no peer connection: each `bot_request`
// on the signaling socket asks for one screenshot, click, text or key
// combination, and gets exactly one `bot_response`, matched by its `req_id`.

import type { NativeBridge } from '../bridge';
import type { RemoteControlCommand } from '../protocol/remoteControl';
import type { SignalingMessage } from '../protocol/signaling';

export const BOT_SCREENSHOT_MAX_WIDTH = 1600;
export const BOT_SCREENSHOT_QUALITY = 82;

export interface BotRequestSession {
  active: boolean;
}

export interface BotRequestDeps {
  bridge: Pick<NativeBridge, 'captureScreenFrame' | 'applyRemoteInput'>;
  sendWs(message: SignalingMessage): void;
}

type Payload = Record<string, unknown>;

const isSet = (value: unknown): boolean => Boolean(value);
const orDefault = <T>(value: unknown, fallback: T): unknown => (value === undefined || value === null ? fallback : value);

/** The native command a click, type or keys request stands for; null for any other op. */
export function botInputCommand(op: unknown, payload: Payload): RemoteControlCommand | null {
  switch (op) {
    case 'click':
      return {
        type: 'mouse_click',
        x: Number(orDefault(payload.x, 0)),
        y: Number(orDefault(payload.y, 0)),
        button: orDefault(payload.button, 'left') as string,
        double: isSet(payload.double),
        normalized: isSet(payload.normalized),
      };
    case 'type':
      return { type: 'type_text', text: String(orDefault(payload.text, '')), sensitive: isSet(payload.sensitive) };
    case 'keys':
      return { type: 'key_combo', keys: Array.isArray(payload.keys) ? payload.keys.map((k) => String(k)) : [] };
    default:
      return null;
  }
}

/**
 * Serves one request and sends its one answer. Never rejects. Served in every
 * state: outside an active session the answer is "session_not_active".
 */
export async function handleBotRequest(session: BotRequestSession, deps: BotRequestDeps, message: Payload): Promise<void> {
  const answer = (members: Payload) => {
    const response: SignalingMessage = { type: 'bot_response' };
    // A request without an id is answered without one.
    if (message.req_id !== undefined) response.req_id = message.req_id;
    deps.sendWs(Object.assign(response, members));
  };

  if (!session.active) {
    answer({ ok: false, error: 'session_not_active' });
    return;
  }

  const op = message.op;
  const payload: Payload =
    message.payload !== null && typeof message.payload === 'object' ? (message.payload as Payload) : {};
  let reply: Payload;
  try {
    if (op === 'screenshot') {
      const frame = await deps.bridge.captureScreenFrame(BOT_SCREENSHOT_MAX_WIDTH, BOT_SCREENSHOT_QUALITY);
      reply = {
        ok: true,
        content_type: frame.content_type,
        image_base64: frame.data_base64,
        width: frame.width,
        height: frame.height,
      };
    } else {
      const command = botInputCommand(op, payload);
      if (command) await deps.bridge.applyRemoteInput(command);
      reply = { ok: true };
    }
  } catch (failure) {
    // Native refusals arrive as plain texts and stay unnamed; only errors
    // raised in the page itself carry their message.
    reply = { ok: false, error: failure instanceof Error ? failure.message : 'execution_failed' };
  }
  answer(reply);
}
