// Properties over arbitrary runs of the page's session logic: any sequence of
// server messages, consent answers (current or stale), cuts and socket losses,
// with the native replies coming back in any order.
//   1. Nothing is left active or armed after `session_ended` or a socket loss
//      (unless a later request was then allowed).
//   2. The guard is armed only by an Allow of the request that was current
//      when the person answered, once per request.
//   3. A control envelope not correctly authenticated under the current key
//      changes nothing.
import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { handleControlMessage } from '../src/session/controlChannel';
import { MainViewController, type ControllerEnvironment } from '../src/views/controller';
import { bytesToBase64, base64ToBytes, decryptEnvelope, encryptEnvelope } from '../src/protocol/e2ee';
import type { ConsentRequest, SessionBridge } from '../src/session/types';
import { longProperty } from './property-seed';
import { GRANTED, MISSING, PUBLIC_JWK, scriptedSessions, settle } from './session-fakes';

type Step =
  | { kind: 'request'; actorType: string }
  | { kind: 'ended' }
  | { kind: 'drop' }
  | { kind: 'cut' }
  | { kind: 'newCode' }
  | { kind: 'answer'; accepted: boolean; pick: number }
  | { kind: 'message'; message: unknown }
  | { kind: 'permissions'; granted: boolean }
  | { kind: 'wait' };

const otherMessage = fc.oneof(
  fc.record({ type: fc.constantFrom('e2ee_key', 'webrtc_answer', 'webrtc_ice', 'bot_request', 'auth_ok', 'auth_ok') }),
  fc.record({ type: fc.constant('bot_request'), req_id: fc.nat(), op: fc.constantFrom('screenshot', 'click', 'type', 'x') }),
  fc.record({ type: fc.constant('session_ended'), ended_by: fc.anything(), reason: fc.anything() }),
  fc.record({ type: fc.constant('consent_request'), actor_type: fc.anything(), actor_name: fc.anything() }),
  fc.record({ type: fc.constant('consent_request') }),
  fc.anything(),
);

const step: fc.Arbitrary<Step> = fc.oneof(
  { weight: 3, arbitrary: fc.record({ kind: fc.constant('request' as const), actorType: fc.constantFrom('bot', 'technician', 'otro') }) },
  { weight: 2, arbitrary: fc.constant({ kind: 'ended' as const }) },
  { weight: 1, arbitrary: fc.constant({ kind: 'drop' as const }) },
  { weight: 1, arbitrary: fc.constant({ kind: 'cut' as const }) },
  { weight: 1, arbitrary: fc.constant({ kind: 'newCode' as const }) },
  { weight: 4, arbitrary: fc.record({ kind: fc.constant('answer' as const), accepted: fc.boolean(), pick: fc.nat(3) }) },
  { weight: 1, arbitrary: fc.record({ kind: fc.constant('message' as const), message: otherMessage }) },
  { weight: 1, arbitrary: fc.record({ kind: fc.constant('permissions' as const), granted: fc.boolean() }) },
  { weight: 4, arbitrary: fc.constant({ kind: 'wait' as const }) },
);

/**
 * The controller and its session clients over a native side that runs each
 * command when it arrives and answers in the same order (one channel, one
 * loop), at times the scheduler picks among everything else that is waiting
 * (key generation, the steps of the run).
 */
function world(s: fc.Scheduler) {
  const native = { armed: null as string | null, approvals: [] as string[] };
  let permissions = GRANTED;
  const log: string[] = [];
  let replies: Promise<unknown> = Promise.resolve();
  const reply = <T>(value: T, label: string): Promise<T> => {
    const answer = replies.then(() => s.schedule(Promise.resolve(value), label));
    replies = answer;
    return answer;
  };
  const bridge: SessionBridge = {
    checkPermissions: () => reply(permissions, 'permissions'),
    checkWindowsUac: () => reply(false, 'uac'),
    approveSession: (_sessionId: string, actorName: string) => {
      native.armed = actorName;
      native.approvals.push(actorName);
      return reply(undefined, `approve ${actorName}`);
    },
    endSessionGuard: () => {
      native.armed = null;
      return reply(undefined, 'end');
    },
    captureScreenFrame: () => Promise.reject(new Error('no capture here')),
    applyRemoteInput: () => Promise.resolve(),
  };
  const clients = scriptedSessions(log, {
    bridge,
    timers: { setInterval: () => 0, clearInterval: () => {} },
    createKeyPair: s.scheduleFunction(async () => ({ publicKeyJwk: PUBLIC_JWK, privateKey: {} as CryptoKey })),
  });
  const { sockets, sessions } = clients;
  const env: Partial<ControllerEnvironment> = {
    fetch: async () => ({
      ok: true,
      status: 200,
      json: async () => ({ session_id: `s-${sessions.length + 1}`, code: 'abcd1234', agent_secret: 'x', ice_servers: [] }),
    }),
    bridge: { getPlatformInfo: async () => ({ os: 'linux' }), checkPermissions: async () => GRANTED, onCutSession: async () => () => {} },
    timers: { setInterval: () => 0, clearInterval: () => {}, setTimeout: () => 0, clearTimeout: () => {} },
    createSession: clients.create,
  };
  const controller = new MainViewController(env, 'http://127.0.0.1:8443');
  return {
    native,
    sockets,
    sessions,
    controller,
    setPermissions: (granted: boolean) => (permissions = granted ? GRANTED : MISSING),
  };
}

// The name the session client passes to the native side.
const nameOf = (request: ConsentRequest) => (typeof request.actorName === 'string' ? request.actorName : '');

async function run(s: fc.Scheduler, steps: Step[]) {
  const w = world(s);
  await w.controller.registerAgent('http://127.0.0.1:8443');
  w.sockets.at(-1)!.open();
  const shown: ConsentRequest[] = [];
  // What the oracle knows: the actors whose request was current when Allowed.
  const validlyAllowed = new Set<string>();
  // Whether the latest request was made stale by something that ended it.
  let latest: { actor: string; serial: number; stale: boolean } | null = null;
  // After an end or a socket loss, only a later request may bring a session back.
  let armableSinceEnd = true;
  // Whether an end, a socket loss, a cut or a new code came while the guard was armed.
  let endedWhileArmed = false;
  let n = 0;
  const socket = () => w.sockets.at(-1)!;
  const staleAll = () => {
    if (latest) latest.stale = true;
  };
  for (const st of steps) {
    switch (st.kind) {
      case 'request': {
        const actor = `actor-${n++}`;
        socket().deliver({ type: 'consent_request', session_id: 'srv', actor_type: st.actorType, actor_name: actor });
        const pending = w.controller.state.pendingConsent;
        if (pending && pending.actorName === actor) {
          shown.push(pending);
          latest = { actor, serial: pending.serial, stale: false };
          armableSinceEnd = true;
        }
        break;
      }
      case 'ended':
        if (w.native.armed !== null) endedWhileArmed = true;
        socket().deliver({ type: 'session_ended', ended_by: 'technician', reason: 'x' });
        staleAll();
        armableSinceEnd = false;
        break;
      case 'drop':
        if (w.native.armed !== null) endedWhileArmed = true;
        socket().drop();
        staleAll();
        armableSinceEnd = false;
        break;
      case 'cut':
        if (w.native.armed !== null) endedWhileArmed = true;
        void w.controller.cutSession();
        staleAll();
        armableSinceEnd = false;
        break;
      case 'newCode':
        if (w.native.armed !== null) endedWhileArmed = true;
        staleAll();
        armableSinceEnd = false;
        await w.controller.newCode();
        socket().open();
        break;
      case 'answer': {
        // The person clicks on what the screen showed: the current dialog or,
        // drawn a moment too long, an earlier one.
        const request = shown.at(-1 - Math.min(st.pick, Math.max(shown.length - 1, 0)));
        if (!request) break;
        const current = latest !== null && !latest.stale && latest.serial === request.serial &&
          w.controller.state.pendingConsent?.serial === request.serial;
        if (st.accepted && current) validlyAllowed.add(nameOf(request));
        if (current) latest!.stale = true; // answered
        void w.controller.answerConsent(st.accepted, request);
        break;
      }
      case 'message':
        socket().deliverRaw(JSON.stringify(st.message));
        if (typeof st.message === 'object' && st.message !== null && (st.message as { type?: unknown }).type === 'session_ended') {
          staleAll();
          armableSinceEnd = false;
        }
        if (typeof st.message === 'object' && st.message !== null && (st.message as { type?: unknown }).type === 'consent_request') {
          // An odd request replaces the one on screen like any other.
          staleAll();
          const pending = w.controller.state.pendingConsent;
          if (pending) {
            shown.push(pending);
            latest = { actor: nameOf(pending), serial: pending.serial, stale: false };
            armableSinceEnd = true;
          }
        }
        break;
      case 'permissions':
        w.setPermissions(st.granted);
        break;
      case 'wait':
        if (s.count() > 0) await s.waitOne();
        break;
    }
    await settle(3);
  }
  // A reply is scheduled only once the one before it is delivered: drain until
  // nothing more turns up.
  do {
    await s.waitAll();
    await settle();
  } while (s.count() > 0);
  return { w, validlyAllowed, armableSinceEnd, endedWhileArmed };
}

const LONG = longProperty(300);

describe('session logic under arbitrary runs', () => {
  it('nothing stays active or armed after session_ended or a socket loss; arming needs an Allow of the current request', async () => {
    let count = 0;
    // How often the runs reached what the checks guard: an armed guard, and
    // an end of any kind arriving while it was armed.
    const reached = { armed: 0, armedThenEnded: 0 };
    await fc.assert(
      fc.asyncProperty(fc.scheduler(), fc.array(step, { maxLength: 40 }), async (s, steps) => {
        count++;
        const { w, validlyAllowed, armableSinceEnd, endedWhileArmed } = await run(s, steps);
        if (w.native.approvals.length > 0) reached.armed++;
        if (endedWhileArmed) reached.armedThenEnded++;
        const active = w.sessions.filter((x) => x.active);
        // Never an armed guard without an active client, nor two active clients.
        if (w.native.armed !== null) expect(active).toHaveLength(1);
        expect(active.length).toBeLessThanOrEqual(1);
        expect(w.controller.state.active).toBe(active.length === 1 && active[0] === w.controller.session);
        if (!armableSinceEnd) {
          expect(w.native.armed).toBeNull();
          expect(active).toEqual([]);
          expect(w.controller.state.active).toBe(false);
        }
        // Every approval answers an Allow of the then current request, once.
        for (const actor of w.native.approvals) expect(validlyAllowed.has(actor)).toBe(true);
        const named = w.native.approvals.filter((a) => a.startsWith('actor-'));
        expect(new Set(named).size).toBe(named.length);
      }),
      LONG.params,
    );
    LONG.report(count);
    console.log(`session runs: ${count}, armed in ${reached.armed}, ended while armed in ${reached.armedThenEnded}`);
    expect(reached.armed).toBeGreaterThan(0);
    expect(reached.armedThenEnded).toBeGreaterThan(0);
  }, LONG.timeout);
});

describe('control envelopes', () => {
  const command = { type: 'mouse_click', x: 10, y: 20, button: 'left' };

  async function freshKey() {
    return crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
  }

  // Tampered forms of a genuine envelope: bytes of the vector or the sealed
  // text flipped, cut or grown, members changed, or text that is no envelope.
  const tamper = fc.oneof(
    fc.record({ field: fc.constantFrom('iv', 'ct'), at: fc.nat(), bit: fc.integer({ min: 0, max: 7 }), how: fc.constant('flip') }),
    fc.record({ field: fc.constantFrom('iv', 'ct'), at: fc.nat(), bit: fc.constant(0), how: fc.constantFrom('cut', 'grow') }),
    fc.record({ field: fc.constant('v'), at: fc.integer(), bit: fc.constant(0), how: fc.constant('version') }),
    fc.record({ field: fc.constant('text'), at: fc.nat(), bit: fc.constant(0), how: fc.constant('junk') }),
  );

  function apply(envelope: string, t: { field: string; at: number; bit: number; how: string }, junk: string): string {
    const parsed = JSON.parse(envelope) as Record<string, unknown>;
    if (t.how === 'junk') return junk;
    if (t.how === 'version') return JSON.stringify({ ...parsed, v: t.at === 1 ? 2 : t.at });
    const bytes = base64ToBytes(parsed[t.field] as string);
    let out: Uint8Array;
    if (t.how === 'flip') {
      out = bytes.slice();
      out[t.at % out.length] ^= 1 << t.bit;
    } else if (t.how === 'cut') {
      out = bytes.slice(0, t.at % bytes.length);
    } else {
      out = new Uint8Array([...bytes, t.at & 0xff]);
    }
    return JSON.stringify({ ...parsed, [t.field]: bytesToBase64(out) });
  }

  it('one not authenticated under the current key changes nothing', async () => {
    const current = await freshKey();
    const earlier = await freshKey();
    const genuine = await encryptEnvelope(current, command);
    const underEarlier = await encryptEnvelope(earlier, command);
    await fc.assert(
      fc.asyncProperty(
        fc.oneof(
          fc.tuple(tamper, fc.string()).map(([t, junk]) => apply(genuine, t, junk)),
          fc.constant(underEarlier),
          fc.json(),
        ),
        async (text) => {
          fc.pre(text !== genuine);
          const applied: unknown[] = [];
          const session = { active: true, aesKey: current };
          await handleControlMessage(
            session,
            { bridge: { applyRemoteInput: async (c) => void applied.push(c) }, decryptEnvelope },
            { data: text },
          );
          expect(applied).toEqual([]);
          expect(session).toEqual({ active: true, aesKey: current });
        },
      ),
      { numRuns: 400 },
    );
    // The genuine one does go through: the property is not vacuous.
    const applied: unknown[] = [];
    await handleControlMessage(
      { active: true, aesKey: current },
      { bridge: { applyRemoteInput: async (c) => void applied.push(c) }, decryptEnvelope },
      { data: genuine },
    );
    expect(applied).toEqual([command]);
  }, 60_000);
});
