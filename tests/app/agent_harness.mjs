// What the program tests share: an X server of their own, child processes that
// die with the test, the DevTools connection to the agent's two pages, X window
// queries, and a stand-in support server whose messages the test scripts.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, existsSync, rmSync, writeFileSync, chmodSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startScriptedServer } from '../ui-states/scripted-server.mjs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(what, fn, tries = 600, everyMs = 50) {
  let last;
  for (let i = 0; i < tries; i++) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(everyMs);
  }
  throw new Error(`gave up waiting for ${what}: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
}

export async function freePort() {
  const server = createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

function freeDisplay() {
  for (let n = 420; n < 700; n++) if (!existsSync(`/tmp/.X11-unix/X${n}`) && !existsSync(`/tmp/.X${n}-lock`)) return n;
  throw new Error('no free display');
}

/** One checked step; failures are reported and counted, the run goes on. */
export function checker() {
  const results = [];
  const check = async (name, fn) => {
    try {
      await fn();
      results.push([name, true]);
      console.log(`ok - ${name}`);
    } catch (e) {
      results.push([name, false]);
      console.log(`not ok - ${name}\n  ${String(e && e.stack ? e.stack : e).split('\n').slice(0, 8).join('\n  ')}`);
    }
  };
  const summary = () => {
    const failed = results.filter(([, ok]) => !ok).length;
    console.log(`${results.length - failed} passed, ${failed} failed`);
    return failed;
  };
  return { check, summary };
}

/** Starts a child whose standard error is kept and whose end can be awaited; it joins `children` for the cleanup. */
export function spawnTracked(children, cmd, args, options = {}) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  child.stderrText = '';
  child.stderr.on('data', (d) => (child.stderrText += d));
  child.stdout.on('data', () => {});
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  children.push(child);
  return child;
}

/** A work folder, an Xvfb, a recorder in place of the system's URL handler. */
export async function startX({ width = 1920, height = 1080 } = {}) {
  const work = mkdtempSync(join(tmpdir(), 'velanto-shell-'));
  const children = [];
  const display = `:${freeDisplay()}`;
  const env = { ...process.env, DISPLAY: display };
  delete env.QTWEBENGINE_REMOTE_DEBUGGING;
  const start = (cmd, args, extraEnv = {}) => spawnTracked(children, cmd, args, { env: { ...env, ...extraEnv } });
  // -noreset: otherwise the server resets as its last client leaves (the
  // readiness probe below), and a client connecting meanwhile is refused.
  start('Xvfb', [display, '-screen', '0', `${width}x${height}x24`, '+extension', 'RANDR', '-nolisten', 'tcp', '-noreset']);
  const x = (cmd, ...args) => execFileSync(cmd, args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  await until('the X server', () => x('xdpyinfo').length > 0);

  const fakeBin = join(work, 'bin');
  const opened = join(work, 'opened.txt');
  mkdirSync(fakeBin, { recursive: true });
  writeFileSync(join(fakeBin, 'xdg-open'), `#!/bin/sh\necho "$1" >> '${opened}'\n`);
  chmodSync(join(fakeBin, 'xdg-open'), 0o755);

  const stop = () => {
    for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    rmSync(work, { recursive: true, force: true });
  };
  return { work, display, env, start, x, fakeBin, opened, stop };
}

// --- DevTools protocol -------------------------------------------------------
export class Page {
  constructor(url) {
    this.url = url;
    this.ws = new WebSocket(url);
    this.nextId = 1;
    this.pending = new Map();
    this.ws.onmessage = (m) => {
      const msg = JSON.parse(m.data);
      const p = this.pending.get(msg.id);
      if (p) {
        this.pending.delete(msg.id);
        msg.error ? p.reject(new Error(msg.error.message)) : p.resolve(msg.result);
      }
    };
    this.ws.onclose = () => {
      for (const p of this.pending.values()) p.reject(new Error('DevTools connection closed'));
      this.pending.clear();
    };
    // Settles when the page's target goes away (or the program does).
    this.closed = new Promise((r) => this.ws.addEventListener('close', r));
    this.opened = new Promise((r, j) => {
      this.ws.onopen = r;
      this.ws.onerror = j;
    });
  }
  async send(method, params = {}) {
    await this.opened;
    const id = this.nextId++;
    this.ws.send(JSON.stringify({ id, method, params }));
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
  }
  /** Evaluates an expression (awaiting promises); answers its JSON value. */
  async eval(expression, userGesture = true) {
    const r = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true, userGesture });
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text);
    return r.result.value;
  }
  close() {
    try {
      this.ws.close();
    } catch {}
  }
}

export async function targets(port) {
  const res = await fetch(`http://127.0.0.1:${port}/json/list`);
  return (await res.json()).filter((t) => t.type === 'page');
}

/** The agent's two pages, by role, each with its bridge ready. */
export async function connectPages(port) {
  const list = await until('both pages', async () => {
    const t = await targets(port);
    return t.length === 2 && t.every((p) => p.url.startsWith('app://velanto/')) ? t : null;
  }, 1800);
  const main = new Page(list.find((p) => !p.url.includes('view=indicator')).webSocketDebuggerUrl);
  const indicator = new Page(list.find((p) => p.url.includes('view=indicator')).webSocketDebuggerUrl);
  for (const page of [main, indicator])
    await until('the bridge', async () => {
      const seen = await page.eval('[typeof window.__VELANTO_SHELL__, document.readyState, location.href]');
      if (seen[0] === 'object' && seen[1] === 'complete') return true;
      throw new Error(seen.join(' '));
    });
  return { main, indicator };
}

export async function startAgent(X, agent, extraEnv = {}) {
  const port = await freePort();
  const proc = X.start(agent, [], {
    PATH: `${X.fakeBin}:${process.env.PATH}`,
    QTWEBENGINE_REMOTE_DEBUGGING: String(port),
    ...extraEnv,
  });
  const { main, indicator } = await connectPages(port);
  return { proc, port, main, indicator };
}

/** An invoke through a page's own bridge: {ok, value} or {ok: false, error}. */
export const call = (page, name, args = {}) =>
  page.eval(`window.__VELANTO_SHELL__.invoke(${JSON.stringify(name)}, ${JSON.stringify(args)})
     .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error, type: typeof error }))`);

// --- X windows -----------------------------------------------------------------
/** Window ids xdotool finds (it answers a search that finds nothing with a failure status). */
export function search(X, ...args) {
  try {
    return X.x('xdotool', 'search', ...args).trim().split('\n').filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

export function windowByName(X, pattern) {
  return search(X, '--name', pattern)[0] ?? null;
}

export function geometry(X, id) {
  const info = X.x('xwininfo', '-id', String(id));
  const num = (label) => Number(info.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  return {
    x: num('Absolute upper-left X'),
    y: num('Absolute upper-left Y'),
    width: num('Width'),
    height: num('Height'),
    mapped: /Map State: IsViewable/.test(info),
  };
}

/** Screen position of the centre of the element `selector` of a page shown in window `id`. */
export async function screenPoint(X, page, id, selector) {
  const r = await page.eval(`(() => { const e = document.querySelector(${JSON.stringify(selector)});
    if (!e) return null; const b = e.getBoundingClientRect(); return [b.x + b.width / 2, b.y + b.height / 2]; })()`);
  if (!r) throw new Error(`no ${selector} on the page`);
  const g = geometry(X, id);
  return [Math.round(g.x + r[0]), Math.round(g.y + r[1])];
}

/** Top-level windows, bottom to top, as the X server has them. */
export function stack(X, helper) {
  return X.x(helper, 'stack').trim().split('\n').map((l) => {
    const [id, state] = l.split(' ');
    return { id: Number(id), mapped: state === 'mapped' };
  });
}

// --- the tray ------------------------------------------------------------------
/**
 * A tray host (trayer) on the top edge, and the program's tray menu opened
 * with a real click on its icon and worked with the keyboard.
 */
export function startTray(X, helper, align = 'left') {
  const host = X.start('trayer', ['--edge', 'top', '--align', align, '--widthtype', 'request', '--height', '32',
    '--SetDockType', 'false', '--SetPartialStrut', 'false', '--transparent', 'false', '--expand', 'false']);
  const icon = () => {
    const shown = search(X, '--class', 'trayer').map((id) => ({ id, ...geometry(X, id) })).filter((g) => g.mapped && g.width >= 16);
    return shown.length ? shown[0] : null;
  };
  let menuId = null;
  let clicks = 0;
  /** Resolves once the menu's window is mapped: it takes keys from then on. */
  const openMenu = async (button) => {
    const at = await until('the tray icon', icon);
    if (menuId !== null) await until('the last menu to close', () => !stack(X, helper).some((w) => w.id === menuId && w.mapped));
    const shown = new Set(stack(X, helper).filter((w) => w.mapped).map((w) => w.id));
    // Two clicks at one spot within the double-click time are a double
    // click, which opens no menu: each click lands 10 pixels from the last.
    const x = at.x + (clicks++ % 2 ? 13 : 3);
    X.x('xdotool', 'mousemove', String(x), String(at.y + at.height / 2), 'click', String(button));
    // Qt may make a new window for each opening: the menu is the one that
    // was not on screen before the click.
    menuId = await until('the tray menu', () => stack(X, helper).find((w) => w.mapped && !shown.has(w.id))?.id);
  };
  /** The item `downs` places down the menu, chosen with Return. */
  const choose = (downs) => {
    for (let i = 0; i < downs; i++) X.x('xdotool', 'key', 'Down');
    X.x('xdotool', 'key', 'Return');
  };
  return { host, icon, openMenu, choose };
}

// --- a stand-in support server ---------------------------------------------------
/**
 * The scripted server of the page-state tests with a fixed code, keeping the
 * registrations it handed out so a test can address the current one.
 */
export async function startSupportServer({ code = 'ABCD2345' } = {}) {
  const registrations = [];
  const server = await startScriptedServer({
    registration: (n) => {
      const registration = {
        session_id: `sess-${n}`,
        code,
        agent_secret: `secret-${n}`,
        ice_servers: [],
        expires_at: new Date(Date.now() + 600_000).toISOString(),
      };
      registrations.push(registration);
      return registration;
    },
  });
  return {
    url: server.url,
    messages: server.messages,
    registrations,
    send: (message) => server.send(message),
    /** Resolves once the agent of the `count`-th registration (by default the latest) authenticated. */
    authed: async (count = registrations.length) => {
      await until('the registration', () => registrations.length >= count);
      const { session_id } = registrations[count - 1];
      return server.waitFor((m) => m.type === 'auth' && m.session_id === session_id, 30000);
    },
    ofType: (type) => server.messages.filter((m) => m.type === type),
    /** Drops every agent's socket, as a lost connection would. */
    dropAgents: () => server.dropAgents(),
    close: () => server.close(),
  };
}

/** Points the main page at `url` through its own server form. */
export async function useServer(main, url) {
  await until('the server form', () => main.eval(`!!document.getElementById('server-url')`));
  await main.eval(`(() => { const i = document.getElementById('server-url');
    i.value = ${JSON.stringify(url)}; i.dispatchEvent(new Event('input', { bubbles: true }));
    i.form.requestSubmit(); return true; })()`);
}
