// The console chooses the codec the agent sends with. The agent offers its
// codecs in its own fixed order; the offerer then sends with the first codec
// of the answer, so the order of the console's answer decides. Measured on
// the agent's platform (Chromium 102) with its "text" content hint at the
// 8 Mbit/s cap, see the README's streaming figures.

/** The received codec preferred in the answer, by MIME type (any letter case). */
export const PREFERRED_VIDEO_CODEC = 'video/VP8';

interface CodecLike {
  mimeType: string;
}

/** A copy with the entries of `mimeType` first; the rest keep their order. */
export function preferCodec<T extends CodecLike>(codecs: readonly T[], mimeType: string): T[] {
  const wanted = mimeType.toLowerCase();
  const first = codecs.filter((c) => c.mimeType.toLowerCase() === wanted);
  return first.length === 0 ? [...codecs] : [...first, ...codecs.filter((c) => c.mimeType.toLowerCase() !== wanted)];
}

/**
 * Puts the preferred codec first on every video transceiver of the
 * connection, between the remote offer and the answer. Where the platform
 * cannot do that, or the offer lacks the codec, the offer's order stays.
 */
export function preferVideoCodec(
  pc: { getTransceivers?: () => RTCRtpTransceiver[] },
  capabilities: () => CodecLike[] | null,
  mimeType: string = PREFERRED_VIDEO_CODEC,
): void {
  try {
    const codecs = capabilities();
    if (!codecs || typeof pc.getTransceivers !== 'function') return;
    const ordered = preferCodec(codecs, mimeType);
    for (const t of pc.getTransceivers()) {
      if (t.receiver?.track?.kind !== 'video' || typeof t.setCodecPreferences !== 'function') continue;
      t.setCodecPreferences(ordered as RTCRtpCodec[]);
    }
  } catch {
    // The offer's order stays.
  }
}

export function receiverVideoCapabilities(): CodecLike[] | null {
  if (typeof RTCRtpReceiver === 'undefined' || typeof RTCRtpReceiver.getCapabilities !== 'function') return null;
  return RTCRtpReceiver.getCapabilities('video')?.codecs ?? null;
}
