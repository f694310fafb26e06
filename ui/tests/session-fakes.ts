// A scripted signaling peer, a recording native bridge and a callback recorder
// that all write into one ordered log, so a flow can be checked as the exact
// sequence of what was sent, called and reported.
import type { AgentSession, SessionEnvironment } from '../src/session/agentSession';
import { createAgentSession, type SessionOptions } from '../src/session/environment';
import type { SessionExtensions } from '../src/session/media';
import type { SignalingSocket } from '../src/protocol/socket';
import type { AgentSessionCallbacks } from '../src/session/types';
import type { PermissionStatus } from '../src/bridge';

export const GRANTED: PermissionStatus = { os: 'linux', screen_recording: true, accessibility: true, all_granted: true };
export const MISSING: PermissionStatus = { os: 'linux', screen_recording: false, accessibility: true, all_granted: false };
export const PUBLIC_JWK = { kty: 'EC', crv: 'P-256', x: 'eHg', y: 'eXk', ext: true, key_ops: [] };

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets every queued promise continuation run. */
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

export class ScriptedSocket implements SignalingSocket {
  readyState = 0;
  onopen: SignalingSocket['onopen'] = null;
  onmessage: SignalingSocket['onmessage'] = null;
  onerror: SignalingSocket['onerror'] = null;
  onclose: SignalingSocket['onclose'] = null;
  closedByClient = false;

  constructor(
    readonly url: string,
    private readonly log: string[],
  ) {}

  send(data: string): void {
    this.log.push(`send ${data}`);
  }
  close(): void {
    this.closedByClient = true;
    this.readyState = 3;
    this.log.push('socket.close');
  }

  // The peer's side.
  open(): void {
    this.readyState = 1;
    this.onopen?.({});
  }
  deliver(message: unknown): void {
    this.onmessage?.({ data: typeof message === 'string' ? message : JSON.stringify(message) });
  }
  deliverRaw(data: unknown): void {
    this.onmessage?.({ data });
  }
  fail(): void {
    this.onerror?.({});
  }
  drop(): void {
    this.readyState = 3;
    this.onclose?.({});
  }
}

type BridgeMethod = 'checkPermissions' | 'checkWindowsUac' | 'approveSession' | 'endSessionGuard';

/**
 * Every call is logged when it is issued. A method answers at once with its
 * current value unless a test holds it, in which case the call waits until the
 * test releases the returned deferred.
 */
export class RecordingBridge {
  permissions: PermissionStatus = GRANTED;
  uac = false;
  failing = new Set<BridgeMethod>();
  private held = new Map<BridgeMethod, Deferred<unknown>[]>();
  readonly calls: string[] = [];

  constructor(private readonly log: string[]) {}

  /** The next call of `method` waits for the returned deferred. */
  hold<T>(method: BridgeMethod): Deferred<T> {
    const d = deferred<T>();
    const queue = this.held.get(method) ?? [];
    queue.push(d as Deferred<unknown>);
    this.held.set(method, queue);
    return d;
  }

  private call<T>(method: BridgeMethod, label: string, value: () => T): Promise<T> {
    this.log.push(label);
    this.calls.push(label);
    const queue = this.held.get(method);
    const d = queue?.shift();
    if (d) return d.promise as Promise<T>;
    if (this.failing.has(method)) return Promise.reject(`${method} refused`);
    return Promise.resolve(value());
  }

  checkPermissions = () => this.call('checkPermissions', 'bridge.checkPermissions', () => this.permissions);
  checkWindowsUac = () => this.call('checkWindowsUac', 'bridge.checkWindowsUac', () => this.uac);
  /** When set, approve_session asks the desktop again (its dialog): "waiting" is heard while it runs. */
  asksDesktop = false;
  private accessHandlers = new Set<(state: string) => void>();
  approveSession = (sessionId: string, actorName: string) =>
    this.call('approveSession', `bridge.approveSession(${sessionId},${actorName})`, () => {
      if (this.asksDesktop) this.desktop('waiting');
      return undefined;
    });
  onDesktopAccess = async (handler: (state: string) => void) => {
    this.accessHandlers.add(handler);
    return () => void this.accessHandlers.delete(handler);
  };
  /** The desktop's answer, as the native side announces it. */
  desktop(state: string): void {
    for (const handler of [...this.accessHandlers]) handler(state);
  }
  endSessionGuard = () => this.call('endSessionGuard', 'bridge.endSessionGuard', () => undefined);
  captureScreenFrame = () => Promise.reject(new Error('not used here'));
  applyRemoteInput = () => Promise.resolve();
}

export function recordingCallbacks(log: string[]): AgentSessionCallbacks {
  const rec =
    (name: string) =>
    (...args: unknown[]) =>
      log.push(`${name}(${args.map((a) => (typeof a === 'string' ? a : JSON.stringify(a))).join(',')})`);
  return {
    onConnectionChange: rec('onConnectionChange'),
    onConsentRequest: rec('onConsentRequest'),
    onActiveChange: rec('onActiveChange'),
    onSessionEnded: rec('onSessionEnded'),
    onPermissionRevoked: rec('onPermissionRevoked'),
    onUacChange: rec('onUacChange'),
    onError: rec('onError'),
  };
}

/** A peer connection / data channel stand-in that records its closing. */
export class ClosableStub {
  closed = false;
  constructor(
    private readonly name: string,
    private readonly log: string[],
  ) {}
  close(): void {
    this.closed = true;
    this.log.push(`${this.name}.close`);
  }
}

export interface Harness {
  log: string[];
  session: AgentSession;
  bridge: RecordingBridge;
  sockets: ScriptedSocket[];
  socket: ScriptedSocket;
  keyPairs: Deferred<unknown>[];
  sent(): unknown[];
  clear(): void;
}

export interface HarnessOptions {
  serverBaseUrl?: string;
  extensions?: SessionExtensions;
  /** When set, key pairs wait for the test (pushed to `keyPairs`). */
  holdKeyPairs?: boolean;
}

/** A session client wired to the fakes, connected and authenticated. */
export function createHarness(options: HarnessOptions = {}): Harness {
  const log: string[] = [];
  const bridge = new RecordingBridge(log);
  const sockets: ScriptedSocket[] = [];
  const keyPairs: Deferred<unknown>[] = [];
  const session = createAgentSession({
    serverBaseUrl: options.serverBaseUrl ?? 'http://127.0.0.1:8443',
    sessionId: 's-1',
    sessionCode: 'abcd1234',
    agentSecret: 'secret-1',
    iceServers: [{ urls: 'stun:reg.example' }],
    callbacks: recordingCallbacks(log),
    environment: {
      createWebSocket: (url) => {
        const socket = new ScriptedSocket(url, log);
        sockets.push(socket);
        return socket;
      },
      bridge,
      createKeyPair: () => {
        log.push('createKeyPair');
        if (!options.holdKeyPairs) return Promise.resolve({ publicKeyJwk: PUBLIC_JWK, privateKey: {} as CryptoKey });
        const d = deferred<unknown>();
        keyPairs.push(d);
        return d.promise as never;
      },
      extensions: options.extensions ?? {},
    },
  });
  session.connect();
  const socket = sockets[0];
  socket.open();
  return {
    log,
    session,
    bridge,
    sockets,
    socket,
    keyPairs,
    sent: () => log.filter((l) => l.startsWith('send ')).map((l) => JSON.parse(l.slice(5))),
    clear: () => log.splice(0, log.length),
  };
}

/** Consent request from the peer, then Allow, settled. */
export async function allowActor(h: Harness, actorType: string | null = 'technician', actorName = 'Ana'): Promise<void> {
  h.socket.deliver({ type: 'consent_request', session_id: 's-1', actor_type: actorType, actor_name: actorName });
  await h.session.respondConsent(true);
  await settle();
}

/**
 * Session clients as a controller makes them, each on its own scripted socket;
 * `create` goes into the controller's environment.
 */
export function scriptedSessions(log: string[], environment: Partial<SessionEnvironment>) {
  const sockets: ScriptedSocket[] = [];
  const sessions: AgentSession[] = [];
  const create = (options: SessionOptions): AgentSession => {
    const session = createAgentSession({
      ...options,
      environment: {
        createWebSocket: (url) => {
          const socket = new ScriptedSocket(url, log);
          sockets.push(socket);
          return socket;
        },
        extensions: {},
        ...environment,
      },
    });
    sessions.push(session);
    return session;
  };
  return { sockets, sessions, create };
}
