// End-to-end run over TLS, inside the network namespace that run_e2e.sh made:
// the reference server serves HTTPS and WSS on the namespace's own address
// with a certificate from a CA this run makes; the agent trusts that CA
// through the certificate store under its HOME (NSS), registers over HTTPS
// and signals over WSS; the console, opened at the https:// address in
// headless Chromium trusting the same store, runs a session whose control
// channel is encrypted. Every wait is bounded.
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { Cdp, Proc, log, sleep, waitFor } from './lib.mjs';

const opts = {};
for (let i = 2; i < process.argv.length; i++) {
  opts[process.argv[i].replace(/^--/, '').replace(/-(.)/g, (_, c) => c.toUpperCase())] = process.argv[++i];
}
for (const k of ['repo', 'agent', 'server', 'probe', 'consoleDir']) {
  if (!opts[k]) {
    console.error(`tls.mjs: missing --${k}`);
    process.exit(2);
  }
}
const work = process.env.VELANTO_E2E_WORK;
const addr = process.env.VELANTO_E2E_PEER_ADDR;
const requireUi = createRequire(path.join(opts.repo, 'ui', 'package.json'));
const { chromium } = requireUi('playwright-core');

const BASE = `https://${addr}:8443`;
const DEVTOOLS_PORT = 9334;
const TECH_TOKEN = randomBytes(16).toString('hex');
const BOT_TOKEN = randomBytes(16).toString('hex');
const TECH_NAME = 'Técnica TLS';
const TARGET = [1050, 825]; // the x_probe test window (root coordinates)

const procs = [];
let browser = null;
const cdps = [];

function check(condition, what, detail) {
  if (!condition) throw new Error(`check failed: ${what}${detail !== undefined ? ` — ${JSON.stringify(detail)}` : ''}`);
  log(`ok: ${what}`);
}

function run(cmd, args, env = process.env) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: 20000, env });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} failed: ${r.stderr}`);
  return r.stdout.trim();
}

/** A CA of this run and a certificate for the namespace's address, signed by it. */
function makeCertificates() {
  const dir = path.join(work, 'pki');
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const f = (name) => path.join(dir, name);
  run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=Velanto test CA', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
    '-keyout', f('ca.key'), '-out', f('ca.pem')]);
  run('openssl', ['req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-subj', `/CN=${addr}`, '-keyout', f('server.key'), '-out', f('server.csr')]);
  writeFileSync(f('server.ext'), `subjectAltName=IP:${addr}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n`);
  run('openssl', ['x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'), '-CAcreateserial',
    '-days', '2', '-extfile', f('server.ext'), '-out', f('server.pem')]);
  return { ca: f('ca.pem'), cert: f('server.pem'), key: f('server.key') };
}

/** The user's NSS store, which Chromium (and so Qt WebEngine) consults on Linux. */
function trustInHome(home, ca) {
  const db = path.join(home, '.pki', 'nssdb');
  mkdirSync(db, { recursive: true, mode: 0o700 });
  run('certutil', ['-d', `sql:${db}`, '-N', '--empty-password']);
  run('certutil', ['-d', `sql:${db}`, '-A', '-t', 'C,,', '-n', 'velanto-test-ca', '-i', ca]);
}

async function agentMainPage(agent) {
  const target = await waitFor(
    async () => {
      if (agent.exited) throw new Error(`the agent exited: ${JSON.stringify(agent.exited)}`);
      const list = await (await fetch(`http://127.0.0.1:${DEVTOOLS_PORT}/json/list`)).json();
      return list.find((t) => t.type === 'page' && !t.url.includes('view=indicator') && t.webSocketDebuggerUrl) ?? null;
    },
    40000,
    'the agent page in DevTools',
    250,
  );
  const main = await Cdp.open(target.webSocketDebuggerUrl);
  cdps.push(main);
  return main;
}

async function main() {
  const pki = makeCertificates();
  const home = path.join(work, 'home');
  mkdirSync(home, { recursive: true, mode: 0o700 });
  trustInHome(home, pki.ca);

  const probe = new Proc('x_probe', opts.probe, []);
  procs.push(probe);
  await probe.waitLine(/^ready$/, 5000);

  // Started as an operator would: a configuration file, tokens in files.
  const tokenFile = (name, token) => {
    const file = path.join(work, name);
    writeFileSync(file, `${token}\n`, { mode: 0o600 });
    return file;
  };
  const config = path.join(work, 'server.json');
  writeFileSync(config, JSON.stringify({
    listen: addr, port: 8443, tls_cert: pki.cert, tls_key: pki.key,
    technician_token_file: tokenFile('technician.token', TECH_TOKEN), bot_token_file: tokenFile('bot.token', BOT_TOKEN),
    console_dir: opts.consoleDir,
  }));
  const server = new Proc('server', opts.server, ['--config', config]);
  procs.push(server);
  await server.waitLine(/Servidor de soporte: https:/, 10000);
  const listen = JSON.parse(await server.waitLine(/"event":"listen"/, 5000, 0));
  check(listen.tls === true && listen.address === addr, `the server listens with TLS on ${addr}:8443`, listen);

  const runtime = path.join(work, 'xdg-runtime');
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const agent = new Proc('agent', opts.agent, [], {
    env: { ...process.env, HOME: home, XDG_RUNTIME_DIR: runtime, QTWEBENGINE_REMOTE_DEBUGGING: String(DEVTOOLS_PORT) },
  });
  procs.push(agent);
  const page = await agentMainPage(agent);
  probe.write('raise\n');

  // The person points the agent at the server, as the main window lets them.
  await waitFor(() => page.evaluate(`!!document.querySelector('#server-url')`), 20000, 'the server form');
  await page.evaluate(`(() => {
    const input = document.querySelector('#server-url');
    input.value = ${JSON.stringify(BASE)};
    input.dispatchEvent(new Event('input', { bubbles: true }));
    document.querySelector('.server-form button[type=submit]').click();
  })()`);
  const code = await waitFor(
    async () => {
      const text = await page.evaluate(`document.querySelector('.code-display')?.textContent ?? ''`);
      return /^[A-Z0-9]{4}-[A-Z0-9]{4}$/.test(text) ? text : null;
    },
    30000,
    'a session code registered over HTTPS',
  ).catch(async (error) => {
    // What the person would see, and which requests the page made and when,
    // so that a failure here says whether registration was tried at all.
    const seen = await page
      .evaluate(`JSON.stringify({
        text: document.body?.innerText.replace(/\\s+/g, ' ').slice(0, 400),
        requests: performance.getEntriesByType('resource')
          .filter((e) => /^(https?|wss?):/.test(e.name))
          .map((e) => [e.name, Math.round(e.startTime), Math.round(e.duration)]),
      })`)
      .catch((e) => `unreadable: ${e.message ?? e}`);
    throw new Error(`${error.message}; the agent page: ${seen}`);
  });
  log(`session code ${code}`);

  // The console, at the https:// address, trusting the same store.
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    env: { ...process.env, HOME: home },
    args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
    timeout: 30000,
  });
  const context = await browser.newContext({ viewport: { width: 1600, height: 1000 } });
  const consolePage = await context.newPage();
  consolePage.setDefaultTimeout(15000);
  const response = await consolePage.goto(`${BASE}/console/`);
  check(response.ok() && response.url().startsWith('https://'), 'the console loads over HTTPS with a certificate the browser trusts');
  check(await consolePage.evaluate(() => window.isSecureContext && !!crypto.subtle), 'the console is a secure context with WebCrypto');

  const login = consolePage.locator('[data-testid=login]');
  await login.locator('input[name=token]').fill(TECH_TOKEN);
  await login.locator('input[name=name]').fill(TECH_NAME);
  await login.locator('button[type=submit]').click();
  const join = consolePage.locator('[data-testid=join]');
  await join.locator('input[name=code]').fill(code);
  await join.locator('button[type=submit]').click();

  await waitFor(() => page.evaluate(`!!document.querySelector('.btn-allow:not([aria-disabled])')`), 20000, 'the consent dialog (signaling over WSS)');
  await page.evaluate(`document.querySelector('.btn-allow').click()`);
  probe.write('raise\n');
  await waitFor(async () => (await consolePage.evaluate(() => document.querySelector('video')?.videoWidth ?? 0)) > 0, 30000,
    'video in the console');
  check(true, 'the console shows the screen');

  // Encrypted control: a click from the console reaches the X test window.
  const take = consolePage.locator('[data-testid=viewer] .viewer-actions .btn-primary');
  await waitFor(() => take.isEnabled(), 15000, "the console's control button (encrypted channel ready)");
  await take.click();
  const video = consolePage.locator('video').first();
  const box = await video.boundingBox();
  const [vw, vh] = await consolePage.evaluate(() => {
    const v = document.querySelector('video');
    return [v.videoWidth, v.videoHeight];
  });
  const scale = Math.min(box.width / vw, box.height / vh);
  const ox = box.x + (box.width - vw * scale) / 2;
  const oy = box.y + (box.height - vh * scale) / 2;
  const from = probe.lines.length;
  await consolePage.mouse.click(ox + (TARGET[0] + 0.5) * scale, oy + (TARGET[1] + 0.5) * scale);
  const click = await probe.waitLine(/^button 1 /, 8000, from);
  const [, , cx, cy] = click.split(' ').map(Number);
  check(Math.abs(cx - TARGET[0]) <= 2 && Math.abs(cy - TARGET[1]) <= 2, 'an encrypted click from the console reaches the test window', click);

  const events = server.lines.map((l) => { try { return JSON.parse(l.line); } catch { return null; } }).filter(Boolean);
  check(events.some((e) => e.event === 'session_consented'), 'the server logged the consented session', events.map((e) => e.event));
  const logged = server.output();
  check(!logged.includes(TECH_TOKEN) && !logged.includes(code.replace('-', '')), 'no token or code in the server output');
}

async function shutdown() {
  for (const c of cdps) c.close();
  if (browser) await browser.close().catch(() => {});
  for (const p of procs.reverse()) await p.stop();
}

let status = 0;
try {
  await main();
  log('TLS end-to-end run passed');
} catch (e) {
  status = 1;
  log(`FAILED: ${e.stack ?? e}`);
  for (const p of procs) {
    const tail = p.lines.slice(-15).map((l) => `  ${p.name}: ${l.line}`).join('\n');
    if (tail) log(`last lines of ${p.name}:\n${tail}`);
  }
}
await shutdown();
await sleep(100);
process.exit(status);
