// The real program under its own Xvfb and window manager, against a stand-in
// support server: a late Allow never arms, the windows never leave the app's
// origin, renderer crashes end or restart the session fail-closed, and the shell
// does what a person expects of «Copiar», the tray's «Abrir» and its buttons.
// Usage: node --experimental-websocket shell_hardening_test.mjs <agent> <x11_helper>
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import assert from 'node:assert/strict';
import {
  Page, call, checker, connectPages, geometry, screenPoint, sleep, startAgent, startSupportServer, startTray, startX, targets, until,
  useServer, windowByName,
} from './agent_harness.mjs';

const [agent, helper] = process.argv.slice(2);
const RACE_RUNS = Number(process.env.VELANTO_RACE_RUNS ?? 40);
const { check, summary } = checker();

const X = await startX();
let failed = 1;
try {
  // A window manager, as on a desktop: minimising, raising and focus are its.
  X.start('openbox', ['--sm-disable']);
  await until('the window manager', () => /_NET_SUPPORTING_WM_CHECK\(WINDOW\)/.test(X.x('xprop', '-root', '_NET_SUPPORTING_WM_CHECK')));
  const server = await startSupportServer();
  // Anything that reaches this server was loaded in place: it must stay silent.
  const foreignHits = [];
  const foreign = createServer((req, res) => {
    foreignHits.push(req.url);
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><title>ajena</title><p>ajena</p>');
  });
  await new Promise((r) => foreign.listen(0, '127.0.0.1', r));
  const foreignUrl = `http://127.0.0.1:${foreign.address().port}/`;

  let { proc, port, main, indicator } = await startAgent(X, agent);
  const mainId = await until('the main window', () => windowByName(X, '^Soporte de Velanto$'));
  const indicatorId = await until('the indicator window', () => windowByName(X, 'activa'));
  const meta = () => call(main, 'get_active_session_meta').then((r) => r.value);
  const mapped = (id) => geometry(X, id).mapped;
  const clickAt = ([px, py]) => X.x('xdotool', 'mousemove', String(px), String(py), 'click', '1');

  await useServer(main, server.url);
  await server.authed(1);
  await until('the code on screen', () => main.eval(`document.querySelector('.code-display')?.textContent === 'ABCD-2345'`));

  // Asks for consent as the server would; answers when the dialog is drawn
  // and its «Permitir» takes presses.
  const ask = async (actorName, actorType = 'bot') => {
    server.send({ type: 'consent_request', session_id: server.registrations.at(-1).session_id, actor_type: actorType, actor_name: actorName });
    await until('the consent dialog', () => main.eval(`!!document.querySelector('.modal-card .btn-allow:not([aria-disabled])')`));
  };
  const allowByDevTools = async (actorName) => {
    await ask(actorName);
    await main.eval(`document.querySelector('.modal-card .btn-allow').click(), true`);
    await until('the guard to arm', async () => (await meta())?.actor_name === actorName);
    await until('the indicator to show', () => mapped(indicatorId));
  };

  await check('buttons and fields use the page\'s own font, not the browser\'s serif face', async () => {
    for (const [page, selectors] of [[main, ['.btn-primary', '.btn-secondary', '#server-url']], [indicator, ['.btn-cut-indicator']]]) {
      const faces = await page.eval(`(() => { const body = getComputedStyle(document.body).fontFamily;
        return { body, controls: ${JSON.stringify(selectors)}.map((s) => getComputedStyle(document.querySelector(s)).fontFamily) }; })()`);
      assert.match(faces.body, /sans-serif/);
      for (const face of faces.controls) assert.equal(face, faces.body);
    }
  });

  await check('«Copiar», clicked for real, puts the code on the X clipboard', async () => {
    // Something else on the clipboard first, so an old copy cannot pass.
    execFileSync('xclip', ['-selection', 'clipboard', '-i'], { env: X.env, input: 'antes', stdio: ['pipe', 'ignore', 'ignore'] });
    assert.equal(X.x('xclip', '-o', '-selection', 'clipboard'), 'antes');
    clickAt(await screenPoint(X, main, mainId, '.code-display ~ .btn-row .btn-primary'));
    await until('the copied flag', () => main.eval(`document.querySelector('.code-display ~ .btn-row .btn-primary').textContent !== 'Copiar'`));
    const text = await until('the clipboard', () => X.x('xclip', '-o', '-selection', 'clipboard'), 100);
    assert.equal(text, 'ABCD-2345');
  });

  await check(`a late Allow never arms: session_ended and a real click sent together, ${RACE_RUNS} times`, async () => {
    // One X client that clicks on request, so that a click leaves within a
    // millisecond of the moment chosen for it.
    const clicker = spawn(helper, ['clicker'], { env: X.env, stdio: ['pipe', 'pipe', 'ignore'] });
    let clicked = () => {};
    clicker.stdout.on('data', () => clicked());
    const click = (point) =>
      new Promise((resolve) => {
        clicked = resolve;
        clicker.stdin.write(`${point[0]} ${point[1]}\n`);
      });
    const end = () => server.send({ type: 'session_ended', ended_by: 'technician', reason: 'x' });
    const outcomes = { decided: 0, undecided: 0, lateOnAllow: 0 };
    // Clicks that reached the Allow button, as the page saw them, and every
    // button release the page saw (the click handled, wherever it landed).
    await main.eval(`(window.__allowClicks = 0, window.__releases = 0, document.addEventListener('click', (e) => {
      if (e.target.closest && e.target.closest('.btn-allow')) window.__allowClicks++; }, true),
      document.addEventListener('mouseup', () => window.__releases++, true), true)`);
    // Each run on a fresh code: registering clears the page's notice, and the
    // end's notice coming back says the page has handled that end, its
    // stop-all included.
    const endHandled = `!!document.querySelector('.banner-info')`;
    try {
      for (let run = 0; run < RACE_RUNS; run++) {
        const registered = server.registrations.length;
        await main.eval(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Generar nuevo código').click(), true`);
        await server.authed(registered + 1);
        await until('the new code', () => main.eval(`!!document.querySelector('.code-display') && !${endHandled}`));
        // An earlier run's Allow that kept going past its end would have
        // armed by now, while the page registered again.
        assert.equal(await meta(), null, `before run ${run}: an earlier Allow armed after its end`);
        await ask(`Carrera ${run}`);
        const allow = await screenPoint(X, main, mainId, '.modal-card .btn-allow');
        const since = server.messages.length;
        // From the click 25 ms ahead of the end to 14 ms behind it, a millisecond apart.
        const lead = (run % 40) - 25;
        const allowClicks = await main.eval('window.__allowClicks');
        const releases = await main.eval('window.__releases');
        let clicking;
        if (lead >= 0) {
          end();
          if (lead) await sleep(lead);
          clicking = click(allow);
        } else {
          clicking = click(allow);
          await sleep(-lead);
          end();
        }
        await clicking;
        // Once the page has both the click and the end behind it, an Allow it
        // started is over or waits on a step that finds it superseded: what
        // the guard says now is final.
        await until('the click in the page', () => main.eval(`window.__releases > ${releases}`));
        await until('the end handled', () => main.eval(endHandled));
        await until('the dialog to close', () => main.eval(`!document.querySelector('.modal-card')`));
        assert.equal(await meta(), null, `run ${run} (click ${lead} ms after the end): the guard is armed after the end`);
        assert.equal(mapped(indicatorId), false, `run ${run}: the indicator shows after the end`);
        assert.equal(await main.eval(`!!document.querySelector('.panel-active')`), false, `run ${run}: the page is active`);
        const decided = server.messages.slice(since).some((m) => m.type === 'consent_decision');
        outcomes[decided ? 'decided' : 'undecided']++;
        if (!decided && (await main.eval('window.__allowClicks')) > allowClicks) outcomes.lateOnAllow++;
        X.x('xdotool', 'mousemove', '5', '1070');
      }
    } finally {
      clicker.stdin.end();
    }
    // "decided": the click was handled before the end and the session it
    // started was ended; otherwise the click came after the end, or its Allow
    // was still waiting when the end landed ("on Allow": the button was still
    // on screen and took the click).
    console.log(`  (race: Allow decided and then ended ${outcomes.decided} times, answered nothing ${outcomes.undecided} times, ` +
      `${outcomes.lateOnAllow} of them clicks on the Allow button still shown; never armed after the end)`);
    // The checks above guard both sides of the race: an Allow that armed
    // before the end, and one that came too late. A full sweep of the click's
    // lead (40 runs, 25 ms ahead to 14 ms behind) must have met each.
    assert.ok(outcomes.decided > 0, 'no run armed before the end');
    if (RACE_RUNS >= 40) assert.ok(outcomes.undecided > 0, 'no run had its Allow come after the end');
  });

  await check('no navigation of either window leaves the app: links, scripts, forms, refresh, DevTools, window.open, middle click, drops', async () => {
    const before = existsSync(X.opened) ? readFileSync(X.opened, 'utf8') : '';
    for (const [name, page] of [['main', main], ['indicator', indicator]]) {
      const home = await page.eval('location.href');
      const attempts = [
        `location.href = ${JSON.stringify(foreignUrl + 'script')}`,
        `location.replace(${JSON.stringify(foreignUrl + 'replace')})`,
        `(() => { const f = document.createElement('form'); f.action = ${JSON.stringify(foreignUrl + 'form')}; f.method = 'get';
           document.body.appendChild(f); f.submit(); })()`,
        `(() => { const m = document.createElement('meta'); m.httpEquiv = 'refresh';
           m.content = '0;url=${foreignUrl}refresh'; document.head.appendChild(m); })()`,
        `location.href = 'file:///etc/hostname'`,
        `window.open(${JSON.stringify(foreignUrl + 'popup-no-gesture')})`,
      ];
      for (const expression of attempts) await page.eval(`(${expression}, true)`, false).catch(() => {});
      await page.send('Page.navigate', { url: foreignUrl + 'devtools' }).catch(() => {});
      // A plain link, and one clicked with the middle button.
      await page.eval(`(() => { const a = document.createElement('a'); a.id = 'away'; a.href = ${JSON.stringify(foreignUrl + 'link')};
        a.textContent = 'away'; a.style.cssText = 'position:fixed;left:4px;top:4px;z-index:99999;font-size:20px;background:#fff';
        document.body.appendChild(a); return true; })()`);
      const r = await page.eval(`(() => { const b = document.getElementById('away').getBoundingClientRect(); return [b.x + 5, b.y + 5]; })()`);
      for (const button of ['left', 'middle'])
        for (const type of ['mousePressed', 'mouseReleased'])
          await page.send('Input.dispatchMouseEvent', { type, x: r[0], y: r[1], button, clickCount: 1 });
      // window.open from a person's gesture goes to the system browser, not a window.
      await page.eval(`(window.open(${JSON.stringify(foreignUrl.replace('127.0.0.1', 'localhost') + 'popup-gesture')}), true)`, true);
      // A link and a file dropped on the page.
      for (const data of [foreignUrl + 'dropped', 'file:///etc/hostname']) {
        for (const type of ['dragEnter', 'dragOver', 'drop'])
          await page.send('Input.dispatchDragEvent', {
            type, x: 100, y: 30,
            data: { items: [{ mimeType: 'text/uri-list', data }, { mimeType: 'text/plain', data }], dragOperationsMask: 0xffff },
          }).catch(() => {});
      }
      // Last, a new-window link, which goes to the system browser: the
      // program decides on a page's navigations in the order the page asks,
      // so once this one has been handed over, every attempt above was
      // decided and one let through would have been under way.
      const handed = existsSync(X.opened) ? readFileSync(X.opened, 'utf8') : '';
      const sentinel = `https://soporte.velanto.com/despues-${name}`;
      await page.eval(`(() => { const a = document.createElement('a'); a.id = 'after'; a.href = ${JSON.stringify(sentinel)};
        a.target = '_blank'; a.textContent = 'after'; a.style.cssText = 'position:fixed;left:4px;top:40px;z-index:99999;font-size:20px;background:#fff';
        document.body.appendChild(a); return true; })()`);
      const s = await page.eval(`(() => { const b = document.getElementById('after').getBoundingClientRect(); return [b.x + 5, b.y + 5]; })()`);
      for (const type of ['mousePressed', 'mouseReleased'])
        await page.send('Input.dispatchMouseEvent', { type, x: s[0], y: s[1], button: 'left', clickCount: 1 });
      await until('the later link at the system browser', () =>
        existsSync(X.opened) && readFileSync(X.opened, 'utf8').slice(handed.length).includes(sentinel));
      assert.equal(await page.eval('location.href'), home, `${name} left its page`);
      assert.equal(await page.eval('typeof window.__VELANTO_SHELL__'), 'object');
      assert.deepEqual(await call(page, 'get_platform_info'), { ok: true, value: { os: 'linux' } });
      await page.eval(`(document.getElementById('away')?.remove(), document.getElementById('after')?.remove(), true)`);
    }
    assert.deepEqual(foreignHits, [], 'a foreign page was loaded');
    const pages = await targets(port);
    assert.equal(pages.length, 2);
    for (const p of pages) assert.match(p.url, /^app:\/\/velanto\/index\.html/);
    const handedOver = (existsSync(X.opened) ? readFileSync(X.opened, 'utf8') : '').slice(before.length).trim().split('\n').filter(Boolean);
    for (const url of handedOver) assert.match(url, /^https?:\/\//, 'only web addresses reach the system');
    assert.ok(handedOver.some((u) => u.endsWith('popup-gesture')), `the gesture's window.open went to the system browser: ${handedOver}`);
    // A dropped web link may go to the system browser like a new-window link; nothing else does.
    assert.ok(!handedOver.some((u) => u.includes('no-gesture') || u.includes('file:')), `${handedOver}`);
    // The page still works: the code is shown and a session can be allowed.
    assert.equal(await main.eval(`!!document.querySelector('.code-display') || !!document.querySelector('.panel')`), true);
  });

  await check('links and files dragged in from another program are refused; text still drops into the server field', async () => {
    const dropOn = (id, point, type, data) =>
      X.x(helper, 'drop', String(id), String(point[0]), String(point[1]), type, data).trim();
    const field = await screenPoint(X, main, mainId, '#server-url');
    const header = await screenPoint(X, main, mainId, '.agent-header');
    assert.equal(dropOn(mainId, header, 'text/uri-list', `${foreignUrl}xdnd\r\n`), 'refused');
    assert.equal(dropOn(mainId, field, 'text/uri-list', 'file:///etc/hostname\r\n'), 'refused');
    // Plain text is not an address: the field takes it, so the refusals above are the shell's.
    const before = await main.eval(`document.getElementById('server-url').value`);
    assert.equal(dropOn(mainId, field, 'text/plain', '/extra'), 'accepted');
    await until('the dropped text', async () => (await main.eval(`document.getElementById('server-url').value`)) !== before);
    // The text dropped after them has landed: a refused drop would have been loaded by now.
    assert.equal(await main.eval('location.href'), 'app://velanto/index.html');
    assert.deepEqual(foreignHits, []);
    assert.match(await main.eval(`document.getElementById('server-url').value`), /\/extra/);
    await main.eval(`(() => { const i = document.getElementById('server-url'); i.value = ${JSON.stringify(server.url)};
      i.dispatchEvent(new Event('input', { bubbles: true })); return true; })()`);
  });

  await check("the indicator's renderer crashing mid-session ends the session, tells the server, and the indicator comes back", async () => {
    await allowByDevTools('Ana');
    const ends = server.ofType('end_session').length;
    indicator.send('Page.crash').catch(() => {});
    await until('the guard to be disarmed', async () => (await meta()) === null);
    await until('the indicator to hide', () => !mapped(indicatorId));
    await until('the server to hear of the end', () => server.ofType('end_session').length === ends + 1);
    assert.equal(server.ofType('end_session').at(-1).reason, 'client_cut');
    await until('the page to leave the session', async () => !(await main.eval(`!!document.querySelector('.panel-active')`)));
    // The indicator page is back: a new session shows it with its cut button.
    indicator.close();
    ({ indicator } = await until('the reloaded indicator', async () => {
      const t = (await targets(port)).find((p) => p.url.includes('view=indicator'));
      if (!t) return null;
      const page = new Page(t.webSocketDebuggerUrl);
      const ready = await page.eval('typeof window.__VELANTO_SHELL__ === "object" && document.readyState === "complete"').catch(() => false);
      if (!ready) {
        page.close();
        return null;
      }
      return { indicator: page };
    }, 400, 100));
    const registered = server.registrations.length;
    await useServer(main, server.url);
    await server.authed(registered + 1);
    await allowByDevTools('Beto');
    await until('the indicator to name the actor', () => indicator.eval(`document.querySelector('.indicator-text')?.textContent.includes('Beto')`));
    assert.equal(await indicator.eval(`!!document.querySelector('.btn-cut-indicator')`), true);
    // Its cut button still cuts.
    clickAt(await screenPoint(X, indicator, indicatorId, '.btn-cut-indicator'));
    await until('the cut', async () => (await meta()) === null && !mapped(indicatorId));
  });

  await check("the main page's renderer crashing mid-session disarms, then the page starts afresh with a notice", async () => {
    const registered = server.registrations.length;
    await useServer(main, server.url);
    await server.authed(registered + 1);
    await allowByDevTools('Eva');
    await indicator.eval(`(window.__updates = [], window.__VELANTO_SHELL__.listen('velanto-indicator-update',
      (e) => window.__updates.push(e.payload)).then(() => true))`);
    const registrations = server.registrations.length;
    main.send('Page.crash').catch(() => {});
    await until('the indicator to hide', () => !mapped(indicatorId));
    assert.equal((await call(indicator, 'get_active_session_meta')).value, null);
    // The indicator page heard the end, as from any other.
    await until('the null update', async () => (await indicator.eval('window.__updates')).length > 0);
    assert.deepEqual(await indicator.eval('window.__updates'), [null]);
    main.close();
    await until('the main page to be reloaded', async () => (await targets(port)).some((t) => t.url.endsWith('?notice=restarted')), 600, 100);
    ({ main } = await connectPages(port).then((pages) => {
      pages.indicator.close();
      return pages;
    }));
    await until('the notice', () => main.eval(`document.querySelector('.notice-banner')?.textContent.startsWith('La ventana se reinició tras un fallo.')`));
    assert.equal(await main.eval('location.search'), '?notice=restarted');
    // A fresh start: it registers anew on its own (the default server is not ours: point it back).
    await useServer(main, server.url);
    await until('a new registration', () => server.registrations.length > registrations);
    await server.authed();
    assert.equal(await meta(), null);
  });

  await check('the socket lost mid-session disarms and brings the code card back with its remaining time, without an end banner', async () => {
    const registered = server.registrations.length;
    const registration = server.registrations.at(-1);
    await allowByDevTools('Sara');
    await until('the active panel', () => main.eval(`!!document.querySelector('.panel-active')`));
    server.dropAgents();
    await until('the guard to be disarmed', async () => (await meta()) === null);
    await until('the indicator to hide', () => !mapped(indicatorId));
    await until('the code card', () => main.eval(`!!document.querySelector('.code-display') && !document.querySelector('.panel-active')`));
    assert.equal(await main.eval(`document.querySelector('.code-display').textContent`), 'ABCD-2345');
    // The same code's countdown goes on: no new registration, and the time
    // shown is what is left of it, neither a fresh ten minutes nor expired.
    const shown = await main.eval(`document.querySelector('.code-meta')?.textContent`);
    const m = /^Vence en (\d\d):(\d\d)$/.exec(shown ?? '');
    assert.ok(m, `countdown shown: ${shown}`);
    const left = Number(m[1]) * 60 + Number(m[2]);
    const due = (Date.parse(registration.expires_at) - Date.now()) / 1000;
    assert.ok(left > 0 && left <= Math.ceil(due) + 1, `${left} s shown, ${due.toFixed(1)} s left of the code`);
    assert.equal(server.registrations.length, registered);
    assert.equal(await main.eval(`document.querySelector('.status-line')?.textContent`), 'Sin conexión con el servidor');
    // A lost connection is not an end: no end banner, and nothing was sent as one.
    assert.equal(await main.eval(`document.querySelector('.banner-info')?.textContent ?? null`), null);
  });

  await check("the tray's «Abrir» restores a minimised main window and raises it above others", async () => {
    const tray = startTray(X, helper, 'right');
    const openItem = async () => {
      await tray.openMenu(3);
      tray.choose(1); // "Abrir Soporte de Velanto"
    };
    const state = () => X.x('xprop', '-id', String(mainId), '_NET_WM_STATE', 'WM_STATE');
    const stacking = () => X.x('xprop', '-root', '_NET_CLIENT_LIST_STACKING').match(/0x[0-9a-f]+/g).map(Number);
    const active = () => Number(X.x('xprop', '-root', '_NET_ACTIVE_WINDOW').match(/0x[0-9a-f]+/)[0]);
    try {
      X.x('xdotool', 'windowminimize', '--sync', String(mainId));
      await until('the window to be minimised', () => /_NET_WM_STATE_HIDDEN/.test(state()) && !mapped(mainId));
      await openItem();
      await until('the window to come back', () => mapped(mainId) && !/_NET_WM_STATE_HIDDEN/.test(state()));
      await until('it to be the active window', () => active() === mainId);
      assert.equal(stacking().at(-1), mainId);

      // Covered by another window, «Abrir» brings it to the front.
      const cover = X.start('xmessage', ['-geometry', '700x800+600+150', 'encima']);
      const coverId = await until('the covering window', () => windowByName(X, '^xmessage$'));
      await until('the cover on top', () => stacking().at(-1) === coverId);
      await openItem();
      await until('the main window on top', () => stacking().at(-1) === mainId);
      await until('it to be the active window', () => active() === mainId);
      cover.kill();
    } finally {
      tray.host.kill();
    }
  });

  main.close();
  indicator.close();
  proc.kill();
  foreign.close();
  server.close();
  failed = summary();
} finally {
  X.stop();
}
process.exit(failed ? 1 : 0);
