// End-to-end run of the agent, inside the network namespace that run_e2e.sh
// made: the reference server, the real agent under Xvfb, the technician
// console in headless Chromium, and the bot client. Every wait is bounded.
//
// With --bench it measures instead of checking: frames per second received by
// the console, and the time from a colour change on the X screen until the
// console's video shows it, per kind of screen activity (still, a terminal
// line, scrolling text, the whole screen), with the agent's CPU; with
// --cases-only, those per-activity figures, the refresh after lost frames
// and the floor only.
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { keySwapScenario } from './key_swap.mjs';
import { CONSOLE_HOOKS, consoleClick, consoleJoinWith, consoleTakeControl, consoleType } from './console_page.mjs';
import { Cdp, Proc, colourDistance, fatal, log, median, sleep, waitFor, withTimeout } from './lib.mjs';

// ---------------------------------------------------------------------------
// Arguments and surroundings

const opts = { bench: false, noContentHint: false, casesOnly: false };
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  if (a === '--bench') opts.bench = true;
  else if (a === '--no-content-hint') opts.noContentHint = true;
  else if (a === '--cases-only') opts.casesOnly = true;
  else if (a === '--jpeg-pieces') opts.jpegPieces = true;
  else opts[a.replace(/^--/, '').replace(/-(.)/g, (_, c) => c.toUpperCase())] = process.argv[++i];
}
for (const k of ['repo', 'agent', 'server', 'bot', 'probe', 'consoleDir']) {
  if (!opts[k]) {
    console.error(`e2e.mjs: missing --${k}`);
    process.exit(2);
  }
}
const [screenW, screenH] = opts.screen.split('x').map(Number);
// The stream's picture: screens wider than 2560 are shrunk to that width.
const videoW = Math.min(screenW, 2560);
const videoH = Math.floor((videoW * screenH) / screenW);
const videoScale = videoW / screenW;
const work = process.env.VELANTO_E2E_WORK;
const requireUi = createRequire(path.join(opts.repo, 'ui', 'package.json'));
const { chromium } = requireUi('playwright-core');
const esbuild = requireUi('esbuild');

const SERVER = 'http://127.0.0.1:8443';
const DEVTOOLS_PORT = 9333;
// The team's shared token (kept as an option) and, made with the server's own
// command before it starts, the personal account the console logs in with.
const TECH_TOKEN = randomBytes(16).toString('hex');
const TECH_NAME = 'Técnica E2E';
const TECH_TEAM = 'Mesa E2E';
let personalToken = '';
const BOT_TOKEN = randomBytes(16).toString('hex');

// What x_probe puts on the screen (root coordinates).
const PATTERN = [
  { name: 'red quadrant', at: [240, 390], rgb: [255, 0, 0] },
  { name: 'green quadrant', at: [560, 390], rgb: [0, 255, 0] },
  { name: 'blue quadrant', at: [240, 570], rgb: [0, 0, 255] },
  { name: 'yellow quadrant', at: [560, 570], rgb: [255, 255, 0] },
  { name: 'marker', at: [1400, 450], rgb: [0, 0, 0] },
  { name: 'target window', at: [1050, 825], rgb: [255, 255, 255] },
];
const TARGET = [1050, 825];
const MARKER = [1400, 450];
const COLOUR_TOLERANCE = 48;

// The real control-channel crypto module, so the test speaks exactly what
// the agent and the console speak.
async function loadE2ee() {
  const out = await esbuild.build({
    entryPoints: [path.join(opts.repo, 'ui/src/protocol/e2ee.ts')],
    bundle: true,
    format: 'esm',
    platform: 'neutral',
    write: false,
    logLevel: 'silent',
  });
  return import(`data:text/javascript;base64,${Buffer.from(out.outputFiles[0].text).toString('base64')}`);
}

// ---------------------------------------------------------------------------

const procs = [];
let browser = null;
const cdps = [];
const figures = [];

function check(condition, what, detail) {
  if (!condition) throw new Error(`check failed: ${what}${detail !== undefined ? ` — ${JSON.stringify(detail)}` : ''}`);
  log(`ok: ${what}`);
}

function x(cmd, ...args) {
  return xWithin(5000, cmd, ...args);
}

// Picture work on a 4K screen takes seconds on a busy machine.
function xWithin(ms, cmd, ...args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: ms });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} failed: ${r.stderr}`);
  return r.stdout.trim();
}

function pointer() {
  const out = x('xdotool', 'getmouselocation');
  const m = /x:(\d+) y:(\d+)/.exec(out);
  return [Number(m[1]), Number(m[2])];
}

const near = (p, q, tol = 2) => Math.abs(p[0] - q[0]) <= tol && Math.abs(p[1] - q[1]) <= tol;

async function devtoolsTargets() {
  const r = await fetch(`http://127.0.0.1:${DEVTOOLS_PORT}/json/list`);
  return (await r.json()).filter((t) => t.type === 'page');
}

async function openAgentPages(agent) {
  const pages = await waitFor(
    async () => {
      if (agent.exited) throw fatal(`the agent exited: ${JSON.stringify(agent.exited)}`);
      const list = await devtoolsTargets();
      const main = list.find((t) => !t.url.includes('view=indicator') && t.webSocketDebuggerUrl);
      const indicator = list.find((t) => t.url.includes('view=indicator') && t.webSocketDebuggerUrl);
      return main && indicator ? { main, indicator } : null;
    },
    40000,
    'the agent page and its indicator in DevTools',
    250,
  );
  const main = await Cdp.open(pages.main.webSocketDebuggerUrl);
  const indicator = await Cdp.open(pages.indicator.webSocketDebuggerUrl);
  cdps.push(main, indicator);
  return { main, indicator };
}

const shellCapture = `window.__VELANTO_SHELL__.invoke('capture_screen_frame', { maxWidth: 320, quality: 50 })
  .then((f) => ({ ok: true, width: f.width, height: f.height }), (e) => ({ ok: false, error: typeof e === 'string' ? e : String(e && e.message) }))`;

// The stream's binary channel, asked the way the page asks it: the status
// and the message's magic word ("VLF1").
const channelCapture = `new Promise((resolve) => {
  const r = new XMLHttpRequest();
  r.open('GET', '/stream/frame?since=0&wait=0&maxWidth=320');
  r.responseType = 'arraybuffer';
  r.onload = () => resolve({ status: r.status, magic: r.response?.byteLength >= 4 ? new DataView(r.response).getUint32(0, true) : null });
  r.onerror = () => resolve({ status: 'refused' });
  r.send();
})`;
const STREAM_MESSAGE_MAGIC = 0x31464c56;

// Counts the page's requests on the stream's binary channel from now on.
const countChannelRequests = `(() => {
  const open = XMLHttpRequest.prototype.open;
  window.__channelRequests = 0;
  XMLHttpRequest.prototype.open = function (method, url, ...rest) {
    if (String(url).includes('/stream/frame')) window.__channelRequests++;
    return open.call(this, method, url, ...rest);
  };
})()`;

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

async function pressAllow(main) {
  // «Permitir» takes presses a moment after the dialog appears.
  await waitFor(() => main.evaluate(`!!document.querySelector('.btn-allow:not([aria-disabled])')`), 20000, 'the consent dialog in the agent');
  await main.evaluate(`document.querySelector('.btn-allow').click()`);
  log('pressed Allow in the agent');
}

async function indicatorShown(indicator) {
  return indicator.evaluate(`document.visibilityState === 'visible' && !!document.querySelector('.indicator-bar')`);
}


// For the codec comparison only: the console's answer lists the given codec
// first, whatever the console itself prefers.
function forceCodecHook(name) {
  return `(() => {
    const wanted = ${JSON.stringify(`video/${name}`.toLowerCase())};
    const createAnswer = RTCPeerConnection.prototype.createAnswer;
    RTCPeerConnection.prototype.createAnswer = function (...args) {
      const codecs = RTCRtpReceiver.getCapabilities('video').codecs;
      const first = codecs.filter((c) => c.mimeType.toLowerCase() === wanted);
      for (const t of this.getTransceivers()) {
        if (t.receiver.track.kind === 'video') t.setCodecPreferences([...first, ...codecs.filter((c) => !first.includes(c))]);
      }
      return createAnswer.apply(this, args);
    };
  })();`;
}

async function sampleVideo(page, points) {
  return page.evaluate((pts) => window.__e2eSample(pts), points);
}

async function expectPicture(page, what) {
  const sampled = await waitFor(
    async () => {
      const got = await sampleVideo(page, PATTERN.map((p) => p.at));
      if (!got) return null;
      return PATTERN.every((p, i) => colourDistance(p.rgb, got[i]) <= COLOUR_TOLERANCE) ? got : null;
    },
    15000,
    what,
    200,
  );
  check(true, `${what}: ${PATTERN.map((p, i) => `${p.name} ${sampled[i].join(',')}`).join('; ')}`);
}

/** Repaints the probe's marker; resolves with the epoch time the X server has it. */
function probeColour(probe) {
  return async (hex) => {
    const from = probe.lines.length;
    probe.write(`color ${hex}\n`);
    return Number((await probe.waitLine(/^color \d+/, 3000, from)).split(' ')[1]);
  };
}

async function measureLatency(page, setColour, samples) {
  const colours = [
    ['ff00ff', [255, 0, 255]],
    ['00ffff', [0, 255, 255]],
  ];
  const results = [];
  for (let i = 0; i < samples; i++) {
    const [hex, rgb] = colours[i % 2];
    const at = [Math.round(MARKER[0] * videoScale), Math.round(MARKER[1] * videoScale)];
    const seen = page.evaluate(([mx, my, c]) => window.__e2eWatch(mx, my, c, 60, 5000), [at[0], at[1], rgb]);
    await sleep(50);
    const changedAt = await setColour(hex);
    const seenAt = await seen;
    if (seenAt !== null) results.push(seenAt - changedAt);
    await sleep(150 + Math.random() * 100);
  }
  await setColour('000000');
  return results;
}

function percentile(values, p) {
  const s = [...values].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] : NaN;
}

const describeLatency = (l) =>
  `${l.length} samples: median ${median(l).toFixed(0)} ms, p90 ${percentile(l, 90).toFixed(0)} ms, min ${Math.min(...l).toFixed(0)} ms`;

async function framesPerSecond(page, ms) {
  const r = await page.evaluate((t) => window.__e2eCountFrames(t), ms);
  return r.seconds > 0 ? r.frames / r.seconds : NaN;
}

// ---------------------------------------------------------------------------
// A real window manager, so the agent's main window can be minimised as a
// person does it (unmapping a window without one does not hide the page).
// Without decorations, windows keep the places the probe asks for.

const OPENBOX_RC = `<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <applications><application class="*"><decor>no</decor></application></applications>
</openbox_config>
`;

async function startWindowManager() {
  const rc = path.join(work, 'openbox-rc.xml');
  writeFileSync(rc, OPENBOX_RC);
  const wm = new Proc('openbox', 'openbox', ['--sm-disable', '--config-file', rc]);
  procs.push(wm);
  await waitFor(
    () => {
      if (wm.exited) throw fatal(`openbox exited: ${JSON.stringify(wm.exited)}`);
      return /window id/.test(spawnSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' }).stdout);
    },
    10000,
    'openbox managing the screen',
  );
  return wm;
}

function agentMainWindow() {
  return x('xdotool', 'search', '--name', '^Soporte de Velanto$').split('\n')[0];
}

/** Minimises the agent's main window through the window manager; resolves once its page is hidden. */
async function minimiseAgent(main) {
  const win = agentMainWindow();
  x('xdotool', 'windowminimize', '--sync', win);
  check(/Iconic/.test(x('xprop', '-id', win, 'WM_STATE')), "the agent's main window is minimised (iconic)");
  await waitFor(() => main.evaluate(`document.visibilityState === 'hidden'`), 10000, "the agent's page hidden while minimised");
  return win;
}

async function restoreAgent(main, win) {
  x('xdotool', 'windowactivate', '--sync', win);
  await waitFor(() => main.evaluate(`document.visibilityState === 'visible'`), 10000, "the agent's page shown again");
}

// ---------------------------------------------------------------------------
// Console-side actions. The console is the server's page; these go through
// its own interface.

// A personal token alone: the name comes from the account.
const consoleJoin = (page, code) => consoleJoinWith(page, code, personalToken);

async function consoleOpen(initScripts = [], query = '') {
  browser ??= await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--autoplay-policy=no-user-gesture-required',
    ],
    timeout: 30000,
  });
  const context = await browser.newContext({ viewport: { width: 1600, height: 1000 } });
  await context.addInitScript(CONSOLE_HOOKS);
  for (const script of initScripts) await context.addInitScript(script);
  if (opts.codec) await context.addInitScript(forceCodecHook(opts.codec));
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  page.on('pageerror', (e) => log('console page error:', e.message));
  await page.goto(`${SERVER}/console/${query}`);
  return page;
}


// ---------------------------------------------------------------------------

async function forgedEnvelopeChecks(page, e2ee, code, probe) {
  const agentJwk = await page.evaluate(
    () => window.__e2e.received.find((m) => m.type === 'consent_decision' && m.accepted)?.e2ee_public_key_jwk ?? null,
  );
  check(agentJwk && agentJwk.kty === 'EC', "the console received the agent's public key");
  const ownJwk = await page.evaluate(() => window.__e2e.sent.find((m) => m.type === 'e2ee_key')?.public_key_jwk ?? null);
  check(ownJwk && ownJwk.kty === 'EC', 'the console announced its committed key');

  const sendKey = (jwk) =>
    page.evaluate((k) => {
      const ws = window.__e2e.sockets.find((s) => s.readyState === 1);
      ws.send(JSON.stringify({ type: 'e2ee_key', public_key_jwk: k }));
    }, jwk);
  const sendRaw = (text) =>
    page.evaluate((t) => {
      const dc = window.__e2e.channels.find((c) => c.label === 'control' && c.readyState === 'open');
      dc.send(t);
    }, text);
  // Sealed in the console page under the console's own control key.
  const sealOwn = (command) => page.evaluate((c) => window.__e2eSeal(c), command);
  const moveUntil = async (to, what) => {
    await waitFor(
      async () => {
        if (near(pointer(), to, 0)) return true;
        await sendRaw(await sealOwn({ type: 'mouse_move', x: to[0], y: to[1] }));
        await sleep(150);
        return near(pointer(), to, 0);
      },
      8000,
      what,
      50,
    );
  };

  await moveUntil([300, 1000], "a move under the console's key");
  check(true, "a command under the console's own key is applied");
  // The committed key announced again changes nothing.
  await sendKey(ownJwk);
  await moveUntil([320, 1000], 'a move after the same key was announced again');
  check(true, 'the same key announced again keeps the session and its key');

  // A key the agent never received, a tampered envelope and a malformed one.
  const stranger = await e2ee.createKeyPair();
  const strangerKey = await e2ee.deriveControlKey(stranger.privateKey, agentJwk, code);
  const clicksBefore = probe.lines.filter((l) => l.line.startsWith('button')).length;
  await sendRaw(await e2ee.encryptEnvelope(strangerKey, { type: 'mouse_click', x: TARGET[0], y: TARGET[1], button: 'left' }));
  const good = JSON.parse(await sealOwn({ type: 'mouse_click', x: TARGET[0], y: TARGET[1], button: 'left' }));
  const ct = Buffer.from(good.ct, 'base64');
  ct[ct.length - 1] ^= 0x01;
  await sendRaw(JSON.stringify({ ...good, ct: ct.toString('base64') }));
  await sendRaw(JSON.stringify({ ...good, v: '1' }));
  // An ordered channel: once this lands, the forged ones before it were handled.
  await moveUntil([340, 1000], 'a move after the forged envelopes');
  await sleep(500);
  const clicksAfter = probe.lines.filter((l) => l.line.startsWith('button')).length;
  check(clicksAfter === clicksBefore && near(pointer(), [340, 1000], 0), 'an unknown-key, a tampered and a malformed envelope change nothing', {
    clicksBefore,
    clicksAfter,
    pointer: pointer(),
  });
}

// ---------------------------------------------------------------------------

async function run() {
  const e2ee = await loadE2ee();
  x('xsetroot', '-solid', '#336699');
  if (opts.bench) {
    // Figures on a flat screen would say nothing of a real desktop.
    if (!opts.backdrop || !existsSync(opts.backdrop)) throw new Error(`the desktop picture is missing: ${opts.backdrop}`);
    // A desktop-like picture behind the probe windows, so the encoder has real work.
    const cropped = path.join(work, 'backdrop.png');
    xWithin(60000, 'convert', opts.backdrop, '-crop', `${screenW}x${screenH}+0+0`, '+repage', cropped);
    // display sets the root background and exits with 1 whatever happened.
    spawnSync('display', ['-window', 'root', cropped], { timeout: 60000 });
  }
  let nativeCapture = null;

  const probe = new Proc('x_probe', opts.probe, []);
  procs.push(probe);
  await probe.waitLine(/^ready$/, 5000);
  if (opts.bench && opts.captureTimer) {
    // The native stage alone, on the same picture, before anything else runs.
    const [size, med, min, bytes] = x(opts.captureTimer, '2560', '88', '15').split(' ');
    nativeCapture = `native capture body alone (no program, no bridge, idle): median ${med} ms, min ${min} ms at ${size}, ` +
      `${(Number(bytes) / 1e6).toFixed(2)} MB base64`;
  }

  const relay = opts.turnserver ? await startRelay() : null;
  const stateDir = path.join(work, 'server-state');
  const added = x(opts.server, 'technician', 'add', '--name', TECH_NAME, '--team', TECH_TEAM, '--state-dir', stateDir);
  personalToken = added.trim().split('\n').at(-1).trim();
  const server = new Proc('server', opts.server, [
    '--listen', '127.0.0.1', '--port', '8443', '--state-dir', stateDir,
    '--technician-token', TECH_TOKEN, '--bot-token', BOT_TOKEN,
    '--console-dir', opts.consoleDir,
    ...(relay ? relay.serverArgs : []),
  ]);
  procs.push(server);
  await server.waitLine(/Servidor de soporte:/, 10000);
  log('server up');

  const home = path.join(work, 'home');
  mkdirSync(home, { recursive: true, mode: 0o700 });
  const runtime = path.join(work, 'xdg-runtime');
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const agent = new Proc('agent', opts.agent, [], {
    env: { ...process.env, HOME: home, XDG_RUNTIME_DIR: runtime, QTWEBENGINE_REMOTE_DEBUGGING: String(DEVTOOLS_PORT) },
  });
  procs.push(agent);
  const { main, indicator } = await openAgentPages(agent);
  log('agent pages reachable over DevTools');
  if (opts.bench) {
    // Keep a handle on the agent's peer connection for its encoder statistics.
    await main.send('Page.enable');
    await main.send('Page.addScriptToEvaluateOnNewDocument', { source: AGENT_BENCH_HOOK });
    if (opts.noContentHint) {
      // For comparison only: the track keeps the encoder's default content mode.
      await main.send('Page.addScriptToEvaluateOnNewDocument', {
        source: `Object.defineProperty(MediaStreamTrack.prototype, 'contentHint', { configurable: true, get() { return ''; }, set(_v) {} });`,
      });
    }
    if (opts.jpegPieces) {
      // For comparison only: the binary channel refuses, and the stream falls back to JPEG pieces over the bridge.
      await main.send('Page.addScriptToEvaluateOnNewDocument', {
        source: `{ const open = XMLHttpRequest.prototype.open; XMLHttpRequest.prototype.open = function (m, u, ...r) {
          if (String(u).includes('/stream/frame')) throw new DOMException('refused for comparison', 'SecurityError');
          return open.call(this, m, u, ...r); }; }`,
      });
    }
    await main.send('Page.reload', { ignoreCache: false });
    await sleep(500);
  }

  // The x_probe windows go on top of the agent's main window.
  probe.write('raise\n');

  // ---- technician -----------------------------------------------------------
  const code = await readCode(main);
  log(`session code ${code}`);
  const before = await main.evaluate(shellCapture);
  check(before.ok === false && typeof before.error === 'string' && before.error.length > 0, 'capture is refused before consent', before);
  if (!opts.jpegPieces) {
    const channelBefore = await main.evaluate(channelCapture);
    check(channelBefore.status === 'refused', 'the binary channel is refused before consent', channelBefore);
  }
  await main.evaluate(countChannelRequests);

  const page = await consoleOpen([], relay ? '?ice=relay' : '');
  await consoleJoin(page, code);
  // The person sees the account's name vouched for by the server, not a typed one.
  await waitFor(() => main.evaluate(`!!document.querySelector('[data-testid=consent-identity]')`), 20000, 'the consent dialog');
  const identity = await main.evaluate(`document.querySelector('[data-testid=consent-identity]').textContent`);
  check(
    identity.includes(`Nombre verificado por el servidor 127.0.0.1:8443`) && identity.includes(TECH_NAME) && identity.includes(TECH_TEAM),
    'the consent dialog shows the verified name, its team and the server',
    identity,
  );
  await pressAllow(main);
  probe.write('raise\n');
  await waitFor(() => indicatorShown(indicator), 10000, 'the indicator');
  const named = await indicator.evaluate(`document.querySelector('.indicator-bar').textContent`);
  check(named.includes(TECH_NAME), 'the indicator shows, naming the technician', named);
  const during = await main.evaluate(shellCapture);
  check(during.ok === true, 'capture works during the session', during);
  if (!opts.jpegPieces) {
    const channelDuring = await main.evaluate(channelCapture);
    check(channelDuring.status === 200 && channelDuring.magic === STREAM_MESSAGE_MAGIC, 'the binary channel answers during the session', channelDuring);
  }

  await waitFor(
    async () => {
      const size = await page.evaluate(() => window.__e2eVideoSize());
      return size && size[0] === Math.min(screenW, 2560) ? size : null;
    },
    30000,
    'video of the screen in the console',
  );
  const size = await page.evaluate(() => window.__e2eVideoSize());
  check(size[0] === videoW && size[1] === videoH, `the console receives ${size[0]}x${size[1]} video`, size);
  // The element shows frames as they are decoded: a remote track would be
  // held by the element's smoothing for as long as the still screen's
  // frames came apart.
  const shownTrack = await page.evaluate(() => {
    const track = [...document.querySelectorAll('video')].find((v) => v.videoWidth > 0)?.srcObject?.getVideoTracks()[0];
    return track ? track.constructor.name : null;
  });
  check(shownTrack === 'MediaStreamTrackGenerator', `the console shows the picture through a track made in the page (${shownTrack})`, shownTrack);
  // The stream runs on I420 planes, not on the JPEG pieces a shell without the channel falls back to.
  const channelRequests = await main.evaluate('window.__channelRequests');
  if (!opts.jpegPieces) {
    check(channelRequests > 1, `the stream takes the screen through its binary channel (${channelRequests} requests)`, channelRequests);
  }

  if (opts.bench) {
    if (nativeCapture) figures.push(`[${screenW}x${screenH}] ${nativeCapture}`);
    await bench(page, probe, main, indicator, agent.child.pid);
    await page.context().close();
    const lossCode = await refreshAfterLoss(main, indicator, probe, code);
    if (!opts.casesOnly) await benchFrameStages(main, lossCode);
    return;
  } else {
    await expectPicture(page, "the console's video shows the screen's picture");

    // The code both people read aloud is the same on both screens.
    const readDigits = (read) =>
      waitFor(async () => {
        const text = await read();
        return /^\d{3} \d{3}$/.test(text ?? '') ? text : null;
      }, 10000, 'a verification code');
    const agentDigits = await readDigits(() => main.evaluate(`document.querySelector('.panel-active .verify-code')?.textContent`));
    const consoleDigits = await readDigits(() => page.locator('[data-testid=verification-code]').textContent());
    check(agentDigits === consoleDigits, `the agent and the console show the same verification code (${agentDigits})`, { agentDigits, consoleDigits });
    if (process.env.VELANTO_E2E_SHOTS) {
      // For a person to look at: both screens of the session.
      const { data } = await main.send('Page.captureScreenshot', { format: 'png' });
      writeFileSync(path.join(process.env.VELANTO_E2E_SHOTS, 'agent.png'), Buffer.from(data, 'base64'));
      await page.screenshot({ path: path.join(process.env.VELANTO_E2E_SHOTS, 'console.png') });
    }

    await consoleTakeControl(page);
    const clicksBefore = probe.lines.length;
    await consoleClick(page, TARGET[0], TARGET[1]);
    const click = await probe.waitLine(/^button 1 /, 8000, clicksBefore);
    const [, , cx, cy] = click.split(' ').map(Number);
    check(near([cx, cy], TARGET) && near(pointer(), TARGET), 'an encrypted click from the console reaches the X pointer and the test window', {
      click,
      pointer: pointer(),
    });
    const keysFrom = probe.lines.length;
    await consoleType(page, 'hola');
    await probe.waitLine(/^key a$/, 8000, keysFrom);
    const keys = probe.lines.slice(keysFrom).filter((l) => l.line.startsWith('key ')).map((l) => l.line.slice(4));
    check(keys.join('') === 'hola', 'typed text from the console reaches the test window', keys);

    if (relay) {
      await relayOnlyChecks(page, relay);
      return;
    }
    await forgedEnvelopeChecks(page, e2ee, code, probe);

    const latencies = await measureLatency(page, probeColour(probe), 5);
    figures.push(`glass-to-glass latency (${screenW}x${screenH}, ${latencies.length} samples): median ${median(latencies).toFixed(0)} ms, ` +
      `min ${Math.min(...latencies).toFixed(0)} ms, max ${Math.max(...latencies).toFixed(0)} ms`);
  }

  // The person's cut, from the indicator.
  await indicator.evaluate(`document.querySelector('.btn-cut-indicator').click()`);
  const ended = await waitFor(
    () => page.evaluate(() => window.__e2e.received.find((m) => m.type === 'session_ended') ?? null),
    10000,
    'session_ended at the console',
  );
  check(ended.ended_by === 'agent', 'the console sees session_ended after the cut', ended);
  await waitFor(async () => !(await indicatorShown(indicator)), 10000, 'the indicator hiding');
  check(true, 'the indicator hides');
  const after = await main.evaluate(shellCapture);
  check(after.ok === false && after.error === before.error, 'capture is refused again after the cut', after);
  await page.context().close();

  // ---- a relay that swaps the public keys ----------------------------------------
  let swapCode = code;
  const swapHelpers = {
    main, indicator, probe, e2ee, check, waitFor, sleep, shellCapture, indicatorShown, pressAllow,
    upstream: `${SERVER.replace('http', 'ws')}/ws/signaling`,
    target: TARGET,
    openConsole: consoleOpen,
    joinConsole: consoleJoin,
    newCode: async () => {
      await main.evaluate(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Generar nuevo código').click()`);
      swapCode = await readCode(main, swapCode);
      return swapCode;
    },
  };
  await keySwapScenario(swapHelpers, { commit: false });
  await keySwapScenario(swapHelpers, { commit: true });

  // ---- bot --------------------------------------------------------------------
  await main.evaluate(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Generar nuevo código').click()`);
  const botCode = await readCode(main, code);
  log(`bot session code ${botCode}`);
  const shot = path.join(work, 'bot-shot.jpg');
  const probeFrom = probe.lines.length;
  const bot = new Proc('bot', opts.bot, [
    '--server', SERVER, '--token', BOT_TOKEN, '--code', botCode, '--timeout', '20', '--consent-timeout', '30',
    'screenshot', shot,
    'click', String(TARGET[0]), String(TARGET[1]),
    // No name of this combination is a key: the native side refuses it.
    'keys', 'no-such-key',
  ]);
  procs.push(bot);
  await pressAllow(main);
  const botExit = await withTimeout(bot.exitPromise, 40000, 'the bot finishing');
  const out = bot.output();
  log(`bot said:\n${out}`);

  const shotLine = /^screenshot: (.*)$/m.exec(out);
  const shotAnswer = shotLine ? JSON.parse(shotLine[1]) : null;
  check(shotAnswer?.ok === true && shotAnswer.content_type === 'image/jpeg', "the bot's screenshot is answered", shotAnswer);
  const [w, h] = x('convert', shot, '-format', '%w %h', 'info:').split(' ').map(Number);
  const expectW = Math.min(1600, screenW);
  check(w === expectW && shotAnswer.width === w && shotAnswer.height === h && Math.abs(h - Math.round((screenH * w) / screenW)) <= 1,
    `the screenshot decodes at ${w}x${h}`, { w, h, shotAnswer });
  const scale = w / screenW;
  for (const p of PATTERN) {
    const px = Math.round(p.at[0] * scale);
    const py = Math.round(p.at[1] * scale);
    const rgb = x('convert', shot, '-format', `%[fx:int(255*p{${px},${py}}.r)] %[fx:int(255*p{${px},${py}}.g)] %[fx:int(255*p{${px},${py}}.b)]`, 'info:')
      .split(' ')
      .map(Number);
    check(colourDistance(rgb, p.rgb) <= COLOUR_TOLERANCE, `the screenshot shows the ${p.name}`, rgb);
  }
  const clickLine = /^click: (.*)$/m.exec(out);
  check(clickLine && JSON.parse(clickLine[1]).ok === true, "the bot's click is answered ok", clickLine?.[1]);
  const botClick = await probe.waitLine(/^button 1 /, 5000, probeFrom);
  const [, , bx, by] = botClick.split(' ').map(Number);
  check(near([bx, by], TARGET), "the bot's click lands on the test window", botClick);
  const keysLine = /^keys: (.*)$/m.exec(out);
  const keysAnswer = keysLine ? JSON.parse(keysLine[1]) : null;
  check(keysAnswer?.ok === false && keysAnswer.error === 'execution_failed', 'an unsupported key combination is answered "execution_failed"', keysAnswer);
  check(botExit.code === 1, 'the bot reports the failed request', botExit);
  await waitFor(async () => !(await indicatorShown(indicator)), 10000, 'the indicator hiding after the bot left');
  const afterBot = await main.evaluate(shellCapture);
  check(afterBot.ok === false, 'capture is refused after the bot session', afterBot);

  // ---- a technician watching while the person minimises the agent ----------
  await main.evaluate(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Generar nuevo código').click()`);
  const lastCode = await readCode(main, botCode);
  const watcher = await consoleOpen();
  await consoleJoin(watcher, lastCode);
  await pressAllow(main);
  await waitFor(async () => (await watcher.evaluate(() => window.__e2eVideoSize()))?.[0] === Math.min(screenW, 2560), 30000,
    'video in the console');
  await startWindowManager();
  // A still screen costs next to nothing: the stream carries only changes,
  // plus a refresh of the track every 2 s.
  const cpuBefore = threadTimes([agent.child.pid]);
  const still = await stillTraffic(watcher, 10000);
  const agentCpu = coreShare(cpuBefore, threadTimes([agent.child.pid]), still.seconds);
  // Generous bounds on purpose: a stream that sends whole frames on every pass
  // gives 13-15 frames/s here; a loaded machine must not turn the refresh and
  // its repeats into a failure.
  // Padding made some 40 packets a second of a still screen; the refresh and
  // its replies make under 10.
  check(still.fps <= 3 && still.kbps < 150 && still.packetRate <= 20,
    `a still screen sends almost nothing: ${still.fps.toFixed(2)} frames/s, ${still.kbps.toFixed(1)} kbit/s, ` +
    `${still.packetRate.toFixed(1)} packets/s over 10 s`, still);
  const seenShown = await measureLatency(watcher, probeColour(probe), 4);
  check(seenShown.length === 4, `changes on a still screen reach the console (${describeLatency(seenShown)})`, seenShown);
  figures.push(`console on a still screen (${screenW}x${screenH}): ${still.fps.toFixed(2)} frames/s, ${still.kbps.toFixed(1)} kbit/s, ` +
    `${still.packetRate.toFixed(1)} packets/s, ` +
    `the agent's process tree ${agentCpu.toFixed(3)} of a core; ` +
    `a change seen in ${describeLatency(seenShown)}`);
  // A scroll travels as moves within the picture the console already holds,
  // plus the rows it uncovers. A move put in the wrong place would stay on the
  // console's screen (the refresh repeats the page's own picture), so once the
  // text stops, the console's picture of it must be the screen's.
  const scroll = await scrollShown(watcher, probe, main);
  check((videoScale !== 1 || scroll.kinds.moved > 0) && scroll.score >= SCROLL_PSNR,
    `a scroll arrives and the console then shows the scrolled text as the screen does (PSNR ${scroll.score.toFixed(1)} dB; ` +
    `answers while it scrolled: ${JSON.stringify(scroll.kinds)})`, scroll);
  await minimiseAgent(main);
  // ... and a change still arrives, shown or minimised.
  await sleep(3000);
  const minimisedStill = await stillTraffic(watcher, 10000);
  const seen = await measureLatency(watcher, probeColour(probe), 4);
  check(seen.length === 4, `changes on a still screen reach the console while the agent is minimised (${describeLatency(seen)})`, seen);
  figures.push(`minimised: ${minimisedStill.fps.toFixed(2)} frames/s, ${minimisedStill.kbps.toFixed(1)} kbit/s still; a change seen in ${describeLatency(seen)}`);
  check(await main.evaluate(`document.visibilityState === 'hidden'`), 'the page stayed hidden throughout');
  await indicator.evaluate(`document.querySelector('.btn-cut-indicator').click()`);
  await waitFor(async () => !(await indicatorShown(indicator)), 10000, 'the indicator hiding after the cut');
}

// ---------------------------------------------------------------------------
// A TURN relay: Debian's coturn on the namespace's own address, checking the
// time-limited credentials the server derives from the shared secret.

async function startRelay() {
  const addr = process.env.VELANTO_E2E_PEER_ADDR;
  const secret = randomBytes(24).toString('hex');
  const conf = path.join(work, 'turnserver.conf');
  writeFileSync(conf, [
    `listening-ip=${addr}`, `relay-ip=${addr}`, 'listening-port=3478', 'min-port=49160', 'max-port=49260',
    'use-auth-secret', `static-auth-secret=${secret}`, 'realm=velanto.test', 'fingerprint',
    'no-tls', 'no-dtls', 'no-cli', 'no-tcp-relay', 'simple-log', 'log-file=stdout', 'verbose',
    `pidfile=${path.join(work, 'turnserver.pid')}`, `userdb=${path.join(work, 'turndb')}`,
  ].join('\n') + '\n', { mode: 0o600 });
  const secretFile = path.join(work, 'turn.secret');
  writeFileSync(secretFile, `${secret}\n`, { mode: 0o600 });
  const coturn = new Proc('coturn', opts.turnserver, ['-c', conf]);
  procs.push(coturn);
  await coturn.waitLine(/UDP listener opened on\s*:\s*\S+:3478/, 10000);
  log(`relay up on ${addr}:3478`);
  return { coturn, addr, serverArgs: ['--turn-secret-file', secretFile, '--turn-url', `turn:${addr}:3478?transport=udp`, '--turn-ttl', '10m'] };
}

/** The console gathered relayed candidates only, and its selected pair runs through the relay. */
async function relayOnlyChecks(page, relay) {
  const ice = await page.evaluate(async () => {
    const pc = window.__e2e.pcs[window.__e2e.pcs.length - 1];
    const stats = await pc.getStats();
    const local = [];
    let pair = null;
    for (const r of stats.values()) {
      if (r.type === 'local-candidate') local.push({ type: r.candidateType, address: r.address ?? r.ip, protocol: r.relayProtocol });
      if (r.type === 'transport' && r.selectedCandidatePairId) pair = stats.get(r.selectedCandidatePairId);
    }
    const side = (id) => { const c = id && stats.get(id); return c ? { type: c.candidateType, address: c.address ?? c.ip, port: c.port } : null; };
    return { policy: pc.getConfiguration().iceTransportPolicy, local,
      selected: pair && { state: pair.state, local: side(pair.localCandidateId), remote: side(pair.remoteCandidateId),
        bytesReceived: pair.bytesReceived, bytesSent: pair.bytesSent } };
  });
  check(ice.policy === 'relay', 'the console asks for relayed candidates only', ice.policy);
  check(ice.local.length > 0 && ice.local.every((c) => c.type === 'relay' && c.address === relay.addr),
    'every candidate of the console is a relayed one on the TURN relay', ice.local);
  check(ice.selected?.state === 'succeeded' && ice.selected.local.type === 'relay' && ice.selected.bytesReceived > 0 && ice.selected.bytesSent > 0,
    'the picture and the control channel run over the selected relayed pair', ice.selected);
  check(relay.coturn.lines.some((l) => /ALLOCATE processed, success/.test(l.line)),
    'coturn allocated with the credentials from the server');
}

const AGENT_BENCH_HOOK = `
(() => {
  const PC = window.RTCPeerConnection;
  window.__benchPcs = [];
  window.RTCPeerConnection = class extends PC {
    constructor(...args) { super(...args); window.__benchPcs.push(this); }
  };
})();
`;

async function outboundVideo(main) {
  return main.evaluate(`(async () => {
    const pc = window.__benchPcs?.[window.__benchPcs.length - 1];
    if (!pc) return null;
    const stats = await pc.getStats();
    let sourceFrames = null;
    let wire = null;
    for (const r of stats.values()) if (r.type === 'media-source' && r.kind === 'video') sourceFrames = r.frames ?? null;
    for (const r of stats.values()) if (r.type === 'transport') wire = { bytes: r.bytesSent ?? 0, packets: r.packetsSent ?? 0 };
    for (const r of stats.values()) {
      if (r.type === 'outbound-rtp' && r.kind === 'video') {
        const codec = r.codecId ? stats.get(r.codecId)?.mimeType : undefined;
        return { sourceFrames, codec, framesEncoded: r.framesEncoded, framesSent: r.framesSent, totalEncodeTime: r.totalEncodeTime,
          frameWidth: r.frameWidth, frameHeight: r.frameHeight, limitation: r.qualityLimitationReason,
          encoder: r.encoderImplementation, bytesSent: r.bytesSent, packetsSent: r.packetsSent,
          retransmitted: r.retransmittedBytesSent ?? 0, keyFrames: r.keyFramesEncoded ?? 0, qpSum: r.qpSum ?? 0, wire, at: performance.now() };
      }
    }
    return null;
  })()`);
}

/** Frames decoded and bits received by the console over `ms`, per second. */
async function stillTraffic(page, ms) {
  const count = () => page.evaluate(async () => {
    const pc = window.__e2e.pcs[window.__e2e.pcs.length - 1];
    const stats = await pc.getStats();
    let packets = null;
    for (const r of stats.values()) if (r.type === 'transport' && typeof r.packetsReceived === 'number') packets = (packets ?? 0) + r.packetsReceived;
    for (const r of stats.values()) {
      if (r.type === 'inbound-rtp' && r.kind === 'video') return { frames: r.framesDecoded, bytes: r.bytesReceived, packets, at: performance.now() };
    }
    return null;
  });
  const a = await count();
  await sleep(ms);
  const b = await count();
  if (!a || !b) return { fps: NaN, kbps: NaN, packetRate: NaN };
  const seconds = (b.at - a.at) / 1000;
  // Packets of every kind on the connection, padding included: the video's own counts leave padding out.
  return { fps: (b.frames - a.frames) / seconds, kbps: ((b.bytes - a.bytes) * 8) / 1000 / seconds, packetRate: a.packets === null || b.packets === null ? NaN : (b.packets - a.packets) / seconds, seconds };
}

async function inboundVideo(page) {
  return page.evaluate(async () => {
    const pc = window.__e2e.pcs[window.__e2e.pcs.length - 1];
    const stats = await pc.getStats();
    for (const r of stats.values()) {
      if (r.type === 'inbound-rtp' && r.kind === 'video') {
        const codec = r.codecId ? stats.get(r.codecId)?.mimeType : undefined;
        return { framesDecoded: r.framesDecoded, totalDecodeTime: r.totalDecodeTime, frameWidth: r.frameWidth, codec, at: performance.now() };
      }
    }
    return null;
  });
}

// CPU time of every thread of the given processes and their children, by
// "process/thread" name, from /proc (clock ticks).
function threadTimes(rootPids) {
  const all = readdirSync('/proc').filter((d) => /^\d+$/.test(d));
  const parent = new Map();
  const name = new Map();
  for (const pid of all) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      parent.set(pid, stat.slice(close + 2).split(' ')[1]);
      name.set(pid, stat.slice(stat.indexOf('(') + 1, close));
    } catch {
      // gone
    }
  }
  const wanted = new Set(rootPids.map(String));
  let grew = true;
  while (grew) {
    grew = false;
    for (const [pid, ppid] of parent) if (!wanted.has(pid) && wanted.has(ppid)) (wanted.add(pid), (grew = true));
  }
  const times = new Map();
  for (const pid of wanted) {
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    const proc = `${name.get(pid)}${processKind(pid)}`;
    for (const tid of tasks) {
      try {
        const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        const close = stat.lastIndexOf(')');
        const f = stat.slice(close + 2).split(' ');
        const key = `${proc}/${stat.slice(stat.indexOf('(') + 1, close)}`;
        times.set(key, (times.get(key) ?? 0) + Number(f[11]) + Number(f[12]));
      } catch {
        // gone
      }
    }
  }
  return times;
}

// A web engine process's role ("renderer", "gpu-process", "utility"), as its
// command line names it. What the zygote forks keeps the zygote's command
// line: a renderer is told by its compositor thread.
function processKind(pid) {
  try {
    const type = /--type=([a-z-]+)/.exec(readFileSync(`/proc/${pid}/cmdline`, 'utf8').replace(/\0/g, ' '));
    if (!type) return '';
    let kind = type[1];
    if (kind === 'zygote') {
      const threads = readdirSync(`/proc/${pid}/task`).map((tid) => {
        try {
          return readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
        } catch {
          return '';
        }
      });
      if (threads.includes('Compositor')) kind = 'renderer';
      else if (threads.length > 1) kind = 'zygote child';
    }
    return `[${kind} ${pid}]`;
  } catch {
    return '';
  }
}

/** The share of one core that all threads together took between two threadTimes readings. */
function coreShare(before, after, seconds) {
  let ticks = 0;
  for (const [k, v] of after) ticks += v - (before.get(k) ?? 0);
  return ticks / 100 / seconds;
}

/** Each process's share of one core between two threadTimes readings, busiest first. */
function byProcess(before, after, seconds) {
  const sums = new Map();
  for (const [k, v] of after) {
    const proc = k.slice(0, k.lastIndexOf('/'));
    sums.set(proc, (sums.get(proc) ?? 0) + v - (before.get(k) ?? 0));
  }
  return [...sums].sort((a, b) => b[1] - a[1]).map(([k, v]) => `${k} ${(v / seconds).toFixed(1)}%`).join(', ');
}

function busiest(before, after, seconds, n = 8) {
  const rows = [];
  for (const [k, v] of after) rows.push([k, (v - (before.get(k) ?? 0)) / 100 / seconds]);
  rows.sort((a, b) => b[1] - a[1]);
  return rows.slice(0, n).filter((r) => r[1] >= 0.003).map(([k, v]) => `${k} ${(100 * v).toFixed(1)}%`).join(', ');
}

function encoderFigures(o0, o1) {
  const n = o1.framesEncoded - o0.framesEncoded;
  const secs = (o1.at - o0.at) / 1000;
  const handed = o1.sourceFrames !== null && o0.sourceFrames !== null ? `${((o1.sourceFrames - o0.sourceFrames) / secs).toFixed(1)} handed by the track, ` : '';
  return `${handed}${(n / secs).toFixed(1)} encoded and ${((o1.framesSent - o0.framesSent) / secs).toFixed(1)} sent per s ` +
    `at ${o1.frameWidth}x${o1.frameHeight}, ${((1000 * (o1.totalEncodeTime - o0.totalEncodeTime)) / Math.max(n, 1)).toFixed(1)} ms encode per frame, ` +
    `${((8 * (o1.bytesSent - o0.bytesSent)) / secs / 1e6).toFixed(2)} Mbit/s, limitation "${o1.limitation}", ${o1.codec} (${o1.encoder}); ` +
    `${((o1.packetsSent - o0.packetsSent) / secs).toFixed(1)} packets/s, ${(o1.keyFrames - o0.keyFrames)} key frames, ` +
    `mean QP ${((o1.qpSum - o0.qpSum) / Math.max(n, 1)).toFixed(1)}, retransmitted ${((8 * (o1.retransmitted - o0.retransmitted)) / secs / 1000).toFixed(1)} kbit/s` +
    (o0.wire && o1.wire ? `; the whole connection ${((8 * (o1.wire.bytes - o0.wire.bytes)) / secs / 1000).toFixed(1)} kbit/s in ${((o1.wire.packets - o0.wire.packets) / secs).toFixed(1)} packets/s` : '');
}

function decoderFigures(i0, i1) {
  const n = i1.framesDecoded - i0.framesDecoded;
  return `${(n / ((i1.at - i0.at) / 1000)).toFixed(1)} frames/s decoded (${i1.codec}), ` +
    `${((1000 * (i1.totalDecodeTime - i0.totalDecodeTime)) / Math.max(n, 1)).toFixed(1)} ms decode per frame`;
}

/** fps at the console over `ms`, with the agent's encoder and the console's decoder over the same time. */
async function streamWindow(page, main, ms) {
  const o0 = await outboundVideo(main);
  const i0 = await inboundVideo(page);
  const fps = await framesPerSecond(page, ms);
  const o1 = await outboundVideo(main);
  const i1 = await inboundVideo(page);
  return { fps, encoder: o0 && o1 ? encoderFigures(o0, o1) : 'no encoder statistics', decoder: i0 && i1 ? decoderFigures(i0, i1) : 'no decoder statistics' };
}

// Legibility: PSNR of a text-rich region of the console's picture against the
// same region of the X screen. The region lies clear of the probe's windows.
const TEXT_REGION = { x: 150, y: 680, w: 620, h: 300 };

// Measured here: the right picture 43 dB; the scrolled rows copied in the
// wrong order (each move smearing its own rows) 12 dB. The bound leaves room
// for an encoder that has not yet refined the still picture on a busy machine.
const SCROLL_PSNR = 22;

async function scrollShown(page, probe, main) {
  probe.write('scroll show\n');
  await sleep(1000);
  await main.evaluate(LOOP_WATCH);
  probe.write('scroll run\n');
  await sleep(2000);
  probe.write('scroll stop\n');
  await sleep(300);
  const loop = await main.evaluate('window.__loopWatch()');
  // The refresh and the encoder's first refinements of the still picture.
  await sleep(4500);
  const ref = path.join(work, 'ref-scrolled.png');
  const got = path.join(work, 'got-scrolled.png');
  screenRegion(ref);
  await receivedRegion(page, got);
  const score = psnr(ref, got);
  probe.write('scroll hide\n');
  await sleep(500);
  return { kinds: loop.kinds, score };
}

async function receivedRegion(page, file) {
  const r = TEXT_REGION;
  const scaled = { x: Math.round(r.x * videoScale), y: Math.round(r.y * videoScale), w: Math.round(r.w * videoScale), h: Math.round(r.h * videoScale) };
  const dataUrl = await page.evaluate((r) => {
    const v = window.__e2eVideoOverride ?? [...document.querySelectorAll('video')].find((e) => e.videoWidth > 0);
    const c = document.createElement('canvas');
    c.width = r.w; c.height = r.h;
    c.getContext('2d').drawImage(v, r.x, r.y, r.w, r.h, 0, 0, r.w, r.h);
    return c.toDataURL('image/png');
  }, scaled);
  writeFileSync(file, Buffer.from(dataUrl.split(',')[1], 'base64'));
}

// The screen's region, shrunk as the stream's picture is when the screen is wider than 2560.
function screenRegion(file) {
  const r = TEXT_REGION;
  const shrink = videoScale === 1 ? [] : ['-filter', 'Catrom', '-resize', `${Math.round(r.w * videoScale)}x${Math.round(r.h * videoScale)}!`];
  xWithin(30000, 'import', '-window', 'root', '-crop', `${r.w}x${r.h}+${r.x}+${r.y}`, '+repage', ...shrink, file);
}

function psnr(a, b) {
  const r = spawnSync('compare', ['-metric', 'PSNR', a, b, 'null:'], { encoding: 'utf8', timeout: 10000 });
  const v = parseFloat(r.stderr);
  return Number.isFinite(v) ? v : /inf/i.test(r.stderr) ? 99 : NaN;
}

async function legibility(page, probe, main, tag) {
  // The still desktop: the fixture's text where the scroll window will go.
  const ref = path.join(work, 'ref-still.png');
  screenRegion(ref);
  const still = [];
  for (let i = 0; i < 3; i++) {
    const got = path.join(work, `got-still-${i}.png`);
    await receivedRegion(page, got);
    still.push(psnr(ref, got));
    await sleep(300);
  }
  // Scrolling text: references for every step of the cycle, then the
  // received frames while it scrolls, each against its best-matching step.
  probe.write('scroll show\n');
  const refs = [];
  for (let k = 0; k < 12; k++) {
    const from = probe.lines.length;
    probe.write(`scroll set ${k}\n`);
    await probe.waitLine(new RegExp(`^scrolled ${k}$`), 3000, from);
    const f = path.join(work, `ref-scroll-${k}.png`);
    screenRegion(f);
    refs.push(f);
  }
  probe.write('scroll run\n');
  await sleep(1500);
  const moving = await streamWindow(page, main, 5000);
  const scores = [];
  for (let i = 0; i < 8; i++) {
    const got = path.join(work, `got-scroll-${i}.png`);
    await receivedRegion(page, got);
    scores.push(Math.max(...refs.map((f) => psnr(f, got))));
    await sleep(200);
  }
  probe.write('scroll hide\n');
  figures.push(`[${tag}] legibility, PSNR of a 620x300 text region received vs screen: still desktop median ${median(still).toFixed(2)} dB ` +
    `(${still.map((v) => v.toFixed(2)).join(', ')}); scrolling text median ${median(scores).toFixed(2)} dB, min ${Math.min(...scores).toFixed(2)} dB`);
  figures.push(`[${tag}] while the text scrolls (20 steps/s): console ${moving.fps.toFixed(1)} fps; agent encoder: ${moving.encoder}`);
}

// ---------------------------------------------------------------------------
// What the stream costs per kind of screen activity, each drawn by the probe
// at 20 steps a second: the agent's whole process tree, what the console
// receives, and glass-to-glass while it runs. The aims are the stream's own
// targets, printed beside the figures; nothing here fails on them.

const STREAM_CASES = [
  { name: 'still screen', start: [], stop: [], aim: 'aim: <= 0.03 of a core, <= 20 kbit/s' },
  // A person reading: the encoder has refined the still picture by now, and
  // only the refresh is left.
  { name: 'still screen, 30 s on', start: [], stop: [], settleMs: 30000, aim: 'aim: <= 0.03 of a core, <= 20 kbit/s' },
  {
    name: 'small change (a 1280x16 terminal line rewritten 20 times/s, ~1 % of 1080p)',
    start: ['ticker run'],
    stop: ['ticker stop'],
    aim: 'aim: <= 0.12 of a core at full rate, glass-to-glass <= floor + 30 ms',
  },
  { name: 'scrolling text (a 620x300 window, 20 lines/s)', start: ['scroll show', 'scroll run'], stop: ['scroll hide'], aim: '' },
  {
    name: 'full-screen change (the whole screen of text scrolling 20 lines/s)',
    start: ['flood run'],
    stop: ['flood stop'],
    aim: 'aim: full rate, <= 0.45 of a core',
  },
];

// The capture loop's passes as the agent's page sees them, by watching its
// channel to the native side: how often it asks, how long an answer takes to
// come back, how long from an answer to the next ask (decode, draw, hand to
// the track, pause), and what the answers were.
const LOOP_WATCH = `(() => {
  const transport = qt.webChannelTransport;
  const send = transport.send;
  const receive = transport.onmessage;
  const asked = new Map();
  const trips = [];
  transport.send = function (data) {
    if (typeof data === 'string' && data.includes('capture_screen_frame')) {
      try { asked.set(JSON.parse(data).id, performance.now()); } catch {}
    }
    return send.call(this, data);
  };
  transport.onmessage = function (message) {
    const at = performance.now();
    const data = message.data;
    let id = null;
    if (typeof data === 'string') {
      const m = /"id": *([0-9]+)/.exec(data.slice(-200)) || /"id": *([0-9]+)/.exec(data.slice(0, 200));
      id = m ? Number(m[1]) : null;
    }
    const r = receive.call(this, message);
    if (id !== null && asked.has(id)) {
      const kind = typeof data === 'string' ? (/change\\\\?": *\\\\?"(\\w+)/.exec(data)?.[1] ?? 'whole') : '?';
      trips.push({ asked: asked.get(id), answered: at, bytes: typeof data === 'string' ? data.length : 0, kind });
      asked.delete(id);
    }
    return r;
  };
  // The stream's binary channel, where the page uses it: a request per pass.
  const xhrOpen = XMLHttpRequest.prototype.open;
  const xhrSend = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.open = function (method, url, ...rest) {
    this.__streamFrame = String(url).includes('/stream/frame');
    return xhrOpen.call(this, method, url, ...rest);
  };
  XMLHttpRequest.prototype.send = function (...args) {
    if (this.__streamFrame) {
      const at = performance.now();
      this.addEventListener('load', () => {
        const buffer = this.response;
        const bytes = buffer?.byteLength ?? 0;
        const kind = bytes >= 8 ? ['unchanged', 'regions', 'whole', 'moved'][new DataView(buffer).getUint32(4, true)] ?? '?' : '?';
        trips.push({ asked: at, answered: performance.now(), bytes, kind });
      });
    }
    return xhrSend.apply(this, args);
  };
  const started = performance.now();
  window.__loopWatch = () => {
    transport.send = send;
    transport.onmessage = receive;
    XMLHttpRequest.prototype.open = xhrOpen;
    XMLHttpRequest.prototype.send = xhrSend;
    const seconds = (performance.now() - started) / 1000;
    const med = (a) => (a.length ? a.slice().sort((x, y) => x - y)[a.length >> 1] : null);
    const kinds = {};
    for (const t of trips) kinds[t.kind] = (kinds[t.kind] ?? 0) + 1;
    const toNext = [], period = [];
    for (let i = 1; i < trips.length; i++) { toNext.push(trips[i].asked - trips[i - 1].answered); period.push(trips[i].asked - trips[i - 1].asked); }
    return { passes: trips.length / seconds, trip: med(trips.map((t) => t.answered - t.asked)), toNext: med(toNext), period: med(period),
      kbps: trips.reduce((a, t) => a + t.bytes, 0) * 8 / 1000 / seconds, kinds };
  };
})()`;

function loopFigures(l) {
  if (!l) return 'no loop figures';
  const ms = (v) => (v === null ? 'n/a' : `${v.toFixed(1)} ms`);
  return `${l.passes.toFixed(1)} passes/s, median period ${ms(l.period)}, ask to answer ${ms(l.trip)}, answer to next ask ${ms(l.toNext)}, ` +
    `${(l.kbps / 1000).toFixed(2)} Mbit/s over the bridge, answers ${Object.entries(l.kinds).map(([k, n]) => `${k} ${n}`).join(', ')}`;
}

async function streamCases(page, probe, main, agentPid) {
  const results = [];
  for (const c of STREAM_CASES) {
    for (const line of c.start) probe.write(`${line}\n`);
    await sleep(c.settleMs ?? 2000);
    const o0 = await outboundVideo(main);
    const cpu0 = threadTimes([agentPid]);
    const at0 = Date.now();
    await main.evaluate(LOOP_WATCH);
    const traffic = await stillTraffic(page, 10000);
    const loop = await main.evaluate('window.__loopWatch()');
    const cpu1 = threadTimes([agentPid]);
    const seconds = (Date.now() - at0) / 1000;
    const cpu = coreShare(cpu0, cpu1, seconds);
    const o1 = await outboundVideo(main);
    const encoder = o0 && o1 ? encoderFigures(o0, o1) : 'no encoder statistics';
    const threads = `${busiest(cpu0, cpu1, seconds, 10)}; by process ${byProcess(cpu0, cpu1, seconds)}`;
    const latencies = await measureLatency(page, probeColour(probe), 16);
    for (const line of c.stop) probe.write(`${line}\n`);
    probe.write('raise\n');
    log(`case ${c.name}: ${cpu.toFixed(3)} core, ${traffic.fps.toFixed(1)} fps, ${traffic.kbps.toFixed(1)} kbit/s, ${describeLatency(latencies)} ` +
      `(in order: ${latencies.map((v) => v.toFixed(0)).join(' ')})`);
    results.push({ ...c, cpu, fps: traffic.fps, kbps: traffic.kbps, latencies, encoder, threads, loop: loopFigures(loop) });
    await sleep(1500);
  }
  return results;
}

function caseFigures(tag, results, floorLatencies) {
  const fm = median(floorLatencies);
  const fp = percentile(floorLatencies, 90);
  figures.push(`[${tag}] per-case floor: glass-to-glass median ${fm.toFixed(0)} ms, p90 ${fp.toFixed(0)} ms (${floorLatencies.length} samples)`);
  for (const r of results) {
    const m = median(r.latencies);
    const p = percentile(r.latencies, 90);
    const over = (v, f) => `${v - f >= 0 ? '+' : ''}${(v - f).toFixed(0)}`;
    figures.push(`[${tag}] CASE ${r.name}: agent's process tree ${r.cpu.toFixed(3)} of a core; console ${r.fps.toFixed(1)} frames/s, ` +
      `${r.kbps.toFixed(1)} kbit/s; glass-to-glass median ${m.toFixed(0)} ms (floor ${over(m, fm)}), p90 ${p.toFixed(0)} ms (floor ${over(p, fp)}), ` +
      `${r.latencies.length}/16 changes seen${r.aim ? ` [${r.aim}]` : ''}`);
    figures.push(`[${tag}]   ${r.name.split(' (')[0]}: capture loop ${r.loop}; agent encoder ${r.encoder}; busiest threads ${r.threads}`);
  }
}

// A console that misses frames: its received video frames are dropped before
// its decoder for a while (the picture freezes and its next frames no longer
// decode, as after a burst of packet loss), during which the screen changes
// once and goes still again. What counts is how soon after the loss ends the
// console shows the right picture again.
const DROP_HOOK = `
(() => {
  const drop = (window.__e2eDrop = { on: false, dropped: 0 });
  const PC = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends PC {
    constructor(config, ...rest) {
      super({ ...(config ?? {}), encodedInsertableStreams: true }, ...rest);
      this.addEventListener('track', (e) => {
        const { readable, writable } = e.receiver.createEncodedStreams();
        readable.pipeThrough(new TransformStream({
          transform(frame, out) { if (drop.on) drop.dropped++; else out.enqueue(frame); },
        })).pipeTo(writable);
      });
    }
  };
})();
`;

async function refreshAfterLoss(main, indicator, probe, previousCode) {
  const tag = `${screenW}x${screenH}`;
  await main.evaluate(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Generar nuevo código').click()`);
  const code = await readCode(main, previousCode);
  const page = await consoleOpen([DROP_HOOK]);
  await consoleJoin(page, code);
  await pressAllow(main);
  probe.write('raise\n');
  await waitFor(async () => (await page.evaluate(() => window.__e2eVideoSize()))?.[0] === videoW, 30000, 'video in the dropping console');
  await expectPicture(page, "the dropping console's picture before any loss");
  const setColour = probeColour(probe);
  const at = [Math.round(MARKER[0] * videoScale), Math.round(MARKER[1] * videoScale)];
  const rows = [];
  for (const [hex, rgb] of [['ff00ff', [255, 0, 255]], ['00ffff', [0, 255, 255]], ['000000', [0, 0, 0]]]) {
    await sleep(3000); // a still screen
    const before = await consoleVideoCounters(page);
    await page.evaluate(() => { window.__e2eDrop.on = true; });
    await setColour(hex);
    await sleep(1500); // the change and the passes after it go by unseen
    const took = await page.evaluate(async ([x, y, c]) => {
      const seen = window.__e2eWatch(x, y, c, 60, 8000);
      const resumed = performance.timeOrigin + performance.now();
      window.__e2eDrop.on = false;
      const t = await seen;
      return t === null ? null : t - resumed;
    }, [at[0], at[1], rgb]);
    const sampled = await sampleVideo(page, PATTERN.slice(0, 4).map((p) => p.at));
    const right = !!sampled && PATTERN.slice(0, 4).every((p, i) => colourDistance(p.rgb, sampled[i]) <= COLOUR_TOLERANCE);
    const after = await consoleVideoCounters(page);
    rows.push({ took, right, plis: after.pliCount - before.pliCount, keyFrames: after.keyFramesDecoded - before.keyFramesDecoded,
      dropped: await page.evaluate(() => window.__e2eDrop.dropped) });
  }
  const seen = rows.map((r) => (r.took === null ? 'not within 8 s' : `${r.took.toFixed(0)} ms`)).join(', ');
  figures.push(`[${tag}] REFRESH after a console missed frames on a still screen (the change made during 1.5 s of dropped frames): ` +
    `right picture ${seen} after the loss ended (aim: within 2 s); rest of the picture right after it: ${rows.map((r) => (r.right ? 'yes' : 'NO')).join(', ')}; ` +
    `key frame requests ${rows.map((r) => r.plis).join(', ')}, key frames decoded ${rows.map((r) => r.keyFrames).join(', ')}, ` +
    `frames dropped in all ${rows.at(-1).dropped}`);
  await indicator.evaluate(`document.querySelector('.btn-cut-indicator').click()`);
  await waitFor(async () => !(await indicatorShown(indicator)), 10000, 'the indicator hiding after the cut');
  await page.context().close();
  return code;
}

async function consoleVideoCounters(page) {
  return page.evaluate(async () => {
    const pc = window.__e2e.pcs[window.__e2e.pcs.length - 1];
    for (const r of (await pc.getStats()).values()) {
      if (r.type === 'inbound-rtp' && r.kind === 'video') return { pliCount: r.pliCount ?? 0, keyFramesDecoded: r.keyFramesDecoded ?? 0 };
    }
    return { pliCount: 0, keyFramesDecoded: 0 };
  });
}

async function rendererTasks(cdp, ms) {
  const events = [];
  let done;
  const complete = new Promise((resolve) => { done = resolve; });
  const listener = (method, params) => {
    if (method === 'Tracing.dataCollected') events.push(...params.value);
    if (method === 'Tracing.tracingComplete') done();
  };
  cdp.listeners.add(listener);
  try {
    const categories = process.env.VELANTO_E2E_TRACE_CATEGORIES ?? 'toplevel,disabled-by-default-devtools.timeline';
    await cdp.send('Tracing.start', { categories, transferMode: 'ReportEvents' });
    await sleep(ms);
    await cdp.send('Tracing.end');
    await withTimeout(complete, 30000, 'the trace');
  } finally {
    cdp.listeners.delete(listener);
  }
  if (process.env.VELANTO_E2E_TRACE_FILE) writeFileSync(process.env.VELANTO_E2E_TRACE_FILE, JSON.stringify(events));
  const names = new Map();
  for (const e of events) if (e.ph === 'M' && e.name === 'thread_name') names.set(`${e.pid}:${e.tid}`, e.args.name);
  const byOrigin = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || names.get(`${e.pid}:${e.tid}`) !== 'CrRendererMain') continue;
    const from = e.args?.src_file ? ` ${e.args.src_func ?? ''}@${e.args.src_file.split('/').pop()}` : '';
    const origin = `${e.name}${from}`;
    byOrigin.set(origin, (byOrigin.get(origin) ?? 0) + (e.dur ?? 0) / 1000);
  }
  return [...byOrigin].sort((a, b) => b[1] - a[1]).slice(0, 16)
    .map(([k, v]) => `${k} ${(v / (ms / 1000)).toFixed(1)}`).join(', ');
}

async function bench(page, probe, main, indicator, agentPid) {
  const tag = `${screenW}x${screenH}${opts.noContentHint ? ', no content hint' : ''}${opts.codec ? `, console forces ${opts.codec}` : ''}`;
  await startWindowManager();
  // The agent's window goes to the right, clear of the text region.
  x('xdotool', 'windowmove', '--sync', agentMainWindow(), String(screenW - 620), '0');
  probe.write('raise\n');
  await sleep(2000); // let the encoder settle

  const cases = await streamCases(page, probe, main, agentPid);
  if (opts.casesOnly) {
    const codec = (await inboundVideo(page))?.codec;
    await indicator.evaluate(`document.querySelector('.btn-cut-indicator').click()`);
    await waitFor(async () => !(await indicatorShown(indicator)), 10000, 'the indicator hiding after the cut');
    caseFigures(tag, cases, await floor(page, main, tag, codec, null));
    return;
  }

  const cpu0 = threadTimes([agentPid]);
  const cpuAt0 = Date.now();
  const shown = await streamWindow(page, main, 8000);
  const cpu1 = threadTimes([agentPid]);
  figures.push(`[${tag}] console fps, agent window shown: ${shown.fps.toFixed(1)}`);
  figures.push(`[${tag}] agent encoder, shown: ${shown.encoder}`);
  figures.push(`[${tag}] console decoder, shown: ${shown.decoder}`);
  figures.push(`[${tag}] busiest threads of the agent while streaming (share of one core): ${busiest(cpu0, cpu1, (Date.now() - cpuAt0) / 1000)}`);

  // The capture loop's own rhythm, seen through its image decodes.
  const loop = await main.evaluate(`(async () => {
    const original = window.createImageBitmap;
    const calls = [];
    window.createImageBitmap = function (...args) {
      const entry = { at: performance.now(), took: null };
      calls.push(entry);
      const p = original.apply(this, args);
      p.then(() => { entry.took = performance.now() - entry.at; }, () => {});
      return p;
    };
    // The draw, and how late the loop's pauses end.
    const draws = [];
    const drawImage = CanvasRenderingContext2D.prototype.drawImage;
    CanvasRenderingContext2D.prototype.drawImage = function (...args) {
      const at = performance.now();
      try { return drawImage.apply(this, args); } finally { draws.push(performance.now() - at); }
    };
    const pauses = [];
    const setTimeoutOriginal = window.setTimeout;
    window.setTimeout = function (fn, ms, ...rest) {
      if (typeof fn !== 'function' || !(ms >= 15 && ms <= 67)) return setTimeoutOriginal(fn, ms, ...rest);
      const at = performance.now();
      return setTimeoutOriginal(function (...a) { pauses.push(performance.now() - at - ms); return fn.apply(this, a); }, ms, ...rest);
    };
    // Each capture's trip through the channel: asked, answered, decoded.
    const transport = qt.webChannelTransport;
    const send = transport.send;
    const receive = transport.onmessage;
    const asked = new Map();
    const trips = [];
    transport.send = function (data) {
      if (typeof data === 'string' && data.includes('capture_screen_frame')) {
        try { asked.set(JSON.parse(data).id, performance.now()); } catch {}
      }
      return send.call(this, data);
    };
    transport.onmessage = function (message) {
      const at = performance.now();
      let id = null;
      const data = message.data;
      if (typeof data === 'string') {
        const m = /"id": *([0-9]+)/.exec(data.slice(-200)) || /"id": *([0-9]+)/.exec(data.slice(0, 200));
        id = m ? Number(m[1]) : null;
      } else if (data && typeof data === 'object') {
        id = data.id ?? null;
      }
      const r = receive.call(this, message);
      if (id !== null && asked.has(id)) {
        trips.push({ asked: asked.get(id), answered: at, handled: performance.now() });
        asked.delete(id);
      }
      return r;
    };
    // The binary channel's trips, where the stream uses it (nothing to decode then).
    const xhrSend = XMLHttpRequest.prototype.send;
    XMLHttpRequest.prototype.send = function (...args) {
      const at = performance.now();
      this.addEventListener('load', () => {
        const answered = performance.now();
        queueMicrotask(() => trips.push({ asked: at, answered, handled: performance.now() }));
      });
      return xhrSend.apply(this, args);
    };
    let frames = 0;
    let counting = true;
    const tick = () => { frames++; if (counting) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    const lates = [];
    let last = performance.now();
    const timer = setInterval(() => { const now = performance.now(); lates.push(now - last - 10); last = now; }, 10);
    await new Promise((r) => setTimeout(r, 4000));
    clearInterval(timer);
    counting = false;
    window.createImageBitmap = original;
    transport.send = send;
    transport.onmessage = receive;
    XMLHttpRequest.prototype.send = xhrSend;
    CanvasRenderingContext2D.prototype.drawImage = drawImage;
    window.setTimeout = setTimeoutOriginal;
    const med = (a) => a.sort((x, y) => x - y)[a.length >> 1];
    const periods = [];
    // Passes by the decodes on the JPEG path, by the trips on the binary channel.
    const passAt = calls.length > 0 ? calls.map((c) => c.at) : trips.map((t) => t.asked);
    for (let i = 1; i < passAt.length; i++) periods.push(passAt[i] - passAt[i - 1]);
    const sortedLate = lates.sort((x, y) => x - y);
    // From each answer to the decode that follows it, and from that decode's
    // end to the next ask (draw, then the loop's pause).
    const stage = { trip: [], handle: [], toDecode: [], decode: [], toNext: [] };
    for (let i = 0; i < trips.length; i++) {
      const t = trips[i];
      stage.trip.push(t.answered - t.asked);
      stage.handle.push(t.handled - t.answered);
      const d = calls.find((c) => c.at >= t.answered);
      if (!d) continue;
      stage.toDecode.push(d.at - t.answered);
      if (d.took !== null) stage.decode.push(d.took);
      const next = trips[i + 1];
      if (next && d.took !== null) stage.toNext.push(next.asked - (d.at + d.took));
    }
    const stages = Object.fromEntries(Object.entries(stage).map(([k, v]) => [k, v.length ? med(v.slice()) : null]));
    stages.draw = draws.length ? med(draws) : null;
    stages.pauseLate = pauses.length ? med(pauses) : null;
    return { stages, trips: trips.length, passes: passAt.length / 4, period: med(periods), decode: med(calls.filter((c) => c.took !== null).map((c) => c.took)), raf: frames / 4,
      lateMedian: sortedLate[sortedLate.length >> 1], lateP90: sortedLate[Math.floor(sortedLate.length * 0.9)] };
  })()`, 20000);
  figures.push(`[${tag}] capture loop beside the stream: ${loop.passes.toFixed(1)} passes/s, median period ${loop.period?.toFixed(0)} ms, ` +
    `median JPEG decode ${loop.decode == null ? 'none (I420 over the binary channel)' : `${loop.decode.toFixed(1)} ms`}; page animation frames ${loop.raf.toFixed(1)}/s; a 10 ms timer fires late by ` +
    `${loop.lateMedian.toFixed(1)} ms median, ${loop.lateP90.toFixed(1)} ms p90`);
  const ms = (v) => (v === null ? 'n/a' : `${v.toFixed(1)} ms`);
  figures.push(`[${tag}] one pass of the capture loop beside the stream (medians of ${loop.trips}): asked to answered ${ms(loop.stages.trip)}, ` +
    `answer handled ${ms(loop.stages.handle)}, answer to decode start ${ms(loop.stages.toDecode)}, decode ${ms(loop.stages.decode)}, ` +
    `decoded to next ask ${ms(loop.stages.toNext)} (draw ${ms(loop.stages.draw)}, the pause ends late by ${ms(loop.stages.pauseLate)})`);

  // The renderer's main-thread tasks while streaming, by where they were posted
  // from: the sampling profiler below sees only script.
  figures.push(`[${tag}] renderer main-thread tasks while streaming (ms per second, by origin): ${await rendererTasks(main, 4000)}`);

  // Where the agent page's main thread goes while streaming (sampled).
  await main.send('Profiler.enable');
  await main.send('Profiler.setSamplingInterval', { interval: 500 });
  await main.send('Profiler.start');
  await sleep(4000);
  const { profile } = await main.send('Profiler.stop', {}, 20000);
  const self = new Map();
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const counts = new Map();
  for (const id of profile.samples) counts.set(id, (counts.get(id) ?? 0) + 1);
  let total = 0;
  for (const [id, c] of counts) {
    const n = byId.get(id);
    const fn = n.callFrame.functionName || '(anonymous)';
    const where = n.callFrame.url ? n.callFrame.url.split('/').pop() : '';
    const key = where ? `${fn} (${where})` : fn;
    self.set(key, (self.get(key) ?? 0) + c);
    total += c;
  }
  const top = [...self].sort((a, b) => b[1] - a[1]).slice(0, 8).map(([k, c]) => `${k} ${((100 * c) / total).toFixed(0)}%`);
  figures.push(`[${tag}] agent page main thread while streaming, self time: ${top.join(', ')}`);

  // The person minimises the agent, as people do during support.
  const win = await minimiseAgent(main);
  await sleep(1500);
  const minimised = await streamWindow(page, main, 8000);
  figures.push(`[${tag}] console fps, agent window minimised: ${minimised.fps.toFixed(1)}; agent encoder: ${minimised.encoder}`);
  await restoreAgent(main, win);
  probe.write('raise\n');
  await sleep(1500);

  const latencies = await measureLatency(page, probeColour(probe), 16);
  figures.push(`[${tag}] glass-to-glass (X screen to console picture), ${describeLatency(latencies)}`);

  await legibility(page, probe, main, tag);

  // The person's cut ends the session; the floor then runs in the same page.
  const codec = (await inboundVideo(page))?.codec;
  await indicator.evaluate(`document.querySelector('.btn-cut-indicator').click()`);
  await waitFor(async () => !(await indicatorShown(indicator)), 10000, 'the indicator hiding after the cut');
  caseFigures(tag, cases, await floor(page, main, tag, codec, median(latencies)));
}

// The floor: a bare canvas in the agent's own Qt WebEngine page, redrawn 15
// times a second with a prepared picture of the same screen, streamed with
// the same settings and codec to the same console. Every figure above reads
// as a ratio to this, taken in the same run on the same machine.
async function floor(page, main, tag, codec, agentMedian) {
  const shot = path.join(work, 'floor.jpg');
  const raw = path.join(work, 'floor.png');
  xWithin(60000, 'import', '-window', 'root', raw);
  xWithin(60000, 'convert', raw, '-filter', 'Catrom', '-resize', `${videoW}x${videoH}!`, '-quality', '88', shot);
  const jpeg = readFileSync(shot).toString('base64');
  const offer = await main.evaluate(`(async () => {
    const bin = atob(${JSON.stringify(jpeg)});
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    const picture = await createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
    const canvas = document.createElement('canvas');
    canvas.width = picture.width; canvas.height = picture.height;
    const ctx = canvas.getContext('2d', { alpha: false });
    ctx.imageSmoothingEnabled = false;
    const f = (window.__floor = { colour: '#000000', changedAt: [] });
    // The agent's own track path: a frame-fed track given a decoded picture
    // every period where the platform has one, else the canvas's capture stream.
    const fed = typeof MediaStreamTrackGenerator === 'function' && typeof VideoFrame === 'function';
    let stream, push = null;
    if (fed) {
      const generator = new MediaStreamTrackGenerator({ kind: 'video' });
      const writer = generator.writable.getWriter();
      stream = new MediaStream([generator]);
      let taking = false;
      push = (picture) => {
        if (taking) return;
        const frame = new VideoFrame(picture, { timestamp: Math.round(performance.now() * 1000) });
        taking = true;
        const done = () => { taking = false; frame.close(); };
        writer.write(frame).then(done, done);
      };
    } else {
      stream = canvas.captureStream(15);
    }
    let frame = picture;
    const paint = () => {
      ctx.drawImage(picture, 0, 0);
      ctx.fillStyle = f.colour;
      ctx.fillRect(${Math.round((MARKER[0] - 200) * videoScale)}, ${Math.round((MARKER[1] - 150) * videoScale)}, ${Math.round(400 * videoScale)}, ${Math.round(300 * videoScale)});
    };
    const draw = async () => {
      if (f.changed) {
        f.changed = false;
        paint();
        if (push) frame = await createImageBitmap(canvas);
      } else if (!push) {
        paint();
      }
      if (push) push(frame);
      if (f.pending) { f.pending(performance.timeOrigin + performance.now()); f.pending = null; }
    };
    f.changed = true;
    await draw();
    f.timer = setInterval(draw, 67);
    f.set = (hex) => new Promise((resolve) => { f.colour = '#' + hex; f.changed = true; f.pending = resolve; });
    const track = stream.getVideoTracks()[0];
    track.contentHint = 'text';
    const pc = new RTCPeerConnection();
    f.pc = pc;
    const t = pc.addTransceiver(track, { direction: 'sendonly', streams: [stream],
      sendEncodings: [{ maxBitrate: 8000000, maxFramerate: 15, scaleResolutionDownBy: 1 }] });
    const rank = (c) => { const m = c.mimeType.toLowerCase();
      return m === 'video/vp9' ? 0 : m === 'video/h264' ? ((c.sdpFmtpLine || '').toLowerCase().includes('profile-level-id=64') ? 1 : 2)
        : m === 'video/av1' ? 3 : m === 'video/vp8' ? 4 : 5; };
    t.setCodecPreferences(RTCRtpSender.getCapabilities('video').codecs.map((c, i) => [c, i]).sort((a, b) => rank(a[0]) - rank(b[0]) || a[1] - b[1]).map((e) => e[0]));
    await pc.setLocalDescription(await pc.createOffer());
    const sender = pc.getSenders()[0];
    const params = sender.getParameters();
    await sender.setParameters({ ...params, degradationPreference: 'maintain-resolution' });
    await new Promise((r) => { if (pc.iceGatheringState === 'complete') r(); else pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && r(); setTimeout(r, 3000); });
    return pc.localDescription.sdp;
  })()`, 30000);
  const answer = await page.evaluate(async ([sdp, wanted]) => {
    const pc = new RTCPeerConnection();
    window.__floorPc = pc;
    window.__e2e.pcs.push(pc);
    const video = document.createElement('video');
    video.muted = true; video.autoplay = true; video.playsInline = true;
    document.body.appendChild(video);
    pc.ontrack = (e) => { video.srcObject = e.streams[0] ?? new MediaStream([e.track]); window.__e2eVideoOverride = video; };
    await pc.setRemoteDescription({ type: 'offer', sdp });
    if (wanted) {
      const codecs = RTCRtpReceiver.getCapabilities('video').codecs;
      const first = codecs.filter((c) => c.mimeType.toLowerCase() === wanted.toLowerCase());
      for (const t of pc.getTransceivers()) t.setCodecPreferences([...first, ...codecs.filter((c) => !first.includes(c))]);
    }
    await pc.setLocalDescription(await pc.createAnswer());
    await new Promise((r) => { if (pc.iceGatheringState === 'complete') r(); else pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && r(); setTimeout(r, 3000); });
    return pc.localDescription.sdp;
  }, [offer, codec]);
  await main.evaluate(`window.__floor.pc.setRemoteDescription({ type: 'answer', sdp: ${JSON.stringify(answer)} })`);
  await waitFor(() => page.evaluate(() => (window.__e2eVideoOverride?.videoWidth ?? 0) > 0), 20000, 'the floor picture at the console');
  await sleep(2000);
  const shown = await streamWindow(page, main, 8000);
  const latencies = await measureLatency(page, (hex) => main.evaluate(`window.__floor.set('${hex}')`), 16);
  figures.push(`[${tag}] FLOOR (a prepared picture in the same WebEngine, same track path and settings, same console): console ${shown.fps.toFixed(1)} fps; ` +
    `glass-to-glass ${describeLatency(latencies)}; encoder: ${shown.encoder}; decoder: ${shown.decoder}`);
  if (agentMedian !== null) figures.push(`[${tag}] glass-to-glass median over the floor's: ${(agentMedian - median(latencies)).toFixed(0)} ms (aim <= 50)`);
  await main.evaluate(`(() => { clearInterval(window.__floor.timer); window.__floor.pc.close(); })()`);
  return latencies;
}

/** A bot session arms the guard without a stream, so the frame path can be timed on its own. */
async function benchFrameStages(main, previousCode) {
  await main.evaluate(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Generar nuevo código').click()`);
  const benchCode = await readCode(main, previousCode);
  const ws = new WebSocket(`${SERVER.replace('http', 'ws')}/ws/signaling`);
  const consented = new Promise((resolve) => {
    ws.onmessage = (ev) => {
      const m = JSON.parse(ev.data);
      if (m.type === 'auth_ok') ws.send(JSON.stringify({ type: 'join', code: benchCode }));
      if (m.type === 'consent_decision') resolve(m.accepted);
    };
  });
  ws.onopen = () => ws.send(JSON.stringify({ type: 'auth', role: 'bot', token: BOT_TOKEN, name: 'Bot de medición' }));
  await pressAllow(main);
  check(await withTimeout(consented, 10000, 'consent for the measuring bot'), 'a bot session for the frame-path timing');
  await frameStages(main);
  ws.close();
}

/** The frame path of one stream frame, timed in the agent's page while a bot session holds the guard. */
async function frameStages(main) {
  const tag = `${screenW}x${screenH}`;
  const stages = await main.evaluate(`(async () => {
    const shell = window.__VELANTO_SHELL__;
    const capture = [], decode = [], draw = [];
    let bytes = 0, w = 0, h = 0;
    const canvas = document.createElement('canvas');
    const ctx = canvas.getContext('2d', { alpha: false });
    for (let i = 0; i < 10; i++) {
      const t0 = performance.now();
      const f = await shell.invoke('capture_screen_frame', { maxWidth: 2560, quality: 88 });
      const t1 = performance.now();
      const bin = atob(f.data_base64);
      const buf = new Uint8Array(bin.length);
      for (let j = 0; j < bin.length; j++) buf[j] = bin.charCodeAt(j);
      const bmp = await createImageBitmap(new Blob([buf], { type: f.content_type }));
      const t2 = performance.now();
      if (canvas.width !== f.width) { canvas.width = f.width; canvas.height = f.height; }
      ctx.drawImage(bmp, 0, 0, f.width, f.height);
      bmp.close();
      ctx.getImageData(0, 0, 1, 1);
      const t3 = performance.now();
      capture.push(t1 - t0); decode.push(t2 - t1); draw.push(t3 - t2);
      bytes = f.data_base64.length; w = f.width; h = f.height;
    }
    const med = (a) => a.sort((x, y) => x - y)[a.length >> 1];
    return { capture: med(capture), decode: med(decode), draw: med(draw), bytes, w, h };
  })()`, 60000);
  figures.push(`[${tag}] frame path in the agent (median of 10, no stream running): capture through the bridge ` +
    `${stages.capture.toFixed(1)} ms (${stages.w}x${stages.h}, ${(stages.bytes / 1e6).toFixed(2)} MB base64), ` +
    `base64 + JPEG decode ${stages.decode.toFixed(1)} ms, draw ${stages.draw.toFixed(1)} ms`);

}

async function main() {
  let status = 0;
  try {
    await run();
    log(opts.bench ? 'BENCH DONE' : 'PASS');
  } catch (error) {
    status = 1;
    log('FAIL:', error.stack ?? error.message);
    for (const p of procs) {
      const tail = p.lines.slice(-25).map((l) => `  ${p.name}${l.tag === 'err' ? '!' : ''}: ${l.line}`).join('\n');
      if (tail) console.log(`--- last output of ${p.name}:\n${tail}`);
    }
  } finally {
    for (const c of cdps) c.close();
    if (browser) await browser.close().catch(() => {});
    for (const p of procs.reverse()) await p.stop();
  }
  for (const f of figures) console.log(`FIGURE ${f}`);
  process.exit(status);
}

void main();
