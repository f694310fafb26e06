// The always-on-top bar shown while a session is active. The native side shows
// and hides its window; this view only follows the session metadata.
import { useEffect, useState } from 'preact/hooks';
import type { JSX } from 'preact';
import { nativeBridge, type SessionMeta } from '../bridge';
import { translate } from '../i18n/translate';

export type IndicatorBridge = Pick<typeof nativeBridge, 'getActiveSessionMeta' | 'onIndicatorUpdate' | 'requestCutSession'>;

export function IndicatorView({ bridge = nativeBridge }: { bridge?: IndicatorBridge }): JSX.Element {
  const [meta, setMeta] = useState<SessionMeta | null>(null);

  useEffect(() => {
    document.title = translate('agent.indicatorTitle');
    let gone = false;
    let unsubscribe: (() => void) | null = null;
    // The start query and the events are not ordered: whichever lands last wins.
    bridge
      .getActiveSessionMeta()
      .then((value) => {
        if (!gone) setMeta(value ?? null);
      })
      .catch(() => {});
    bridge
      .onIndicatorUpdate((value) => {
        if (!gone) setMeta(value ?? null);
      })
      .then((off) => {
        if (gone) off();
        else unsubscribe = off;
      })
      .catch(() => {});
    return () => {
      gone = true;
      unsubscribe?.();
    };
  }, [bridge]);

  const actorName = meta && typeof meta.actor_name === 'string' ? meta.actor_name : '';
  return (
    <div class="indicator-bar">
      <span class="indicator-dot" />
      <div class="indicator-text">
        <strong>{translate('agent.indicator.connectedText')}</strong>
        {actorName !== '' ? <span>{translate('agent.indicator.controlledBy', { actorName })}</span> : null}
      </div>
      <button type="button" class="btn-cut-indicator" onClick={() => void bridge.requestCutSession().catch(() => {})}>
        {translate('agent.indicator.endButton')}
      </button>
    </div>
  );
}
