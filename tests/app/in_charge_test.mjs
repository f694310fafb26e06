// The person stays in charge, on the real program (its test build, whose
// «¿Sigues compartiendo?» asks every 6 s and waits 4 s for an answer) under
// its own Xvfb, against a stand-in support server and a scripted bot:
//   - the prompt comes to the front naming the bot, holds the bot's input
//     back while open, and «Seguir compartiendo» keeps the session;
//   - a move of a pointer device of the X server other than the one the
//     agent injects through (a second master's, as a second mouse would be)
//     makes the bot's next click be dropped, and the console hears of it;
//     after a while clicks land again;
//   - unanswered, the prompt cuts the session: the guard is down, the server
//     is told, and the page shows the time-out and the session's summary.
// Usage: node --experimental-websocket in_charge_test.mjs <agent test build> <x11_helper>
import { execFileSync } from 'node:child_process';
import assert from 'node:assert/strict';
import { call, checker, startAgent, startSupportServer, startX, until, useServer } from './agent_harness.mjs';

const [agent, helper] = process.argv.slice(2);
const { check, summary } = checker();

const X = await startX();
let failed = 1;
try {
  const server = await startSupportServer();
  // An X11 session, whatever the desktop the test was started from.
  const { proc, main, indicator } = await startAgent(X, agent, { WAYLAND_DISPLAY: '', XDG_SESSION_TYPE: 'x11' });
  const meta = () => call(main, 'get_active_session_meta').then((r) => r.value);
  const text = (selector) => main.eval(`document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`);
  const pointer = () => {
    const out = X.x('xdotool', 'getmouselocation');
    return [Number(out.match(/x:(\d+)/)[1]), Number(out.match(/y:(\d+)/)[1])];
  };
  // One bot request, answered: the agent's bot_response.
  let nextRequest = 0;
  const botClick = async () => {
    const id = `r${++nextRequest}`;
    server.send({ type: 'bot_request', req_id: id, op: 'click', payload: { x: 0.5, y: 0.5, normalized: true } });
    return until(`the answer to ${id}`, () => server.ofType('bot_response').find((m) => m.req_id === id));
  };
  const statuses = (member) => server.ofType('agent_status').filter((m) => member in m).map((m) => m[member]);

  await useServer(main, server.url);
  await server.authed(1);
  await until('the code on screen', () => main.eval(`document.querySelector('.code-display')?.textContent === 'ABCD-2345'`));
  server.send({ type: 'consent_request', session_id: server.registrations.at(-1).session_id, actor_type: 'bot', actor_name: 'Bot de pruebas' });
  await until('Allow taking presses', () => main.eval(`!!document.querySelector('.btn-allow:not([aria-disabled])')`));
  await main.eval(`document.querySelector('.btn-allow').click(), true`);
  await until('the guard to arm', async () => (await meta())?.actor_name === 'Bot de pruebas');

  await check('«¿Sigues compartiendo?» names the bot, refuses its input while open, and «Seguir compartiendo» keeps the session', async () => {
    await until('the prompt', () => main.eval(`!!document.querySelector('.continue-prompt')`), 600);
    assert.equal(await text('#continue-title'), '¿Sigues compartiendo?');
    assert.match(await text('.continue-prompt .consent-who'), /^Bot de pruebas sigue conectado a este equipo/);
    assert.equal(await main.eval(`document.activeElement?.className`), 'modal-card');
    await until('the console told of the prompt', () => statuses('continue_prompt').at(-1) === true);
    const refused = await botClick();
    assert.deepEqual([refused.ok, refused.error], [false, 'continue_prompt_open']);
    await main.eval(`[...document.querySelectorAll('.continue-prompt button')].find((b) => b.textContent === 'Seguir compartiendo').click(), true`);
    await until('the prompt to close', () => main.eval(`!document.querySelector('.continue-prompt')`));
    assert.equal((await meta())?.actor_name, 'Bot de pruebas');
    await until('the console told of the answer', () => statuses('continue_prompt').at(-1) === false);
  });

  await check("the person's own pointer holds the bot's click back, then clicks land again", async () => {
    // Where the agent's own (injected) pointer is before: away from the click's spot.
    X.x('xdotool', 'mousemove', '10', '10');
    await until('the pointer at 10,10', () => pointer()[0] === 10 && pointer()[1] === 10);
    execFileSync(helper, ['persona-move', '400', '300'], { env: X.env });
    const held = await botClick();
    assert.deepEqual([held.ok, held.error], [false, 'local_input']);
    assert.deepEqual(pointer(), [10, 10]);
    await until('the console told the person is using the computer', () => statuses('local_input').includes(true));
    // The test build asks «¿Sigues compartiendo?» every few seconds; on a
    // slow machine it may come up while this check waits, and is answered so
    // that the session goes on (its own refusal is not the hold checked here).
    const keepSharingIfAsked = () =>
      main.eval(`(() => { const b = [...document.querySelectorAll('.continue-prompt button')].find((e) => e.textContent === 'Seguir compartiendo'); if (b) b.click(); return !!b; })()`);
    // The hold lasts a moment only: a later click lands, where it was aimed.
    let landed = null;
    await until('a click to land again', async () => {
      await keepSharingIfAsked();
      const answer = await botClick();
      if (answer.ok) landed = answer;
      else assert.ok(['local_input', 'continue_prompt_open'].includes(answer.error), answer.error);
      return answer.ok;
    }, 100, 200);
    assert.ok(landed);
    assert.deepEqual(pointer(), [960, 540]);
    await until('the console told the hold is over', async () => {
      await keepSharingIfAsked();
      return statuses('local_input').at(-1) === false;
    });
  });

  await check('unanswered, the prompt cuts the session: guard down, server told, the time-out and the summary shown', async () => {
    await until('the next prompt', () => main.eval(`!!document.querySelector('.continue-prompt')`), 600);
    await until('the guard to be down', async () => (await meta()) === null, 600);
    await until('end_session', () => server.ofType('end_session').length === 1);
    assert.equal(server.ofType('end_session')[0].reason, 'client_cut');
    assert.equal(await call(indicator, 'get_active_session_meta').then((r) => r.value), null);
    await until('the time-out message', async () =>
      (await text('.banner-info')) === 'Nadie respondió a «¿Sigues compartiendo?» y la sesión se cortó sola. El acceso remoto se detuvo.');
    assert.equal(await main.eval(`!!document.querySelector('.continue-prompt')`), false);
    const lines = await main.eval(`[...document.querySelectorAll('.session-summary li')].map((l) => l.textContent)`);
    assert.equal(lines[0], 'Con: Bot de pruebas');
    assert.match(lines[1], /^Duración: 0 min \d+ s$/);
    assert.ok(lines.includes('Acciones del mouse: 1'), lines.join(' | '));
    assert.ok(lines.some((l) => /^Acciones detenidas porque usabas el equipo: [1-9]/.test(l)), lines.join(' | '));
  });

  main.close();
  indicator.close();
  proc.kill();
  server.close();
  failed = summary();
} finally {
  X.stop();
}
process.exit(failed ? 1 : 0);
