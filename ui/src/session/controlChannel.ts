// The receiving end of the encrypted control channel. Every data-channel
// message is one envelope encrypted by the technician's console under the
// control key; its plaintext is one remote-control command for the native side.
// Nothing is ever reported back: whatever fails, the message is just dropped.

import type { NativeBridge } from '../bridge';
import type { RemoteControlCommand } from '../protocol/remoteControl';

/** The fields of the session client the handler reads and writes. */
export interface ControlChannelSession {
  active: boolean;
  aesKey: CryptoKey | null;
}

export interface ControlChannelDeps {
  bridge: Pick<NativeBridge, 'applyRemoteInput'>;
  decryptEnvelope(key: CryptoKey, envelopeText: string): Promise<unknown>;
}

/**
 * Handles one data-channel message. Resolves when the command was applied or
 * the message dropped; never rejects. Returned for tests; the channel ignores it.
 */
export async function handleControlMessage(
  session: ControlChannelSession,
  deps: ControlChannelDeps,
  event: Pick<MessageEvent, 'data'>,
): Promise<void> {
  // Read both now: a message that arrived before the key, or after the end,
  // is lost rather than held for a later key.
  const key = session.active ? session.aesKey : null;
  if (!key) return;
  // A binary message is not an envelope.
  if (typeof event.data !== 'string') return;
  try {
    const command = await deps.decryptEnvelope(key, event.data);
    await deps.bridge.applyRemoteInput(command as RemoteControlCommand);
  } catch {
    // Malformed, forged, stale-key or refused: dropped without a trace.
  }
}

export function createControlMessageHandler(
  session: ControlChannelSession,
  deps: ControlChannelDeps,
): (event: MessageEvent) => void {
  return (event) => {
    void handleControlMessage(session, deps, event);
  };
}

export interface ControlKeySession extends ControlChannelSession {
  keyPair: { privateKey: CryptoKey } | null;
  sessionCode: string;
}

/**
 * The technician's `e2ee_key`: derives the control key and stores it,
 * replacing any earlier one. Outside an active session, or without the
 * agent's key pair, it is ignored; a failure leaves the previous key in place.
 */
export async function acceptTechnicianKey(
  session: ControlKeySession,
  publicKeyJwk: unknown,
  deriveControlKey: (privateKey: CryptoKey, publicKeyJwk: JsonWebKey, sessionCode: string) => Promise<CryptoKey>,
): Promise<void> {
  const keyPair = session.active ? session.keyPair : null;
  if (!keyPair) return;
  try {
    const key = await deriveControlKey(keyPair.privateKey, publicKeyJwk as JsonWebKey, session.sessionCode);
    // A stop-all (or a new Allow with a new key pair) while the derivation ran
    // must not get this key back.
    if (session.active && session.keyPair === keyPair) session.aesKey = key;
  } catch {
    // No key: every control message stays dropped until a later key works.
  }
}
