// The agent on a Wayland desktop, end to end, inside the network namespace
// that run_e2e.sh made: a headless GNOME compositor (mutter) with Xwayland,
// PipeWire and the real xdg-desktop-portal front end, started by
// scripts/wayland-session.sh; a Wayland client that shows a known picture and
// logs its input; the reference server, the real agent, the technician
// console in headless Chromium and the bot client.
//
//   --mode test   the test-owned portal backend (approves without a dialog,
//                 drives mutter's own screen-cast and remote-desktop APIs):
//                 consent, the portal session, the stream, the bot, input,
//                 the person's cut and the desktop's own stop.
//   --mode gnome  GNOME's own portal dialog, pressed by a robot that uses
//                 mutter's D-Bus API: Cancel (refusal) and Share with remote
//                 interaction left off (view only).
//   --mode bench  figures, not checks: console frames per second at 1080p next
//                 to what the compositor delivers through PipeWire in the same
//                 run, glass-to-glass latency, the agent's CPU.
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync, existsSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { CONSOLE_HOOKS, consoleJoinWith, consoleTakeControl, consoleClick, consoleType } from './console_page.mjs';
import { Cdp, Proc, colourDistance, fatal, log, sleep, waitFor, withTimeout } from './lib.mjs';

const opts = { mode: 'test' };
for (let i = 2; i < process.argv.length; i++) {
  opts[process.argv[i].replace(/^--/, '').replace(/-(.)/g, (_, c) => c.toUpperCase())] = process.argv[++i];
}
for (const k of ['repo', 'agent', 'server', 'bot', 'probe', 'consoleDir']) {
  if (!opts[k]) {
    console.error(`wayland.mjs: missing --${k}`);
    process.exit(2);
  }
}
const work = process.env.VELANTO_E2E_WORK;
const requireUi = createRequire(path.join(opts.repo, 'ui', 'package.json'));
const { chromium } = requireUi('playwright-core');
const SESSION = path.join(opts.repo, 'scripts', 'wayland-session.sh');
const ROBOT = path.join(opts.repo, "tests", "wayland", "mutter_robot.py");

const SERVER = 'http://127.0.0.1:8443';
const DEVTOOLS_PORT = 9335;
const TECH_TOKEN = randomBytes(16).toString('hex');
const BOT_TOKEN = randomBytes(16).toString('hex');
const TECH_NAME = 'Técnica Wayland';
const W = 1920;
const H = 1080;
// What wayland_probe shows (desktop coordinates), clear of the agent's windows.
const PATTERN = [
  { name: 'red quadrant', at: [200, 300], rgb: [255, 0, 0] },
  { name: 'green quadrant', at: [1700, 500], rgb: [0, 255, 0] },
  { name: 'blue quadrant', at: [200, 900], rgb: [0, 0, 255] },
  { name: 'yellow quadrant', at: [1700, 900], rgb: [255, 255, 0] },
];
const TARGET = [300, 700];
const TOLERANCE = 48;

const procs = [];
const cdps = [];
let browser = null;
let failures = 0;
const desk = path.join(work, 'desk');

function check(condition, what, detail) {
  if (!condition) throw new Error(`check failed: ${what}${detail !== undefined ? ` — ${JSON.stringify(detail)}` : ''}`);
  log(`ok: ${what}`);
}

function run(cmd, args, env = process.env, timeout = 60000) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout, env });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} failed (${r.status}): ${r.stderr}${r.stdout}`);
  return r.stdout.trim();
}

/** The desktop's environment, as scripts/wayland-session.sh wrote it. */
function deskEnv() {
  const env = { ...process.env };
  delete env.DISPLAY;
  for (const line of readFileSync(path.join(desk, 'env.sh'), 'utf8').split('\n')) {
    const m = /^export (.*)$/.exec(line);
    if (!m) continue;
    for (const pair of m[1].split(' ')) {
      const eq = pair.indexOf('=');
      env[pair.slice(0, eq)] = pair.slice(eq + 1);
    }
  }
  return env;
}

function backendLog() {
  const file = path.join(desk, 'logs', 'portal-backend.log');
  return existsSync(file)
    ? readFileSync(file, 'utf8').split('\n').filter((l) => l.startsWith('{')).map((l) => JSON.parse(l))
    : [];
}

async function openAgentPages(agent) {
  const pages = await waitFor(
    async () => {
      if (agent.exited) throw fatal(`the agent exited: ${JSON.stringify(agent.exited)}\n${agent.output()}`);
      const list = (await (await fetch(`http://127.0.0.1:${DEVTOOLS_PORT}/json/list`)).json()).filter((t) => t.type === 'page');
      const main = list.find((t) => !t.url.includes('view=indicator') && t.webSocketDebuggerUrl);
      const indicator = list.find((t) => t.url.includes('view=indicator') && t.webSocketDebuggerUrl);
      return main && indicator ? { main, indicator } : null;
    },
    60000,
    'the agent page and its indicator in DevTools',
    250,
  );
  const main = await Cdp.open(pages.main.webSocketDebuggerUrl);
  const indicator = await Cdp.open(pages.indicator.webSocketDebuggerUrl);
  cdps.push(main, indicator);
  return { main, indicator };
}

const shellCall = (name, args = {}) => `window.__VELANTO_SHELL__.invoke(${JSON.stringify(name)}, ${JSON.stringify(args)})
  .then((r) => ({ ok: true, value: r }), (e) => ({ ok: false, error: typeof e === 'string' ? e : String(e && e.message) }))`;

async function readCode(main, previous) {
  return waitFor(
    async () => {
      const text = await main.evaluate(`document.querySelector('.code-display')?.textContent ?? ''`);
      return /^[A-Z0-9]{4}-[A-Z0-9]{4}$/.test(text) && text !== previous ? text : null;
    },
    30000,
    'a session code in the agent window',
  );
}

async function newCode(main, previous) {
  await waitFor(
    () => main.evaluate(`!!([...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Generar nuevo código'))`),
    15000,
    'the new-code button',
  );
  await main.evaluate(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Generar nuevo código').click()`);
  return readCode(main, previous);
}

async function pressAllow(main) {
  // «Permitir» takes presses only once the request has been on screen a moment.
  await waitFor(() => main.evaluate(`!!document.querySelector('.btn-allow:not([aria-disabled])')`), 20000, 'the consent dialog in the agent');
  await main.evaluate(`document.querySelector('.btn-allow').click()`);
  log('pressed Allow in the agent');
}

/** Records the desktop-access events the page hears, from now on. */
async function recordAccess(main) {
  await main.evaluate(`(() => { window.__access = []; window.__VELANTO_SHELL__.listen('velanto-desktop-access', (e) => window.__access.push(e.payload.state)); return true; })()`);
}
const accessSeen = (main) => main.evaluate('window.__access');

async function consoleOpen() {
  browser ??= await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
      '--autoplay-policy=no-user-gesture-required'],
    timeout: 30000,
  });
  const context = await browser.newContext({ viewport: { width: 1600, height: 1000 } });
  await context.addInitScript(CONSOLE_HOOKS);
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  await page.goto(`${SERVER}/console/`);
  return page;
}

/** The probe's input lines (JSON) from line `from` on. */
function probeEvents(probe, from = 0) {
  return probe.lines.slice(from).filter((l) => l.line.startsWith('{')).map((l) => JSON.parse(l.line));
}

function pixelOf(file, x, y) {
  return run('convert', [file, '-format', `%[fx:int(255*p{${x},${y}}.r)] %[fx:int(255*p{${x},${y}}.g)] %[fx:int(255*p{${x},${y}}.b)]`, 'info:'])
    .split(' ')
    .map(Number);
}

async function startDesktop(mode) {
  const t0 = Date.now();
  log(run(SESSION, ['up', desk, mode], process.env, 90000));
  log(`desktop up in ${Date.now() - t0} ms`);
  const env = deskEnv();
  const probe = new Proc('wayland_probe', opts.probe, [], { env: { ...env, QT_QPA_PLATFORM: 'wayland' } });
  procs.push(probe);
  await probe.waitLine(/^ready wayland$/, 20000);
  await probe.waitLine(/"focus"/, 10000);
  return { env, probe };
}

async function startAgent(env) {
  const home = path.join(work, 'agent-home');
  mkdirSync(home, { recursive: true, mode: 0o700 });
  const agent = new Proc('agent', opts.agent, [], {
    env: { ...env, HOME: home, QTWEBENGINE_REMOTE_DEBUGGING: String(DEVTOOLS_PORT) },
  });
  procs.push(agent);
  const pages = await openAgentPages(agent);
  return { agent, ...pages };
}

// ---------------------------------------------------------------------------

async function scenarioTestBackend() {
  const { env, probe } = await startDesktop('test');
  const server = new Proc('server', opts.server, ['--listen', '127.0.0.1', '--port', '8443',
    '--technician-token', TECH_TOKEN, '--bot-token', BOT_TOKEN, '--console-dir', opts.consoleDir]);
  procs.push(server);
  await server.waitLine(/Servidor de soporte:/, 10000);
  const { agent, main } = await startAgent(env);

  // The windows go through Xwayland, where the indicator can stay on top.
  // The pages can be listed before the program's first requests to the X
  // server have left it: the tree is read until the windows are in it.
  let tree = '';
  const inTree = await waitFor(() => /Soporte de Velanto/.test((tree = run('xwininfo', ['-root', '-tree'], env))), 10000,
    "the agent's windows in Xwayland's tree").catch(() => false);
  check(inTree, "the agent's windows are X clients of Xwayland", tree.slice(0, 2000));

  const report = await main.evaluate(shellCall('check_permissions'));
  check(report.ok && report.value?.all_granted === true, 'the permission report says what the portal offers', report);
  const before = await main.evaluate(shellCall('capture_screen_frame', { maxWidth: 320, quality: 50 }));
  check(!before.ok, 'capture is refused before consent', before);

  // ---- technician: consent, portal session, stream, input, cut -------------
  const code = await readCode(main);
  await recordAccess(main);
  const page = await consoleOpen();
  await consoleJoinWith(page, code, TECH_TOKEN, TECH_NAME);
  await pressAllow(main);
  await waitFor(async () => (await accessSeen(main)).includes('active'), 20000, 'the portal session granted');
  check((await accessSeen(main))[0] === 'waiting', 'the page heard that the system was asked first', await accessSeen(main));
  const starts = backendLog().filter((e) => e.event === 'start');
  check(starts.length === 1, 'one portal session was started after Allow', starts);

  const sampled = await waitFor(
    async () => {
      const got = await page.evaluate((pts) => window.__e2eSample(pts), PATTERN.map((p) => p.at));
      return got && PATTERN.every((p, i) => colourDistance(p.rgb, got[i]) <= TOLERANCE) ? got : null;
    },
    30000,
    "the console's video showing the Wayland client",
    250,
  );
  check(true, `the console shows the Wayland client: ${PATTERN.map((p, i) => `${p.name} ${sampled[i].join(',')}`).join('; ')}`);
  const size = await page.evaluate(() => window.__e2eVideoSize());
  check(size[0] === W && size[1] === H, 'the stream is the whole 1920x1080 monitor', size);

  await consoleTakeControl(page);
  let from = probe.lines.length;
  await consoleClick(page, TARGET[0], TARGET[1]);
  const press = await waitFor(() => probeEvents(probe, from).find((e) => e.event === 'press'), 10000, 'the click in the Wayland client');
  check(press.button === 1 && Math.abs(press.x - TARGET[0]) <= 2 && Math.abs(press.y - TARGET[1]) <= 2,
    "the technician's click lands on the Wayland client where it was aimed", press);
  from = probe.lines.length;
  await consoleType(page, 'hola');
  const typed = await waitFor(
    () => {
      const text = probeEvents(probe, from).filter((e) => e.event === 'key').map((e) => e.text).join('');
      return text === 'hola' ? text : null;
    },
    10000,
    'the typed text in the Wayland client',
  );
  check(typed === 'hola', "the technician's typing lands in the Wayland client, first key included");

  // A character the desktop's layout lacks (ñ on the default US layout): the
  // compositor would drop it silently, so the whole text is refused first.
  from = probe.lines.length;
  const offLayout = await main.evaluate(shellCall('apply_remote_input', { command: { type: 'type_text', text: 'año' } }));
  check(!offLayout.ok && /ñ/.test(offLayout.error), 'text with a character the layout lacks is refused whole, saying which', offLayout);
  await sleep(500);
  const partial = probeEvents(probe, from).filter((e) => e.event === 'key');
  check(partial.length === 0, 'nothing of the refused text reached the client', partial);

  // The person's cut (the indicator's button) closes the portal session before it returns.
  const closesBefore = backendLog().filter((e) => e.event === 'close').length;
  const cut = await main.evaluate(`(async () => { const t0 = performance.now(); await window.__VELANTO_SHELL__.invoke('end_session_guard', {}); return performance.now() - t0; })()`);
  const closed = backendLog().filter((e) => e.event === 'close').length;
  check(closed === closesBefore + 1, `the cut closed the portal session before it returned (${cut.toFixed(0)} ms)`, { closesBefore, closed });
  from = probe.lines.length;
  await consoleType(page, 'xyz').catch(() => {});
  await consoleClick(page, TARGET[0], TARGET[1]).catch(() => {});
  const bypass = await main.evaluate(shellCall('apply_remote_input', { command: { type: 'type_text', text: 'zz' } }));
  check(!bypass.ok, 'input is refused after the cut', bypass);
  await sleep(1500);
  const after = probeEvents(probe, from).filter((e) => e.event === 'key' || e.event === 'press');
  check(after.length === 0, 'nothing reaches the Wayland client after the cut', after);
  await page.context().close();

  // ---- bot: screenshot, click, text ----------------------------------------------
  const botCode = await newCode(main, code);
  const shot = path.join(work, 'bot-shot.jpg');
  from = probe.lines.length;
  const bot = new Proc('bot', opts.bot, ['--server', SERVER, '--token', BOT_TOKEN, '--code', botCode, '--timeout', '20',
    '--consent-timeout', '30', 'screenshot', shot, 'click', String(TARGET[0]), String(TARGET[1]), 'type', 'ok']);
  procs.push(bot);
  await pressAllow(main);
  await withTimeout(bot.exitPromise, 60000, 'the bot finishing');
  const out = bot.output();
  log(`bot said:\n${out}`);
  const shotAnswer = JSON.parse(/^screenshot: (.*)$/m.exec(out)?.[1] ?? 'null');
  check(shotAnswer?.ok === true, "the bot's screenshot is answered", shotAnswer);
  const scale = shotAnswer.width / W;
  for (const p of PATTERN) {
    const rgb = pixelOf(shot, Math.round(p.at[0] * scale), Math.round(p.at[1] * scale));
    check(colourDistance(rgb, p.rgb) <= TOLERANCE, `the bot's screenshot shows the Wayland client's ${p.name}`, rgb);
  }
  check(JSON.parse(/^type: (.*)$/m.exec(out)?.[1] ?? 'null')?.ok === true, "the bot's text is typed");
  const botPress = probeEvents(probe, from).find((e) => e.event === 'press');
  check(botPress && Math.abs(botPress.x - TARGET[0]) <= 2 && Math.abs(botPress.y - TARGET[1]) <= 2, "the bot's click lands", botPress);
  const botKeys = probeEvents(probe, from).filter((e) => e.event === 'key').map((e) => e.text).join('');
  check(botKeys === 'ok', "the bot's text lands in the Wayland client", botKeys);

  // ---- the desktop's own stop button ends the session as the person's cut ----
  const stopCode = await newCode(main, botCode);
  const watcher = await consoleOpen();
  await consoleJoinWith(watcher, stopCode, TECH_TOKEN, TECH_NAME);
  await pressAllow(main);
  await waitFor(() => main.evaluate(`!!document.querySelector('.panel-active')`), 20000, 'the third session active');
  await waitFor(async () => (await accessSeen(main)).filter((a) => a === 'active').length >= 3, 20000, 'the third portal session granted');
  run('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.impl.portal.desktop.velantotest',
    '/org/velanto/TestPortal', 'org.velanto.TestPortal.StopSharing'], env);
  await waitFor(async () => (await accessSeen(main)).includes('closed'), 10000, 'the page hearing the desktop stop');
  await waitFor(async () => (await main.evaluate(shellCall('get_active_session_meta'))).value === null, 5000,
    'the guard disarmed after the desktop stopped the share');
  const banner = await main.evaluate(`document.querySelector('.banner-error')?.textContent ?? ''`);
  check(/Dejaste de compartir el escritorio/.test(banner), 'the person reads why the session ended', banner);
  await waitFor(() => watcher.locator('[data-testid=viewer]').count().then((n) => n === 0), 15000, "the technician's view closing");
  check(true, 'the technician is told the session ended');
  const capture = await main.evaluate(shellCall('capture_screen_frame', { maxWidth: 320 }));
  check(!capture.ok, 'capture is refused after the desktop stop', capture);
  void agent;
}

async function scenarioGnomeDialog() {
  const { env, probe } = await startDesktop('gnome');
  const server = new Proc('server', opts.server, ['--listen', '127.0.0.1', '--port', '8443',
    '--technician-token', TECH_TOKEN, '--bot-token', BOT_TOKEN, '--console-dir', opts.consoleDir]);
  procs.push(server);
  await server.waitLine(/Servidor de soporte:/, 10000);
  const { main } = await startAgent(env);
  let code = await readCode(main);
  await recordAccess(main);

  const robot = (...actions) => run('/usr/bin/python3', [ROBOT, ...actions], { ...env, PW_FRAMES: opts.pwFrames }, 90000);

  // Refusal: the person presses Cancel in the system's dialog.
  let bot = new Proc('bot', opts.bot, ['--server', SERVER, '--token', BOT_TOKEN, '--code', code, '--timeout', '20',
    '--consent-timeout', '60', 'screenshot', path.join(work, 'refused.jpg')]);
  procs.push(bot);
  await pressAllow(main);
  await waitFor(() => main.evaluate(`!!document.querySelector('.desktop-access-waiting')`), 10000, 'the guidance while the dialog is open');
  log(robot('dialog', 'cancel'));
  await waitFor(async () => (await accessSeen(main)).includes('refused'), 20000, 'the refusal reaching the page');
  const banner = await main.evaluate(`document.querySelector('.banner-error')?.textContent ?? ''`);
  check(/Rechazaste compartir el escritorio/.test(banner), 'a refusal in the system dialog ends the request with a clear text', banner);
  const meta = await main.evaluate(shellCall('get_active_session_meta'));
  check(meta.ok && meta.value === null, 'nothing stays armed after the refusal', meta);
  await withTimeout(bot.exitPromise, 30000, 'the refused bot finishing');

  // View only: Share with "Allow remote interaction" left off (its default).
  code = await newCode(main, code);
  await main.evaluate('window.__access = []');
  const page = await consoleOpen();
  await consoleJoinWith(page, code, TECH_TOKEN, TECH_NAME);
  await pressAllow(main);
  await waitFor(() => main.evaluate(`!!document.querySelector('.desktop-access-waiting')`), 10000, 'the guidance while the dialog is open');
  log(robot('dialog', 'share'));
  await waitFor(async () => (await accessSeen(main)).includes('view_only'), 20000, 'view only reaching the page');
  const said = await main.evaluate(`document.querySelector('.desktop-access-view-only')?.textContent ?? ''`);
  check(/solo la pantalla/.test(said), 'the person is told the share is view only', said);
  await waitFor(() => page.locator('[data-testid=view-only]').count().then((n) => n === 1), 20000, "the console's view-only notice");
  check(true, 'the technician is told the share is view only');
  const size = await waitFor(() => page.evaluate(() => window.__e2eVideoSize()), 30000, "the console's video");
  check(size[0] === 1920, 'the screen is shared in view-only mode', size);
  const click = await main.evaluate(shellCall('apply_remote_input', { command: { type: 'mouse_click', x: 100, y: 100, button: 'left' } }));
  check(!click.ok && /solo la pantalla/.test(click.error), 'input is refused with a clear text in view-only mode', click);
  await main.evaluate(`document.querySelector('.panel-active .btn-danger').click()`);
  await page.context().close();

  // Full control: the person switches remote interaction on and shares.
  code = await newCode(main, code);
  await main.evaluate('window.__access = []');
  const control = await consoleOpen();
  await consoleJoinWith(control, code, TECH_TOKEN, TECH_NAME);
  await pressAllow(main);
  await waitFor(() => main.evaluate(`!!document.querySelector('.desktop-access-waiting')`), 10000, 'the guidance while the dialog is open');
  log(robot('dialog', 'share-control'));
  await waitFor(async () => (await accessSeen(main)).includes('active'), 20000, 'control reaching the page');
  await waitFor(() => control.evaluate(() => window.__e2eVideoSize()), 30000, "the console's video");
  await consoleTakeControl(control);
  // The dialog gave the keyboard focus back to the client under the pointer.
  await consoleClick(control, TARGET[0], TARGET[1]);
  const from = probe.lines.length;
  await consoleType(control, 'hola');
  const typed = await waitFor(
    () => {
      const text = probeEvents(probe, from).filter((e) => e.event === 'key').map((e) => e.text).join('');
      return text === 'hola' ? text : null;
    },
    10000,
    'the typed text in the Wayland client',
  );
  check(typed === 'hola', "with GNOME's dialog granting control, the technician's typing lands in the Wayland client");
}

/** CPU seconds (user + system) of a process and all its descendants. */
function treeCpuSeconds(root) {
  const ticks = Number(run('getconf', ['CLK_TCK']));
  const children = new Map();
  const stat = new Map();
  for (const pid of run('ls', ['/proc']).split('\n').filter((n) => /^\d+$/.test(n))) {
    try {
      const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
      const ppid = Number(fields[1]);
      stat.set(Number(pid), Number(fields[11]) + Number(fields[12]));
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(pid));
    } catch {
      // gone meanwhile
    }
  }
  let total = 0;
  const walk = (pid) => {
    total += stat.get(pid) ?? 0;
    for (const c of children.get(pid) ?? []) walk(c);
  };
  walk(root);
  return total / ticks;
}

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const percentile = (v, p) => [...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.floor((v.length * p) / 100))];

async function scenarioBench() {
  const { env, probe } = await startDesktop('test');
  const server = new Proc('server', opts.server, ['--listen', '127.0.0.1', '--port', '8443',
    '--technician-token', TECH_TOKEN, '--bot-token', BOT_TOKEN, '--console-dir', opts.consoleDir]);
  procs.push(server);
  await server.waitLine(/Servidor de soporte:/, 10000);
  const { agent, main } = await startAgent(env);
  const code = await readCode(main);
  await recordAccess(main);
  const page = await consoleOpen();
  await consoleJoinWith(page, code, TECH_TOKEN, TECH_NAME);
  const allowAt = Date.now();
  await pressAllow(main);
  await waitFor(async () => (await accessSeen(main)).includes('active'), 20000, 'the portal session granted');
  const grantedAt = Date.now();
  await waitFor(async () => (await page.evaluate(() => window.__e2eVideoSize()))?.[0] === W, 30000, "the console's video");
  const firstAt = Date.now();
  log(`figure: Allow to portal granted ${grantedAt - allowAt} ms; granted to the console's first 1080p frame ${firstAt - grantedAt} ms`);

  // Frames: the console's, and the compositor's own through PipeWire (a
  // second screen cast of the same monitor, read by velanto_pw_frames), over
  // the same 10 s of a screen that changes every 16 ms.
  probe.write('animate\n');
  await sleep(2000);
  const seconds = 10;
  const cpu0 = treeCpuSeconds(agent.child.pid);
  const t0 = Date.now();
  const robot = new Proc('robot', '/usr/bin/python3', [ROBOT, 'do', `count:${seconds}`], { env: { ...env, PW_FRAMES: opts.pwFrames } });
  procs.push(robot);
  const counted = await page.evaluate((ms) => window.__e2eCountFrames(ms), seconds * 1000);
  const cpu1 = treeCpuSeconds(agent.child.pid);
  const wall = (Date.now() - t0) / 1000;
  await withTimeout(robot.exitPromise, 30000, 'the PipeWire count');
  const summary = JSON.parse(/\{"event":"summary".*\}/.exec(robot.output())?.[0] ?? '{}');
  log(`figure: console ${(counted.frames / counted.seconds).toFixed(1)} fps at 1920x1080; PipeWire delivers ` +
    `${summary.fps_since_first?.toFixed(1)} fps (${summary.content_changes} changed frames in ${seconds} s) in the same run`);
  log(`figure: agent process tree CPU ${((cpu1 - cpu0) / wall).toFixed(2)} of a core while streaming a changing 1080p screen`);

  // Glass to glass: the marker's colour set in the Wayland client, until the console's video shows it.
  const colours = [[255, 0, 255], [0, 255, 255], [255, 255, 255], [0, 0, 0]];
  const latencies = [];
  const at = [Math.round(W * 0.75), Math.round(H * 0.25)];
  for (let i = 0; i < 16; i++) {
    const rgb = colours[i % colours.length];
    const seen = page.evaluate(([x, y, c]) => window.__e2eWatch(x, y, c, 40, 5000), [at[0], at[1], rgb]);
    const from = probe.lines.length;
    probe.write(`marker ${rgb.map((c) => c.toString(16).padStart(2, '0')).join('')}\n`);
    const painted = Number((await probe.waitLine(/^painted /, 5000, from)).split(' ')[1]);
    const shown = await seen;
    if (shown) latencies.push(shown - painted);
    await sleep(300);
  }
  log(`figure: glass-to-glass ${latencies.length} samples, median ${median(latencies).toFixed(0)} ms, p90 ${percentile(latencies, 90).toFixed(0)} ms`);
}

async function main() {
  mkdirSync(desk, { recursive: true });
  try {
    if (opts.mode === 'gnome') await scenarioGnomeDialog();
    else if (opts.mode === 'bench') await scenarioBench();
    else await scenarioTestBackend();
  } catch (error) {
    failures++;
    log(`FAILED: ${error?.stack ?? error}`);
    for (const p of procs) log(`--- ${p.name} output (last lines):\n${p.lines.slice(-25).map((l) => l.line).join('\n')}`);
    for (const name of ['portal-backend', 'portal', 'compositor']) {
      const f = path.join(desk, 'logs', `${name}.log`);
      if (existsSync(f)) log(`--- ${name}.log (tail):\n${readFileSync(f, 'utf8').split('\n').slice(-25).join('\n')}`);
    }
  } finally {
    for (const c of cdps) c.close();
    if (browser) await browser.close().catch(() => {});
    for (const p of procs.reverse()) await p.stop();
    spawnSync(SESSION, ['down', desk], { timeout: 20000 });
  }
  log(failures ? 'wayland end-to-end run FAILED' : 'wayland end-to-end run passed');
  process.exit(failures ? 1 : 0);
}

await main();
