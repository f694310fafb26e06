import { describe, expect, it, vi } from 'vitest';
import { acceptTechnicianKey, handleControlMessage, type ControlKeySession } from '../src/session/controlChannel';
import { createKeyPair, decryptEnvelope, deriveControlKey, encryptEnvelope } from '../src/protocol/e2ee';

// Fixed vectors, computed outside this code base (Python `cryptography`):
// two P-256 private scalars, the code "ABCD2345", the x-coordinate of the
// shared point, and one envelope encrypted under the resulting control key with
// the vector 00 01 .. 0b.
const AGENT_JWK: JsonWebKey = {
  kty: 'EC',
  crv: 'P-256',
  x: 'vXxzuIsum0ztpiAistqL4TGTpbVu3Cbn33hC4kzQtes',
  y: 'BgWtp72oOsaiuA1-MUBA-kf_Frg7rIXO2wFEUbt85xo',
  d: 'Hy49TFtqeYgfLj1MW2p5iB8uPUxbanmIHy49TFtqeYg',
};
const TECH_JWK: JsonWebKey = {
  kty: 'EC',
  crv: 'P-256',
  x: 'FgsGFRWeu99_1LEZTUKymGxrLMyteZUhuLMmKStkGbM',
  y: 'k6IOEkrSpW7Op0-NroTY2R0PWsSjPyISJtFoHNElUso',
  d: 'ChssPU5fYHGCk6S1xtfo-QobLD1OX2BxgpOktcbX6Pk',
};
const FIXED_ENVELOPE =
  '{"v":1,"iv":"AAECAwQFBgcICQoL","ct":"hYjOOIPZ7DcidcRWLZjExUF3dP6YB+aJSN06ntTUbbYYTBoUuoNowBcLvC2Ud5JgQScvDbemubyqrCu9+xcJxiMSujk="}';
const FIXED_COMMAND = { type: 'mouse_click', x: 10, y: 20, button: 'left' };

const publicOf = ({ d: _d, ...pub }: JsonWebKey) => pub;
const importPrivate = (jwk: JsonWebKey) =>
  crypto.subtle.importKey('jwk', jwk, { name: 'ECDH', namedCurve: 'P-256' }, false, ['deriveBits']);

describe('control key derivation against fixed vectors', () => {
  it.each([
    ['the code as issued', 'ABCD2345'],
    ['lower case with the hyphen', 'abcd-2345'],
    ['spaces and stray marks', ' ab cd·2345 '],
  ])('the agent side opens the fixed envelope with %s', async (_name, code) => {
    const key = await deriveControlKey(await importPrivate(AGENT_JWK), publicOf(TECH_JWK), code);
    await expect(decryptEnvelope(key, FIXED_ENVELOPE)).resolves.toEqual(FIXED_COMMAND);
  });

  it('the console side derives the same key from the other half', async () => {
    const key = await deriveControlKey(await importPrivate(TECH_JWK), publicOf(AGENT_JWK), 'ABCD2345');
    await expect(decryptEnvelope(key, FIXED_ENVELOPE)).resolves.toEqual(FIXED_COMMAND);
  });

  it('another code gives another key', async () => {
    const key = await deriveControlKey(await importPrivate(AGENT_JWK), publicOf(TECH_JWK), 'ABCD2346');
    await expect(decryptEnvelope(key, FIXED_ENVELOPE)).rejects.toBeDefined();
  });
});

// ---------------------------------------------------------------------------

async function pairOfKeys(code = 'WXYZ7890') {
  const agent = await createKeyPair();
  const tech = await createKeyPair();
  const consoleKey = await deriveControlKey(tech.privateKey, agent.publicKeyJwk, code);
  return { agent, tech, consoleKey };
}

function harness(keyPair: ControlKeySession['keyPair'], code = 'WXYZ7890') {
  const applied: unknown[] = [];
  const bridge = { applyRemoteInput: vi.fn(async (command: unknown) => void applied.push(command)) };
  const session: ControlKeySession = { active: true, aesKey: null, keyPair, sessionCode: code };
  const deps = { bridge, decryptEnvelope };
  const deliver = (data: unknown) => handleControlMessage(session, deps, { data });
  return { session, bridge, applied, deliver };
}

describe('control message handling', () => {
  it('drops messages before the key, applies them once the key exists, drops them again after the end', async () => {
    const { agent, tech, consoleKey } = await pairOfKeys();
    const h = harness(agent);
    const move = { type: 'mouse_move', x: 5, y: 6 };

    await h.deliver(await encryptEnvelope(consoleKey, move));
    expect(h.applied).toEqual([]);

    await acceptTechnicianKey(h.session, tech.publicKeyJwk, deriveControlKey);
    const early = await encryptEnvelope(consoleKey, { type: 'type_text', text: 'hola' });
    await h.deliver(await encryptEnvelope(consoleKey, move));
    await h.deliver(early);
    expect(h.applied).toEqual([move, { type: 'type_text', text: 'hola' }]);

    // what the stop-all does: inactive, key forgotten; the channel may still deliver
    h.session.active = false;
    await h.deliver(await encryptEnvelope(consoleKey, move));
    h.session.aesKey = null;
    await h.deliver(await encryptEnvelope(consoleKey, move));
    expect(h.applied).toHaveLength(2);
  });

  it('passes the plaintext on unchanged, whatever its members', async () => {
    const { agent, tech, consoleKey } = await pairOfKeys();
    const h = harness(agent);
    await acceptTechnicianKey(h.session, tech.publicKeyJwk, deriveControlKey);
    const odd = { type: 'teleport', where: ['x', 1], nested: { a: null } };
    await h.deliver(await encryptEnvelope(consoleKey, odd));
    expect(h.applied).toEqual([odd]);
  });

  it('drops every malformed, forged or stale message silently and keeps going', async () => {
    const { agent, tech, consoleKey } = await pairOfKeys();
    const h = harness(agent);
    await acceptTechnicianKey(h.session, tech.publicKeyJwk, deriveControlKey);
    const good = JSON.parse(await encryptEnvelope(consoleKey, { type: 'mouse_move', x: 1, y: 1 }));
    const flip = (b64: string) => {
      const bytes = Buffer.from(b64, 'base64');
      bytes[bytes.length - 1] ^= 1;
      return bytes.toString('base64');
    };
    const foreign = await pairOfKeys();
    const dropped: [string, unknown][] = [
      ['a tampered tag', JSON.stringify({ ...good, ct: flip(good.ct) })],
      ['a tampered vector', JSON.stringify({ ...good, iv: flip(good.iv) })],
      ['a version given as text', JSON.stringify({ ...good, v: '1' })],
      ['version 2', JSON.stringify({ ...good, v: 2 })],
      ['no ciphertext', JSON.stringify({ v: 1, iv: good.iv })],
      ['base64 with a bad character', JSON.stringify({ ...good, ct: good.ct.replace(/.$/, '-') })],
      ['not JSON', 'hello'],
      ['JSON that is not an object', '[1,2]'],
      ['a binary message holding a valid envelope', new TextEncoder().encode(JSON.stringify(good)).buffer],
      ['a key of another exchange', await encryptEnvelope(foreign.consoleKey, { type: 'mouse_move', x: 9, y: 9 })],
    ];
    for (const [, data] of dropped) await expect(h.deliver(data)).resolves.toBeUndefined();
    expect(h.applied).toEqual([]);

    await h.deliver(JSON.stringify(good));
    expect(h.applied).toEqual([{ type: 'mouse_move', x: 1, y: 1 }]);
  });

  it('a native refusal is swallowed', async () => {
    const { agent, tech, consoleKey } = await pairOfKeys();
    const h = harness(agent);
    await acceptTechnicianKey(h.session, tech.publicKeyJwk, deriveControlKey);
    h.bridge.applyRemoteInput.mockRejectedValueOnce('La sesión no está activa');
    await expect(h.deliver(await encryptEnvelope(consoleKey, { type: 'key_combo', keys: ['hyper'] }))).resolves.toBeUndefined();
    await h.deliver(await encryptEnvelope(consoleKey, { type: 'key_combo', keys: ['ctrl', 'c'] }));
    expect(h.bridge.applyRemoteInput).toHaveBeenCalledTimes(2);
  });

  it('a second technician key replaces the first: messages under the old key are dropped', async () => {
    const { agent, tech, consoleKey } = await pairOfKeys();
    const h = harness(agent);
    await acceptTechnicianKey(h.session, tech.publicKeyJwk, deriveControlKey);
    const tech2 = await createKeyPair();
    const consoleKey2 = await deriveControlKey(tech2.privateKey, agent.publicKeyJwk, 'WXYZ7890');
    await acceptTechnicianKey(h.session, tech2.publicKeyJwk, deriveControlKey);
    await h.deliver(await encryptEnvelope(consoleKey, { type: 'type_text', text: 'old' }));
    await h.deliver(await encryptEnvelope(consoleKey2, { type: 'type_text', text: 'new' }));
    expect(h.applied).toEqual([{ type: 'type_text', text: 'new' }]);
  });
});

describe('accepting the technician key', () => {
  it.each([
    ['inactive', { active: false }],
    ['without a key pair', { keyPair: null }],
  ])('is ignored while %s', async (_name, patch) => {
    const { agent, tech } = await pairOfKeys();
    const h = harness(agent);
    Object.assign(h.session, patch);
    const derive = vi.fn(deriveControlKey);
    await acceptTechnicianKey(h.session, tech.publicKeyJwk, derive);
    expect(derive).not.toHaveBeenCalled();
    expect(h.session.aesKey).toBeNull();
  });

  it.each([
    ['a key on another curve', { kty: 'EC', crv: 'P-384', x: 'AA', y: 'AA' }],
    ['garbage', 'not a key'],
    ['nothing', undefined],
  ])('a failing derivation (%s) keeps the previous key', async (_name, jwk) => {
    const { agent, tech } = await pairOfKeys();
    const h = harness(agent);
    await acceptTechnicianKey(h.session, tech.publicKeyJwk, deriveControlKey);
    const before = h.session.aesKey;
    expect(before).not.toBeNull();
    await expect(acceptTechnicianKey(h.session, jwk, deriveControlKey)).resolves.toBeUndefined();
    expect(h.session.aesKey).toBe(before);
  });

  it('a key whose derivation outlived its session is not stored', async () => {
    const { agent, tech } = await pairOfKeys();
    const h = harness(agent);
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const slowDerive = async (...args: Parameters<typeof deriveControlKey>) => {
      await gate;
      return deriveControlKey(...args);
    };
    const pending = acceptTechnicianKey(h.session, tech.publicKeyJwk, slowDerive);
    // stop-all, then a new Allow with a fresh key pair, while the derivation runs
    h.session.active = false;
    h.session.aesKey = null;
    h.session.keyPair = await createKeyPair();
    h.session.active = true;
    release();
    await pending;
    expect(h.session.aesKey).toBeNull();
  });
});
