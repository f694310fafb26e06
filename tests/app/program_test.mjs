// The real program under its own Xvfb: windows, the guard through the page's
// bridge, the indicator, links that never leave the app, the link opener, a
// reload, the display scale, the tray, and the exit statuses.
// Usage: node --experimental-websocket program_test.mjs <agent> <x11_helper>
import { spawn } from 'node:child_process';
import { readFileSync, existsSync } from 'node:fs';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';
import {
  call, checker, geometry as geometryOf, search as searchOf, sleep, stack as stackOf, startAgent as startAgentOn, startTray, startX,
  until, windowByName as windowByNameOf,
} from './agent_harness.mjs';

const [agent, helper] = process.argv.slice(2);
const INACTIVE = 'La sesión no está activa. No se pueden enviar acciones ni capturas.';
const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self' http: https: ws: wss:; " +
  "img-src 'self' data: blob:; media-src 'self' blob:; object-src 'none';";

// One X server for the whole run; the system's URL handler is replaced by a
// recorder, so nothing leaves the machine.
const X = await startX();
const { x, opened } = X;
const { check, summary } = checker();

const recordEvents = (page) =>
  page.eval(`(window.__seen = [], Promise.all(['velanto-indicator-update', 'velanto-cut-session'].map((n) =>
     window.__VELANTO_SHELL__.listen(n, (e) => window.__seen.push([n, e.payload]))))).then(() => true)`);
const seen = (page) => page.eval('window.__seen');

const search = (...args) => searchOf(X, ...args);
const windowByName = (pattern) => windowByNameOf(X, pattern);
const geometry = (id) => geometryOf(X, id);
const stack = () => stackOf(X, helper);
const startAgent = (extraEnv = {}) => startAgentOn(X, agent, extraEnv);

try {
  await check('a start-up failure exits with 101 and says so', async () => {
    const proc = X.start(agent, [], { DISPLAY: ':4095' });
    const { code } = await proc.exited;
    assert.equal(code, 101);
    assert.match(proc.stderrText, /error al iniciar Velanto Soporte/);
  });

  const { proc, port, main, indicator } = await startAgent();
  const mainId = await until('the main window', () => windowByName('^Soporte de Velanto$'));
  const indicatorId = await until('the indicator window', () => windowByName('activa'));

  await check('windows at start: main visible and centred, indicator hidden and fixed', async () => {
    assert.deepEqual(geometry(mainId), { x: 690, y: 180, width: 540, height: 720, mapped: true });
    assert.equal(x('xprop', '-id', String(mainId), '_NET_WM_NAME').trim(), '_NET_WM_NAME(UTF8_STRING) = "Soporte de Velanto"');
    assert.match(x('xprop', '-id', String(mainId), 'WM_NORMAL_HINTS'), /minimum size: 460 by 580/);
    const ind = geometry(indicatorId);
    assert.equal(ind.mapped, false);
    assert.deepEqual([ind.width, ind.height], [440, 64]);
    assert.equal(x('xprop', '-id', String(indicatorId), '_NET_WM_NAME').trim(),
      '_NET_WM_NAME(UTF8_STRING) = "Sesión activa — Soporte de Velanto"');
    const hints = x('xprop', '-id', String(indicatorId), 'WM_NORMAL_HINTS');
    assert.match(hints, /minimum size: 440 by 64/);
    assert.match(hints, /maximum size: 440 by 64/);
    // no frame: the window asks for no decorations
    assert.match(x('xprop', '-id', String(indicatorId), '_MOTIF_WM_HINTS'), /= 0x2, 0x1, 0x0/);
    assert.match(x('xprop', '-id', String(indicatorId), '_NET_WM_WINDOW_TYPE'), /_NET_WM_WINDOW_TYPE_UTILITY/);
    assert.match(x('xprop', '-id', String(indicatorId), '_NET_WM_STATE'), /_NET_WM_STATE_SKIP_TASKBAR/);
    assert.doesNotMatch(x('xprop', '-id', String(mainId), '_NET_WM_STATE'), /SKIP_TASKBAR/);
  });

  await check('every served page carries the exact content-security policy first in its head', async () => {
    for (const page of [main, indicator]) {
      assert.equal(await page.eval(`document.head.firstElementChild.getAttribute('http-equiv')`), 'Content-Security-Policy');
      assert.equal(await page.eval(`document.head.firstElementChild.getAttribute('content')`), CSP);
    }
    assert.equal(await main.eval('window.isSecureContext && !!crypto.subtle'), true);
  });

  await recordEvents(main);
  await recordEvents(indicator);

  await check('before any approval the guard is inactive', async () => {
    assert.deepEqual(await call(indicator, 'get_active_session_meta'), { ok: true, value: null });
    assert.deepEqual(await call(main, 'capture_screen_frame', {}), { ok: false, error: INACTIVE, type: 'string' });
    assert.deepEqual(await call(main, 'apply_remote_input', { command: { type: 'mouse_move', x: 1, y: 1 } }),
      { ok: false, error: INACTIVE, type: 'string' });
    const bad = await call(main, 'capture_screen_frame', { quality: 300 });
    assert.equal(bad.ok, false);
    assert.match(bad.error, /capture_screen_frame/);
    assert.match(bad.error, /quality/);
    const unknown = await call(main, 'capture_screen');
    assert.equal(unknown.ok, false);
    assert.match(unknown.error, /capture_screen/);
    assert.deepEqual(await call(main, 'get_platform_info'), { ok: true, value: { os: 'linux' } });
    assert.deepEqual(await call(main, 'check_permissions'),
      { ok: true, value: { os: 'linux', screen_recording: true, accessibility: true, all_granted: true } });
    assert.deepEqual(await call(main, 'check_windows_uac'), { ok: true, value: false });
    assert.deepEqual(await call(main, 'open_macos_privacy_pane', { pane: 'accessibility' }), { ok: true, value: null });
  });

  const meta = { session_id: 's-1', actor_name: 'Ana' };
  await check('approve_session shows the indicator on top at the formula position and tells both pages', async () => {
    assert.deepEqual(await call(main, 'approve_session', { sessionId: 's-1', actorName: 'Ana' }), { ok: true, value: null });
    await until('the indicator to show', () => geometry(indicatorId).mapped);
    // 1920 wide primary monitor: x = (1920 - 440) / 2
    assert.deepEqual(geometry(indicatorId), { x: 740, y: 12, width: 440, height: 64, mapped: true });
    const order = stack().filter((w) => w.mapped).map((w) => w.id);
    assert.equal(order.at(-1), indicatorId, 'the indicator is the topmost mapped window');
    assert.ok(order.indexOf(mainId) < order.indexOf(indicatorId));
    const state = x('xprop', '-id', String(indicatorId), '_NET_WM_STATE');
    assert.match(state, /_NET_WM_STATE_ABOVE/);
    assert.match(state, /_NET_WM_STATE_SKIP_TASKBAR/);
    for (const page of [main, indicator])
      await until('the update event', async () => JSON.stringify(await seen(page)) === JSON.stringify([['velanto-indicator-update', meta]]));
    assert.deepEqual(await call(indicator, 'get_active_session_meta'), { ok: true, value: meta });
    // the guarded commands now run, with their results in member order
    const frame = await call(main, 'capture_screen_frame', { maxWidth: 640, quality: 50 });
    assert.equal(frame.ok, true, frame.error);
    assert.deepEqual(Object.keys(frame.value), ['width', 'height', 'monitor_width', 'monitor_height', 'content_type', 'data_base64']);
    assert.deepEqual([frame.value.width, frame.value.height, frame.value.monitor_width, frame.value.monitor_height, frame.value.content_type],
      [640, 360, 1920, 1080, 'image/jpeg']);
    assert.match(frame.value.data_base64, /^\/9j\//);
  });

  await check('end_session_guard hides the indicator and announces null', async () => {
    assert.deepEqual(await call(indicator, 'end_session_guard'), { ok: true, value: null });
    await until('the indicator to hide', () => !geometry(indicatorId).mapped);
    for (const page of [main, indicator])
      await until('the null event', async () => JSON.stringify((await seen(page)).at(-1)) === JSON.stringify(['velanto-indicator-update', null]));
    assert.deepEqual(await call(main, 'get_active_session_meta'), { ok: true, value: null });
    assert.deepEqual(await call(main, 'capture_screen_frame', {}), { ok: false, error: INACTIVE, type: 'string' });
  });

  await check("a page's emit reaches both pages; unlisten stops delivery", async () => {
    // The main page answers a cut by ending the guard, whose own event may
    // follow at once: look for the cut among what arrived since the emit.
    const start = await Promise.all([main, indicator].map(async (page) => (await seen(page)).length));
    await indicator.eval(`window.__VELANTO_SHELL__.emit('velanto-cut-session', {}).then(() => true)`);
    for (const [i, page] of [main, indicator].entries())
      await until('the emitted event', async () => (await seen(page)).slice(start[i])
        .some((e) => JSON.stringify(e) === JSON.stringify(['velanto-cut-session', {}])));
    const before = (await seen(main)).length;
    await main.eval(`window.__VELANTO_SHELL__.listen('velanto-x', () => window.__seen.push('x'))
      .then((id) => window.__VELANTO_SHELL__.unlisten('velanto-x', id))
      .then(() => window.__VELANTO_SHELL__.listen('velanto-y', () => window.__seen.push('y'))).then(() => true)`);
    await indicator.eval(`window.__VELANTO_SHELL__.emit('velanto-x', 1).then(() => window.__VELANTO_SHELL__.emit('velanto-y', 1)).then(() => true)`);
    // Events reach a page in the order they were sent: once the later one is
    // heard, the unlistened handler would have run.
    await until('the later event', async () => (await seen(main)).slice(before).includes('y'));
    assert.deepEqual((await seen(main)).slice(before).filter((e) => e === 'x' || e === 'y'), ['y'], 'an unlistened handler still ran');
  });

  await check('a page cannot move, resize or close its window', async () => {
    // The page's requests reach the program in the order it made them, and
    // the program's answers reach the X server in order too: once the
    // indicator, shown by an invoke made after the requests, is mapped, a
    // move, resize or close of the main window would already be on screen.
    await main.eval(`(window.moveTo(0, 0), window.resizeTo(100, 100), window.close(),
      window.__VELANTO_SHELL__.invoke('approve_session', { sessionId: 's-m', actorName: 'Ana' })).then(() => true)`);
    await until('the indicator to show', () => geometry(indicatorId).mapped);
    assert.deepEqual(geometry(mainId), { x: 690, y: 180, width: 540, height: 720, mapped: true });
    assert.deepEqual(await call(main, 'end_session_guard'), { ok: true, value: null });
    await until('the indicator to hide', () => !geometry(indicatorId).mapped);
  });

  await check('reloading the main page ends the session it carried', async () => {
    assert.deepEqual(await call(main, 'approve_session', { sessionId: 's-r', actorName: 'Ana' }), { ok: true, value: null });
    await until('the indicator to show', () => geometry(indicatorId).mapped);
    await main.send('Page.reload');
    await until('the indicator to hide', () => !geometry(indicatorId).mapped);
    assert.deepEqual(await call(indicator, 'get_active_session_meta'), { ok: true, value: null });
    assert.deepEqual((await seen(indicator)).at(-1), ['velanto-indicator-update', null]);
    await until('the bridge after the reload', () => main.eval('typeof window.__VELANTO_SHELL__ === "object"'));
    await until('the reloaded page', async () => (await main.eval('document.readyState')) === 'complete');
    assert.deepEqual(await call(main, 'get_active_session_meta'), { ok: true, value: null });
  });

  await check('link clicks: new-window web links go to the system browser, file: never, plain links stay', async () => {
    await main.eval(`(() => {
      const add = (id, href, target) => { const a = document.createElement('a'); a.id = id; a.href = href;
        if (target) a.target = target; a.textContent = id; a.style.cssText = 'position:fixed;left:10px;top:' + (10 + 30 * document.querySelectorAll('a[id^=t]').length) + 'px;z-index:99999;font-size:20px;background:#fff';
        document.body.appendChild(a); };
      add('t1', 'https://soporte.velanto.com/ayuda', '_blank');
      add('t2', 'file:///etc/hostname', '_blank');
      return true; })()`);
    const clickOn = async (id, modifiers = 0) => {
      const r = await main.eval(`(() => { const b = document.getElementById('${id}').getBoundingClientRect(); return [b.x + 5, b.y + 5]; })()`);
      for (const type of ['mousePressed', 'mouseReleased'])
        await main.send('Input.dispatchMouseEvent', { type, x: r[0], y: r[1], button: 'left', clickCount: 1, modifiers });
    };
    // The file: link is clicked first: once the web link that follows has
    // reached the system browser, the file: one would have too.
    await clickOn('t2');
    await clickOn('t1');
    await until('the system browser to be asked', () => existsSync(opened) && readFileSync(opened, 'utf8').includes('https://'));
    assert.deepEqual(readFileSync(opened, 'utf8').trim().split('\n'), ['https://soporte.velanto.com/ayuda']);
    assert.equal(await main.eval('location.href'), 'app://velanto/index.html', 'the window did not follow the links');
  });

  await check('at a display scale of 2 the indicator keeps its physical place: positions are divided by the ratio', async () => {
    // The same row as at scale 1 (x = (1920 - 440) / 2, y = 12 in physical
    // pixels); the window itself is drawn twice as large.
    const scaled = await startAgent({ QT_SCALE_FACTOR: '2' });
    try {
      assert.deepEqual(await call(scaled.indicator, 'approve_session', { sessionId: 's-x2', actorName: 'Ana' }), { ok: true, value: null });
      const id = await until('its indicator to show', () =>
        search('--all', '--onlyvisible', '--pid', String(scaled.proc.pid), '--name', 'activa')[0] ?? null);
      assert.deepEqual(geometry(id), { x: 740, y: 12, width: 880, height: 128, mapped: true });
      const frame = await call(scaled.main, 'capture_screen_frame', { maxWidth: 640, quality: 50 });
      assert.equal(frame.ok, true, frame.error);
      assert.deepEqual([frame.value.monitor_width, frame.value.monitor_height], [1920, 1080]);
    } finally {
      scaled.main.close();
      scaled.indicator.close();
      scaled.proc.kill('SIGKILL');
      await scaled.proc.exited;
    }
  });

  // --- tray ------------------------------------------------------------------
  const tray = startTray(X, helper);
  let trayReady = false;
  const openTrayMenu = tray.openMenu;
  const chooseItem = tray.choose;

  await check('the tray icon appears once a tray host runs; its cut item disarms at once and announces the cut', async () => {
    await until('the tray icon', tray.icon);
    trayReady = true;
    assert.deepEqual(await call(indicator, 'approve_session', { sessionId: 's-3', actorName: 'Eva' }), { ok: true, value: null });
    await openTrayMenu(3); // right button
    chooseItem(2); // "Cortar sesión activa"
    await until('the cut event', async () => (await seen(indicator)).at(-1)?.[0] === 'velanto-cut-session');
    assert.deepEqual((await seen(indicator)).at(-1), ['velanto-cut-session', null]);
    // The guard is down before any page has heard of the cut.
    const events = await seen(indicator);
    assert.deepEqual(events.slice(-2), [['velanto-indicator-update', null], ['velanto-cut-session', null]]);
    assert.deepEqual(await call(indicator, 'get_active_session_meta'), { ok: true, value: null });
    await until('the indicator to hide', () => !geometry(indicatorId).mapped);
  });

  await check('closing the main window destroys it and the program keeps running', async () => {
    assert.deepEqual(await call(indicator, 'approve_session', { sessionId: 's-5', actorName: 'Ivo' }), { ok: true, value: null });
    await until('the indicator to show', () => geometry(indicatorId).mapped);
    x(helper, 'close', String(mainId));
    await until('the main window to go', () => !stack().some((w) => w.id === mainId));
    // With the main page gone nothing could end the session: the shell ended it.
    await until('the indicator to hide', () => !geometry(indicatorId).mapped);
    assert.deepEqual(await call(indicator, 'get_active_session_meta'), { ok: true, value: null });
    assert.equal(proc.exitCode, null);
  });

  await check("after the main window is gone the tray's «Abrir» opens nothing; the items after it still run", async () => {
    const windows = stack().map((w) => w.id);
    await openTrayMenu(3);
    chooseItem(1); // "Abrir Soporte de Velanto"
    // The menu's items run in order on the program's one loop: once the cut
    // chosen next is heard, whatever «Abrir» did has already happened.
    const cuts = (await seen(indicator)).filter((e) => e[0] === 'velanto-cut-session').length;
    await openTrayMenu(3);
    chooseItem(2); // "Cortar sesión activa"
    await until('the cut event', async () => (await seen(indicator)).filter((e) => e[0] === 'velanto-cut-session').length === cuts + 1);
    assert.equal(windowByName('^Soporte de Velanto$'), null, 'a main window came back');
    const mappedNow = stack().filter((w) => w.mapped && !windows.includes(w.id) && w.id !== indicatorId);
    assert.deepEqual(mappedNow, [], 'a new window was shown');
    assert.equal(proc.exitCode, null);
  });

  await check('the tray Quit, opened with the left button, disarms before the program is torn down and exits with 0', async () => {
    assert.ok(trayReady, 'tray icon present');
    // Presses of the key a queued text types, counted at the X server.
    const keys = spawn(helper, ['keys', '7'], { env: X.env, stdio: ['pipe', 'pipe', 'ignore'] });
    const lines = [];
    const waiting = [];
    createInterface({ input: keys.stdout }).on('line', (l) => (waiting.length ? waiting.shift()(l) : lines.push(l)));
    const next = () => new Promise((r) => (lines.length ? r(lines.shift()) : waiting.push(r)));
    const count = async () => {
      keys.stdin.write('count\n');
      return Number((await next()).split(' ')[1]);
    };
    try {
      assert.equal(await next(), 'ready');
      assert.deepEqual(await call(indicator, 'approve_session', { sessionId: 's-4', actorName: 'Leo' }), { ok: true, value: null });
      // Far more typing than can be done before the Quit lands.
      const typed = 20000;
      await indicator.eval(`(window.__VELANTO_SHELL__.invoke('apply_remote_input',
        { command: { type: 'type_text', text: '7'.repeat(${typed}) } }).catch(() => {}), true)`);
      await until('the typing to start', async () => (await count()) >= 20);
      await openTrayMenu(1);
      chooseItem(3); // "Salir"
      // The pages go as the program tears its windows down; the guard was
      // down before, so the X server makes no key of the queued text after.
      await Promise.race([indicator.closed, sleep(60000).then(() => Promise.reject(new Error('the pages never went')))]);
      const atTeardown = await count();
      const status = await Promise.race([proc.exited, sleep(60000).then(() => ({ code: 'still running' }))]);
      assert.deepEqual(status, { code: 0, signal: null });
      assert.ok(atTeardown < typed, `the whole text was typed (${atTeardown}) before the teardown`);
      assert.equal(await count(), atTeardown, 'keys typed while the program was torn down');
    } finally {
      keys.stdin.end();
    }
  });
  tray.host.kill();
  main.close();
  indicator.close();
} finally {
  X.stop();
}

process.exit(summary() ? 1 : 0);
