// The person stays in charge of a long session: «¿Sigues compartiendo?» comes
// back every interval, holds remote input while it is open and cuts the
// session when nobody answers; the end reports what the session used, as
// counts only.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { CONTINUE_PROMPT_OPEN, LOCAL_INPUT_HELD, LOCAL_INPUT_NOTICE_MS, LOCAL_INPUT_REFUSAL } from '../src/session/agentSession';
import type { SessionSummary } from '../src/session/types';
import type { RemoteControlCommand } from '../src/protocol/remoteControl';
import { allowActor, createHarness, settle } from './session-fakes';

const TIMING = { everyMs: 60_000, answerWithinMs: 10_000 };

function inChargeHarness() {
  let clock = 1_000_000;
  const applied: RemoteControlCommand[] = [];
  const refuse = new Map<string, unknown>();
  const h = createHarness({ environment: { continuePrompt: TIMING, now: () => clock } });
  h.bridge.applyRemoteInput = ((command: RemoteControlCommand) => {
    h.log.push(`bridge.applyRemoteInput(${command.type})`);
    const refusal = refuse.get(command.type);
    if (refusal !== undefined) return Promise.reject(refusal);
    applied.push(command);
    return Promise.resolve();
  }) as never;
  h.bridge.captureScreenFrame = ((...args: unknown[]) => {
    h.log.push(`bridge.captureScreenFrame(${args.map(String).join(',')})`);
    return Promise.resolve({ width: 1, height: 1, monitor_width: 1, monitor_height: 1, content_type: 'image/jpeg', data_base64: '' });
  }) as never;
  const summaries: SessionSummary[] = [];
  Object.assign(h.session.callbacks, {
    onContinuePrompt: (open: boolean, name?: string) => h.log.push(open ? `prompt(${name})` : 'prompt closed'),
    onContinueTimedOut: () => h.log.push('timedOut'),
    onSessionSummary: (s: SessionSummary) => {
      h.log.push('summary');
      summaries.push(s);
    },
  });
  return { h, applied, refuse, summaries, advanceClock: (ms: number) => void (clock += ms) };
}

/** The log without the watchdog's checks, which tick all along. */
const events = (h: ReturnType<typeof createHarness>) => h.log.filter((l) => !l.startsWith('bridge.check'));

/** What input sent through the session's bridge comes to: applied, or the refusal's text. */
async function send(h: ReturnType<typeof createHarness>, command: RemoteControlCommand): Promise<string> {
  try {
    await h.session.bridge.applyRemoteInput(command);
    return 'applied';
  } catch (e) {
    return e instanceof Error ? e.message : String(e);
  }
}

const PROMPT_OPEN_SENT = 'send {"type":"agent_status","session_id":"s-1","continue_prompt":true}';
const PROMPT_ANSWERED_SENT = 'send {"type":"agent_status","session_id":"s-1","continue_prompt":false}';

const click: RemoteControlCommand = { type: 'mouse_click', x: 1, y: 1, button: 'left' };

afterEach(() => {
  vi.useRealTimers();
});

describe('«¿Sigues compartiendo?»', () => {
  it('asks after each interval, refuses remote input while open, and «Seguir compartiendo» starts a whole new interval', async () => {
    vi.useFakeTimers();
    const { h, applied } = inChargeHarness();
    await allowActor(h, 'technician', 'Ana');
    h.clear();
    await vi.advanceTimersByTimeAsync(TIMING.everyMs - 1);
    expect(events(h)).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    // A new native approval refuses whatever was queued under the old one; then the prompt is drawn.
    expect(events(h)).toEqual([PROMPT_OPEN_SENT, 'bridge.approveSession(s-1,Ana)', 'prompt(Ana)']);
    expect(await send(h, click)).toBe(CONTINUE_PROMPT_OPEN);
    expect(applied).toEqual([]);
    expect(h.log).not.toContain('bridge.applyRemoteInput(mouse_click)');

    // Answered just before the deadline: nothing is cut, and input flows again.
    await vi.advanceTimersByTimeAsync(TIMING.answerWithinMs - 1);
    h.clear();
    h.session.keepSharing();
    expect(events(h)).toEqual(['prompt closed', PROMPT_ANSWERED_SENT]);
    expect(h.session.active).toBe(true);
    expect(await send(h, click)).toBe('applied');
    h.clear();
    // The old deadline is gone, and the next prompt is a whole interval after the answer.
    await vi.advanceTimersByTimeAsync(TIMING.everyMs - 1);
    expect(events(h)).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(events(h)).toEqual([PROMPT_OPEN_SENT, 'bridge.approveSession(s-1,Ana)', 'prompt(Ana)']);
  });

  it('is drawn only once the new native approval holds, so input already on its way cannot answer it', async () => {
    vi.useFakeTimers();
    const { h } = inChargeHarness();
    await allowActor(h, 'technician', 'Ana');
    for (const ending of ['approved', 'cut'] as const) {
      const approval = h.bridge.hold<void>('approveSession');
      h.clear();
      await vi.advanceTimersByTimeAsync(TIMING.everyMs);
      // Remote input is refused at once, but nothing is drawn while older input may still land.
      expect(events(h)).toEqual([PROMPT_OPEN_SENT, 'bridge.approveSession(s-1,Ana)']);
      expect(await send(h, click)).toBe(CONTINUE_PROMPT_OPEN);
      if (ending === 'cut') {
        // Ended while the approval was under way: no prompt is drawn for a session that is gone.
        await h.session.stopAllMediaAndGuard();
        approval.resolve();
        await settle();
        expect(events(h)).not.toContain('prompt(Ana)');
        continue;
      }
      approval.resolve();
      await settle();
      expect(events(h).at(-1)).toBe('prompt(Ana)');
      h.session.keepSharing();
    }
  });

  it('unanswered, it cuts the session as the person would: guard down before the server hears of it', async () => {
    vi.useFakeTimers();
    const { h } = inChargeHarness();
    await allowActor(h, 'bot', 'Robo');
    await vi.advanceTimersByTimeAsync(TIMING.everyMs);
    h.clear();
    await vi.advanceTimersByTimeAsync(TIMING.answerWithinMs);
    expect(h.session.active).toBe(false);
    expect(h.session.continuePromptOpen).toBe(false);
    expect(events(h)).toEqual([
      'bridge.endSessionGuard',
      'prompt closed',
      'onActiveChange(false)',
      'summary',
      'send {"type":"end_session","session_id":"s-1","reason":"client_cut"}',
      'timedOut',
    ]);
    // Nothing further: no second prompt, no second cut.
    h.clear();
    await vi.advanceTimersByTimeAsync(TIMING.everyMs * 3);
    expect(events(h)).toEqual([]);
  });

  it('a cut, the server\'s end or a lost socket while it is open leaves no timer behind; a new Allow starts its own interval', async () => {
    vi.useFakeTimers();
    for (const end of ['cut', 'ended', 'drop'] as const) {
      const { h } = inChargeHarness();
      await allowActor(h, 'technician', 'Ana');
      await vi.advanceTimersByTimeAsync(TIMING.everyMs);
      expect(h.session.continuePromptOpen).toBe(true);
      if (end === 'cut') await h.session.cutSessionLocally();
      else if (end === 'ended') h.socket.deliver({ type: 'session_ended', ended_by: 'technician', reason: 'x' });
      else h.socket.drop();
      await settle();
      expect(h.session.continuePromptOpen).toBe(false);
      expect(h.log).toContain('prompt closed');
      // Nothing of the session runs on: long past every one of its timers, not a word.
      h.clear();
      await vi.advanceTimersByTimeAsync(TIMING.answerWithinMs + TIMING.everyMs);
      expect(events(h)).toEqual([]);
    }
    // A fresh Allow on the same client gets a whole interval.
    const { h } = inChargeHarness();
    await allowActor(h, 'technician', 'Ana');
    await vi.advanceTimersByTimeAsync(TIMING.everyMs / 2);
    await allowActor(h, 'technician', 'Eva');
    h.clear();
    await vi.advanceTimersByTimeAsync(TIMING.everyMs / 2);
    expect(h.log.filter((l) => l.startsWith('prompt'))).toEqual([]);
    await vi.advanceTimersByTimeAsync(TIMING.everyMs / 2);
    expect(h.log.filter((l) => l.startsWith('prompt'))).toEqual(['prompt(Eva)']);
  });
});

describe('the end-of-session summary', () => {
  it('counts what a technician used, never what was typed, and only what landed', async () => {
    const { h, refuse, summaries, advanceClock } = inChargeHarness();
    await allowActor(h, 'technician', 'Ana');
    for (let i = 0; i < 3; i++) await h.session.bridge.captureScreenFrame(2560, 88, i);
    await h.session.bridge.captureScreenFrame(2560, 88, 3, 1500);
    // The stream's `since` reaches the native side: without it every pass
    // would be a whole frame; and so does its `wait`: without it a still
    // screen would be asked fifteen times a second.
    expect(h.log.filter((l) => l.startsWith('bridge.captureScreenFrame'))).toEqual([
      ...[0, 1, 2].map((i) => `bridge.captureScreenFrame(2560,88,${i})`),
      'bridge.captureScreenFrame(2560,88,3,1500)',
    ]);
    const commands: RemoteControlCommand[] = [
      { type: 'mouse_move', x: 1, y: 1 },
      click,
      { type: 'mouse_down', x: 1, y: 1, button: 'left' },
      { type: 'mouse_up', x: 1, y: 1, button: 'left' },
      { type: 'mouse_scroll', dx: 0, dy: 3 },
      { type: 'key_combo', keys: ['ctrl', 's'] },
      { type: 'key_event', key: 'a', state: 'down' },
      { type: 'key_event', key: 'a', state: 'up' },
      { type: 'type_text', text: 'clave secreta ñ😀' },
      { type: 'type_text', text: '' },
    ];
    for (const c of commands) expect(await send(h, c)).toBe('applied');
    refuse.set('type_text', 'No se pudo escribir');
    expect(await send(h, { type: 'type_text', text: 'otra' })).toBe('No se pudo escribir');
    refuse.set('mouse_click', LOCAL_INPUT_REFUSAL);
    expect(await send(h, click)).toBe(LOCAL_INPUT_HELD);
    expect(await send(h, click)).toBe(LOCAL_INPUT_HELD);
    advanceClock(125_000);
    await h.session.cutSessionLocally();
    expect(summaries).toEqual([
      {
        actorName: 'Ana',
        actorType: 'technician',
        startedAt: 1_000_000,
        endedAt: 1_125_000,
        screenFrames: 4,
        pointerActions: 4,
        keyActions: 2,
        textsTyped: 1,
        charactersTyped: 16,
        screenshots: 0,
        heldBack: 2,
      },
    ]);
    expect(JSON.stringify(summaries)).not.toContain('secreta');
    // Reported once: a second stop-all has nothing to report.
    await h.session.cutSessionLocally();
    expect(summaries).toHaveLength(1);
  });

  it("a bot's pictures are its screenshots; nothing used after the end is counted; a denial reports nothing", async () => {
    const { h, summaries } = inChargeHarness();
    await allowActor(h, 'bot', 'Robo');
    await h.session.bridge.captureScreenFrame(1600, 82);
    // A capture that resolves after the end belongs to no session.
    let release!: () => void;
    h.bridge.captureScreenFrame = (() =>
      new Promise((resolve) => (release = () => resolve({} as never)))) as never;
    const late = h.session.bridge.captureScreenFrame(1600, 82);
    let land!: () => void;
    h.bridge.applyRemoteInput = (() => new Promise<void>((resolve) => (land = resolve))) as never;
    const lateClick = h.session.bridge.applyRemoteInput(click);
    h.socket.deliver({ type: 'session_ended', ended_by: 'technician', reason: 'x' });
    await settle();
    release();
    land();
    await late;
    await lateClick;
    expect(summaries.map((s) => [s.actorName, s.screenshots, s.screenFrames, s.pointerActions])).toEqual([['Robo', 1, 0, 0]]);

    h.socket.deliver({ type: 'consent_request', session_id: 's-1', actor_type: 'bot', actor_name: 'Otro' });
    await h.session.respondConsent(false);
    expect(summaries).toHaveLength(1);
  });

  it("the stream's binary channel counts as screen frames, and a shell without it is refused and counts nothing", async () => {
    const { h, summaries } = inChargeHarness();
    await allowActor(h, 'technician', 'Ana');
    const asked: number[][] = [];
    await expect(h.session.bridge.captureStreamMessage!(2560, 0, 0)).rejects.toThrow();
    (h.bridge as { captureStreamMessage?: unknown }).captureStreamMessage = async (...args: number[]) => {
      asked.push(args);
      return new ArrayBuffer(36);
    };
    expect((await h.session.bridge.captureStreamMessage!(2560, 0, 0)).byteLength).toBe(36);
    await h.session.bridge.captureStreamMessage!(2560, 1, 1500);
    expect(asked).toEqual([
      [2560, 0, 0],
      [2560, 1, 1500],
    ]);
    await h.session.cutSessionLocally();
    expect(summaries.map((s) => [s.actorName, s.screenFrames, s.screenshots])).toEqual([['Ana', 2, 0]]);
  });
});

describe('local input first, as the technician hears it', () => {
  it('the first dropped action tells the console the person is using the computer; quiet again, it says so once', async () => {
    vi.useFakeTimers();
    const { h, refuse } = inChargeHarness();
    await allowActor(h, 'technician', 'Ana');
    const statuses = () => h.sent().filter((m) => (m as { type: string }).type === 'agent_status');
    refuse.set('mouse_click', LOCAL_INPUT_REFUSAL);
    expect(await send(h, click)).toBe(LOCAL_INPUT_HELD);
    await vi.advanceTimersByTimeAsync(LOCAL_INPUT_NOTICE_MS - 1);
    expect(await send(h, click)).toBe(LOCAL_INPUT_HELD);
    await vi.advanceTimersByTimeAsync(LOCAL_INPUT_NOTICE_MS - 1);
    expect(statuses()).toEqual([{ type: 'agent_status', session_id: 's-1', local_input: true }]);
    await vi.advanceTimersByTimeAsync(1);
    expect(statuses()).toEqual([
      { type: 'agent_status', session_id: 's-1', local_input: true },
      { type: 'agent_status', session_id: 's-1', local_input: false },
    ]);
    // Another refusal is not the person's hand and says nothing.
    refuse.set('mouse_click', 'otra cosa');
    expect(await send(h, click)).toBe('otra cosa');
    expect(statuses()).toHaveLength(2);
    // The session's end takes the pending notice with it.
    refuse.set('mouse_click', LOCAL_INPUT_REFUSAL);
    await send(h, click);
    await h.session.cutSessionLocally();
    await vi.advanceTimersByTimeAsync(LOCAL_INPUT_NOTICE_MS * 2);
    expect(statuses().map((m) => (m as { local_input: boolean }).local_input)).toEqual([true, false, true]);
  });
});

describe('what the main view is told', () => {
  it('the prompt brings the window forward; the time-out shows its own message; the summary stays until the next code', async () => {
    const { MainViewController } = await import('../src/views/controller');
    const { createAgentSession } = await import('../src/session/environment');
    const { GRANTED, ScriptedSocket } = await import('./session-fakes');
    let session!: ReturnType<typeof createAgentSession>;
    let forward = 0;
    const controller = new MainViewController(
      {
        fetch: async () => ({
          ok: true,
          status: 200,
          json: async () => ({ session_id: 's-1', code: 'ABCD2345', agent_secret: 'x', ice_servers: [], expires_at: new Date(Date.now() + 600_000).toISOString() }),
        }),
        bridge: {
          getPlatformInfo: async () => ({ os: 'linux' }),
          checkPermissions: async () => GRANTED,
          onCutSession: async () => () => {},
          bringMainForward: async () => void forward++,
        },
        createSession: (options) => (session = createAgentSession({ ...options, environment: { createWebSocket: () => new ScriptedSocket('', []) } })),
      },
      'http://127.0.0.1:8443',
    );
    await controller.registerAgent('http://127.0.0.1:8443');
    const cb = session.callbacks;
    cb.onActiveChange(true, 'Ana');
    cb.onContinuePrompt?.(true, 'Ana');
    expect(controller.state.continuePrompt).toEqual({ actorName: 'Ana' });
    expect(forward).toBe(1);
    cb.onContinuePrompt?.(false);
    expect(controller.state.continuePrompt).toBeNull();
    cb.onContinuePrompt?.(true, 'Ana');
    cb.onActiveChange(false);
    const summary = { actorName: 'Ana', actorType: 'technician', startedAt: 0, endedAt: 1000, screenFrames: 1, pointerActions: 0, keyActions: 0, textsTyped: 0, charactersTyped: 0, screenshots: 0, heldBack: 0 };
    cb.onSessionSummary?.(summary);
    cb.onContinueTimedOut?.();
    expect(controller.state).toMatchObject({
      active: false,
      continuePrompt: null,
      registration: null,
      infoBanner: 'Nadie respondió a «¿Sigues compartiendo?» y la sesión se cortó sola. El acceso remoto se detuvo.',
      summary,
    });
    await controller.newCode();
    expect(controller.state.summary).toBeNull();
    controller.dispose();
  });
});
