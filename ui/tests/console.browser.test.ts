// The built console in headless Chromium against the real support server on
// loopback, with a scripted agent on its own signaling socket.
import { type ChildProcessWithoutNullStreams, execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { randomBytes } from 'node:crypto';
import { type Server, createServer } from 'node:http';
import { type BrowserContext, type Page, chromium } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { translate } from '../src/i18n/translate';
import { createKeyPair, deriveControlKey } from '../src/protocol/e2ee';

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
  return process.env.VELANTO_BUILD_DIR && found.some((f) => f.startsWith(process.env.VELANTO_BUILD_DIR!))
    ? found.find((f) => f.startsWith(process.env.VELANTO_BUILD_DIR!))!
    : found[0];
}

const token = randomBytes(24).toString('base64url');
let server: ChildProcessWithoutNullStreams;
let base = '';
let context: BrowserContext;
let profile = '';
// The scripted agent's page: the server takes agents only from the agent's
// own origin or one it is told to allow, so the page has a loopback origin of
// its own.
let harness: Server;
let harnessOrigin = '';

beforeAll(async () => {
  if (!existsSync(join(consoleDir, 'console.html'))) {
    execFileSync('npx', ['vite', 'build', '--config', 'vite.console.config.ts', '--logLevel', 'error'], { cwd: uiDir });
  }
  harness = createServer((_req, res) => res.writeHead(200, { 'content-type': 'text/html' }).end('<!doctype html><title>agent</title>'));
  await new Promise<void>((ok) => harness.listen(0, '127.0.0.1', ok));
  const address = harness.address();
  harnessOrigin = `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}`;
  server = spawn(serverBinary(), [
    '--listen', '127.0.0.1', '--port', '0', '--technician-token', token, '--console-dir', consoleDir,
    '--allowed-origins', harnessOrigin,
  ]);
  base = await new Promise<string>((ok, fail) => {
    let out = '';
    server.stdout.on('data', (chunk: Buffer) => {
      out += chunk.toString();
      const m = /Servidor de soporte: (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) ok(m[1]);
    });
    server.on('exit', (code) => fail(new Error(`server exited ${code}: ${out}`)));
  });
  // The token given on the command line is never echoed back.
  profile = mkdtempSync(join(tmpdir(), 'velanto-console-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
}, 60_000);

afterAll(async () => {
  await context?.close();
  server?.kill();
  harness?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

interface Registration {
  session_id: string;
  code: string;
  agent_secret: string;
}

/** A scripted agent: a page of the harness origin holding the agent's signaling socket. */
async function openAgent(reg: Registration): Promise<Page> {
  const page = await context.newPage();
  await page.goto(`${harnessOrigin}/`);
  await page.evaluate(
    ({ url, reg }) =>
      new Promise<void>((ok) => {
        const w = window as unknown as { msgs: unknown[]; ws: WebSocket };
        w.msgs = [];
        w.ws = new WebSocket(url);
        w.ws.onopen = () => w.ws.send(JSON.stringify({ type: 'auth', role: 'agent', session_id: reg.session_id, token: reg.agent_secret }));
        w.ws.onmessage = (ev) => {
          const msg = JSON.parse(String(ev.data));
          w.msgs.push(msg);
          if (msg.type === 'auth_ok') ok();
        };
      }),
    { url: base.replace('http:', 'ws:') + '/ws/signaling', reg },
  );
  return page;
}

async function agentMessage(page: Page, type: string): Promise<Record<string, unknown>> {
  const handle = await page.waitForFunction(
    (t) => (window as unknown as { msgs: { type: string }[] }).msgs.find((m) => m.type === t),
    type,
    { timeout: 10_000 },
  );
  return (await handle.jsonValue()) as Record<string, unknown>;
}

async function agentSend(page: Page, msg: Record<string, unknown>) {
  await page.evaluate((m) => (window as unknown as { ws: WebSocket }).ws.send(JSON.stringify(m)), msg);
}

describe('technician console in Chromium', () => {
  it('refuses a wrong token with the server text', async () => {
    const page = await context.newPage();
    await page.goto(`${base}/console`);
    await expect(page.title()).resolves.toBe(translate('console.pageTitle'));
    await page.fill('input[name=token]', 'not-the-token-at-all');
    await page.fill('input[name=name]', 'Ana Prueba');
    await page.click('button[type=submit]');
    await page.waitForSelector('[role=alert]');
    expect(await page.textContent('[role=alert]')).toBe('El token no es válido o venció. Pide uno nuevo a tu administrador.');
    expect(await page.isVisible('[data-testid=login]')).toBe(true);
    await page.close();
  }, 30_000);

  it('logs in, joins a code and waits for the person, then follows consent, status and the end', async () => {
    const reg = (await (await fetch(`${base}/api/v1/agent/register`, { method: 'POST', body: '{}' })).json()) as Registration;
    const agent = await openAgent(reg);
    const page = await context.newPage();
    await page.goto(`${base}/console`);
    await page.fill('input[name=token]', token);
    await page.fill('input[name=name]', 'Ana Prueba');
    await page.click('button[type=submit]');
    await page.waitForSelector('[data-testid=join]');
    expect(await page.textContent('[data-testid=signed-in-as]')).toBe(translate('console.header.signedInAs', { name: 'Ana Prueba' }));

    const typed = `${reg.code.slice(0, 4).toLowerCase()}-${reg.code.slice(4).toLowerCase()}`;
    await page.fill('input[name=code]', typed);
    await page.click('[data-testid=join] button[type=submit]');
    await page.waitForFunction(
      (text) => document.querySelector('[data-testid=join-status]')?.textContent === text,
      translate('console.join.waitingConsent'),
    );
    const ask = await agentMessage(agent, 'consent_request');
    expect(ask).toMatchObject({ session_id: reg.session_id, actor_type: 'technician', actor_name: 'Ana Prueba' });

    // Allow: the console shows the viewer and sends a key the agent can use.
    const agentPair = await createKeyPair();
    await agentSend(agent, { type: 'consent_decision', session_id: reg.session_id, accepted: true, e2ee_public_key_jwk: agentPair.publicKeyJwk });
    await page.waitForSelector('[data-testid=viewer]');
    const keyMsg = await agentMessage(agent, 'e2ee_key');
    await expect(deriveControlKey(agentPair.privateKey, keyMsg.public_key_jwk as JsonWebKey, reg.code)).resolves.toBeTruthy();
    expect(await page.textContent('[data-testid=uac-status]')).toBe(translate('console.viewer.uacInactive'));

    await agentSend(agent, { type: 'agent_status', session_id: reg.session_id, uac_active: true });
    await page.waitForFunction(
      (text) => document.querySelector('[data-testid=uac-status]')?.textContent === text,
      translate('console.viewer.uacActive'),
    );

    await agentSend(agent, { type: 'end_session', session_id: reg.session_id, reason: 'client_cut' });
    await page.waitForFunction(
      (text) => document.querySelector('[data-testid=join-status]')?.textContent === text,
      translate('console.viewer.sessionEnded'),
    );
    await page.close();
    await agent.close();
  }, 60_000);
});
