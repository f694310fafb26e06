// Plugs streaming, the encrypted control channel and bot requests into the
// session client's extension points. The session client decides when each
// hook may run (active, key pair present, peer connection present); the hooks
// only do the work.

import type { AgentSession, SessionExtensions } from './agentSession';
import { handleBotRequest } from './botRequests';
import { acceptTechnicianKey, createControlMessageHandler, type ControlKeySession } from './controlChannel';
import { decryptEnvelope, deriveControlKey } from '../protocol/e2ee';
import { applyRemoteAnswer, browserStreamingDeps, startWebRtcStreaming, type StreamingDeps, type StreamingSession } from './streaming';
import type { SignalingMessage } from '../protocol/signaling';

type MediaSession = StreamingSession & ControlKeySession;

export interface MediaExtensionOptions {
  /** Replaces the browser's peer connection, canvas, decoder and clock (tests). */
  streamingDeps?: (base: Pick<StreamingDeps, 'bridge' | 'sendWs' | 'onControlMessage'>) => StreamingDeps;
}

export function mediaExtensions(options: MediaExtensionOptions = {}): SessionExtensions {
  const makeDeps = options.streamingDeps ?? browserStreamingDeps;
  const send = (session: AgentSession) => (message: Record<string, unknown>) =>
    session.sendWs(message as SignalingMessage);

  return {
    async startStreaming(session) {
      const media = session as unknown as MediaSession;
      const bridge = session.env.bridge;
      await startWebRtcStreaming(
        media,
        makeDeps({
          bridge,
          sendWs: send(session),
          onControlMessage: createControlMessageHandler(media, { bridge, decryptEnvelope }),
        }),
      );
    },

    async onE2eeKey(session, message) {
      await acceptTechnicianKey(session as unknown as MediaSession, message.public_key_jwk, deriveControlKey);
    },

    async onWebRtcAnswer(session, message) {
      await applyRemoteAnswer(session.pc as unknown as RTCPeerConnection, message.sdp as string);
    },

    async onWebRtcIce(session, message) {
      try {
        await (session.pc as unknown as RTCPeerConnection).addIceCandidate(message.candidate as RTCIceCandidateInit);
      } catch {
        // A candidate the connection does not take is ignored.
      }
    },

    async handleBotRequest(session, message) {
      await handleBotRequest(session, { bridge: session.env.bridge, sendWs: send(session) }, message);
    },
  };
}
