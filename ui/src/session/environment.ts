// The session client as the page runs it: the browser's socket, the native
// bridge, the page's timers, WebCrypto key pairs and the media extensions.
// Composed here, outside the client, so that the client never imports what
// plugs into it; a test replaces any part and keeps the rest.
import { nativeBridge } from '../bridge';
import { createKeyPair } from '../protocol/e2ee';
import { openWebSocket } from '../protocol/socket';
import { AgentSession, CONTINUE_PROMPT, type AgentSessionOptions, type ContinuePromptTiming, type SessionEnvironment } from './agentSession';
import { mediaExtensions } from './mediaExtensions';

// The program's test build (the page built with `vite build --mode testhooks`)
// asks «¿Sigues compartiendo?» within seconds, so that a program test can see
// the prompt and its time-out; every other build uses the real intervals.
const buildMode = (import.meta as unknown as { env?: Record<string, string | undefined> }).env?.MODE;
export const TEST_BUILD_CONTINUE_PROMPT: ContinuePromptTiming = { everyMs: 6000, answerWithinMs: 4000 };
const continuePrompt = buildMode === 'testhooks' ? TEST_BUILD_CONTINUE_PROMPT : CONTINUE_PROMPT;

export const defaultSessionEnvironment = (): SessionEnvironment => ({
  createWebSocket: openWebSocket,
  bridge: nativeBridge,
  // Looked up at call time so that faked timers are honoured.
  timers: {
    setInterval: (handler, ms) => globalThis.setInterval(handler, ms),
    clearInterval: (handle) => globalThis.clearInterval(handle as ReturnType<typeof setInterval>),
  },
  createKeyPair,
  extensions: mediaExtensions(),
  continuePrompt,
  now: () => Date.now(),
});

export type SessionOptions = Omit<AgentSessionOptions, 'environment'> & {
  environment?: Partial<SessionEnvironment>;
};

/** A session client on the default environment, with any part replaced. */
export function createAgentSession(options: SessionOptions): AgentSession {
  return new AgentSession({ ...options, environment: { ...defaultSessionEnvironment(), ...options.environment } });
}
