import { createCipheriv, createECDH, createHash, hkdfSync } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import {
  base64ToBytes,
  bytesToBase64,
  createKeyPair,
  decryptEnvelope,
  deriveControlKey,
  encryptEnvelope,
} from '../src/protocol/e2ee';

// Both ends of one exchange: the agent's pair and the console's pair, each
// deriving from the other's public JWK, as they do after the signaling relay.
async function exchange(agentCode: string, consoleCode: string) {
  const agent = await createKeyPair();
  const tech = await createKeyPair();
  const agentKey = await deriveControlKey(agent.privateKey, tech.publicKeyJwk, agentCode);
  const consoleKey = await deriveControlKey(tech.privateKey, agent.publicKeyJwk, consoleCode);
  return { agent, tech, agentKey, consoleKey };
}

describe('control key agreement', () => {
  it('derives the key a peer built from the written-down derivation derives, with its own crypto library', async () => {
    // The peer: ECDH P-256 with Node's own implementation, HKDF-SHA-256 over
    // the shared x-coordinate, salted with SHA-256 of the prefix and the
    // normalised code, and the channel's label as info; AES-256-GCM with a
    // 128-bit tag appended to the ciphertext.
    const agent = await createKeyPair();
    const peer = createECDH('prime256v1');
    peer.generateKeys();
    const b64url = (b: Buffer) => b.toString('base64url');
    const agentPoint = Buffer.concat([Buffer.from([4]), Buffer.from(agent.publicKeyJwk.x!, 'base64url'), Buffer.from(agent.publicKeyJwk.y!, 'base64url')]);
    const shared = peer.computeSecret(agentPoint);
    const salt = createHash('sha256').update('velanto-e2e:ABCD2345').digest();
    const key = Buffer.from(hkdfSync('sha256', shared, salt, 'velanto-soporte/control-e2ee/1', 32));
    const iv = Buffer.from('000102030405060708090a0b', 'hex');
    const cipher = createCipheriv('aes-256-gcm', key, iv);
    const ct = Buffer.concat([cipher.update(JSON.stringify({ type: 'key_press', key: 'Enter' })), cipher.final(), cipher.getAuthTag()]);
    const point = peer.getPublicKey();
    const peerJwk: JsonWebKey = { kty: 'EC', crv: 'P-256', x: b64url(point.subarray(1, 33)), y: b64url(point.subarray(33, 65)), ext: true };

    // The agent, given the code as a person might type it.
    const derived = await deriveControlKey(agent.privateKey, peerJwk, 'abcd-2345');
    const envelope = JSON.stringify({ v: 1, iv: iv.toString('base64'), ct: ct.toString('base64') });
    expect(await decryptEnvelope(derived, envelope)).toEqual({ type: 'key_press', key: 'Enter' });
    // Another code's key does not open it.
    const other = await deriveControlKey(agent.privateKey, peerJwk, 'ABCD2346');
    await expect(decryptEnvelope(other, envelope)).rejects.toThrow();
  });

  it('exports a P-256 public JWK and keeps the private half unexportable', async () => {
    const { publicKeyJwk, privateKey } = await createKeyPair();
    expect(publicKeyJwk).toMatchObject({ kty: 'EC', crv: 'P-256', ext: true, key_ops: [] });
    expect(publicKeyJwk.d).toBeUndefined();
    expect(privateKey.extractable).toBe(false);
    expect(privateKey.usages).toEqual(['deriveBits']);
  });

  it('decrypts on the agent what the console encrypted, with the code typed differently', async () => {
    const { agentKey, consoleKey } = await exchange('ABCD2345', 'abcd-2345');
    const command = { type: 'type_text', text: 'ñandú — ¡hola! 😀', sensitive: false };
    expect(await decryptEnvelope(agentKey, await encryptEnvelope(consoleKey, command))).toEqual(command);
  });

  it('never reuses a vector and sends 96-bit ones', async () => {
    const { consoleKey } = await exchange('ABCD2345', 'ABCD2345');
    const ivs = new Set<string>();
    for (let i = 0; i < 50; i++) {
      const env = JSON.parse(await encryptEnvelope(consoleKey, { type: 'mouse_move', x: 0.5, y: 0.5, normalized: true }));
      expect(env.v).toBe(1);
      expect(base64ToBytes(env.iv).length).toBe(12);
      ivs.add(env.iv);
    }
    expect(ivs.size).toBe(50);
  });

  it('refuses a key derived for another code or another exchange', async () => {
    const a = await exchange('ABCD2345', 'ABCD2346');
    const envelope = await encryptEnvelope(a.consoleKey, { type: 'key_combo', keys: ['ctrl', 'c'] });
    await expect(decryptEnvelope(a.agentKey, envelope)).rejects.toThrow();

    const b = await exchange('ABCD2345', 'ABCD2345');
    const other = await exchange('ABCD2345', 'ABCD2345');
    const fromB = await encryptEnvelope(b.consoleKey, { type: 'mouse_scroll', dx: 0, dy: 1 });
    await expect(decryptEnvelope(other.agentKey, fromB)).rejects.toThrow();
  });
});

describe('envelope checks', () => {
  it('refuses a tampered tag, ciphertext or vector', async () => {
    const { agentKey, consoleKey } = await exchange('ZZZZ9999', 'ZZZZ9999');
    const env = JSON.parse(await encryptEnvelope(consoleKey, { type: 'mouse_click', x: 1, y: 2, button: 'left' }));
    const flip = (b64: string, index: number) => {
      const bytes = base64ToBytes(b64);
      bytes[index < 0 ? bytes.length + index : index] ^= 0x01;
      return bytesToBase64(bytes);
    };
    for (const bad of [
      { ...env, ct: flip(env.ct, -1) }, // last byte of the tag
      { ...env, ct: flip(env.ct, 0) },
      { ...env, iv: flip(env.iv, 0) },
    ]) {
      await expect(decryptEnvelope(agentKey, JSON.stringify(bad))).rejects.toThrow();
    }
  });

  it.each([
    ['v as text', { v: '1' }],
    ['v 2', { v: 2 }],
    ['v missing', { v: undefined }],
    ['iv not text', { iv: 12 }],
    ['ct missing', { ct: undefined }],
  ])('refuses an envelope with %s as malformed', async (_label, change) => {
    const { agentKey, consoleKey } = await exchange('ABCD2345', 'ABCD2345');
    const env = { ...JSON.parse(await encryptEnvelope(consoleKey, { type: 'mouse_move', x: 1, y: 1 })), ...change };
    await expect(decryptEnvelope(agentKey, JSON.stringify(env))).rejects.toThrow('Invalid E2EE envelope');
  });

  it('refuses text that is not an object', async () => {
    const { agentKey } = await exchange('ABCD2345', 'ABCD2345');
    await expect(decryptEnvelope(agentKey, 'null')).rejects.toThrow('Invalid E2EE envelope');
    await expect(decryptEnvelope(agentKey, 'not json')).rejects.toThrow();
  });
});

describe('base64ToBytes', () => {
  it.each([
    ['aGVsbG8=', 'hello'],
    ['aGVsbG8', 'hello'],
    ['aGVs\n bG8=\r\n', 'hello'],
    ['', ''],
    ['+/8=', '\xfb\xff'],
  ])('decodes %j', (input, expected) => {
    expect(Array.from(base64ToBytes(input))).toEqual(Array.from(expected, (c) => c.charCodeAt(0)));
  });

  it.each(['aGVsbG8-', 'aGVsbG8_', 'a', 'aGVsb', 'aG=Vs', 'aGVsbG8=='])('refuses %j', (input) => {
    expect(() => base64ToBytes(input)).toThrow();
  });

  it('round-trips arbitrary bytes through the padded encoder', () => {
    const bytes = new Uint8Array(70000);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 131 + 7) & 0xff;
    const text = bytesToBase64(bytes);
    expect(text.length % 4).toBe(0);
    expect(base64ToBytes(text)).toEqual(bytes);
  });
});
