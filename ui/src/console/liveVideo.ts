// The agent's picture shown as it is decoded.
//
// A video element smooths a remote WebRTC track by the pace its frames came
// at. On a still screen the agent sends one frame every 2 s, so the element
// keeps each frame on screen for 2 s, and the first changes after the person
// stops reading reached the technician's screen 0.6-2 s late although they
// were decoded within about 100 ms. A track made in the page is shown as its
// frames come, so the console passes the decoded frames through one.

interface ProcessorLike {
  readable: ReadableStream<unknown>;
}
interface GeneratorLike extends MediaStreamTrack {
  writable: WritableStream<unknown>;
}

/** The platform's pieces the pass-through is made of; any may be missing. */
export interface LiveVideoPlatform {
  MediaStreamTrackProcessor?: new (init: { track: MediaStreamTrack }) => ProcessorLike;
  MediaStreamTrackGenerator?: new (init: { kind: 'video' }) => GeneratorLike;
  MediaStream?: new (tracks: MediaStreamTrack[]) => MediaStream;
}

/**
 * A stream that shows the remote video track's frames as they are decoded,
 * or null where the browser cannot make one (the element then shows the
 * remote track itself). The pass-through ends when the remote track does.
 */
export function liveVideoStream(
  track: MediaStreamTrack,
  g: LiveVideoPlatform = globalThis as unknown as LiveVideoPlatform,
): MediaStream | null {
  const Processor = g.MediaStreamTrackProcessor;
  const Generator = g.MediaStreamTrackGenerator;
  const Stream = g.MediaStream;
  if (track.kind !== 'video' || typeof Processor !== 'function' || typeof Generator !== 'function' || typeof Stream !== 'function') {
    return null;
  }
  try {
    const processor = new Processor({ track });
    const generator = new Generator({ kind: 'video' });
    // The generator closes each frame once it has taken it.
    processor.readable.pipeTo(generator.writable).catch(() => undefined);
    return new Stream([generator]);
  } catch {
    return null;
  }
}
