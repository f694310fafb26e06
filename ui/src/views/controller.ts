// The main view's state and everything that changes it: registration, the
// countdown, copy, the session client's reports, the answer to a consent
// request and the cut. The view only renders `state` and calls these methods,
// so the whole behaviour runs without a DOM against injected transports.
import { nativeBridge, type DesktopAccessState, type PermissionStatus, type Unsubscribe } from '../bridge';
import { defaultServerUrl } from '../config';
import { translate } from '../i18n/translate';
import { formatCode } from '../protocol/code';
import type { AgentSession, SessionEnvironment } from '../session/agentSession';
import { secondsLeft } from '../session/countdown';
import { createAgentSession, type SessionOptions } from '../session/environment';
import type {
  AgentRegistration,
  AgentSessionCallbacks,
  ConnectionState,
  ConsentRequest,
  SessionSecurity,
  SessionSummary,
} from '../session/types';

export const COUNTDOWN_TICK_MS = 1000;
export const COPIED_FLAG_MS = 2000;
export const REGISTER_PATH = '/api/v1/agent/register';

export interface MainViewState {
  platformName: string;
  permissionReport: PermissionStatus | null;
  appliedServerUrl: string;
  editedServerUrl: string;
  registration: AgentRegistration | null;
  secondsLeft: number;
  connectionState: ConnectionState;
  pendingConsent: ConsentRequest | null;
  active: boolean;
  actorName: string;
  uacBanner: boolean;
  copied: boolean;
  infoBanner: string | null;
  errorBanner: string | null;
  /** What the active panel says about the session's protection. */
  security: SessionSecurity;
  /** The host of the registration's server when it is not the built-in one, named in the consent dialog. */
  serverHost: string | null;
  /** The host of the server in use, whichever it is: the one that vouches for a verified name. */
  serverName: string;
  /** Why the page started afresh; unlike the other banners a registration keeps it. */
  noticeBanner: string | null;
  /** The system's own consent during a session (its dialog on a Wayland desktop), while it matters. */
  desktopAccess: 'waiting' | 'view_only' | null;
  /** «¿Sigues compartiendo?» is open, naming who is connected. */
  continuePrompt: { actorName: string } | null;
  /** What the last session used; in memory only, dropped by the next registration. */
  summary: SessionSummary | null;
}

export interface ControllerBridge {
  getPlatformInfo(): Promise<{ os: string }>;
  checkPermissions(): Promise<PermissionStatus>;
  onCutSession(handler: () => void): Promise<Unsubscribe>;
  onDesktopAccess?(handler: (state: DesktopAccessState) => void): Promise<Unsubscribe>;
  /** Brings the main window to the front; optional outside the shell. */
  bringMainForward?(): Promise<void>;
}

export interface Timers {
  setInterval(handler: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  setTimeout(handler: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface ControllerEnvironment {
  fetch(url: string, init: { method: string; headers: Record<string, string>; body: string }): Promise<{
    ok: boolean;
    status: number;
    json(): Promise<unknown>;
  }>;
  bridge: ControllerBridge;
  timers: Timers;
  now(): number;
  writeClipboard(text: string): Promise<void>;
  createSession(options: SessionOptions): AgentSession;
  /** Passed to every session client this controller makes. */
  sessionEnvironment?: Partial<SessionEnvironment>;
}

export const defaultControllerEnvironment = (): ControllerEnvironment => ({
  fetch: (url, init) => globalThis.fetch(url, init),
  bridge: nativeBridge,
  timers: {
    setInterval: (h, ms) => globalThis.setInterval(h, ms),
    clearInterval: (h) => globalThis.clearInterval(h as ReturnType<typeof setInterval>),
    setTimeout: (h, ms) => globalThis.setTimeout(h, ms),
    clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
  },
  now: () => Date.now(),
  writeClipboard: (text) => globalThis.navigator.clipboard.writeText(text),
  createSession: createAgentSession,
});

/** The end message of a session: the reason wins over who ended it. */
export function sessionEndedMessageKey(endedBy: unknown, reason: unknown): string {
  if (reason === 'idle_timeout') return 'agent.messages.sessionEndedIdleTimeout';
  if (reason === 'max_duration') return 'agent.messages.sessionEndedMaxDuration';
  if (endedBy === 'agent') return 'agent.messages.sessionEndedByClient';
  return 'agent.messages.sessionEndedByRemote';
}

/** Base URL as registered: trimmed, every trailing "/" removed. */
export function registrationBaseUrl(serverUrl: string): string {
  return String(serverUrl ?? '').trim().replace(/\/+$/, '');
}

/** Lower-case scheme, at least one character after it. */
export function isValidBaseUrl(base: string): boolean {
  return /^https?:\/\/.+/.test(base);
}

/**
 * The server's host (with its port) when the registration went elsewhere than
 * the built-in server, so a person talked into another address sees it when
 * asked for consent; null for the built-in server.
 */
export function serverHostOf(base: string): string {
  try {
    return new URL(base).host || base;
  } catch {
    return base;
  }
}

export function customServerHost(base: string, builtIn: string = defaultServerUrl): string | null {
  if (registrationBaseUrl(base).toLowerCase() === registrationBaseUrl(builtIn).toLowerCase()) return null;
  try {
    return new URL(base).host || base;
  } catch {
    return base;
  }
}

/** What the code card shows: the code and its buttons, or the expired notice. */
export function codeIsShown(state: Pick<MainViewState, 'registration' | 'secondsLeft'>): boolean {
  return state.registration !== null && typeof state.registration.code === 'string' && state.secondsLeft > 0;
}

export function displayCode(registration: AgentRegistration | null): string {
  return registration && typeof registration.code === 'string' ? formatCode(registration.code) : '';
}

export class MainViewController {
  state: MainViewState;
  readonly env: ControllerEnvironment;
  session: AgentSession | null = null;

  private autoRegistered = false;
  private countdownTimer: unknown = null;
  private copiedTimer: unknown = null;
  private unsubscribeCut: Unsubscribe | null = null;
  private unsubscribeAccess: Unsubscribe | null = null;
  private disposed = false;
  private listeners = new Set<(state: MainViewState) => void>();

  constructor(environment: Partial<ControllerEnvironment> = {}, serverUrl: string = defaultServerUrl) {
    this.env = { ...defaultControllerEnvironment(), ...environment };
    this.state = {
      platformName: 'unknown',
      permissionReport: null,
      appliedServerUrl: serverUrl,
      editedServerUrl: serverUrl,
      registration: null,
      secondsLeft: 0,
      connectionState: 'disconnected',
      pendingConsent: null,
      active: false,
      actorName: '',
      uacBanner: false,
      copied: false,
      infoBanner: null,
      errorBanner: null,
      security: { kind: 'none' },
      serverHost: null,
      serverName: '',
      noticeBanner: null,
      desktopAccess: null,
      continuePrompt: null,
      summary: null,
    };
  }

  subscribe(listener: (state: MainViewState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(patch: Partial<MainViewState>): void {
    if (this.disposed) return;
    const before = this.state;
    this.state = { ...before, ...patch };
    this.syncCountdown();
    if (
      before.permissionReport !== this.state.permissionReport ||
      before.registration !== this.state.registration ||
      before.active !== this.state.active
    ) {
      this.maybeAutoRegister();
    }
    for (const listener of this.listeners) listener(this.state);
  }

  // ---- start and end of the view ---------------------------------------------

  showNotice(text: string): void {
    this.set({ noticeBanner: text });
  }

  start(): void {
    const { bridge } = this.env;
    bridge
      .getPlatformInfo()
      .then((info) => this.set({ platformName: info?.os ?? 'unknown' }))
      .catch(() => {});
    this.recheckPermissions();
    bridge
      .onDesktopAccess?.((state) => this.desktopAccessChanged(state))
      .then((unsubscribe) => {
        if (this.disposed) unsubscribe();
        else this.unsubscribeAccess = unsubscribe;
      })
      .catch(() => {});
    bridge
      .onCutSession(() => void this.cutSession())
      .then((unsubscribe) => {
        if (this.disposed) unsubscribe();
        else this.unsubscribeCut = unsubscribe;
      })
      .catch(() => {});
  }

  dispose(): void {
    if (this.disposed) return;
    this.unsubscribeCut?.();
    this.unsubscribeCut = null;
    this.unsubscribeAccess?.();
    this.unsubscribeAccess = null;
    this.session?.close();
    this.session = null;
    this.stopCountdown();
    if (this.copiedTimer !== null) this.env.timers.clearTimeout(this.copiedTimer);
    this.disposed = true;
    this.listeners.clear();
  }

  /** The permission report follows the answer; a failed check keeps the old one. */
  recheckPermissions(): Promise<void> {
    return this.env.bridge
      .checkPermissions()
      .then((report) => this.set({ permissionReport: report }))
      .catch(() => {});
  }

  private maybeAutoRegister(): void {
    const s = this.state;
    if (s.permissionReport?.all_granted === true && !this.autoRegistered && s.registration === null && !s.active) {
      this.autoRegistered = true;
      void this.registerAgent(s.appliedServerUrl);
    }
  }

  // ---- registration ------------------------------------------------------------

  async registerAgent(serverUrl: string): Promise<void> {
    this.set({
      errorBanner: null,
      infoBanner: null,
      pendingConsent: null,
      active: false,
      actorName: '',
      continuePrompt: null,
      summary: null,
    });
    if (this.session) {
      const previous = this.session;
      this.session = null;
      previous.close();
    }
    const base = registrationBaseUrl(serverUrl);
    if (!isValidBaseUrl(base)) {
      this.set({ errorBanner: translate('errors.network') });
      return;
    }
    this.set({ connectionState: 'connecting' });
    try {
      const response = await this.env.fetch(base + REGISTER_PATH, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: '{}',
      });
      if (!(response.status >= 200 && response.status <= 299)) throw new Error(translate('errors.network'));
      const body = await response.json();
      // Only a JSON object can be a registration; anything else is a refusal.
      if (typeof body !== 'object' || body === null || Array.isArray(body)) {
        throw new Error(translate('errors.network'));
      }
      const registration = body as AgentRegistration;
      if (this.disposed) return;
      this.set({
        registration,
        secondsLeft: secondsLeft(registration.expires_at, this.env.now()),
        serverHost: customServerHost(base),
        serverName: serverHostOf(base),
      });
      const session = this.env.createSession({
        serverBaseUrl: base,
        sessionId: registration.session_id as string,
        sessionCode: registration.code as string,
        agentSecret: registration.agent_secret as string,
        iceServers: registration.ice_servers as unknown[],
        callbacks: this.callbacksFor(() => this.session === session),
        environment: this.env.sessionEnvironment,
      });
      // An overlapping registration that finished earlier is replaced: its
      // client is closed so it cannot keep a socket or report to the view.
      const superseded = this.session as AgentSession | null;
      this.session = session;
      if (superseded && superseded !== session) superseded.close();
      session.connect();
    } catch (error) {
      this.set({
        connectionState: 'disconnected',
        errorBanner: error instanceof Error ? error.message : translate('errors.network'),
      });
    }
  }

  // ---- countdown and copy --------------------------------------------------------

  private syncCountdown(): void {
    const wanted = this.state.registration !== null && !this.state.active && !this.disposed;
    if (wanted && this.countdownTimer === null) {
      this.countdownTimer = this.env.timers.setInterval(() => this.tick(), COUNTDOWN_TICK_MS);
    } else if (!wanted && this.countdownTimer !== null) {
      this.stopCountdown();
    }
  }

  private stopCountdown(): void {
    if (this.countdownTimer === null) return;
    this.env.timers.clearInterval(this.countdownTimer);
    this.countdownTimer = null;
  }

  private tick(): void {
    const registration = this.state.registration;
    if (!registration) return;
    const left = secondsLeft(registration.expires_at, this.env.now());
    if (left !== this.state.secondsLeft) this.set({ secondsLeft: left });
  }

  async copyCode(): Promise<void> {
    const registration = this.state.registration;
    if (!registration) return;
    try {
      await this.env.writeClipboard(displayCode(registration));
    } catch {
      return;
    }
    if (this.copiedTimer !== null) this.env.timers.clearTimeout(this.copiedTimer);
    this.set({ copied: true });
    this.copiedTimer = this.env.timers.setTimeout(() => {
      this.copiedTimer = null;
      this.set({ copied: false });
    }, COPIED_FLAG_MS);
  }

  // ---- the server form ------------------------------------------------------------

  setEditedServerUrl(value: string): void {
    this.set({ editedServerUrl: value });
  }

  submitServerUrl(): Promise<void> {
    const url = this.state.editedServerUrl;
    this.set({ appliedServerUrl: url });
    if (this.state.permissionReport?.all_granted === true) return this.registerAgent(url);
    return Promise.resolve();
  }

  newCode(): Promise<void> {
    return this.registerAgent(this.state.appliedServerUrl);
  }

  // ---- consent and cut ----------------------------------------------------------------

  /**
   * Allow or Deny: the dialog closes at once so it cannot be answered twice.
   * `request` is the one the dialog showed when the person answered (by
   * default the one pending now): if it is no longer the pending one (ended,
   * replaced, dropped with its socket or its registration), the answer does
   * nothing, whatever the screen still showed.
   */
  async answerConsent(accepted: boolean, request: ConsentRequest | null = this.state.pendingConsent): Promise<void> {
    const pending = this.state.pendingConsent;
    const session = this.session;
    if (!request || !pending || pending.serial !== request.serial || !session) return;
    this.set({ pendingConsent: null });
    await session.respondConsent(accepted, request.serial);
    if (!accepted) {
      this.set({ registration: null, infoBanner: translate('agent.messages.sessionDenied') });
    }
  }

  /** «Seguir compartiendo». */
  keepSharing(): void {
    this.session?.keepSharing();
  }

  /** The active panel's button, the tray and the indicator all land here. */
  /**
   * The system's own dialog follows the person's Allow on a Wayland desktop:
   * the view says what to do while it is open, and why the session ended
   * when the system refused or stopped it (the native side has already
   * disarmed, and cuts the session through the cut event).
   */
  private desktopAccessChanged(state: DesktopAccessState): void {
    if (state === 'waiting' || state === 'view_only') {
      this.set({ desktopAccess: state });
      return;
    }
    if (state === 'active') {
      this.set({ desktopAccess: null });
      return;
    }
    const key = {
      refused: 'agent.desktopAccess.refused',
      unavailable: 'agent.desktopAccess.unavailable',
      failed: 'agent.desktopAccess.failed',
      closed: 'agent.desktopAccess.closedFromDesktop',
    }[state];
    this.set({ desktopAccess: null, errorBanner: key ? translate(key) : null });
  }

  async cutSession(): Promise<void> {
    await this.session?.cutSessionLocally();
    this.set({
      active: false,
      pendingConsent: null,
      registration: null,
      infoBanner: translate('agent.messages.sessionEndedByClient'),
    });
  }

  /** Reports of a client that is no longer current are dropped. */
  private callbacksFor(isCurrent: () => boolean): AgentSessionCallbacks {
    const when =
      <A extends unknown[]>(fn: (...args: A) => void) =>
      (...args: A) => {
        if (isCurrent()) fn(...args);
      };
    return {
      // A lost socket voids the request on screen: its answer could not reach
      // the server, and the session client ignores it.
      onConnectionChange: when((connectionState) =>
        this.set(connectionState === 'disconnected' ? { connectionState, pendingConsent: null } : { connectionState }),
      ),
      onConsentRequest: when((request) => this.set({ pendingConsent: request })),
      onActiveChange: when((active, name) => {
        const patch: Partial<MainViewState> = { active, security: { kind: 'none' } };
        if (!active) patch.desktopAccess = null;
        if (typeof name === 'string' && name !== '') patch.actorName = name;
        if (active) {
          patch.pendingConsent = null;
          patch.noticeBanner = null;
        }
        this.set(patch);
      }),
      onSessionEnded: when((endedBy, reason) =>
        this.set({
          active: false,
          pendingConsent: null,
          registration: null,
          infoBanner: translate(sessionEndedMessageKey(endedBy, reason)),
        }),
      ),
      onPermissionRevoked: when(() => {
        this.set({
          active: false,
          pendingConsent: null,
          registration: null,
          errorBanner: translate(
            this.state.platformName === 'linux' ? 'agent.permissions.linuxRevokedMidSession' : 'agent.permissions.revokedMidSession',
          ),
        });
        void this.recheckPermissions();
      }),
      onUacChange: when((uacBanner) => this.set({ uacBanner })),
      onError: when((text) => this.set({ errorBanner: text })),
      onSecurityChange: when((security) => this.set({ security })),
      onContinuePrompt: when((open, actorName) => {
        this.set({ continuePrompt: open ? { actorName: actorName ?? this.state.actorName } : null });
        if (open) this.env.bridge.bringMainForward?.().catch(() => {});
      }),
      onContinueTimedOut: when(() =>
        this.set({
          active: false,
          pendingConsent: null,
          continuePrompt: null,
          registration: null,
          infoBanner: translate('agent.inCharge.continueTimedOut'),
        }),
      ),
      onSessionSummary: when((summary) => this.set({ summary: { ...summary } })),
      onUnsafeConnection: when(() =>
        this.set({
          active: false,
          pendingConsent: null,
          registration: null,
          errorBanner: translate('agent.messages.unsafeConnection'),
        }),
      ),
    };
  }
}
