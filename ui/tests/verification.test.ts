// The key commitment and the verification code both people read aloud: the
// crypto against vectors computed outside this code, the agent holding the
// technician to its commitment, the security line and the consent dialog's
// server host.
import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import type { AgentSession } from '../src/session/agentSession';
import { createAgentSession } from '../src/session/environment';
import { acceptTechnicianKey, handleControlMessage } from '../src/session/controlChannel';
import { MainViewController, customServerHost } from '../src/views/controller';
import {
  commitmentMatches,
  createKeyPair,
  decryptEnvelope,
  deriveControlKey,
  encryptEnvelope,
  formatVerificationCode,
  isKeyCommitment,
  keyCommitment,
  publicKeyPoint,
  verificationCode,
} from '../src/protocol/e2ee';
import type { AgentSessionCallbacks, SessionSecurity } from '../src/session/types';
import { GRANTED, RecordingBridge, ScriptedSocket } from './session-fakes';

// Two fixed P-256 pairs. The commitments and the code below were computed
// once with Node's own crypto (createECDH with these private scalars, then
// createHash('sha256') over the bytes as the protocol lays them out), not
// with the code under test.
const AGENT = {
  d: 'CgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgo',
  x: 'nTRqq-FGbbUAZ0muUlH3WRKiM2tQIlQPKfHb3JjqMjY',
  y: 'LBKWtwJ7tZIU1ZcXe3zJDsxyrr6icpsWGAu6ich8h1c',
};
const TECH = {
  d: 'Hy49TFtqeYgBAgMEBQYHCAkKCwwNDg8QERITFBUWFxg',
  x: 'lFuvv-Sbv_5cM9Sc0IPadc6AWq8fKoLPsBDgloFjWCo',
  y: 'QPf2kqMlBp4izA_gTA5oMi9EWeRRBtVDJe4juMZr0YQ',
};
const TECH_COMMITMENT = '90ZvnDvh7l86YCmcfOj_jS2t2Gr5MG46zlzT_NmXY5Y';
const AGENT_COMMITMENT = 'BbeDd322P4qteM1xzhUSoh0fNZ0BjO3R5FzSjZGCtLc';
const SESSION_CODE = 'ABCD2345';
const CODE_FOR_PAIR = '645454';
const CODE_WITH_POINTS_SWAPPED = '995498';

const publicJwk = (k: { x: string; y: string }): JsonWebKey => ({ kty: 'EC', crv: 'P-256', x: k.x, y: k.y, ext: true, key_ops: [] });

async function fixedPair(k: typeof AGENT) {
  const privateKey = await crypto.subtle.importKey(
    'jwk',
    { kty: 'EC', crv: 'P-256', x: k.x, y: k.y, d: k.d },
    { name: 'ECDH', namedCurve: 'P-256' },
    false,
    ['deriveBits'],
  );
  return { publicKeyJwk: publicJwk(k), privateKey };
}

describe('verification code and commitment', () => {
  it('match the independently computed vectors', async () => {
    expect(await verificationCode(publicJwk(AGENT), publicJwk(TECH), SESSION_CODE)).toBe(CODE_FOR_PAIR);
    // The code is normalised as the session code always is.
    expect(await verificationCode(publicJwk(AGENT), publicJwk(TECH), 'abcd-2345')).toBe(CODE_FOR_PAIR);
    // The order of the points is part of the code.
    expect(await verificationCode(publicJwk(TECH), publicJwk(AGENT), SESSION_CODE)).toBe(CODE_WITH_POINTS_SWAPPED);
    expect(await verificationCode(publicJwk(AGENT), publicJwk(TECH), 'ABCD2346')).not.toBe(CODE_FOR_PAIR);
    expect(await keyCommitment(publicJwk(TECH))).toBe(TECH_COMMITMENT);
    expect(await keyCommitment(publicJwk(AGENT))).toBe(AGENT_COMMITMENT);
    expect(formatVerificationCode(CODE_FOR_PAIR)).toBe('645 454');
    expect(formatVerificationCode('001234')).toBe('001 234');
  });

  it('hashes the uncompressed point, so a fresh key from the platform commits and verifies', async () => {
    const pair = await createKeyPair();
    // SHA-256 of 0x04 | x | y, computed here from the JWK's own coordinates.
    const { x, y } = pair.publicKeyJwk;
    const expected = createHash('sha256')
      .update(Buffer.concat([Buffer.from([4]), Buffer.from(x!, 'base64url'), Buffer.from(y!, 'base64url')]))
      .digest('base64url');
    const c = await keyCommitment(pair.publicKeyJwk);
    expect(c).toBe(expected);
    expect(isKeyCommitment(c)).toBe(true);
    expect(await commitmentMatches(c, pair.publicKeyJwk)).toBe(true);
    expect(await commitmentMatches(c, publicJwk(TECH))).toBe(false);
    expect(await verificationCode(pair.publicKeyJwk, publicJwk(TECH), SESSION_CODE)).toMatch(/^\d{6}$/);
  });

  it.each([
    ['another curve', { ...publicJwk(TECH), crv: 'P-384' }],
    ['another key type', { ...publicJwk(TECH), kty: 'RSA' }],
    ['a short coordinate', { ...publicJwk(TECH), x: TECH.x.slice(0, 42) }],
    ['padding', { ...publicJwk(TECH), y: TECH.y + '=' }],
    ['the standard alphabet', { ...publicJwk(TECH), x: TECH.x.replace('-', '+') }],
    ['stray low bits in the last character', { ...publicJwk(TECH), y: TECH.y.slice(0, 42) + 'R' }],
    ['no coordinates', { kty: 'EC', crv: 'P-256' }],
    ['not an object', 'key'],
    ['null', null],
  ])('a key with %s has no point and meets no commitment', async (_label, jwk) => {
    expect(() => publicKeyPoint(jwk)).toThrow();
    expect(await commitmentMatches(TECH_COMMITMENT, jwk)).toBe(false);
  });

  it.each([
    [TECH_COMMITMENT, true],
    [TECH_COMMITMENT + '=', false],
    [TECH_COMMITMENT.slice(0, 42), false],
    [TECH_COMMITMENT.slice(0, 42) + 'Z', false],
    [TECH_COMMITMENT.replace('_', '/'), false],
    ['', false],
    [42, false],
    [null, false],
  ])('isKeyCommitment(%j) is %s', (value, expected) => {
    expect(isKeyCommitment(value)).toBe(expected);
  });
});

// ---- the agent holding the technician to its commitment ----------------------

interface Run {
  session: AgentSession;
  socket: ScriptedSocket;
  bridge: RecordingBridge;
  log: string[];
  security: SessionSecurity[];
  derivations: number;
  sent(type: string): Record<string, unknown>[];
}

async function agentSession(): Promise<Run> {
  const log: string[] = [];
  const security: SessionSecurity[] = [];
  const bridge = new RecordingBridge(log);
  const agentPair = await fixedPair(AGENT);
  let socket!: ScriptedSocket;
  const run = { derivations: 0 } as Run;
  const callbacks: AgentSessionCallbacks = {
    onConnectionChange: () => {},
    onConsentRequest: () => {},
    onActiveChange: (active) => void log.push(`active(${active})`),
    onSessionEnded: () => {},
    onPermissionRevoked: () => {},
    onUacChange: () => {},
    onError: () => {},
    onSecurityChange: (s) => void security.push(s),
    onUnsafeConnection: () => void log.push('unsafe'),
  };
  const session = createAgentSession({
    serverBaseUrl: 'http://127.0.0.1:8443',
    sessionId: 's-1',
    sessionCode: 'abcd-2345',
    agentSecret: 'secret',
    iceServers: [],
    callbacks,
    environment: {
      createWebSocket: (url) => (socket = new ScriptedSocket(url, log)),
      bridge,
      createKeyPair: async () => agentPair,
      // The real derivation, counted, in place of the media extension.
      extensions: {
        onE2eeKey: (s, m) => {
          run.derivations++;
          return acceptTechnicianKey(s, m.public_key_jwk, deriveControlKey);
        },
      },
    },
  });
  session.connect();
  socket.open();
  bridge.permissions = GRANTED;
  return Object.assign(run, {
    session,
    socket,
    bridge,
    log,
    security,
    sent: (type: string) =>
      log
        .filter((l) => l.startsWith('send '))
        .map((l) => JSON.parse(l.slice(5)))
        .filter((m) => m.type === type),
  });
}

async function allowTechnician(run: Run, commitment?: unknown) {
  const request: Record<string, unknown> = { type: 'consent_request', session_id: 's-1', actor_type: 'technician', actor_name: 'Ana' };
  if (commitment !== undefined) request.key_commitment = commitment;
  run.socket.deliver(request);
  await run.session.respondConsent(true);
}

/** Delivers an e2ee_key and waits until its whole handling (real WebCrypto work) is over. */
async function deliverKey(run: Run, jwk: unknown) {
  await run.session.handleMessage({ type: 'e2ee_key', session_id: 's-1', public_key_jwk: jwk });
}

/** What a command under `key` does on the agent: applied or dropped. */
async function applyUnder(run: Run, key: CryptoKey): Promise<boolean> {
  let applied = false;
  const envelope = await encryptEnvelope(key, { type: 'mouse_click', x: 10, y: 10, button: 'left' });
  await handleControlMessage(
    run.session.media ?? { active: false, aesKey: null },
    { bridge: { applyRemoteInput: async () => void (applied = true) }, decryptEnvelope },
    { data: envelope },
  );
  return applied;
}

describe('the agent and the technician key commitment', () => {
  it('a committed key is used and gives the code; the same key again changes nothing', async () => {
    const run = await agentSession();
    await allowTechnician(run, TECH_COMMITMENT);
    expect(run.security).toEqual([{ kind: 'waitingKey' }]);
    await deliverKey(run, publicJwk(TECH));
    expect(run.security.at(-1)).toEqual({ kind: 'endToEnd', verificationCode: CODE_FOR_PAIR });
    const key = (run.session.media?.aesKey ?? null);
    expect(key).not.toBeNull();
    const tech = await fixedPair(TECH);
    expect(await applyUnder(run, await deriveControlKey(tech.privateKey, publicJwk(AGENT), SESSION_CODE))).toBe(true);

    await deliverKey(run, publicJwk(TECH));
    expect((run.session.media?.aesKey ?? null)).toBe(key);
    expect(run.derivations).toBe(1);
    expect(run.security).toHaveLength(2);
    expect(run.session.active).toBe(true);
    expect(run.sent('end_session')).toEqual([]);
  });

  it.each([
    ['a key other than the committed one', TECH_COMMITMENT, 'other'],
    ['a malformed commitment', 'not-a-commitment', 'tech'],
    ['a commitment that is not text', 12345, 'tech'],
  ])('%s: the key is never used, the session is cut as a local cut and the person is warned', async (_label, commitment, which) => {
    const run = await agentSession();
    await allowTechnician(run, commitment);
    const attacker = await createKeyPair();
    await deliverKey(run, which === 'other' ? attacker.publicKeyJwk : publicJwk(TECH));
    expect(run.derivations).toBe(0);
    expect((run.session.media?.aesKey ?? null)).toBeNull();
    expect(run.session.active).toBe(false);
    expect(run.sent('end_session')).toEqual([{ type: 'end_session', session_id: 's-1', reason: 'client_cut' }]);
    expect(run.log.filter((l) => ['bridge.endSessionGuard', 'active(false)', 'unsafe'].includes(l))).toEqual([
      'bridge.endSessionGuard',
      'active(false)',
      'unsafe',
    ]);
    // What the swapping server could have encrypted is not applied.
    const agentPair = await fixedPair(AGENT);
    const serversKey = await deriveControlKey(attacker.privateKey, agentPair.publicKeyJwk, SESSION_CODE);
    expect(await applyUnder(run, serversKey)).toBe(false);
  });

  it('after the committed key, another key is a mismatch and ends the session', async () => {
    const run = await agentSession();
    await allowTechnician(run, TECH_COMMITMENT);
    await deliverKey(run, publicJwk(TECH));
    expect((run.session.media?.aesKey ?? null)).not.toBeNull();
    await deliverKey(run, (await createKeyPair()).publicKeyJwk);
    expect(run.session.active).toBe(false);
    expect((run.session.media?.aesKey ?? null)).toBeNull();
    expect(run.log).toContain('unsafe');
    expect(run.sent('end_session')).toHaveLength(1);
  });

  it('without a commitment it keys as before: any key, a second one replaces it, no code', async () => {
    const run = await agentSession();
    await allowTechnician(run);
    await deliverKey(run, publicJwk(TECH));
    const first = (run.session.media?.aesKey ?? null);
    expect(first).not.toBeNull();
    expect(run.security.at(-1)).toEqual({ kind: 'endToEnd', verificationCode: null });
    await deliverKey(run, (await createKeyPair()).publicKeyJwk);
    expect((run.session.media?.aesKey ?? null)).not.toBeNull();
    expect((run.session.media?.aesKey ?? null)).not.toBe(first);
    expect(run.session.active).toBe(true);
    expect(run.log).not.toContain('unsafe');
    expect(run.sent('end_session')).toEqual([]);
  });

  it('binds the commitment of the request the person answered', async () => {
    const committed = await agentSession();
    committed.socket.deliver({ type: 'consent_request', session_id: 's-1', actor_type: 'technician', actor_name: 'X' });
    await allowTechnician(committed, TECH_COMMITMENT);
    await deliverKey(committed, (await createKeyPair()).publicKeyJwk);
    expect(committed.log).toContain('unsafe');

    const plain = await agentSession();
    plain.socket.deliver({ type: 'consent_request', session_id: 's-1', actor_type: 'technician', actor_name: 'X', key_commitment: TECH_COMMITMENT });
    await allowTechnician(plain);
    await deliverKey(plain, (await createKeyPair()).publicKeyJwk);
    expect(plain.log).not.toContain('unsafe');
    expect((plain.session.media?.aesKey ?? null)).not.toBeNull();
  });

  it('an Allow in flight keeps the commitment of its own request when a newer request lands', async () => {
    const other = await createKeyPair();
    const otherCommitment = await keyCommitment(other.publicKeyJwk);
    // Both orders: the newer request carries another commitment, or none.
    for (const newer of [otherCommitment, undefined]) {
      const run = await agentSession();
      run.socket.deliver({ type: 'consent_request', session_id: 's-1', actor_type: 'technician', actor_name: 'Ana', key_commitment: TECH_COMMITMENT });
      const permissions = run.bridge.hold<typeof GRANTED>('checkPermissions');
      const allowing = run.session.respondConsent(true);
      const second: Record<string, unknown> = { type: 'consent_request', session_id: 's-1', actor_type: 'technician', actor_name: 'Eve' };
      if (newer !== undefined) second.key_commitment = newer;
      run.socket.deliver(second);
      permissions.resolve(GRANTED);
      await allowing;
      expect(run.log).toContain('bridge.approveSession(s-1,Ana)');
      // The genuine key of the request the person answered is accepted and verified...
      await deliverKey(run, publicJwk(TECH));
      expect(run.log).not.toContain('unsafe');
      expect(run.session.active).toBe(true);
      expect(run.security.at(-1)).toEqual({ kind: 'endToEnd', verificationCode: CODE_FOR_PAIR });
      // ...and the newer request's key is a mismatch that ends the session.
      await deliverKey(run, other.publicKeyJwk);
      expect(run.log).toContain('unsafe');
      expect(run.session.active).toBe(false);
    }
  });

  it('a bot session reports that its actions pass through the server', async () => {
    const run = await agentSession();
    run.socket.deliver({ type: 'consent_request', session_id: 's-1', actor_type: 'bot', actor_name: 'Robo' });
    await run.session.respondConsent(true);
    expect(run.security).toEqual([{ kind: 'bot' }]);
  });
});

// ---- what the main view is told ------------------------------------------------

describe('the main view state', () => {
  async function controllerWithSession() {
    let session!: AgentSession;
    const controller = new MainViewController(
      {
        fetch: async () => ({
          ok: true,
          status: 200,
          json: async () => ({ session_id: 's-1', code: 'ABCD2345', agent_secret: 'x', ice_servers: [], expires_at: new Date(Date.now() + 600_000).toISOString() }),
        }),
        bridge: { getPlatformInfo: async () => ({ os: 'linux' }), checkPermissions: async () => GRANTED, onCutSession: async () => () => {} },
        createSession: (options) => (session = createAgentSession({ ...options, environment: { createWebSocket: () => new ScriptedSocket('', []) } })),
      },
      'http://127.0.0.1:8443',
    );
    await controller.registerAgent('http://127.0.0.1:8443');
    return { controller, session: () => session };
  }

  it('follows the security reports and ends with the warning after a broken commitment', async () => {
    const { controller, session } = await controllerWithSession();
    const cb = session().callbacks;
    cb.onActiveChange(true, 'Ana');
    expect(controller.state.security).toEqual({ kind: 'none' });
    cb.onSecurityChange?.({ kind: 'waitingKey' });
    expect(controller.state.security).toEqual({ kind: 'waitingKey' });
    cb.onSecurityChange?.({ kind: 'endToEnd', verificationCode: '645454' });
    expect(controller.state.security).toEqual({ kind: 'endToEnd', verificationCode: '645454' });
    cb.onActiveChange(false);
    expect(controller.state.security).toEqual({ kind: 'none' });
    cb.onUnsafeConnection?.();
    expect(controller.state).toMatchObject({
      active: false,
      registration: null,
      pendingConsent: null,
      errorBanner: 'La conexión no era segura: la clave del técnico no coincide con la que anunció. La sesión se cortó por seguridad.',
    });
  });

  it.each([
    ['http://127.0.0.1:8443', 'http://127.0.0.1:8443', null],
    ['http://127.0.0.1:8443/', 'http://127.0.0.1:8443', null],
    ['HTTP://127.0.0.1:8443', 'http://127.0.0.1:8443', null],
    ['http://127.0.0.1:9000', 'http://127.0.0.1:8443', '127.0.0.1:9000'],
    ['https://soporte.otro-sitio.example', 'https://soporte.velanto.example', 'soporte.otro-sitio.example'],
    ['https://soporte.velanto.example.evil.example/x', 'https://soporte.velanto.example', 'soporte.velanto.example.evil.example'],
  ])('the consent dialog names %s (built-in %s) as %j', (base, builtIn, host) => {
    expect(customServerHost(base, builtIn)).toBe(host);
  });

  it('keeps the host of the registration it made', async () => {
    const { controller } = await controllerWithSession();
    expect(controller.state.serverHost).toBeNull();
    await controller.registerAgent('http://10.0.0.9:8443');
    expect(controller.state.serverHost).toBe('10.0.0.9:8443');
  });
});
