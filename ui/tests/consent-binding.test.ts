// An answer binds to the request it was shown for. Whatever makes that request
// stale while the dialog is still on screen (the server's end, the socket's
// loss, a newer request, a new registration, the person's cut), the late click
// arms nothing and sends nothing.
import { describe, expect, it } from 'vitest';
import { MainViewController, type ControllerEnvironment } from '../src/views/controller';
import type { ConsentRequest } from '../src/session/types';
import { GRANTED, PUBLIC_JWK, RecordingBridge, scriptedSessions, settle } from './session-fakes';

const REGISTRATION = {
  session_id: 's-1',
  code: 'abcd1234',
  agent_secret: 'secret-1',
  ice_servers: [],
  expires_at: new Date(Date.now() + 600_000).toISOString(),
};

async function setup() {
  const log: string[] = [];
  const bridge = new RecordingBridge(log);
  const { sockets, sessions, create } = scriptedSessions(log, {
    bridge,
    createKeyPair: async () => ({ publicKeyJwk: PUBLIC_JWK, privateKey: {} as CryptoKey }),
  });
  const env: Partial<ControllerEnvironment> = {
    fetch: async () => ({ ok: true, status: 200, json: async () => REGISTRATION }),
    bridge: {
      getPlatformInfo: async () => ({ os: 'linux' }),
      checkPermissions: async () => GRANTED,
      onCutSession: async () => () => {},
    },
    createSession: create,
  };
  const controller = new MainViewController(env, 'http://127.0.0.1:8443');
  await controller.registerAgent('http://127.0.0.1:8443');
  sockets[0].open();
  const ask = (name: string, socket = sockets.at(-1)!) => {
    socket.deliver({ type: 'consent_request', session_id: 's-1', actor_type: 'bot', actor_name: name });
    return controller.state.pendingConsent as ConsentRequest;
  };
  const armed = () => bridge.calls.filter((c) => c.startsWith('bridge.approveSession'));
  const decisions = () =>
    log.filter((l) => l.startsWith('send ')).map((l) => JSON.parse(l.slice(5))).filter((m) => m.type === 'consent_decision');
  return { controller, log, bridge, sockets, sessions, ask, armed, decisions };
}

type Setup = Awaited<ReturnType<typeof setup>>;

describe('a late Allow answers only the request it was shown for', () => {
  // Each cause lands after the dialog was drawn and before the click is handled.
  const causes: [string, (t: Setup) => Promise<void> | void][] = [
    ['session_ended', (t) => t.sockets[0].deliver({ type: 'session_ended', ended_by: 'technician', reason: 'x' })],
    ['the socket closing', (t) => t.sockets[0].drop()],
    ['a new registration', (t) => t.controller.newCode()],
    ['the person cutting', (t) => t.controller.cutSession()],
    ['the view going away', (t) => t.controller.dispose()],
  ];

  it.each(causes)('%s: the click arms nothing and sends nothing', async (_name, cause) => {
    const t = await setup();
    const shown = t.ask('Robo');
    await cause(t);
    await settle();
    t.log.splice(0);
    await t.controller.answerConsent(true, shown);
    await settle();
    expect(t.armed()).toEqual([]);
    expect(t.decisions()).toEqual([]);
    expect(t.log).toEqual([]);
    expect(t.sessions.every((s) => !s.active)).toBe(true);
    expect(t.controller.state.active).toBe(false);
  });

  it('session_ended whose native end is still on its way already voids the request', async () => {
    const t = await setup();
    const shown = t.ask('Robo');
    const end = t.bridge.hold<void>('endSessionGuard');
    t.sockets[0].deliver({ type: 'session_ended', ended_by: 'technician', reason: 'x' });
    await settle();
    // The view has not heard of the end yet: the dialog is still up.
    expect(t.controller.state.pendingConsent).toEqual(shown);
    await t.controller.answerConsent(true, shown);
    end.resolve();
    await settle();
    expect(t.armed()).toEqual([]);
    expect(t.decisions()).toEqual([]);
    expect(t.controller.state).toMatchObject({ active: false, pendingConsent: null });
  });

  it('a newer request: the click aimed at the older one does nothing, the newer one stays open and answerable', async () => {
    const t = await setup();
    const first = t.ask('Robo');
    const second = t.ask('Beto');
    expect(second.serial).not.toBe(first.serial);
    await t.controller.answerConsent(true, first);
    await t.controller.answerConsent(false, first);
    await settle();
    expect(t.armed()).toEqual([]);
    expect(t.decisions()).toEqual([]);
    expect(t.controller.state.pendingConsent).toEqual(second);
    await t.controller.answerConsent(true, second);
    await settle();
    expect(t.armed()).toEqual(['bridge.approveSession(s-1,Beto)']);
    expect(t.decisions()).toHaveLength(1);
    expect(t.controller.state).toMatchObject({ active: true, actorName: 'Beto' });
  });

  it('a request of an earlier registration cannot answer one of the current registration', async () => {
    const t = await setup();
    const old = t.ask('Robo');
    await t.controller.newCode();
    t.sockets[1].open();
    const current = t.ask('Beto');
    await t.controller.answerConsent(true, old);
    await t.sessions[1].respondConsent(true, old.serial);
    await settle();
    expect(t.armed()).toEqual([]);
    expect(t.controller.state.pendingConsent).toEqual(current);
  });

  it('one request is answered once: a double click arms once and sends one decision', async () => {
    const t = await setup();
    const shown = t.ask('Robo');
    await Promise.all([t.controller.answerConsent(true, shown), t.controller.answerConsent(true, shown)]);
    await t.sessions[0].respondConsent(true, shown.serial);
    await settle();
    expect(t.armed()).toEqual(['bridge.approveSession(s-1,Robo)']);
    expect(t.decisions()).toHaveLength(1);
  });

  it('a socket loss closes the dialog; a deny of a stale request sends no refusal either', async () => {
    const t = await setup();
    const shown = t.ask('Robo');
    t.sockets[0].drop();
    expect(t.controller.state.pendingConsent).toBeNull();
    t.log.splice(0);
    await t.controller.answerConsent(false, shown);
    expect(t.log).toEqual([]);
    // The registration stays: the code can still be read out after a reconnect.
    expect(t.controller.state.registration).not.toBeNull();
  });
});

describe('an Allow that is still on its way', () => {
  it('arms in the name of the request it answered, not of a newer one that landed meanwhile', async () => {
    const t = await setup();
    const shown = t.ask('Robo');
    const permissions = t.bridge.hold<unknown>('checkPermissions');
    const answer = t.controller.answerConsent(true, shown);
    await settle();
    t.ask('Beto');
    permissions.resolve(GRANTED);
    await answer;
    await settle();
    expect(t.armed()).toEqual(['bridge.approveSession(s-1,Robo)']);
    expect(t.controller.state.actorName).toBe('Robo');
  });

  it('loses to a socket loss: nothing is armed and no session starts on a socket that is gone', async () => {
    const t = await setup();
    const shown = t.ask('Robo');
    const permissions = t.bridge.hold<unknown>('checkPermissions');
    const answer = t.controller.answerConsent(true, shown);
    await settle();
    t.sockets[0].drop();
    permissions.resolve(GRANTED);
    await answer;
    await settle();
    expect(t.armed()).toEqual([]);
    expect(t.sessions[0].active).toBe(false);
    expect(t.controller.state).toMatchObject({ active: false, connectionState: 'disconnected' });
    expect(t.bridge.calls.at(-1)).toBe('bridge.endSessionGuard');
  });
});
