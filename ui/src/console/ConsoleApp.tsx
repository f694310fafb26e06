// The technician console's views: log in, join a code, wait for consent, and
// the viewer with its input capture over the video.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { translate as t } from '../i18n/translate';
import { formatCode } from '../protocol/code';
import { formatVerificationCode } from '../protocol/e2ee';
import { MAX_TYPED_CHARACTERS } from '../protocol/remoteControl';
import type { ConsoleSession, ConsoleState, ServerAuditEntry } from './consoleSession';
import { WheelAccumulator, buttonName, keyCommand, normalizedPoint } from './input';

export interface ConsoleAppProps {
  createSession(onChange: (state: ConsoleState) => void): ConsoleSession;
}

export function ConsoleApp({ createSession }: ConsoleAppProps) {
  const [state, setState] = useState<ConsoleState | null>(null);
  const session = useMemo(() => createSession(setState), []);
  const s = state ?? session.snapshot;
  const signedIn = s.phase !== 'signedOut' && s.phase !== 'signingIn';

  return (
    <div class="console">
      <header class="console-header">
        <h1>{t('console.pageTitle')}</h1>
        {signedIn && (
          <div class="console-user">
            <span data-testid="signed-in-as">{t('console.header.signedInAs', { name: s.name })}</span>
            <span class={s.verified ? 'pill pill-ok' : 'pill pill-warn'} data-testid="account-kind">
              {s.verified ? t('console.accounts.verifiedBadge') : t('console.accounts.sharedBadge')}
              {s.verified && s.team ? ` · ${s.team}` : ''}
            </span>
            <button type="button" class="btn-secondary" onClick={() => session.signOut()}>
              {t('console.header.logout')}
            </button>
          </div>
        )}
      </header>
      <main class="console-main">
        {!signedIn && <LoginView state={s} session={session} />}
        {signedIn && s.phase !== 'active' && <JoinView state={s} session={session} />}
        {s.phase === 'active' && <ViewerView state={s} session={session} />}
        {signedIn && <AuditView state={s} session={session} />}
      </main>
    </div>
  );
}

function LoginView({ state, session }: { state: ConsoleState; session: ConsoleSession }) {
  const [token, setToken] = useState('');
  const [name, setName] = useState('');
  const busy = state.phase === 'signingIn';
  return (
    <section class="card" data-testid="login">
      <h2>{t('console.login.title')}</h2>
      <p class="muted">{t('console.login.subtitle')}</p>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          // A personal token is enough; the shared token also needs a name.
          if (token) session.signIn(token, name);
        }}
      >
        <label>
          {t('console.login.tokenLabel')}
          <input
            name="token"
            type="password"
            autocomplete="off"
            value={token}
            placeholder={t('console.login.tokenPlaceholder')}
            onInput={(e) => setToken((e.target as HTMLInputElement).value)}
          />
        </label>
        <label>
          {t('console.accounts.nameOptional')}
          <input
            name="name"
            value={name}
            maxLength={80}
            placeholder={t('console.login.namePlaceholder')}
            onInput={(e) => setName((e.target as HTMLInputElement).value)}
          />
        </label>
        <button type="submit" class="btn-primary" disabled={busy || !token}>
          {t('console.login.submit')}
        </button>
      </form>
      {state.error && (
        <p class="banner banner-error" role="alert">
          {state.error}
        </p>
      )}
    </section>
  );
}

function JoinView({ state, session }: { state: ConsoleState; session: ConsoleSession }) {
  const [code, setCode] = useState('');
  const waiting = state.phase === 'waitingConsent';
  const requesting = state.phase === 'requesting';
  let status: string | null = null;
  if (requesting) status = t('console.join.requesting');
  else if (waiting) status = t('console.join.waitingConsent');
  else if (state.phase === 'denied') status = t('console.join.consentDenied');
  else if (state.phase === 'ended') status = t('console.viewer.sessionEnded');
  return (
    <section class="card" data-testid="join">
      <h2>{t('console.join.title')}</h2>
      <p class="muted">{t('console.join.subtitle')}</p>
      {!waiting && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            if (code.trim()) void session.join(code);
          }}
        >
          <label>
            {t('console.join.codeLabel')}
            <input
              name="code"
              class="code-input"
              value={code}
              autocomplete="off"
              spellcheck={false}
              placeholder={t('console.join.codePlaceholder')}
              onInput={(e) => setCode((e.target as HTMLInputElement).value)}
            />
          </label>
          <p class="hint">{t('console.join.codeHint')}</p>
          <button type="submit" class="btn-primary" disabled={requesting || !code.trim()}>
            {t('console.join.submit')}
          </button>
        </form>
      )}
      {waiting && <p class="code-display">{formatCode(state.code ?? '')}</p>}
      {status && (
        <p class={`status status-${state.phase}`} data-testid="join-status" role="status">
          {status}
        </p>
      )}
      {waiting && (
        <button type="button" class="btn-secondary" onClick={() => session.end()}>
          {t('console.join.cancel')}
        </button>
      )}
      {state.error && (
        <p class="banner banner-error" role="alert">
          {state.error}
        </p>
      )}
    </section>
  );
}

interface Stats {
  width: number;
  height: number;
  fps: number;
  mbps: number;
  codec: string;
}

function ViewerView({ state, session }: { state: ConsoleState; session: ConsoleSession }) {
  const videoRef = useRef<HTMLVideoElement>(null);
  const surfaceRef = useRef<HTMLDivElement>(null);
  const [control, setControl] = useState(false);
  const [hasFrame, setHasFrame] = useState(false);
  const [stats, setStats] = useState<Stats | null>(null);
  const [fullscreen, setFullscreen] = useState(false);
  const [actualSize, setActualSize] = useState(false);
  const [fitHeight, setFitHeight] = useState<number | null>(null);
  const [keysLocked, setKeysLocked] = useState<boolean | null>(null);
  const [pasting, setPasting] = useState(false);
  const sectionRef = useRef<HTMLElement>(null);
  const who = formatCode(state.code ?? '');

  // The remote screen fits the window: the picture gets the height left
  // below the bars, so all of it shows without scrolling, letterboxed with
  // its aspect kept.
  useLayoutEffect(() => {
    const fit = () => {
      const surface = surfaceRef.current;
      if (!surface) return;
      const above = surface.getBoundingClientRect().top + window.scrollY;
      setFitHeight(Math.max(200, Math.floor(window.innerHeight - above - 16)));
    };
    fit();
    window.addEventListener('resize', fit);
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(fit) : null;
    if (sectionRef.current) observer?.observe(sectionRef.current);
    return () => {
      window.removeEventListener('resize', fit);
      observer?.disconnect();
    };
  }, [pasting]);

  useEffect(() => {
    const video = videoRef.current;
    if (!video) return;
    if (video.srcObject !== state.stream) video.srcObject = state.stream;
    setHasFrame(false);
    if (state.stream) void video.play().catch(() => undefined);
  }, [state.stream]);

  useEffect(() => {
    const id = window.setInterval(() => {
      void session.videoStats().then((v) => setStats(v), () => setStats(null));
    }, 1000);
    return () => window.clearInterval(id);
  }, [session]);

  useEffect(() => {
    const onChange = () => {
      const on = document.fullscreenElement !== null;
      setFullscreen(on);
      if (!on) {
        keyboardOf()?.unlock?.();
        setKeysLocked(null);
      }
    };
    document.addEventListener('fullscreenchange', onChange);
    return () => document.removeEventListener('fullscreenchange', onChange);
  }, []);

  // Mouse, wheel and keys over the video, only while control is taken.
  useEffect(() => {
    const surface = surfaceRef.current;
    const video = videoRef.current;
    if (!surface || !video || !control) return;
    const wheel = new WheelAccumulator();
    let pendingMove: { x: number; y: number } | null = null;
    let frame = 0;
    const point = (e: MouseEvent) =>
      normalizedPoint(e.clientX, e.clientY, video.getBoundingClientRect(), video.videoWidth, video.videoHeight);
    const flushMove = () => {
      frame = 0;
      if (pendingMove) void session.sendCommand({ type: 'mouse_move', ...pendingMove, normalized: true });
      pendingMove = null;
    };
    const onMove = (e: MouseEvent) => {
      const p = point(e);
      if (!p) return;
      pendingMove = p;
      if (!frame) frame = requestAnimationFrame(flushMove);
    };
    const onButton = (e: MouseEvent) => {
      const p = point(e);
      e.preventDefault();
      surface.focus();
      if (!p) return;
      // A pending move goes first so the press lands where the pointer is.
      if (frame) {
        cancelAnimationFrame(frame);
        flushMove();
      }
      void session.sendCommand({
        type: e.type === 'mousedown' ? 'mouse_down' : 'mouse_up',
        ...p,
        button: buttonName(e.button),
        normalized: true,
      });
    };
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const cmd = wheel.add(e.deltaX, e.deltaY, e.deltaMode);
      if (cmd) void session.sendCommand(cmd);
    };
    const onKey = (e: KeyboardEvent) => {
      const cmd = keyCommand({
        key: e.key,
        ctrlKey: e.ctrlKey,
        altKey: e.altKey,
        shiftKey: e.shiftKey,
        metaKey: e.metaKey,
        altGraph: e.getModifierState?.('AltGraph') ?? false,
      });
      if (!cmd) return;
      e.preventDefault();
      void session.sendCommand(cmd);
    };
    const onContext = (e: Event) => e.preventDefault();
    surface.addEventListener('mousemove', onMove);
    surface.addEventListener('mousedown', onButton);
    surface.addEventListener('mouseup', onButton);
    surface.addEventListener('wheel', onWheel, { passive: false });
    surface.addEventListener('keydown', onKey);
    surface.addEventListener('contextmenu', onContext);
    surface.focus();
    return () => {
      if (frame) cancelAnimationFrame(frame);
      surface.removeEventListener('mousemove', onMove);
      surface.removeEventListener('mousedown', onButton);
      surface.removeEventListener('mouseup', onButton);
      surface.removeEventListener('wheel', onWheel);
      surface.removeEventListener('keydown', onKey);
      surface.removeEventListener('contextmenu', onContext);
    };
  }, [control, session]);

  const toggleControl = () => {
    const next = !control;
    setControl(next);
    session.setControl(next);
  };

  const connected = state.peerState === 'connected';
  const ready = state.e2eeReady && state.controlChannelOpen;
  return (
    <section class="card viewer" data-testid="viewer" ref={sectionRef}>
      <div class="viewer-bar">
        <h2>{t('console.viewer.title')}</h2>
        <span class="status" data-testid="viewer-status">
          {connected
            ? t('console.viewer.connected', { name: who })
            : state.peerState === 'failed' || state.peerState === 'disconnected'
              ? t('console.viewer.connectionLost')
              : t('console.viewer.connecting')}
        </span>
        <span class={ready ? 'pill pill-ok' : 'pill'} data-testid="e2ee-status">
          {ready ? t('console.viewer.e2eeActive') : t('console.viewer.e2eePending')}
        </span>
        <span class={control ? 'pill pill-warn' : 'pill'}>
          {control ? t('console.viewer.controlOn') : t('console.viewer.controlOff')}
        </span>
      </div>
      {state.verificationCode ? (
        <div class="verify-box" data-testid="verification">
          <span class="verify-title">{t('console.viewer.verificationTitle')}</span>
          <span class="verify-code" data-testid="verification-code">
            {formatVerificationCode(state.verificationCode)}
          </span>
          <span class="verify-prompt">{t('console.viewer.verificationPrompt')}</span>
        </div>
      ) : null}
      {state.viewOnly ? (
        <div class="banner banner-warn" data-testid="view-only">
          {t('console.viewer.viewOnly')}
        </div>
      ) : null}
      {state.continuePrompt ? (
        <div class="banner banner-warn" data-testid="continue-prompt">
          {t('console.inCharge.continuePrompt')}
        </div>
      ) : null}
      {state.localInput ? (
        <div class="banner banner-warn" data-testid="local-input">
          {t('console.inCharge.localInput')}
        </div>
      ) : null}
      <div class={state.uacActive ? 'banner banner-warn' : 'banner banner-quiet'} data-testid="uac-status">
        {state.uacActive ? t('console.viewer.uacActive') : t('console.viewer.uacInactive')}
      </div>
      <div class="viewer-actions">
        <button type="button" class="btn-primary" onClick={toggleControl} disabled={!ready && !control}>
          {control ? t('console.viewer.disableControl') : t('console.viewer.enableControl')}
        </button>
        <button
          type="button"
          class="btn-secondary"
          disabled={!ready}
          onClick={() => void session.sendCommand({ type: 'key_combo', keys: ['ctrl', 'alt', 'delete'] })}
        >
          {t('console.viewer.sendCtrlAltDel')}
        </button>
        <button
          type="button"
          class="btn-secondary"
          data-testid="paste-open"
          disabled={!ready}
          onClick={() => setPasting(true)}
        >
          {t('console.screen.pasteText')}
        </button>
        <button
          type="button"
          class="btn-secondary"
          data-testid="scale-toggle"
          aria-pressed={actualSize}
          onClick={() => setActualSize(!actualSize)}
        >
          {actualSize ? t('console.screen.fit') : t('console.screen.actualSize')}
        </button>
        <button
          type="button"
          class="btn-secondary"
          onClick={() => {
            if (document.fullscreenElement) {
              void document.exitFullscreen();
              return;
            }
            const surface = surfaceRef.current;
            if (!surface) return;
            void surface
              .requestFullscreen()
              .then(() => lockSystemKeys())
              .then(setKeysLocked, () => undefined);
            surface.focus();
          }}
        >
          {fullscreen ? t('console.viewer.exitFullscreen') : t('console.viewer.fullscreen')}
        </button>
        <button
          type="button"
          class="btn-danger"
          onClick={() => {
            if (window.confirm(t('console.viewer.confirmEnd', { name: who }))) session.end();
          }}
        >
          {t('console.viewer.endSession')}
        </button>
      </div>
      {pasting && <PastePanel session={session} onClose={() => setPasting(false)} />}
      {control && <p class="hint">{t('console.viewer.controlHint')}</p>}
      <div
        ref={surfaceRef}
        class={`video-surface${control ? ' controlled' : ''}${actualSize ? ' actual-size' : ' fit'}`}
        data-testid="video-surface"
        style={!fullscreen && fitHeight !== null ? { height: `${fitHeight}px` } : undefined}
        tabIndex={0}
      >
        <video ref={videoRef} autoPlay muted playsInline onLoadedData={() => setHasFrame(true)} />
        {fullscreen && keysLocked !== null && (
          <div class="fullscreen-hint" role="status">
            {keysLocked ? t('console.screen.keyboardLockHint') : t('console.screen.keyboardLockUnavailable')}
          </div>
        )}
        {!hasFrame && (
          <div class="video-placeholder">
            {state.stream || !connected ? t('console.viewer.waitingVideo') : t('console.viewer.noVideo')}
          </div>
        )}
      </div>
      {stats && (
        <div class="stats">
          <strong>{t('console.viewer.statsTitle')}</strong>
          <span>{t('console.viewer.resolution', { width: stats.width, height: stats.height })}</span>
          <span>{t('console.viewer.frameRate', { fps: stats.fps })}</span>
          <span>{t('console.viewer.bitrate', { mbps: stats.mbps })}</span>
          <span>{t('console.viewer.codec', { codec: stats.codec })}</span>
        </div>
      )}
    </section>
  );
}

function AuditView({ state, session }: { state: ConsoleState; session: ConsoleSession }) {
  const filter = state.auditFilter;
  const [sessionText, setSessionText] = useState(filter.session ?? '');
  const dayStart = (value: string) => (value ? new Date(`${value}T00:00:00`).getTime() : undefined);
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  const apply = (patch: Partial<typeof filter> = {}) => {
    const toDay = dayStart(to);
    session.loadAudit({
      from: dayStart(from),
      to: toDay !== undefined ? toDay + 24 * 60 * 60 * 1000 : undefined,
      session: sessionText.trim() || undefined,
      all: filter.all,
      ...patch,
    });
  };
  const entries = state.serverAudit;
  return (
    <section class="card audit" data-testid="audit">
      <h2>{t('console.audit.title')}</h2>
      <p class="muted">{t('console.audit.subtitle')}</p>
      <form
        class="audit-filter"
        onSubmit={(e) => {
          e.preventDefault();
          apply();
        }}
      >
        <label>
          {t('console.serverAudit.from')}
          <input type="date" name="audit-from" value={from} onInput={(e) => setFrom((e.target as HTMLInputElement).value)} />
        </label>
        <label>
          {t('console.serverAudit.to')}
          <input type="date" name="audit-to" value={to} onInput={(e) => setTo((e.target as HTMLInputElement).value)} />
        </label>
        <label>
          {t('console.serverAudit.session')}
          <input
            name="audit-session"
            value={sessionText}
            placeholder={t('console.audit.filterPlaceholder')}
            onInput={(e) => setSessionText((e.target as HTMLInputElement).value)}
          />
        </label>
        {state.auditSession && (
          <button
            type="button"
            class="btn-secondary"
            onClick={() => {
              setSessionText(state.auditSession ?? '');
              apply({ session: state.auditSession });
            }}
          >
            {t('console.serverAudit.currentSession')}
          </button>
        )}
        {state.admin && (
          <label class="inline">
            <input type="checkbox" checked={filter.all === true} onChange={(e) => apply({ all: (e.target as HTMLInputElement).checked })} />
            {t('console.serverAudit.allAccounts')}
          </label>
        )}
        <button type="submit" class="btn-secondary" data-testid="audit-refresh">
          {t('console.serverAudit.refresh')}
        </button>
      </form>
      {entries === null ? (
        <p class="muted">{t('console.serverAudit.loading')}</p>
      ) : entries.length === 0 ? (
        <p class="muted">{t('console.audit.empty')}</p>
      ) : (
        <table>
          <thead>
            <tr>
              <th>{t('console.audit.time')}</th>
              <th>{t('console.audit.actor')}</th>
              <th>{t('console.audit.action')}</th>
              <th>{t('console.audit.session')}</th>
              <th>{t('console.audit.details')}</th>
            </tr>
          </thead>
          <tbody data-testid="audit-rows">
            {entries.map((e) => (
              <tr key={e.id} data-event={e.event} data-session={e.session}>
                <td>{new Date(e.at).toLocaleString('es-VE')}</td>
                <td>
                  {e.actor_name}
                  {e.verified ? '' : ` (${t('console.serverAudit.unverified')})`}
                </td>
                <td>{eventLabel(e.event)}</td>
                <td>{e.session ? e.session.slice(0, 8) : '—'}</td>
                <td>{auditDetails(e)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

const AUDIT_EVENTS = ['login', 'join', 'consent_given', 'consent_refused', 'session_ended', 'bot_request', 'revoked'];

function eventLabel(event: string): string {
  return AUDIT_EVENTS.includes(event) ? t(`console.serverAudit.events.${event}`) : event;
}

function auditDetails(e: ServerAuditEntry): string {
  const parts: string[] = [];
  if (e.reason) parts.push(e.reason);
  if (typeof e.duration_ms === 'number' && e.event === 'session_ended') {
    parts.push(t('console.serverAudit.duration', { seconds: Math.round(e.duration_ms / 1000) }));
  }
  if (e.op) parts.push(e.op);
  return parts.join(' · ');
}

/** The text block to type on the remote computer, checked against the agent's limit first. */
function PastePanel({ session, onClose }: { session: ConsoleSession; onClose: () => void }) {
  const [text, setText] = useState('');
  const [result, setResult] = useState<{ kind: 'error' | 'ok'; text: string } | null>(null);
  const areaRef = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    areaRef.current?.focus();
    // The clipboard, where the browser lets the page read it; otherwise the
    // technician pastes into the box.
    void navigator.clipboard?.readText?.().then(
      (clip) => setText((current) => current || clip),
      () => undefined,
    );
  }, []);
  const send = async () => {
    const r = await session.pasteText(text);
    if (r.sent) {
      setResult({ kind: 'ok', text: t('console.screen.pasteSent', { count: r.count }) });
      setText('');
    } else if (r.reason === 'tooLong') {
      setResult({ kind: 'error', text: t('console.screen.pasteTooLong', { count: r.count, limit: MAX_TYPED_CHARACTERS }) });
    } else if (r.reason === 'notReady') {
      setResult({ kind: 'error', text: t('console.screen.pasteNotReady') });
    }
  };
  return (
    <div class="paste-panel" data-testid="paste-panel">
      <strong>{t('console.screen.pasteTitle')}</strong>
      <p class="hint">{t('console.screen.pastePrompt')}</p>
      <textarea
        ref={areaRef}
        name="paste-text"
        rows={4}
        value={text}
        onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
      />
      <div class="btn-row">
        <button type="button" class="btn-primary" data-testid="paste-send" disabled={!text} onClick={() => void send()}>
          {t('console.screen.pasteSend')}
        </button>
        <button type="button" class="btn-secondary" onClick={onClose}>
          {t('console.screen.pasteCancel')}
        </button>
      </div>
      {result && (
        <p class={result.kind === 'error' ? 'banner banner-error' : 'banner banner-quiet'} data-testid="paste-result" role={result.kind === 'error' ? 'alert' : 'status'}>
          {result.text}
        </p>
      )}
    </div>
  );
}

interface KeyboardLock {
  lock?(keys?: string[]): Promise<void>;
  unlock?(): void;
}

function keyboardOf(): KeyboardLock | undefined {
  return (navigator as Navigator & { keyboard?: KeyboardLock }).keyboard;
}

/**
 * In full screen the browser may hand every key to the page (Keyboard Lock):
 * Alt+Tab, Escape and the Windows key then reach the person's computer, and
 * holding Escape leaves full screen. True when the lock took.
 */
export async function lockSystemKeys(keyboard: KeyboardLock | undefined = keyboardOf()): Promise<boolean> {
  if (!keyboard?.lock) return false;
  try {
    await keyboard.lock();
    return true;
  } catch {
    return false;
  }
}
