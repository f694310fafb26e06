// Address and message forms of the signaling socket. Every builder writes
// `type` first and the other members in a fixed order; JSON.stringify keeps
// insertion order and leaves out members whose value is undefined.

/** One JSON object on the signaling socket. */
export type SignalingMessage = { type: string; [member: string]: unknown };

/** https → wss, otherwise http → ws (either in any letter case), then /ws/signaling. */
export function signalingUrl(serverBaseUrl: string): string {
  const base = String(serverBaseUrl).replace(/\/+$/, '');
  let url: string;
  if (/^https:\/\//i.test(base)) url = `wss://${base.slice('https://'.length)}`;
  else if (/^http:\/\//i.test(base)) url = `ws://${base.slice('http://'.length)}`;
  else url = base;
  return `${url}/ws/signaling`;
}

export const authMessage = (sessionId: string, token: string): SignalingMessage => ({
  type: 'auth',
  role: 'agent',
  session_id: sessionId,
  token,
});

export const consentDecision = (
  sessionId: string,
  accepted: boolean,
  publicKeyJwk?: JsonWebKey,
): SignalingMessage =>
  accepted
    ? { type: 'consent_decision', session_id: sessionId, accepted: true, e2ee_public_key_jwk: publicKeyJwk }
    : { type: 'consent_decision', session_id: sessionId, accepted: false };

export const permissionsRevokedStatus = (sessionId: string): SignalingMessage => ({
  type: 'agent_status',
  session_id: sessionId,
  permissions_revoked: true,
});

export const uacStatus = (sessionId: string, uacActive: boolean): SignalingMessage => ({
  type: 'agent_status',
  session_id: sessionId,
  uac_active: uacActive,
});

/** The person shared the screen only: the technician's input will be refused. */
export const viewOnlyStatus = (sessionId: string): SignalingMessage => ({
  type: 'agent_status',
  session_id: sessionId,
  view_only: true,
});

/** The person is (true) or is no longer (false) using their own pointer or keyboard; remote input is being dropped meanwhile. */
export const localInputStatus = (sessionId: string, localInput: boolean): SignalingMessage => ({
  type: 'agent_status',
  session_id: sessionId,
  local_input: localInput,
});

/** «¿Sigues compartiendo?» is open (true) or answered (false); remote input is refused while it is open. */
export const continuePromptStatus = (sessionId: string, open: boolean): SignalingMessage => ({
  type: 'agent_status',
  session_id: sessionId,
  continue_prompt: open,
});

export const endSessionMessage = (sessionId: string): SignalingMessage => ({
  type: 'end_session',
  session_id: sessionId,
  reason: 'client_cut',
});

export const webrtcOffer = (sessionId: string, sdp: string): SignalingMessage => ({
  type: 'webrtc_offer',
  session_id: sessionId,
  sdp,
});

export const webrtcIce = (sessionId: string, candidate: unknown): SignalingMessage => ({
  type: 'webrtc_ice',
  session_id: sessionId,
  candidate,
});
