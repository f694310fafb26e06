// A technician's working day in the built console (headless Chromium, real
// server on loopback): a personal token alone logs in under the account's
// name, the remote screen fits the window (and 1:1 on demand), «Pegar texto»
// sends one encrypted typing command or refuses a text too long whole, and
// the audit view reads the server's log after a reload and a server restart.
import { type ChildProcessWithoutNullStreams, execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { randomBytes } from 'node:crypto';
import { type Server, createServer } from 'node:http';
import { type BrowserContext, type Page, chromium } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { translate } from '../src/i18n/translate';
import { createKeyPair, decryptEnvelope, deriveControlKey } from '../src/protocol/e2ee';
import { MAX_TYPED_CHARACTERS } from '../src/protocol/remoteControl';

const uiDir = resolve(__dirname, '..');
const repo = resolve(uiDir, '..');
const consoleDir = join(repo, 'server', 'console-dist');

function serverBinary(): string {
  const dirs = [process.env.VELANTO_BUILD_DIR, join(repo, 'build'), join(repo, 'build-server')].filter(Boolean) as string[];
  const found = dirs
    .map((d) => join(d, 'server', 'velanto-support-server'))
    .filter((p) => existsSync(p))
    .sort((a, b) => statSync(b).mtimeMs - statSync(a).mtimeMs);
  if (!found.length) throw new Error(`velanto-support-server is not built (looked in ${dirs.join(', ')})`);
  return found[0];
}

const sharedToken = randomBytes(24).toString('base64url');
let stateDir = '';
let personalToken = '';
let server: ChildProcessWithoutNullStreams | null = null;
let base = '';
let context: BrowserContext;
let profile = '';
let harness: Server;
let harnessOrigin = '';

async function startServer(): Promise<void> {
  const child = spawn(serverBinary(), [
    '--listen', '127.0.0.1', '--port', '0', '--technician-token', sharedToken, '--console-dir', consoleDir,
    '--allowed-origins', harnessOrigin, '--state-dir', stateDir,
  ]);
  server = child;
  base = await new Promise<string>((ok, fail) => {
    let out = '';
    child.stdout.on('data', (chunk: Buffer) => {
      out += chunk.toString();
      const m = /Servidor de soporte: (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) ok(m[1]);
    });
    child.on('exit', (code) => fail(new Error(`server exited ${code}: ${out}`)));
  });
}

async function stopServer(): Promise<void> {
  const child = server;
  server = null;
  if (!child) return;
  await new Promise<void>((ok) => {
    child.once('exit', () => ok());
    child.kill();
  });
}

beforeAll(async () => {
  // The console of this checkout, built fresh: these checks are about it.
  execFileSync('npx', ['vite', 'build', '--config', 'vite.console.config.ts', '--logLevel', 'error'], { cwd: uiDir });
  stateDir = mkdtempSync(join(tmpdir(), 'velanto-state-'));
  const added = execFileSync(serverBinary(), ['technician', 'add', '--name', 'Ana Pérez', '--team', 'Mesa Caracas', '--state-dir', stateDir]).toString();
  personalToken = added.trim().split('\n').at(-1)!.trim();
  harness = createServer((_req, res) => res.writeHead(200, { 'content-type': 'text/html' }).end('<!doctype html><title>agent</title>'));
  await new Promise<void>((ok) => harness.listen(0, '127.0.0.1', ok));
  const address = harness.address();
  harnessOrigin = `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}`;
  await startServer();
  profile = mkdtempSync(join(tmpdir(), 'velanto-console-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1400, height: 900 },
    args: [
      '--no-sandbox', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
      // Plain loopback candidates: no multicast name resolution in a test machine.
      '--disable-features=WebRtcHideLocalIpsWithMdns',
    ],
  });
}, 120_000);

afterAll(async () => {
  await context?.close();
  await stopServer();
  harness?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
  if (stateDir) rmSync(stateDir, { recursive: true, force: true });
});

interface Registration {
  session_id: string;
  code: string;
  agent_secret: string;
}

/**
 * A scripted agent with a real peer connection: a 1920×1080 canvas as its
 * screen, the data channel "control", whose envelopes it keeps for the test.
 */
async function openAgent(reg: Registration): Promise<Page> {
  const page = await context.newPage();
  await page.goto(`${harnessOrigin}/`);
  await page.evaluate(
    ({ url, reg }) =>
      new Promise<void>((ok) => {
        const w = window as unknown as { msgs: unknown[]; ws: WebSocket; envelopes: string[]; pc: RTCPeerConnection };
        w.msgs = [];
        w.envelopes = [];
        w.ws = new WebSocket(url);
        w.ws.onopen = () => w.ws.send(JSON.stringify({ type: 'auth', role: 'agent', session_id: reg.session_id, token: reg.agent_secret }));
        w.ws.onmessage = async (ev) => {
          const msg = JSON.parse(String(ev.data));
          w.msgs.push(msg);
          if (msg.type === 'auth_ok') ok();
          if (msg.type === 'webrtc_answer') await w.pc.setRemoteDescription({ type: 'answer', sdp: msg.sdp });
          if (msg.type === 'webrtc_ice' && msg.candidate) await w.pc.addIceCandidate(msg.candidate).catch(() => undefined);
        };
      }),
    { url: base.replace('http:', 'ws:') + '/ws/signaling', reg },
  );
  return page;
}

async function agentStream(page: Page, sessionId: string): Promise<void> {
  await page.evaluate(async (sessionId) => {
    const w = window as unknown as { ws: WebSocket; envelopes: string[]; pc: RTCPeerConnection };
    const canvas = document.createElement('canvas');
    canvas.width = 1920;
    canvas.height = 1080;
    document.body.append(canvas);
    const ctx = canvas.getContext('2d')!;
    let hue = 0;
    setInterval(() => {
      ctx.fillStyle = `hsl(${(hue += 7) % 360} 60% 50%)`;
      ctx.fillRect(0, 0, 1920, 1080);
    }, 66);
    const pc = new RTCPeerConnection({ iceServers: [] });
    w.pc = pc;
    const stream = canvas.captureStream(15);
    const transceiver = pc.addTransceiver(stream.getVideoTracks()[0], { direction: 'sendonly', streams: [stream] });
    // As the agent sends: full resolution, fewer frames when the link is short.
    const params = transceiver.sender.getParameters();
    params.degradationPreference = 'maintain-resolution';
    await transceiver.sender.setParameters(params);
    const dc = pc.createDataChannel('control', { ordered: true });
    dc.onmessage = (ev) => w.envelopes.push(String(ev.data));
    pc.onicecandidate = (ev) => {
      if (ev.candidate) w.ws.send(JSON.stringify({ type: 'webrtc_ice', session_id: sessionId, candidate: ev.candidate.toJSON() }));
    };
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    w.ws.send(JSON.stringify({ type: 'webrtc_offer', session_id: sessionId, sdp: offer.sdp }));
  }, sessionId);
}

async function agentMessage(page: Page, type: string): Promise<Record<string, unknown>> {
  const handle = await page.waitForFunction(
    (t) => (window as unknown as { msgs: { type: string }[] }).msgs.find((m) => m.type === t),
    type,
    { timeout: 15_000 },
  );
  return (await handle.jsonValue()) as Record<string, unknown>;
}

async function agentSend(page: Page, msg: Record<string, unknown>) {
  await page.evaluate((m) => (window as unknown as { ws: WebSocket }).ws.send(JSON.stringify(m)), msg);
}

async function envelopes(page: Page, count: number): Promise<string[]> {
  await page.waitForFunction((n) => (window as unknown as { envelopes: string[] }).envelopes.length >= n, count, { timeout: 10_000 });
  return page.evaluate(() => (window as unknown as { envelopes: string[] }).envelopes);
}

async function logIn(page: Page): Promise<void> {
  await page.goto(`${base}/console`);
  await page.fill('input[name=token]', personalToken);
  await page.click('[data-testid=login] button[type=submit]');
  await page.waitForSelector('[data-testid=join]');
}

/** The picture's rectangle inside the video element (object-fit: contain letterboxes it). */
async function pictureBox(page: Page) {
  return page.evaluate(() => {
    const v = document.querySelector('[data-testid=video-surface] video') as HTMLVideoElement;
    const r = v.getBoundingClientRect();
    const scale = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
    const w = v.videoWidth * scale;
    const h = v.videoHeight * scale;
    return {
      top: r.top + (r.height - h) / 2,
      bottom: r.top + (r.height + h) / 2,
      width: w,
      height: h,
      elementWidth: r.width,
      fit: getComputedStyle(v).objectFit,
      viewport: window.innerHeight,
    };
  });
}

describe('the console for a day of work', () => {
  it('logs in by personal token, fits the screen, pastes text in one command, and keeps the audit log on the server', async () => {
    const page = await context.newPage();
    await logIn(page);
    expect(await page.textContent('[data-testid=signed-in-as]')).toBe(translate('console.header.signedInAs', { name: 'Ana Pérez' }));
    expect(await page.textContent('[data-testid=account-kind]')).toContain(translate('console.accounts.verifiedBadge'));

    const reg = (await (await fetch(`${base}/api/v1/agent/register`, { method: 'POST', body: '{}' })).json()) as Registration;
    const agent = await openAgent(reg);
    await page.fill('input[name=code]', reg.code);
    await page.click('[data-testid=join] button[type=submit]');
    const ask = await agentMessage(agent, 'consent_request');
    expect(ask).toMatchObject({ actor_name: 'Ana Pérez', actor_verified: true, actor_team: 'Mesa Caracas' });

    const agentPair = await createKeyPair();
    await agentSend(agent, { type: 'consent_decision', session_id: reg.session_id, accepted: true, e2ee_public_key_jwk: agentPair.publicKeyJwk });
    await agentStream(agent, reg.session_id);
    const keyMsg = await agentMessage(agent, 'e2ee_key');
    const controlKey = await deriveControlKey(agentPair.privateKey, keyMsg.public_key_jwk as JsonWebKey, reg.code);
    await page.waitForFunction(() => {
      const v = document.querySelector('[data-testid=video-surface] video') as HTMLVideoElement | null;
      return v !== null && v.videoWidth === 1920 && v.videoHeight === 1080;
    }, undefined, { timeout: 20_000 });

    // Fit: the whole picture in the 1400×900 window, its aspect kept.
    const fitted = await pictureBox(page);
    expect(fitted.fit).toBe('contain');
    expect(fitted.top).toBeGreaterThanOrEqual(0);
    expect(fitted.bottom).toBeLessThanOrEqual(fitted.viewport);
    expect(fitted.width / fitted.height).toBeCloseTo(16 / 9, 2);
    // 1:1: one remote pixel per CSS pixel, the surface scrolls; and back.
    await page.click('[data-testid=scale-toggle]');
    const actual = await page.evaluate(() => {
      const s = document.querySelector('[data-testid=video-surface]') as HTMLElement;
      const v = s.querySelector('video')!.getBoundingClientRect();
      return { width: v.width, height: v.height, scrolls: s.scrollWidth > s.clientWidth };
    });
    expect(actual).toEqual({ width: 1920, height: 1080, scrolls: true });
    await page.click('[data-testid=scale-toggle]');
    expect((await pictureBox(page)).bottom).toBeLessThanOrEqual(fitted.viewport);

    // «Pegar texto»: one type_text over the encrypted channel, exactly the text.
    await page.waitForSelector('[data-testid=paste-open]:not([disabled])', { timeout: 15_000 });
    await page.click('[data-testid=paste-open]');
    const text = 'sudo systemctl restart cups\nContraseña: ñandú-42 👋';
    await page.fill('textarea[name=paste-text]', text);
    await page.click('[data-testid=paste-send]');
    const [first] = await envelopes(agent, 1);
    expect(await decryptEnvelope(controlKey, first)).toEqual({ type: 'type_text', text });
    await page.waitForSelector('[data-testid=paste-result]');

    // Over the agent's limit: refused whole with the reason; nothing leaves,
    // so the next envelope is the next short text.
    await page.fill('textarea[name=paste-text]', 'x'.repeat(MAX_TYPED_CHARACTERS + 1));
    await page.click('[data-testid=paste-send]');
    await page.waitForFunction(
      (t) => document.querySelector('[data-testid=paste-result]')?.textContent === t,
      translate('console.screen.pasteTooLong', { count: MAX_TYPED_CHARACTERS + 1, limit: MAX_TYPED_CHARACTERS }),
    );
    await page.fill('textarea[name=paste-text]', 'ok');
    await page.click('[data-testid=paste-send]');
    const all = await envelopes(agent, 2);
    expect(all).toHaveLength(2);
    expect(await decryptEnvelope(controlKey, all[1])).toEqual({ type: 'type_text', text: 'ok' });

    await page.click('.btn-danger', { noWaitAfter: true }).catch(() => undefined);
    await agentSend(agent, { type: 'end_session', session_id: reg.session_id, reason: 'client_cut' });
    await page.waitForSelector('[data-testid=join]');

    // The audit view reads the server: after a reload, and after a restart.
    const sessionEvents = async (p: Page) => {
      await p.waitForSelector('[data-testid=audit-rows] tr[data-event=session_ended]', { timeout: 10_000 });
      return p.$$eval('[data-testid=audit-rows] tr', (rows) => rows.map((r) => (r as HTMLElement).dataset.event));
    };
    await page.reload();
    await logIn(page);
    const afterReload = await sessionEvents(page);
    expect(afterReload).toEqual(expect.arrayContaining(['join', 'consent_given', 'session_ended', 'login']));
    await stopServer();
    await startServer();
    await logIn(page);
    expect(await sessionEvents(page)).toEqual(expect.arrayContaining(['join', 'consent_given', 'session_ended']));
    await page.close();
    await agent.close();
  }, 120_000);

  it('asks the browser for the system keys in full screen and says how to leave', async () => {
    const page = await context.newPage();
    // Headless Chromium grants no real full screen: the page's side of it
    // (the element, the change event, the keyboard) is stood in for.
    await page.addInitScript(() => {
      const w = window as unknown as { lockCalls: number; unlockCalls: number };
      w.lockCalls = 0;
      w.unlockCalls = 0;
      Object.defineProperty(navigator, 'keyboard', {
        value: { lock: async () => void w.lockCalls++, unlock: () => void w.unlockCalls++ },
        configurable: true,
      });
      let current: Element | null = null;
      Object.defineProperty(Document.prototype, 'fullscreenElement', { get: () => current, configurable: true });
      Element.prototype.requestFullscreen = async function (this: Element) {
        current = this;
        document.dispatchEvent(new Event('fullscreenchange'));
      };
      Document.prototype.exitFullscreen = async () => {
        current = null;
        document.dispatchEvent(new Event('fullscreenchange'));
      };
    });
    await logIn(page);
    const reg = (await (await fetch(`${base}/api/v1/agent/register`, { method: 'POST', body: '{}' })).json()) as Registration;
    const agent = await openAgent(reg);
    await page.fill('input[name=code]', reg.code);
    await page.click('[data-testid=join] button[type=submit]');
    await agentMessage(agent, 'consent_request');
    await agentSend(agent, { type: 'consent_decision', session_id: reg.session_id, accepted: true, e2ee_public_key_jwk: (await createKeyPair()).publicKeyJwk });
    await page.waitForSelector('[data-testid=viewer]');
    await page.click(`text=${translate('console.viewer.fullscreen')}`);
    await page.waitForFunction((t) => document.querySelector('.fullscreen-hint')?.textContent === t, translate('console.screen.keyboardLockHint'));
    expect(await page.evaluate(() => (window as unknown as { lockCalls: number }).lockCalls)).toBe(1);
    await page.click(`text=${translate('console.viewer.exitFullscreen')}`);
    await page.waitForSelector('.fullscreen-hint', { state: 'detached' });
    expect(await page.evaluate(() => (window as unknown as { unlockCalls: number }).unlockCalls)).toBe(1);
    await page.close();
    await agent.close();
  }, 60_000);
});
