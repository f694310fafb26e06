// End-to-end encryption of the control channel, shared by the agent's page
// (which only decrypts) and the technician console (which only encrypts).
// Both ends must derive the same AES-256-GCM key from an ECDH P-256 agreement
// bound to the session code, so every constant of the derivation lives here
// and nowhere else.
//
// Runs on WebCrypto only: Chrome 102 (Qt WebEngine 6.4) and Node 20.
import { normalizeCode } from './code';

/** 12 ASCII bytes, the last one a colon; followed by the normalised code it is hashed into the HKDF salt. */
export const SALT_PREFIX = 'velanto-e2e:';
/** 30 ASCII bytes naming the channel and its version. */
export const INFO_LABEL = 'velanto-soporte/control-e2ee/1';

export const ENVELOPE_VERSION = 1;
/** AES-GCM vector length used by the sender; the receiver takes any length AES-GCM takes. */
export const IV_BYTES = 12;

const INVALID_ENVELOPE = 'Invalid E2EE envelope';

export interface E2eeEnvelope {
  v: number;
  iv: string;
  ct: string;
}

export interface E2eeKeyPair {
  publicKeyJwk: JsonWebKey;
  privateKey: CryptoKey;
}

function subtle(): SubtleCrypto {
  const s = globalThis.crypto?.subtle;
  if (!s) throw new Error('WebCrypto no disponible en este contexto');
  return s;
}

/**
 * Standard base64 (RFC 4648, "+" and "/"). ASCII white space is ignored,
 * "=" padding is optional; any other character or an impossible length fails.
 */
export function base64ToBytes(text: string): Uint8Array<ArrayBuffer> {
  let s = String(text).replace(/[\t\n\f\r ]+/g, '');
  if (s.length % 4 === 0 && s.endsWith('=')) s = s.endsWith('==') ? s.slice(0, -2) : s.slice(0, -1);
  if (s.length % 4 === 1 || !/^[A-Za-z0-9+/]*$/.test(s)) throw new Error('Invalid base64');
  const binary = atob(s);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

/** Standard base64 with "=" padding. */
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  }
  return btoa(binary);
}

/** A fresh ECDH P-256 pair: the private half cannot be exported and only derives bits. */
export async function createKeyPair(): Promise<E2eeKeyPair> {
  const pair = (await subtle().generateKey({ name: 'ECDH', namedCurve: 'P-256' }, false, [
    'deriveBits',
  ])) as CryptoKeyPair;
  const publicKeyJwk = await subtle().exportKey('jwk', pair.publicKey);
  return { publicKeyJwk, privateKey: pair.privateKey };
}

/**
 * The control key: HKDF-SHA-256 over the ECDH x-coordinate, salted with
 * SHA-256(SALT_PREFIX + normalised code), info INFO_LABEL, 256 bits for AES-GCM.
 */
export async function deriveControlKey(
  privateKey: CryptoKey,
  peerPublicKeyJwk: JsonWebKey,
  sessionCode: string,
): Promise<CryptoKey> {
  const s = subtle();
  const enc = new TextEncoder();
  const peer = await s.importKey('jwk', peerPublicKeyJwk, { name: 'ECDH', namedCurve: 'P-256' }, false, []);
  const shared = await s.deriveBits({ name: 'ECDH', public: peer }, privateKey, 256);
  const ikm = await s.importKey('raw', shared, 'HKDF', false, ['deriveKey']);
  const salt = await s.digest('SHA-256', enc.encode(SALT_PREFIX + normalizeCode(sessionCode)));
  return s.deriveKey(
    { name: 'HKDF', hash: 'SHA-256', salt, info: enc.encode(INFO_LABEL) },
    ikm,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt', 'decrypt'],
  );
}

/** The sender's side: one envelope per command, each with its own random 96-bit vector. */
export async function encryptEnvelope(key: CryptoKey, command: unknown): Promise<string> {
  const iv = new Uint8Array(IV_BYTES);
  crypto.getRandomValues(iv);
  const plaintext = new TextEncoder().encode(JSON.stringify(command));
  const ct = new Uint8Array(await subtle().encrypt({ name: 'AES-GCM', iv, tagLength: 128 }, key, plaintext));
  const envelope: E2eeEnvelope = { v: ENVELOPE_VERSION, iv: bytesToBase64(iv), ct: bytesToBase64(ct) };
  return JSON.stringify(envelope);
}

/** The receiver's side: the parsed plaintext, or a failure (form, base64, authentication, JSON). */
export async function decryptEnvelope(key: CryptoKey, text: string): Promise<unknown> {
  const parsed: unknown = JSON.parse(text);
  if (typeof parsed !== 'object' || parsed === null) throw new Error(INVALID_ENVELOPE);
  const { v, iv, ct } = parsed as Record<string, unknown>;
  if (v !== ENVELOPE_VERSION || typeof iv !== 'string' || typeof ct !== 'string') {
    throw new Error(INVALID_ENVELOPE);
  }
  const plain = await subtle().decrypt(
    { name: 'AES-GCM', iv: base64ToBytes(iv), tagLength: 128 },
    key,
    base64ToBytes(ct),
  );
  return JSON.parse(new TextDecoder().decode(plain));
}

// ---- key commitment and verification code ---------------------------------
//
// A relaying server could swap the two public keys and sit in the middle. The
// console therefore commits to its key before it learns the agent's (the
// commitment travels with its join request), and both ends show a six-digit
// code over both keys that the two people compare aloud. Because the console's
// key is fixed before the server sees the agent's, the server cannot search
// for keys that make the two codes agree.

/** Domain label hashed in front of the two points. */
export const VERIFY_LABEL = 'velanto-verify-v1';

const P256_COORDINATE_BYTES = 32;

/** base64url (RFC 4648 §5) without padding; nothing else is accepted. */
export function base64UrlToBytes(text: string): Uint8Array<ArrayBuffer> {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]*$/.test(text)) throw new Error('Invalid base64url');
  return base64ToBytes(text.replace(/-/g, '+').replace(/_/g, '/'));
}

export function bytesToBase64Url(bytes: Uint8Array): string {
  return bytesToBase64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/**
 * The 65-byte uncompressed point (0x04 ‖ X ‖ Y) of a P-256 public JWK. Fails
 * on anything that is not an EC P-256 key with two 32-byte coordinates, so two
 * spellings of one key can never hash differently.
 */
export function publicKeyPoint(jwk: unknown): Uint8Array<ArrayBuffer> {
  const k = jwk as { kty?: unknown; crv?: unknown; x?: unknown; y?: unknown } | null;
  if (typeof k !== 'object' || k === null || k.kty !== 'EC' || k.crv !== 'P-256') throw new Error('Not a P-256 key');
  const x = base64UrlToBytes(k.x as string);
  const y = base64UrlToBytes(k.y as string);
  if (x.length !== P256_COORDINATE_BYTES || y.length !== P256_COORDINATE_BYTES) throw new Error('Not a P-256 key');
  // Canonical text only: a coordinate with stray low bits in its last
  // character decodes to the same bytes and must not pass as another key.
  if (bytesToBase64Url(x) !== k.x || bytesToBase64Url(y) !== k.y) throw new Error('Not a P-256 key');
  const point = new Uint8Array(1 + 2 * P256_COORDINATE_BYTES);
  point[0] = 0x04;
  point.set(x, 1);
  point.set(y, 1 + P256_COORDINATE_BYTES);
  return point;
}

/** base64url (no padding) of SHA-256 over the key's uncompressed point. */
export async function keyCommitment(publicKeyJwk: unknown): Promise<string> {
  const digest = await subtle().digest('SHA-256', publicKeyPoint(publicKeyJwk));
  return bytesToBase64Url(new Uint8Array(digest));
}

/** A commitment as it must arrive: base64url without padding of exactly 32 bytes. */
export function isKeyCommitment(value: unknown): value is string {
  if (typeof value !== 'string' || value.length !== 43) return false;
  try {
    const bytes = base64UrlToBytes(value);
    return bytes.length === 32 && bytesToBase64Url(bytes) === value;
  } catch {
    return false;
  }
}

/** True only when the key is a well-formed P-256 key whose point hashes to the commitment. */
export async function commitmentMatches(commitment: string, publicKeyJwk: unknown): Promise<boolean> {
  let actual: string;
  try {
    actual = await keyCommitment(publicKeyJwk);
  } catch {
    return false;
  }
  return actual === commitment;
}

/**
 * Six decimal digits over both points and the session code: SHA-256 of
 * VERIFY_LABEL ‖ agent point ‖ technician point ‖ normalised code, its first
 * four bytes big-endian, modulo 1 000 000, zero-padded.
 */
export async function verificationCode(
  agentPublicKeyJwk: unknown,
  technicianPublicKeyJwk: unknown,
  sessionCode: string,
): Promise<string> {
  const enc = new TextEncoder();
  const parts = [
    enc.encode(VERIFY_LABEL),
    publicKeyPoint(agentPublicKeyJwk),
    publicKeyPoint(technicianPublicKeyJwk),
    enc.encode(normalizeCode(sessionCode)),
  ];
  const input = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    input.set(p, at);
    at += p.length;
  }
  const digest = new DataView(await subtle().digest('SHA-256', input));
  return String(digest.getUint32(0, false) % 1_000_000).padStart(6, '0');
}

/** "123456" → "123 456", the way it is read aloud. */
export function formatVerificationCode(digits: string): string {
  return `${digits.slice(0, 3)} ${digits.slice(3)}`;
}
