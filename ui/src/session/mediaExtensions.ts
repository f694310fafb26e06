// Plugs streaming, the encrypted control channel and bot requests into the
// session client's extension points. The session client decides when each
// hook may run and hands it the running session's media; the hooks only do
// the work.

import { decryptEnvelope, deriveControlKey } from '../protocol/e2ee';
import { handleBotRequest } from './botRequests';
import { acceptTechnicianKey, createControlMessageHandler } from './controlChannel';
import type { SessionExtensions } from './media';
import { applyRemoteAnswer, browserStreamingDeps, startWebRtcStreaming, type StreamingDeps } from './streaming';

export interface MediaExtensionOptions {
  /** Replaces the browser's peer connection, canvas, decoder and clock (tests). */
  streamingDeps?: (base: Pick<StreamingDeps, 'bridge' | 'sendWs' | 'onControlMessage'>) => StreamingDeps;
}

export function mediaExtensions(options: MediaExtensionOptions = {}): SessionExtensions {
  const makeDeps = options.streamingDeps ?? browserStreamingDeps;

  return {
    async startStreaming(media, link) {
      const bridge = link.bridge;
      await startWebRtcStreaming(
        media,
        makeDeps({
          bridge,
          sendWs: (message) => link.sendWs(message),
          onControlMessage: createControlMessageHandler(media, { bridge, decryptEnvelope }),
        }),
      );
    },

    async onE2eeKey(media, message) {
      await acceptTechnicianKey(media, message.public_key_jwk, deriveControlKey);
    },

    async onWebRtcAnswer(pc, message) {
      await applyRemoteAnswer(pc, message.sdp as string);
    },

    async onWebRtcIce(pc, message) {
      try {
        await pc.addIceCandidate(message.candidate as RTCIceCandidateInit);
      } catch {
        // A candidate the connection does not take is ignored.
      }
    },

    async handleBotRequest(link, message) {
      await handleBotRequest(link, { bridge: link.bridge, sendWs: (reply) => link.sendWs(reply) }, message);
    },
  };
}
