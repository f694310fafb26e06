// The technician console's views: log in, join a code, wait for consent, and
// the viewer with its input capture over the video.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { translate as t } from '../i18n/translate';
import { formatCode } from '../protocol/code';
import { formatVerificationCode } from '../protocol/e2ee';
import type { AuditEntry, ConsoleSession, ConsoleState } from './consoleSession';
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
        {signedIn && <AuditView entries={s.audit} />}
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
          if (token && name.trim()) session.signIn(token, name);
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
          {t('console.login.nameLabel')}
          <input
            name="name"
            value={name}
            maxLength={80}
            placeholder={t('console.login.namePlaceholder')}
            onInput={(e) => setName((e.target as HTMLInputElement).value)}
          />
        </label>
        <button type="submit" class="btn-primary" disabled={busy || !token || !name.trim()}>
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
  const who = formatCode(state.code ?? '');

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
    const onChange = () => setFullscreen(document.fullscreenElement !== null);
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
    <section class="card viewer" data-testid="viewer">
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
          onClick={() => {
            if (document.fullscreenElement) void document.exitFullscreen();
            else void surfaceRef.current?.requestFullscreen().catch(() => undefined);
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
      {control && <p class="hint">{t('console.viewer.controlHint')}</p>}
      <div ref={surfaceRef} class={control ? 'video-surface controlled' : 'video-surface'} tabIndex={0}>
        <video ref={videoRef} autoPlay muted playsInline onLoadedData={() => setHasFrame(true)} />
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

function AuditView({ entries }: { entries: AuditEntry[] }) {
  const [filter, setFilter] = useState('');
  const shown = filter
    ? entries.filter((e) => `${e.sessionId ?? ''} ${e.details ?? ''}`.toLowerCase().includes(filter.toLowerCase()))
    : entries;
  return (
    <section class="card audit" data-testid="audit">
      <h2>{t('console.audit.title')}</h2>
      <p class="muted">{t('console.audit.subtitle')}</p>
      <input
        value={filter}
        placeholder={t('console.audit.filterPlaceholder')}
        onInput={(e) => setFilter((e.target as HTMLInputElement).value)}
      />
      {shown.length === 0 ? (
        <p class="muted">{t('console.audit.empty')}</p>
      ) : (
        <table>
          <thead>
            <tr>
              <th>{t('console.audit.time')}</th>
              <th>{t('console.audit.action')}</th>
              <th>{t('console.audit.session')}</th>
              <th>{t('console.audit.details')}</th>
            </tr>
          </thead>
          <tbody>
            {shown.map((e, i) => (
              <tr key={`${e.at}-${i}`}>
                <td>{new Date(e.at).toLocaleTimeString('es-VE')}</td>
                <td>{t(`console.audit.actions.${e.action}`)}</td>
                <td>{e.sessionId ? e.sessionId.slice(0, 8) : '—'}</td>
                <td>{e.details ?? ''}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
