#!/usr/bin/env node
// The real program under Xvfb, walked through the states a person sees:
// no server reachable, code with countdown, consent dialog, active panel with
// the indicator bar, ended with its banner, and a cut from the indicator bar.
// The support server is scripted on
// 127.0.0.1:8443 (the built-in default) inside a private network namespace,
// so nothing else on the machine can answer and nothing leaves it. Each state
// is checked in the page (over the web view's DevTools port, set for this
// process only) and on the X screen, and saved as a PNG in --out.
//
// Usage: node --experimental-websocket run-ui-states.mjs --agent <program> --out <dir>
// Exit status 77 means the run was skipped (not root, or no `ip`).
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { runInsideNamespace } from './namespace.mjs';
import { startScriptedServer } from './scripted-server.mjs';

const DEVTOOLS_PORT = 9333;
const SCREEN = { width: 1280, height: 800 };

function arg(name) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : undefined;
}

const agent = arg('--agent');
const out = arg('--out');
if (!agent || !out) {
  console.error('usage: run-ui-states.mjs --agent <program> --out <dir>');
  process.exit(2);
}

if (!process.argv.includes('--inside')) {
  process.exit(runInsideNamespace('ui', fileURLToPath(import.meta.url), ['--experimental-websocket'], ['--agent', agent, '--out', out]));
}

// ---- inside -------------------------------------------------------------------------

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * An X server of our own on a display number it picks itself. Another test
 * starting its own server at the same moment can take the same number, so the
 * display is only used once a client has really connected to it.
 */
async function startXvfb() {
  for (let attempt = 1; ; attempt++) {
    const started = await startXvfbOnce();
    const ready = await until(
      () => started.alive() && spawnSync('xdpyinfo', ['-display', started.display]).status === 0,
      `the X display ${started.display}`,
      10000,
    ).catch(() => false);
    if (ready) return started;
    started.xvfb.kill('SIGTERM');
    if (attempt === 3) throw new Error('no X display could be started');
  }
}

async function startXvfbOnce() {
  const xvfb = spawn(
    'Xvfb',
    ['-displayfd', '3', '-screen', '0', `${SCREEN.width}x${SCREEN.height}x24`, '+extension', 'RANDR', '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] },
  );
  let exited = false;
  const display = await new Promise((resolve) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d.toString();
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    xvfb.on('exit', () => {
      exited = true;
      resolve(':none');
    });
  });
  return { xvfb, display, alive: () => !exited };
}

/** A minimal DevTools protocol client over the web view's debugging port. */
class DevTools {
  static async attach(match, what) {
    const target = await until(async () => {
      const list = await (await fetch(`http://127.0.0.1:${DEVTOOLS_PORT}/json/list`)).json();
      return list.find((t) => t.type === 'page' && match(t.url));
    }, what);
    const ws = new WebSocket(target.webSocketDebuggerUrl);
    await new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = () => reject(new Error(`cannot attach to ${target.url}`));
    });
    return new DevTools(ws, target.url);
  }

  constructor(ws, url) {
    this.ws = ws;
    this.url = url;
    this.next = 1;
    this.pending = new Map();
    ws.onmessage = (event) => {
      const msg = JSON.parse(event.data);
      const p = this.pending.get(msg.id);
      if (!p) return;
      this.pending.delete(msg.id);
      if (msg.error) p.reject(new Error(msg.error.message));
      else p.resolve(msg.result);
    };
  }

  send(method, params = {}) {
    const id = this.next++;
    this.ws.send(JSON.stringify({ id, method, params }));
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
  }

  async evaluate(expression) {
    const r = await this.send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) throw new Error(`page error: ${r.exceptionDetails.text}`);
    return r.result.value;
  }

  /** A real key press through the browser's input pipeline. */
  async press(key, code, keyCode, modifiers = 0) {
    const base = { key, code, windowsVirtualKeyCode: keyCode, nativeVirtualKeyCode: keyCode, modifiers };
    await this.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', ...base });
    if (key === 'Enter') await this.send('Input.dispatchKeyEvent', { type: 'char', text: '\r', ...base });
    await this.send('Input.dispatchKeyEvent', { type: 'keyUp', ...base });
  }

  close() {
    this.ws.close();
  }
}

/** Polls until `probe` gives a truthy value; the limit only guards against a hang. */
async function until(probe, what, limitMs = 60000) {
  const end = Date.now() + limitMs;
  let last;
  for (;;) {
    try {
      const v = await probe();
      if (v) return v;
      last = v;
    } catch (e) {
      last = e.message;
    }
    if (Date.now() > end) throw new Error(`gave up waiting for ${what} (last: ${JSON.stringify(last)})`);
    await sleep(150);
  }
}

const failures = [];
function check(cond, what) {
  console.log(`${cond ? 'ok  ' : 'FAIL'} ${what}`);
  if (!cond) failures.push(what);
}

async function main() {
  mkdirSync(out, { recursive: true });
  const home = mkdtempSync(join(tmpdir(), 'velanto-ui-home-'));
  const { xvfb, display } = await startXvfb();
  console.log(`X display ${display}`);
  const env = {
    ...process.env,
    DISPLAY: display,
    HOME: home,
    XDG_RUNTIME_DIR: home,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${DEVTOOLS_PORT}`,
  };
  const x = (cmd, ...a) => spawnSync(cmd, a, { env, encoding: 'utf8' });
  const pixel = (file, px, py) =>
    x('convert', file, '-format', `%[pixel:p{${Math.round(px)},${Math.round(py)}}]`, 'info:').stdout.trim();
  const visibleWindow = (title) => x('xdotool', 'search', '--onlyvisible', '--name', title).stdout.trim() !== '';
  const mainWindowOrigin = () => {
    const id = x('xdotool', 'search', '--onlyvisible', '--name', '^Soporte de Velanto$').stdout.trim().split('\n')[0];
    const geo = x('xdotool', 'getwindowgeometry', id).stdout;
    const m = /Position: (\d+),(\d+)/.exec(geo);
    return m ? { x: Number(m[1]), y: Number(m[2]) } : null;
  };
  /**
   * The page can be ahead of what the window shows, so a state's screenshot
   * is retaken until the element's own colour is on the X screen at the
   * element's place (the window's origin plus the element's box).
   */
  const shotShowing = async (name, selector, colour) => {
    const file = join(out, name);
    const box = await main.evaluate(
      `(() => { const r = document.querySelector(${JSON.stringify(selector)})?.getBoundingClientRect(); return r && { x: r.left, y: r.top + r.height / 2 }; })()`,
    );
    let seen = '';
    await until(() => {
      const origin = mainWindowOrigin();
      if (!origin || !box) return false;
      if (x('import', '-window', 'root', file).status !== 0) return false;
      seen = pixel(file, origin.x + box.x + 6, origin.y + box.y);
      return seen === colour;
    }, `${selector} on screen in ${colour}`, 15000).catch(() => {});
    check(seen === colour, `${name}: ${selector} shown on screen (${seen})`);
    return file;
  };

  let program;
  let server;
  let main;
  let indicator;
  try {
    program = spawn(agent, [], { env, stdio: ['ignore', 'inherit', 'inherit'] });
    program.on('exit', (code, signal) => {
      if (code !== null || signal) console.log(`program ended: ${code ?? signal}`);
    });

    main = await DevTools.attach((url) => !url.includes('view=indicator'), 'the main page');
    indicator = await DevTools.attach((url) => url.includes('view=indicator'), 'the indicator page');
    const text = (sel) => main.evaluate(`document.querySelector(${JSON.stringify(sel)})?.textContent ?? null`);

    // 1. Nothing listens on the default server yet.
    await until(() => text('.banner-error'), 'the registration failure');
    check((await text('.status-line')) === 'Sin conexión con el servidor', 'no server: status line "Sin conexión con el servidor"');
    check(
      (await text('.panel p.muted:nth-of-type(2)')) ===
        'Este código ya venció o fue usado. Genera uno nuevo si todavía necesitas ayuda.',
      'no server: the expired notice with the new-code button',
    );
    check((await text('.code-display')) === null, 'no server: no code shown');
    console.log(`     error banner: ${await text('.banner-error')}`);
    await shotShowing('01-no-server.png', '.banner-error', 'srgb(254,226,226)');

    // 2. The scripted server comes up; the person asks for a new code.
    server = await startScriptedServer({ port: 8443 });
    await main.evaluate(`[...document.querySelectorAll('button')].find((b) => b.textContent === 'Generar nuevo código').click()`);
    await until(async () => (await text('.status-line')) === 'Conectado y en espera de solicitud', 'the connected code card');
    const auth = await server.waitFor('auth');
    check(JSON.stringify(auth) === '{"type":"auth","role":"agent","session_id":"sess-1","token":"secret-1"}', 'auth first, in order');
    check((await text('.code-display')) === 'ABCD-2345', 'code shown as ABCD-2345');
    check(/^Vence en (10:00|09:5\d)$/.test(await text('.code-meta')), `countdown "${await text('.code-meta')}"`);
    check((await text('.banner-error')) === null, 'the error banner is gone');
    await shotShowing('02-code.png', '.code-display', 'srgb(239,246,255)');

    // 3. A technician asks for access.
    server.send({ type: 'consent_request', session_id: 'sess-1', actor_type: 'technician', actor_name: 'Ana Pérez' });
    await until(() => text('.modal-backdrop'), 'the consent dialog');
    check((await text('.consent-who')) === 'Ana Pérez quiere conectarse a este equipo.', 'dialog names the actor');
    check((await text('.pill-info')) === 'Técnico humano', 'dialog labels a human technician');
    check(
      (await main.evaluate('document.activeElement?.className')) === 'modal-card',
      'dialog holds the focus on its card, not on Allow',
    );
    await shotShowing('03-consent.png', '.btn-allow', 'srgb(21,128,61)');

    // A stray Enter answers nothing; Tab reaches Allow, Enter presses it.
    await main.press('Enter', 'Enter', 13);
    await sleep(300);
    check((await text('.modal-backdrop')) !== null, 'a stray Enter leaves the dialog open');
    check(!server.messages.some((m) => m.type === 'consent_decision'), 'a stray Enter sends no decision');
    await main.press('Tab', 'Tab', 9);
    check((await main.evaluate('document.activeElement?.textContent')) === 'Permitir', 'Tab reaches Allow');
    await until(() => main.evaluate(`!!document.querySelector('.btn-allow:not([aria-disabled])')`), 'Allow to take presses');
    await main.press('Enter', 'Enter', 13);

    // 4. Active: the panel, the decision with the key, and the indicator bar.
    await until(() => text('.panel-active'), 'the active panel');
    const decision = await server.waitFor('consent_decision');
    check(decision.accepted === true && decision.e2ee_public_key_jwk?.crv === 'P-256', 'consent_decision true with the public key');
    check(
      (await text('.panel-active p')) === 'Conectado con: Ana Pérez',
      'active panel reads "Conectado con: Ana Pérez"',
    );
    await until(
      async () => (await indicator.evaluate(`document.querySelector('.indicator-text')?.textContent`))?.includes('Ana Pérez'),
      'the indicator naming the actor',
    );
    await until(() => visibleWindow('^Sesión activa'), 'the indicator window to show').catch(() => {});
    check(visibleWindow('^Sesión activa'), 'indicator window visible');
    const active = await shotShowing('04-active.png', '.panel-active', 'srgb(254,242,242)');
    const ix = Math.floor(Math.max(0, SCREEN.width - 440) / 2);
    check(pixel(active, ix + 3, 12 + 3) === 'srgb(153,27,27)', `indicator bar red at its place (${pixel(active, ix + 3, 12 + 3)})`);
    x('convert', active, '-crop', `440x64+${ix}+12`, join(out, '06-indicator.png'));

    // 5. The server ends the session.
    server.send({ type: 'session_ended', ended_by: 'technician', reason: 'max_duration' });
    await until(() => text('.banner-info'), 'the end banner');
    check((await text('.banner-info')) === 'La sesión alcanzó el tiempo máximo permitido.', 'end banner for max_duration');
    check((await text('.panel-active')) === null, 'active panel gone');
    check((await text('.code-display')) === null, 'code dropped after the end');
    await until(() => !visibleWindow('^Sesión activa'), 'the indicator window to hide').catch(() => {});
    check(!visibleWindow('^Sesión activa'), 'indicator window hidden');
    await shotShowing('05-ended.png', '.banner-info', 'srgb(224,242,254)');

    // 6. A new code, a bot this time, and the person cuts from the indicator
    //    bar with a real pointer click.
    await main.evaluate(`[...document.querySelectorAll('button')].find((b) => b.textContent === 'Generar nuevo código').click()`);
    await until(async () => (await text('.status-line')) === 'Conectado y en espera de solicitud' && (await text('.code-display')), 'a second code');
    server.send({ type: 'consent_request', session_id: 'sess-2', actor_type: 'bot', actor_name: 'Bot de pruebas' });
    await until(() => text('.modal-backdrop'), 'the second consent dialog');
    check((await text('.pill-info')) === 'Bot automatizado de soporte', 'dialog labels a bot');
    await until(() => main.evaluate(`!!document.querySelector('.btn-allow:not([aria-disabled])')`), 'Allow to take presses');
    await main.evaluate(`document.querySelector('.btn-allow').click()`);
    await until(() => visibleWindow('^Sesión activa'), 'the indicator for the bot');
    await until(
      async () => (await indicator.evaluate(`document.querySelector('.indicator-text')?.textContent`))?.includes('Bot de pruebas'),
      'the indicator naming the bot',
    );
    const button = await indicator.evaluate(
      `(() => { const r = document.querySelector('.btn-cut-indicator').getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`,
    );
    x('xdotool', 'mousemove', String(Math.round(ix + button.x)), String(Math.round(12 + button.y)), 'click', '1');
    const cut = await server.waitFor((m) => m.type === 'end_session');
    check(JSON.stringify(cut) === '{"type":"end_session","session_id":"sess-2","reason":"client_cut"}', 'the indicator cut sends end_session');
    await until(() => text('.banner-info'), 'the cut banner');
    check(
      (await text('.banner-info')) === 'Cortaste la sesión. El acceso remoto se detuvo de inmediato.',
      'cut banner in the main window',
    );
    await until(() => !visibleWindow('^Sesión activa'), 'the indicator window to hide after the cut').catch(() => {});
    check(!visibleWindow('^Sesión activa'), 'indicator window hidden after the cut');
    await shotShowing('07-cut-from-indicator.png', '.banner-info', 'srgb(224,242,254)');
  } catch (error) {
    failures.push(error.message);
    console.log(`FAIL ${error.message}`);
    x('import', '-window', 'root', join(out, 'failure.png'));
  } finally {
    main?.close();
    indicator?.close();
    await server?.close();
    if (program && program.exitCode === null) {
      program.kill('SIGTERM');
      await Promise.race([new Promise((r) => program.once('exit', r)), sleep(5000)]);
      if (program.exitCode === null) program.kill('SIGKILL');
    }
    xvfb.kill('SIGTERM');
    rmSync(home, { recursive: true, force: true });
  }
  console.log(failures.length === 0 ? `all states shown; screenshots in ${out}` : `${failures.length} check(s) failed`);
  return failures.length === 0 ? 0 : 1;
}

process.exit(await main());
