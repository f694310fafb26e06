// The face of the agent: header, banners, panels and the consent dialog. All
// state lives in MainViewController; this file only draws it.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { JSX } from 'preact';
import { nativeBridge, type PermissionStatus } from '../bridge';
import { translate } from '../i18n/translate';
import { countdownValues } from '../session/countdown';
import { MainViewController, codeIsShown, displayCode, type MainViewState } from './controller';
import { formatVerificationCode } from '../protocol/e2ee';
import type { ConsentRequest, SessionSecurity, SessionSummary } from '../session/types';
import { CONTINUE_PROMPT } from '../session/agentSession';

/** How long «Permitir» ignores activation after a request appears. */
export const ALLOW_ACTIVATION_DELAY_MS = 1000;

export interface MainViewProps {
  controller?: MainViewController;
  bridge?: Pick<typeof nativeBridge, 'openExternalUrl' | 'openMacosPrivacyPane'>;
  /** Shown from the start, e.g. after the shell restarted the page. */
  notice?: string | null;
}

export function MainView({ controller: given, bridge = nativeBridge, notice = null }: MainViewProps): JSX.Element {
  const [controller] = useState(() => given ?? new MainViewController());
  const [state, setState] = useState<MainViewState>(controller.state);

  useEffect(() => {
    document.title = translate('agent.windowTitle');
    const unsubscribe = controller.subscribe(setState);
    if (notice) controller.showNotice(notice);
    setState(controller.state);
    controller.start();
    return () => {
      unsubscribe();
      controller.dispose();
    };
  }, [controller]);

  const report = state.permissionReport;
  const permissionsMissing = report !== null && report.all_granted === false;
  const showCodeCard = report !== null && report.all_granted === true && !state.active;
  const websiteUrl = translate('brand.websiteUrl');

  const onBrandClick = (event: Event) => {
    event.preventDefault();
    bridge.openExternalUrl(websiteUrl).catch(() => {});
  };

  return (
    <div class="agent-shell">
      <div class="brand-bar">
        <a href={websiteUrl} rel="noopener noreferrer" onClick={onBrandClick}>
          {translate('brand.website')}
        </a>
      </div>
      <header class="agent-header">
        <h1>{translate('brand.displayName')}</h1>
        <p>{translate('brand.tagline')}</p>
      </header>
      <main class="agent-content">
        {state.noticeBanner ? <div class="banner banner-warning notice-banner">{state.noticeBanner}</div> : null}
        {state.errorBanner ? <div class="banner banner-error">{state.errorBanner}</div> : null}
        {state.infoBanner ? <div class="banner banner-info">{state.infoBanner}</div> : null}
        {state.uacBanner ? (
          <div class="banner banner-warning">{translate('agent.windowsUac.activeBanner')}</div>
        ) : null}
        {state.desktopAccess === 'waiting' ? (
          <section class="panel panel-warning desktop-access-waiting">
            <h2>{translate('agent.desktopAccess.waitingTitle')}</h2>
            <p>{translate('agent.desktopAccess.waitingBody')}</p>
          </section>
        ) : null}
        {state.desktopAccess === 'view_only' ? (
          <div class="banner banner-warning desktop-access-view-only">{translate('agent.desktopAccess.viewOnly')}</div>
        ) : null}
        {permissionsMissing && state.platformName === 'linux' ? (
          <LinuxPermissionsPanel report={report} controller={controller} />
        ) : permissionsMissing ? (
          <PermissionsPanel report={report} controller={controller} bridge={bridge} />
        ) : null}
        {state.active ? (
          <section class="panel panel-active">
            <h2>{translate('agent.indicator.connectedText')}</h2>
            <p>{translate('agent.indicator.controlledBy', { actorName: state.actorName })}</p>
            <SecurityLine security={state.security} />
            <button type="button" class="btn btn-danger btn-lg" onClick={() => void controller.cutSession()}>
              {translate('common.endSession')}
            </button>
          </section>
        ) : null}
        {!state.active && state.summary ? <SummaryPanel summary={state.summary} /> : null}
        {showCodeCard ? <CodeCard state={state} controller={controller} /> : null}
        {state.platformName === 'windows' ? (
          <section class="panel panel-subtle">
            <h3>{translate('agent.windowsUac.infoTitle')}</h3>
            <p class="muted">{translate('agent.windowsUac.infoBody')}</p>
          </section>
        ) : null}
        {!state.active ? <ServerForm state={state} controller={controller} /> : null}
      </main>
      {state.active && state.continuePrompt ? (
        <ContinuePrompt actorName={state.continuePrompt.actorName} controller={controller} />
      ) : null}
      {state.pendingConsent ? (
        <ConsentDialog
          request={state.pendingConsent}
          serverHost={state.serverHost}
          serverName={state.serverName}
          onAnswer={(ok, request) => void controller.answerConsent(ok, request)}
        />
      ) : null}
    </div>
  );
}

/**
 * Says only what holds: a bot's actions pass through the support server, and a
 * technician's control is end to end once the key exists, with the code both
 * people read aloud when the technician committed to that key.
 */
function SecurityLine({ security }: { security: SessionSecurity }) {
  if (security.kind === 'bot') return <p class="muted">{translate('agent.messages.botThroughServer')}</p>;
  if (security.kind !== 'endToEnd') return <p class="muted">{translate('agent.messages.e2eeWaiting')}</p>;
  return (
    <>
      <p class="muted">{translate('agent.messages.e2eeActive')}</p>
      {security.verificationCode !== null ? (
        <div class="verify-box">
          <div class="verify-title">{translate('agent.messages.verificationTitle')}</div>
          <div class="verify-code">{formatVerificationCode(security.verificationCode)}</div>
          <p class="verify-prompt">{translate('agent.messages.verificationPrompt')}</p>
        </div>
      ) : null}
    </>
  );
}

/**
 * Asked every so often during a session: the person keeps sharing or cuts.
 * The session client refuses remote input while it is open, so only the
 * person can answer it; no answer in time cuts the session.
 */
function ContinuePrompt({ actorName, controller }: { actorName: string; controller: MainViewController }) {
  const cardRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    cardRef.current?.focus();
  }, []);
  return (
    <div class="modal-backdrop continue-prompt" role="alertdialog" aria-modal="true" aria-labelledby="continue-title">
      <div class="modal-card" tabIndex={-1} ref={cardRef}>
        <h2 id="continue-title">{translate('agent.inCharge.continueTitle')}</h2>
        <p class="consent-who">{translate('agent.inCharge.continueBody', { actorName })}</p>
        <p class="muted">
          {translate('agent.inCharge.continueDeadline', { minutes: Math.round(CONTINUE_PROMPT.answerWithinMs / 60_000) })}
        </p>
        <div class="btn-row">
          <button type="button" class="btn btn-primary" onClick={() => controller.keepSharing()}>
            {translate('agent.inCharge.continueKeep')}
          </button>
          <button type="button" class="btn btn-danger" onClick={() => void controller.cutSession()}>
            {translate('agent.inCharge.continueCut')}
          </button>
        </div>
      </div>
    </div>
  );
}

/** What the session that just ended used: counts only, never content. */
function SummaryPanel({ summary }: { summary: SessionSummary }) {
  const totalSeconds = Math.max(0, Math.round(((summary.endedAt ?? summary.startedAt) - summary.startedAt) / 1000));
  const lines: string[] = [
    translate('agent.inCharge.summaryWho', { actorName: summary.actorName }),
    translate('agent.inCharge.summaryDuration', {
      minutes: Math.floor(totalSeconds / 60),
      seconds: totalSeconds % 60,
    }),
  ];
  if (summary.actorType === 'bot') {
    lines.push(translate('agent.inCharge.summaryScreenshots', { count: summary.screenshots }));
  } else {
    lines.push(translate(summary.screenFrames > 0 ? 'agent.inCharge.summaryScreenSeen' : 'agent.inCharge.summaryScreenNotSeen'));
  }
  lines.push(
    translate('agent.inCharge.summaryPointer', { count: summary.pointerActions }),
    translate('agent.inCharge.summaryKeys', { count: summary.keyActions }),
    translate('agent.inCharge.summaryTyped', { count: summary.textsTyped, characters: summary.charactersTyped }),
  );
  if (summary.heldBack > 0) lines.push(translate('agent.inCharge.summaryHeldBack', { count: summary.heldBack }));
  return (
    <section class="panel panel-subtle session-summary">
      <h3>{translate('agent.inCharge.summaryTitle')}</h3>
      <ul>
        {lines.map((line) => (
          <li>{line}</li>
        ))}
      </ul>
      <p class="muted">{translate('agent.inCharge.summaryNote')}</p>
    </section>
  );
}

function Pill({ ok }: { ok: boolean }) {
  return ok ? (
    <span class="pill pill-ok">{translate('agent.permissions.granted')}</span>
  ) : (
    <span class="pill pill-missing">{translate('agent.permissions.missing')}</span>
  );
}

/** Linux: nothing to switch on by hand; the desktop itself lacks what the agent needs. */
function LinuxPermissionsPanel({ report, controller }: { report: PermissionStatus; controller: MainViewController }) {
  return (
    <section class="panel panel-warning linux-permissions">
      <h2>{translate('agent.permissions.linuxTitle')}</h2>
      <p class="muted">{translate('agent.permissions.linuxSubtitle')}</p>
      <div class="perm-row">
        <div>
          <strong>{translate('agent.permissions.linuxScreenTitle')}</strong>
          <div class="muted">{translate('agent.permissions.linuxScreenDesc')}</div>
        </div>
        <Pill ok={report.screen_recording === true} />
      </div>
      <div class="perm-row">
        <div>
          <strong>{translate('agent.permissions.linuxInputTitle')}</strong>
          <div class="muted">{translate('agent.permissions.linuxInputDesc')}</div>
        </div>
        <Pill ok={report.accessibility === true} />
      </div>
      <div class="btn-row">
        <button type="button" class="btn btn-primary" onClick={() => void controller.recheckPermissions()}>
          {translate('agent.permissions.recheckButton')}
        </button>
      </div>
    </section>
  );
}

function PermissionsPanel({
  report,
  controller,
  bridge,
}: {
  report: PermissionStatus;
  controller: MainViewController;
  bridge: NonNullable<MainViewProps['bridge']>;
}) {
  const openPane = (pane: string) => {
    bridge.openMacosPrivacyPane(pane).catch(() => {});
  };
  return (
    <section class="panel panel-warning">
      <h2>{translate('agent.permissions.macTitle')}</h2>
      <p class="muted">{translate('agent.permissions.macSubtitle')}</p>
      <div class="perm-row">
        <div>
          <strong>{translate('agent.permissions.screenRecordingTitle')}</strong>
          <div class="muted">{translate('agent.permissions.screenRecordingDesc')}</div>
        </div>
        <Pill ok={report.screen_recording === true} />
      </div>
      <div class="perm-row">
        <div>
          <strong>{translate('agent.permissions.accessibilityTitle')}</strong>
          <div class="muted">{translate('agent.permissions.accessibilityDesc')}</div>
        </div>
        <Pill ok={report.accessibility === true} />
      </div>
      <div class="steps-box">
        <strong>{translate('agent.permissions.stepsTitle')}</strong>
        <p>{translate('agent.permissions.step1')}</p>
        <p>{translate('agent.permissions.step2')}</p>
        <p>{translate('agent.permissions.step3')}</p>
        <p>{translate('agent.permissions.step4')}</p>
      </div>
      <div class="btn-row">
        <button type="button" class="btn btn-secondary" onClick={() => openPane('screen_recording')}>
          {translate('agent.permissions.openScreenSettings')}
        </button>
        <button type="button" class="btn btn-secondary" onClick={() => openPane('accessibility')}>
          {translate('agent.permissions.openAccessibilitySettings')}
        </button>
        <button type="button" class="btn btn-primary" onClick={() => void controller.recheckPermissions()}>
          {translate('agent.permissions.recheckButton')}
        </button>
      </div>
      <p class="blocked-note">{translate('agent.permissions.blockedNotice')}</p>
    </section>
  );
}

function CodeCard({ state, controller }: { state: MainViewState; controller: MainViewController }) {
  return (
    <section class="panel">
      <div class="status-line">{translate(`agent.connectionStatus.${state.connectionState}`)}</div>
      <h2>{translate('agent.codeCardTitle')}</h2>
      <p class="muted">{translate('agent.codeCardSubtitle')}</p>
      {codeIsShown(state) ? (
        <>
          <div class="code-display">{displayCode(state.registration)}</div>
          <div class="code-meta">{translate('agent.codeExpiresIn', countdownValues(state.secondsLeft))}</div>
          <div class="btn-row">
            <button type="button" class="btn btn-primary" onClick={() => void controller.copyCode()}>
              {translate(state.copied ? 'common.copied' : 'common.copy')}
            </button>
            <button type="button" class="btn btn-secondary" onClick={() => void controller.newCode()}>
              {translate('agent.newCodeButton')}
            </button>
          </div>
        </>
      ) : (
        <>
          <p class="muted">{translate('agent.codeExpiredNotice')}</p>
          <button type="button" class="btn btn-primary" onClick={() => void controller.newCode()}>
            {translate('agent.newCodeButton')}
          </button>
        </>
      )}
    </section>
  );
}

function ServerForm({ state, controller }: { state: MainViewState; controller: MainViewController }) {
  return (
    <section class="panel panel-subtle">
      <form
        class="server-form"
        onSubmit={(event) => {
          event.preventDefault();
          void controller.submitServerUrl();
        }}
      >
        <label for="server-url">{translate('agent.serverUrlLabel')}</label>
        <div class="server-row">
          <input
            id="server-url"
            type="text"
            value={state.editedServerUrl}
            placeholder={translate('agent.serverUrlPlaceholder')}
            onInput={(event) => controller.setEditedServerUrl((event.currentTarget as HTMLInputElement).value)}
          />
          <button type="submit" class="btn btn-secondary">
            {translate('agent.serverSaveButton')}
          </button>
        </div>
      </form>
    </section>
  );
}

/**
 * The dialog takes the keyboard focus on its card, not on a button, so a
 * stray Enter or Space answers nothing; Tab stays inside and reaches Allow and
 * Deny; Escape is ignored because Allow must never be implied and Deny
 * invalidates the code. A new request (another actor) puts the focus back on
 * the card, so a key aimed at the earlier request cannot answer this one.
 */
function ConsentDialog({
  request,
  serverHost,
  serverName,
  onAnswer,
}: {
  request: ConsentRequest;
  serverHost: string | null;
  serverName: string;
  // The request travels with the answer: a click handled after the request
  // ended or was replaced answers the request it was aimed at, not the next.
  onAnswer: (accepted: boolean, request: ConsentRequest) => void;
}) {
  const cardRef = useRef<HTMLDivElement>(null);
  // Before the browser draws the new request, not after: in the gap an
  // effect leaves, a key already aimed at Allow could still reach it.
  useLayoutEffect(() => {
    cardRef.current?.focus();
  }, [request]);

  // «Permitir» takes no activation (click, Enter or Space) until the request
  // on screen has been shown for a moment: a click or key already on its way
  // when the dialog appeared, or a person hurried by a caller, does not land
  // on it. Bound to the request's serial, so a replaced request waits anew.
  const [readySerial, setReadySerial] = useState<number | null>(null);
  useEffect(() => {
    const serial = request.serial;
    const timer = setTimeout(() => setReadySerial(serial), ALLOW_ACTIVATION_DELAY_MS);
    return () => clearTimeout(timer);
  }, [request.serial]);
  const allowReady = readySerial === request.serial;

  // Listened on the document, so the keys stay inside the dialog even when a
  // click on the backdrop has left the focus on the page's body.
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const card = cardRef.current;
      if (!card) return;
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        card.focus();
        return;
      }
      if (event.key !== 'Tab') return;
      const buttons = Array.from(card.querySelectorAll<HTMLButtonElement>('button'));
      if (buttons.length === 0) return;
      const first = buttons[0];
      const last = buttons[buttons.length - 1];
      const current = document.activeElement;
      const inside = current instanceof HTMLElement && card.contains(current);
      if (event.shiftKey) {
        if (!inside || current === first || current === card) {
          event.preventDefault();
          last.focus();
        }
      } else if (!inside || current === last) {
        event.preventDefault();
        first.focus();
      }
    };
    document.addEventListener('keydown', onKeyDown, true);
    return () => document.removeEventListener('keydown', onKeyDown, true);
  }, []);

  // A press on the backdrop must not take the focus out of the dialog.
  const keepFocus = (event: MouseEvent) => {
    if (event.target === event.currentTarget) {
      event.preventDefault();
      cardRef.current?.focus();
    }
  };

  return (
    <div
      class="modal-backdrop"
      role="dialog"
      aria-modal="true"
      aria-labelledby="consent-title"
      onMouseDown={keepFocus}
    >
      <div class="modal-card" tabIndex={-1} ref={cardRef}>
        <h2 id="consent-title">{translate('agent.consent.title')}</h2>
        <p class="consent-who">{translate('agent.consent.subtitle', { actorName: request.actorName })}</p>
        <ConsentIdentity request={request} serverName={serverName} />
        {serverHost !== null ? (
          <p class="consent-server">{translate('agent.consent.viaServer', { host: serverHost })}</p>
        ) : null}
        <span class="pill pill-info">
          {translate(request.actorType === 'bot' ? 'agent.consent.actorTypeBot' : 'agent.consent.actorTypeTech')}
        </span>
        <div class="consent-caps">
          <strong>{translate('agent.consent.capabilitiesTitle')}</strong>
          <ul>
            <li>{translate('agent.consent.capabilityView')}</li>
            <li>{translate('agent.consent.capabilityControl')}</li>
          </ul>
        </div>
        <p class="muted">{translate('agent.consent.safetyNote')}</p>
        {request.actorType !== 'bot' ? <p class="consent-caution">{translate('agent.inCharge.allowCaution')}</p> : null}
        <div class="btn-row">
          <button
            type="button"
            class="btn btn-allow"
            aria-disabled={allowReady ? undefined : 'true'}
            title={allowReady ? undefined : translate('agent.inCharge.allowWaiting')}
            onClick={() => {
              if (allowReady) onAnswer(true, request);
            }}
          >
            {translate('agent.consent.allowButton')}
          </button>
          <button type="button" class="btn btn-danger" onClick={() => onAnswer(false, request)}>
            {translate('agent.consent.denyButton')}
          </button>
        </div>
      </div>
    </div>
  );
}

/**
 * Whether the name above is one the server vouches for (a personal account)
 * or only what whoever asks typed: the person weighs the request by it.
 */
function ConsentIdentity({ request, serverName }: { request: ConsentRequest; serverName: string }) {
  if (request.actorVerified === true) {
    return (
      <p class="consent-identity consent-verified" data-testid="consent-identity">
        {translate('agent.consentIdentity.verified', { actorName: request.actorName, host: serverName })}
        {request.actorTeam ? ` ${translate('agent.consentIdentity.team', { team: request.actorTeam })}` : ''}
      </p>
    );
  }
  return (
    <p class="consent-identity consent-unverified" data-testid="consent-identity">
      {translate('agent.consentIdentity.typed', { host: serverName })}
    </p>
  );
}
