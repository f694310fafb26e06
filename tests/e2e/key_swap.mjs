// A test double of a support server that sits in the middle: a relay between
// the technician console and the real server that replaces the agent's public
// key on its way to the console and the console's on its way to the agent,
// and so holds both control keys. With the technician's key commitment the
// agent must refuse the swapped key and cut the session; a console that does
// not commit shows what the attack does without it.
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { Connection } from '../ui-states/scripted-server.mjs';

const WS_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

/**
 * Starts the relay on loopback. The swapped technician key is held until
 * `releaseKey()`, so the test can first let the peer connection and its
 * control channel come up. `agentSideKey` is the key the agent would derive
 * from the swapped key: whatever is sealed under it is the server's command.
 */
export async function startKeySwappingRelay({ upstream, e2ee }) {
  let releaseKey;
  const released = new Promise((resolve) => (releaseKey = resolve));
  const state = { code: null, agentJwk: null, fakeAgent: null, agentSideKey: null, swappedToConsole: 0, swappedToAgent: 0 };
  const sockets = new Set();

  const server = createServer((_req, res) => {
    res.writeHead(404);
    res.end();
  });
  server.on('upgrade', (req, socket) => {
    if (req.url !== '/ws/signaling' || !req.headers['sec-websocket-key']) {
      socket.destroy();
      return;
    }
    sockets.add(socket);
    const accept = createHash('sha1').update(req.headers['sec-websocket-key'] + WS_GUID).digest('base64');
    socket.write(
      'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
    );
    const up = new WebSocket(upstream);
    const waiting = [];
    const sendUp = (text) => (up.readyState === 1 ? up.send(text) : waiting.push(text));
    // One chain per direction keeps each direction's order through the async rewrites.
    let fromConsole = Promise.resolve();
    let fromServer = Promise.resolve();
    const conn = new Connection(
      socket,
      (text) => {
        fromConsole = fromConsole.then(() => consoleSaid(text)).catch(() => {});
      },
      () => up.close(),
    );
    up.onopen = () => {
      for (const text of waiting.splice(0)) up.send(text);
    };
    up.onmessage = (event) => {
      fromServer = fromServer.then(() => serverSaid(String(event.data))).catch(() => {});
    };
    up.onclose = () => conn.close();

    async function consoleSaid(text) {
      const m = JSON.parse(text);
      if (m.type === 'join') state.code = m.code;
      if (m.type === 'e2ee_key' && state.agentJwk) {
        const fake = await e2ee.createKeyPair();
        state.agentSideKey = await e2ee.deriveControlKey(fake.privateKey, state.agentJwk, state.code);
        state.swappedToAgent++;
        const swapped = JSON.stringify({ ...m, public_key_jwk: fake.publicKeyJwk });
        // Held without holding the rest: the answer and candidates go on.
        void released.then(() => sendUp(swapped));
        return;
      }
      sendUp(text);
    }

    async function serverSaid(text) {
      const m = JSON.parse(text);
      if (m.type === 'consent_decision' && m.accepted === true && m.e2ee_public_key_jwk) {
        state.agentJwk = m.e2ee_public_key_jwk;
        state.fakeAgent = await e2ee.createKeyPair();
        state.swappedToConsole++;
        conn.send(JSON.stringify({ ...m, e2ee_public_key_jwk: state.fakeAgent.publicKeyJwk }));
        return;
      }
      conn.send(text);
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `ws://127.0.0.1:${server.address().port}/ws/signaling`,
    state,
    releaseKey: () => releaseKey(),
    close() {
      for (const s of sockets) s.destroy();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

const UNSAFE_WARNING =
  'La conexión no era segura: la clave del técnico no coincide con la que anunció. La sesión se cortó por seguridad.';

/**
 * One technician session through the swapping relay. `commit` false makes
 * the console leave its key commitment out of the join, as a console that
 * predates it would.
 *
 * `t` carries the driver's helpers: main, indicator, probe, e2ee, check,
 * waitFor, sleep, newCode(), openConsole(initScripts), joinConsole(page, code),
 * pressAllow(main), indicatorShown(indicator), shellCapture, target.
 */
export async function keySwapScenario(t, { commit }) {
  const { main, indicator, probe, check, waitFor, sleep } = t;
  const label = commit ? 'a committing console' : 'a console without commitment';
  const relay = await startKeySwappingRelay({ upstream: t.upstream, e2ee: t.e2ee });
  const redirect = `(() => {
    const W = window.WebSocket;
    window.WebSocket = class extends W {
      constructor(url, ...rest) { super(String(url).endsWith('/ws/signaling') ? ${JSON.stringify(relay.url)} : url, ...rest); }
    };
  })();`;
  const strip = `(() => {
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      try {
        const m = JSON.parse(data);
        if (m.type === 'join') { delete m.key_commitment; data = JSON.stringify(m); }
      } catch {}
      return send.call(this, data);
    };
  })();`;
  let page = null;
  try {
    const code = await t.newCode();
    page = await t.openConsole(commit ? [redirect] : [redirect, strip]);
    await t.joinConsole(page, code);
    await t.pressAllow(main);
    await waitFor(() => relay.state.agentSideKey !== null, 15000, 'the relay swapping both keys');
    check(relay.state.swappedToConsole === 1 && relay.state.swappedToAgent === 1, `${label}: the relay replaced both public keys`);
    await waitFor(
      () => page.evaluate(() => window.__e2e.channels.some((c) => c.label === 'control' && c.readyState === 'open')),
      30000,
      "the console's control channel through the relayed session",
    );

    const probeFrom = probe.lines.length;
    const [tx, ty] = t.target;
    const forged = () => t.e2ee.encryptEnvelope(relay.state.agentSideKey, { type: 'mouse_click', x: tx, y: ty, button: 'left' });
    // The server's command rides the one channel the agent reads control from.
    const sendForged = async () =>
      page.evaluate((text) => {
        const dc = window.__e2e.channels.find((c) => c.label === 'control' && c.readyState === 'open');
        if (!dc) return false;
        dc.send(text);
        return true;
      }, await forged());
    relay.releaseKey();

    if (!commit) {
      // The double works: without the commitment the agent takes the swapped
      // key and applies what the server sealed.
      const click = await waitFor(
        async () => {
          await sendForged();
          await sleep(200);
          return probe.lines.slice(probeFrom).find((l) => l.line.startsWith('button 1 ')) ?? null;
        },
        15000,
        'the relayed command reaching the agent',
        50,
      );
      check(true, `${label}: the swapped key is taken and the server's command applied (${click.line})`);
      const shown = await main.evaluate(`({ line: document.querySelector('.panel-active .muted')?.textContent ?? null,
        code: document.querySelector('.verify-code')?.textContent ?? null })`);
      check(shown.code === null && shown.line === 'Cifrado de extremo a extremo activo (DTLS-SRTP + AES-256-GCM)',
        `${label}: the agent keys as before and shows no verification code`, shown);
      await main.evaluate(`document.querySelector('.panel-active .btn-danger').click()`);
    } else {
      const deadline = Date.now() + 4000;
      let sentWhileOpen = 0;
      while (Date.now() < deadline) {
        if (await sendForged()) sentWhileOpen++;
        await sleep(150);
      }
      const banner = await waitFor(
        () => main.evaluate(`document.querySelector('.banner-error')?.textContent ?? null`),
        10000,
        'the warning in the agent',
      );
      check(banner === UNSAFE_WARNING, `${label}: the agent cuts the session and warns the person`, banner);
      const ended = await waitFor(
        () => page.evaluate(() => window.__e2e.received.find((m) => m.type === 'session_ended') ?? null),
        10000,
        'session_ended at the console',
      );
      check(ended.ended_by === 'agent' && ended.reason === 'client_cut', `${label}: the server and the console are told of the cut`, ended);
      await sleep(500);
      const applied = probe.lines.slice(probeFrom).filter((l) => l.line.startsWith('button') || l.line.startsWith('key '));
      check(applied.length === 0, `${label}: no command of the server's is applied (${sentWhileOpen} sent on the open channel)`, applied);
      const capture = await main.evaluate(t.shellCapture);
      check(capture.ok === false, `${label}: capture is refused after the cut`, capture);
    }
    await waitFor(async () => !(await t.indicatorShown(indicator)), 10000, 'the indicator hiding');
  } finally {
    if (page) await page.context().close().catch(() => {});
    await relay.close();
  }
}
