// The person's cut against a peer's input, on the real program under Xvfb.
// A consented bot queues long typing requests through the signaling socket
// (the page's real session path, a scripted server on loopback inside a
// private network namespace); a real X click on «Cortar sesión» in the
// indicator bar must disarm before the queued typing is done (the time it took
// is printed as a figure), and the X server must make no key event after it. Then arguments nested 100 000 levels deep are sent over the
// raw web channel: refused, and the program lives on.
// Usage: node --experimental-websocket cut_under_input_test.mjs <agent> <cut_watch>
// Exits 77 (skipped) where no network namespace can be made (not root).
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { runInsideNamespace } from '../ui-states/namespace.mjs';
import { startScriptedServer } from '../ui-states/scripted-server.mjs';

const INACTIVE = 'La sesión no está activa. No se pueden enviar acciones ni capturas.';
const [agent, watcher] = process.argv.slice(2).filter((a) => a !== '--inside');

if (!process.argv.includes('--inside')) {
  process.exit(runInsideNamespace('cut', fileURLToPath(import.meta.url), ['--experimental-websocket', '--no-warnings'], [agent, watcher]));
}

// ---- inside the namespace ------------------------------------------------------------

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, probe, limitMs = 60000) {
  const end = Date.now() + limitMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e.message;
    }
    if (Date.now() > end) throw new Error(`gave up waiting for ${what} (last: ${JSON.stringify(last)})`);
    await sleep(50);
  }
}

class Page {
  static async attach(port, match, what) {
    const target = await until(what, async () =>
      (await (await fetch(`http://127.0.0.1:${port}/json/list`)).json()).find((t) => t.type === 'page' && match(t.url)));
    const page = new Page(new WebSocket(target.webSocketDebuggerUrl));
    await new Promise((resolve, reject) => {
      page.ws.onopen = resolve;
      page.ws.onerror = () => reject(new Error(`cannot attach to ${target.url}`));
    });
    return page;
  }
  constructor(ws) {
    this.ws = ws;
    this.next = 1;
    this.pending = new Map();
    ws.onmessage = (event) => {
      const msg = JSON.parse(event.data);
      const p = this.pending.get(msg.id);
      if (!p) return;
      this.pending.delete(msg.id);
      msg.error ? p.reject(new Error(msg.error.message)) : p.resolve(msg.result);
    };
  }
  send(method, params = {}) {
    const id = this.next++;
    this.ws.send(JSON.stringify({ id, method, params }));
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
  }
  async eval(expression) {
    const r = await this.send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text);
    return r.result.value;
  }
}

const call = (page, name, args = {}) =>
  page.eval(`window.__VELANTO_SHELL__.invoke(${JSON.stringify(name)}, ${JSON.stringify(args)})
     .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }))`);

const results = [];
async function check(name, fn) {
  try {
    await fn();
    results.push(true);
    console.log(`ok - ${name}`);
  } catch (e) {
    results.push(false);
    console.log(`not ok - ${name}\n  ${String(e && e.stack ? e.stack : e).split('\n').slice(0, 6).join('\n  ')}`);
  }
}

const work = mkdtempSync(join(tmpdir(), 'velanto-cut-'));
const children = [];
const port = 9400 + (process.pid % 500);
let server;
let mainPage;
try {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '+extension', 'RANDR', '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  children.push(xvfb);
  const display = await new Promise((resolve) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
  });
  const env = { ...process.env, DISPLAY: display, HOME: work, XDG_RUNTIME_DIR: work,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` };
  const x = (cmd, ...a) => spawnSync(cmd, a, { env, encoding: 'utf8' }).stdout ?? '';
  await until('the X server', () => spawnSync('xdpyinfo', [], { env }).status === 0);

  server = await startScriptedServer({ port: 8443 });
  const program = spawn(agent, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  children.push(program);
  let programErr = '';
  program.stderr.on('data', (d) => (programErr += d));
  const exited = new Promise((resolve) => program.on('exit', (code, signal) => resolve({ code, signal })));
  const main = await Page.attach(port, (u) => !u.includes('view=indicator'), 'the main page');
  const indicator = await Page.attach(port, (u) => u.includes('view=indicator'), 'the indicator page');
  mainPage = main;
  for (const page of [main, indicator])
    await until('the bridge', () => page.eval('typeof window.__VELANTO_SHELL__ === "object"'), 90000);
  const text = (sel) => main.eval(`document.querySelector(${JSON.stringify(sel)})?.textContent ?? null`);

  // The page registers on its own with the server already up; a bot is
  // allowed in, as a person would allow it.
  await until('the connected code card', async () => (await text('.status-line')) === 'Conectado y en espera de solicitud', 90000);
  const sessionId = server.messages.filter((m) => m.type === 'auth').at(-1).session_id;
  server.send({ type: 'consent_request', session_id: sessionId, actor_type: 'bot', actor_name: 'Bot de pruebas' });
  await until('the consent dialog, its Allow taking presses', () => main.eval(`!!document.querySelector('.btn-allow:not([aria-disabled])')`));
  await main.eval(`document.querySelector('.btn-allow').click()`);
  await server.waitFor('consent_decision');
  await until('the guard to be armed', async () => (await call(indicator, 'get_active_session_meta')).value?.session_id === sessionId);
  const indicatorId = await until('the indicator window', () => x('xdotool', 'search', '--onlyvisible', '--name', '^Sesión activa').trim().split('\n')[0]);
  const at = /Absolute upper-left X:\s+(\d+)[\s\S]*Absolute upper-left Y:\s+(\d+)/.exec(x('xwininfo', '-id', indicatorId));
  const button = await indicator.eval(`(() => { const r = document.querySelector('.btn-cut-indicator').getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);

  await check('a long typing request does not hold the cut: disarmed with typing still queued, no key event after it', async () => {
    const watch = spawn(watcher, [indicatorId, String(Math.round(Number(at[1]) + button.x)),
      String(Math.round(Number(at[2]) + button.y)), '300', '1500'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    children.push(watch);
    const lines = [];
    createInterface({ input: watch.stdout }).on('line', (l) => lines.push(l));
    const watched = new Promise((resolve) => watch.on('exit', (code) => resolve(code)));
    await until('the watcher', () => lines.includes('ready'));

    // What a bot may queue: far too much at once (refused whole), then
    // paragraphs of ordinary size, many seconds of typing in all.
    const paragraph = 'el veloz murciélago hindú comía feliz cardillo y kiwi '.repeat(280).slice(0, 15000);
    server.send({ type: 'bot_request', req_id: 'huge', op: 'type', payload: { text: 'x'.repeat(500000) } });
    for (let i = 0; i < 6; i++) server.send({ type: 'bot_request', req_id: `p${i}`, op: 'type', payload: { text: paragraph } });

    assert.equal(await watched, 0, `the watcher: ${lines.join(' | ')}`);
    const unmap = Number(lines.find((l) => l.startsWith('unmap ')).split(' ')[1]);
    const after = Number(lines.find((l) => l.startsWith('after-unmap ')).split(' ')[1]);
    const between = Number(lines.find((l) => l.startsWith('keys-before-unmap ')).split(' ')[1]);
    // The time to disarm is a figure, not a verdict: on a loaded machine it
    // varies. That the cut did not wait for the typing is checked below: the
    // queued paragraphs come back cut short.
    console.log(`  (click to disarmed indicator: ${unmap.toFixed(1)} ms; key events between click and unmap: ${between}; after: ${after})`);
    assert.equal(after, 0, 'key events after the cut');
    assert.deepEqual(await call(indicator, 'get_active_session_meta'), { ok: true, value: null });
    const end = await server.waitFor((m) => m.type === 'end_session');
    assert.equal(end.reason, 'client_cut');

    // Every request gets its answer at once: the refused one, and the queued
    // paragraphs, cut short, as failures.
    const answers = await until('every bot answer', () => {
      const got = server.messages.filter((m) => m.type === 'bot_response');
      return got.length === 7 ? got : null;
    }, 5000);
    const byId = Object.fromEntries(answers.map((m) => [m.req_id, m]));
    assert.equal(byId.huge.ok, false);
    for (let i = 0; i < 6; i++) assert.equal(byId[`p${i}`].ok, false, `paragraph ${i} answered ${JSON.stringify(byId[`p${i}`])}`);
  });

  await check('arguments nested 100 000 levels deep are refused and the program lives on', async () => {
    // Spoken on the page's raw web-channel transport, beside its own client.
    const replies = await main.eval(`new Promise((resolve) => {
      const t = qt.webChannelTransport;
      const own = t.onmessage;
      const got = {};
      t.onmessage = (m) => {
        const msg = typeof m.data === 'string' ? JSON.parse(m.data) : m.data;
        if (!(msg.id >= 900000)) return own.call(t, m);
        got[msg.id] = msg.data;
        if (msg.id === 900000) {
          const invoke = msg.data.velantoShell.methods.find((x) => x[0] === 'invoke')[1];
          const deep = '['.repeat(100000) + ']'.repeat(100000);
          t.send(JSON.stringify({ type: 6, object: 'velantoShell', method: invoke,
            args: ['approve_session', '{"sessionId":' + deep + ',"actorName":"x"}'], id: 900001 }));
          // The same depth as the channel's own JSON: its reader refuses it.
          t.send('{"type":6,"object":"velantoShell","method":' + invoke + ',"args":["approve_session",'
            + deep + '],"id":900002}');
          t.send(JSON.stringify({ type: 6, object: 'velantoShell', method: invoke,
            args: ['get_active_session_meta', '{}'], id: 900003 }));
        }
        if (900003 in got) { t.onmessage = own; resolve(got); }
      };
      t.send(JSON.stringify({ type: 3, id: 900000 }));
      setTimeout(() => { t.onmessage = own; resolve(got); }, 10000);
    })`);
    assert.deepEqual(replies[900001], [false, 'command approve_session: the arguments are nested too deeply']);
    assert.equal(900002 in replies, false);
    assert.deepEqual(replies[900003], [true, 'null']);
    assert.equal(program.exitCode, null, `the program ended: ${programErr.slice(-500)}`);
    assert.deepEqual(await call(main, 'get_platform_info'), { ok: true, value: { os: 'linux' } });
    // Through the page's own bridge, as deep as its JSON writer goes.
    const deepObject = await main.eval(`window.__VELANTO_SHELL__.invoke('approve_session',
        { sessionId: JSON.parse('['.repeat(5000) + ']'.repeat(5000)), actorName: 'x' })
      .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }))`);
    assert.deepEqual(deepObject, { ok: false, error: 'command approve_session: the arguments are nested too deeply' });
    assert.deepEqual(await call(main, 'get_active_session_meta'), { ok: true, value: null });
  });
  void exited;
} catch (e) {
  results.push(false);
  console.log(`not ok - setup\n  ${String(e && e.stack ? e.stack : e).split('\n').slice(0, 6).join('\n  ')}`);
  console.log(`  server heard: ${JSON.stringify(server?.messages.map((m) => m.type))}`);
  if (mainPage) console.log(`  main page shows: ${await mainPage.eval('document.body.innerText').catch((err) => err.message)}`);
} finally {
  await server?.close();
  for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  rmSync(work, { recursive: true, force: true });
}
const failed = results.filter((ok) => !ok).length;
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
