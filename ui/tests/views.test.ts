// The two views in a real Chromium: the built page against a scripted support
// server on loopback. Outside the desktop shell the bridge's fallbacks say all
// permissions are granted, so the main view registers by itself at start.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
// @ts-expect-error plain JavaScript module shared with the real-program run
import { startScriptedServer } from '../../tests/ui-states/scripted-server.mjs';
import { buildAndServePage, fakeShellScript, launchChromium, type Browser, type ServedPage } from './views-harness';

type Scripted = Awaited<ReturnType<typeof startScriptedServer>>;

let server: Scripted;
let page: ServedPage;
let browser: Browser;
const open: Page[] = [];

beforeAll(async () => {
  server = await startScriptedServer();
  page = await buildAndServePage(server.url);
  browser = await launchChromium();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await page?.close();
  await server?.close();
});

afterEach(async () => {
  for (const p of open.splice(0)) await p.close();
});

async function openPage(query = '', shell?: Record<string, unknown>): Promise<Page> {
  const p = await browser.context.newPage();
  open.push(p);
  if (shell) await p.addInitScript(fakeShellScript(shell));
  await p.goto(page.url + query);
  return p;
}

/** Class lists of the main area's children, in document order. */
const contentClasses = (p: Page) =>
  p.$$eval('main.agent-content > *', (els) => els.map((e) => e.className));

const active = (p: Page) =>
  p.evaluate(() => {
    const a = document.activeElement as HTMLElement | null;
    return a ? `${a.tagName.toLowerCase()}.${a.className}` : '';
  });

async function consentDecisions(since: number) {
  return server.messages.slice(since).filter((m: { type: string }) => m.type === 'consent_decision');
}

describe('page entry', () => {
  it.each([
    ['?view=indicator', 'indicator'],
    ['?view=Indicator', 'main'],
    ['?view=indicator2', 'main'],
    ['', 'main'],
  ])('%j shows the %s view', async (query, view) => {
    const p = await openPage(query);
    await p.waitForSelector(view === 'indicator' ? '.indicator-bar' : '.agent-shell');
    expect(await p.locator('.indicator-bar').count()).toBe(view === 'indicator' ? 1 : 0);
    expect(await p.title()).toBe(view === 'indicator' ? 'Sesión activa — Soporte de Velanto' : 'Soporte de Velanto');
    expect(await p.getAttribute('html', 'lang')).toBe('es-VE');
  });
});

describe('main view', () => {
  it('registers at start and shows the code card with code, countdown, copy and new-code buttons', async () => {
    const p = await openPage();
    await p.waitForSelector('.code-display');
    expect(await p.textContent('.code-display')).toBe('ABCD-2345');
    expect(await p.textContent('.code-meta')).toMatch(/^Vence en (10:00|09:5\d)$/);
    await p.waitForFunction(() => document.querySelector('.status-line')?.textContent === 'Conectado y en espera de solicitud');
    expect(await contentClasses(p)).toEqual(['panel', 'panel panel-subtle']);
    expect(await p.$$eval('.panel .btn-row button', (bs) => bs.map((b) => `${b.className}|${b.textContent}`))).toEqual([
      'btn btn-primary|Copiar',
      'btn btn-secondary|Generar nuevo código',
    ]);
    expect(await p.getAttribute('.brand-bar a', 'href')).toBe('https://soporte.velanto.com');
    expect(await p.getAttribute('.brand-bar a', 'rel')).toBe('noopener noreferrer');
    expect(await p.inputValue('#server-url')).toBe(server.url);
    expect(await p.getAttribute('label', 'for')).toBe('server-url');
    expect(await p.$$eval('button', (bs) => bs.map((b) => b.getAttribute('type')))).toEqual(['button', 'button', 'submit']);
  });

  it('an unreachable server shows the failure with the expired notice; the form then registers elsewhere', async () => {
    const p = await openPage();
    await p.waitForSelector('.code-display');
    await p.fill('#server-url', 'http://127.0.0.1:9/');
    await p.click('button[type=submit]');
    await p.waitForSelector('.banner-error');
    expect(await p.textContent('.status-line')).toBe('Sin conexión con el servidor');
    // The older registration stays on screen after a failed re-registration.
    expect(await p.locator('.code-display').count()).toBe(1);
    await p.fill('#server-url', 'HTTPS://x');
    await p.press('#server-url', 'Enter');
    await p.waitForFunction(
      () => document.querySelector('.banner-error')?.textContent === 'No se pudo conectar con el servidor de soporte.',
    );
    await p.fill('#server-url', server.url + '//');
    await p.click('button[type=submit]');
    await p.waitForSelector('.banner-error', { state: 'detached' });
    await p.waitForSelector('.code-display');
  });

  it('consent dialog: focus on the card, Enter and Escape answer nothing, Tab cycles Allow and Deny only', async () => {
    const p = await openPage();
    await p.waitForFunction(() => document.querySelector('.status-line')?.textContent === 'Conectado y en espera de solicitud');
    const mark = server.messages.length;
    server.send({ type: 'consent_request', session_id: 'x', actor_type: 'bot', actor_name: 'Robo' });
    await p.waitForSelector('.modal-backdrop');
    expect(await p.getAttribute('.modal-backdrop', 'role')).toBe('dialog');
    expect(await p.getAttribute('.modal-backdrop', 'aria-modal')).toBe('true');
    expect(await p.textContent('.consent-who')).toBe('Robo quiere conectarse a este equipo.');
    expect(await p.textContent('.pill-info')).toBe('Bot automatizado de soporte');
    expect(await active(p)).toBe('div.modal-card');

    await p.keyboard.press('Enter');
    await p.keyboard.press('Space');
    await p.keyboard.press('Escape');
    expect(await p.locator('.modal-backdrop').count()).toBe(1);
    expect(await active(p)).toBe('div.modal-card');

    const order: string[] = [];
    for (let i = 0; i < 3; i++) {
      await p.keyboard.press('Tab');
      order.push(await active(p));
    }
    await p.keyboard.press('Shift+Tab');
    order.push(await active(p));
    expect(order).toEqual(['button.btn btn-allow', 'button.btn btn-danger', 'button.btn btn-allow', 'button.btn btn-danger']);

    // Focus sits on Deny; Escape there answers nothing either.
    await p.keyboard.press('Escape');
    expect(await p.locator('.modal-backdrop').count()).toBe(1);

    // A press on the backdrop keeps the focus in the dialog, off Allow.
    await p.mouse.click(5, 5);
    expect(await active(p)).toBe('div.modal-card');
    await p.keyboard.press('Enter');
    await p.keyboard.press('Shift+Tab');
    expect(await active(p)).toBe('button.btn btn-danger');
    expect(await consentDecisions(mark)).toEqual([]);
  });

  it('«Permitir» ignores presses until the request has been on screen a moment, and says so; a technician gets the caution', async () => {
    const p = await openPage();
    await p.waitForFunction(() => document.querySelector('.status-line')?.textContent === 'Conectado y en espera de solicitud');
    const mark = server.messages.length;
    // Pressed the instant the dialog is drawn, before any timer could run: a
    // click (Enter and Space on the button arrive as the same click) that
    // was already on its way.
    await p.evaluate(() => {
      const w = window as unknown as { __early: unknown[] };
      w.__early = [];
      new MutationObserver((_, observer) => {
        const allow = document.querySelector<HTMLButtonElement>('.btn-allow');
        if (!allow) return;
        observer.disconnect();
        w.__early.push(allow.getAttribute('aria-disabled'), allow.title);
        allow.click();
        w.__early.push(document.querySelectorAll('.modal-backdrop').length);
      }).observe(document.body, { childList: true, subtree: true });
    });
    server.send({ type: 'consent_request', session_id: 'x', actor_type: 'technician', actor_name: 'Ana' });
    await p.waitForSelector('.modal-backdrop');
    expect(await p.evaluate(() => (window as unknown as { __early: unknown[] }).__early)).toEqual([
      'true',
      '«Permitir» estará disponible en un segundo.',
      1,
    ]);
    expect(await p.textContent('.consent-caution')).toBe(
      'Permite el acceso solo si tú pediste ayuda. El soporte de Velanto nunca te llama primero para pedirte un código.',
    );
    expect(await p.$$eval('.modal-card > *', (els) => els.map((e) => e.className))).toEqual([
      '', 'consent-who', 'consent-identity consent-unverified', 'pill pill-info', 'consent-caps', 'muted', 'consent-caution', 'btn-row',
    ]);
    // Then it takes a press, once.
    await p.waitForSelector('.btn-allow:not([aria-disabled])');
    expect((await p.getAttribute('.btn-allow', 'title')) ?? '').toBe('');
    await p.click('.btn-allow');
    await p.waitForSelector('.panel-active');
    expect((await consentDecisions(mark)).map((d: { accepted: boolean }) => d.accepted)).toEqual([true]);

    // A bot's request has no caution line; a replacing request waits anew.
    server.send({ type: 'session_ended', ended_by: 'technician', reason: 'x' });
    await p.click('.panel button.btn-primary');
    await p.waitForFunction(() => document.querySelector('.status-line')?.textContent === 'Conectado y en espera de solicitud');
    server.send({ type: 'consent_request', actor_type: 'bot', actor_name: 'Robo' });
    await p.waitForSelector('.btn-allow:not([aria-disabled])');
    expect(await p.locator('.consent-caution').count()).toBe(0);
    await p.evaluate(() => {
      const w = window as unknown as { __replaced: unknown[] };
      w.__replaced = [];
      new MutationObserver((_, observer) => {
        if (!document.querySelector('.consent-caution')) return;
        observer.disconnect();
        const allow = document.querySelector<HTMLButtonElement>('.btn-allow')!;
        w.__replaced.push(allow.getAttribute('aria-disabled'));
        allow.click();
        w.__replaced.push(document.querySelectorAll('.modal-backdrop').length);
      }).observe(document.body, { childList: true, subtree: true });
    });
    const before = server.messages.length;
    server.send({ type: 'consent_request', actor_type: 'technician', actor_name: 'Eva' });
    await p.waitForSelector('.consent-caution');
    expect(await p.evaluate(() => (window as unknown as { __replaced: unknown[] }).__replaced)).toEqual(['true', 1]);
    expect(await consentDecisions(before)).toEqual([]);
    // Two requests each wait out their second: a deadline with room for a loaded machine.
  }, 30_000);

  it('a new request while the dialog is open replaces its content and takes the focus off Allow', async () => {
    const p = await openPage();
    await p.waitForFunction(() => document.querySelector('.status-line')?.textContent === 'Conectado y en espera de solicitud');
    const mark = server.messages.length;
    server.send({ type: 'consent_request', actor_type: 'bot', actor_name: 'Robo' });
    await p.waitForSelector('.modal-backdrop');
    await p.keyboard.press('Tab');
    expect(await active(p)).toBe('button.btn btn-allow');
    server.send({ type: 'consent_request', actor_type: 'technician' });
    await p.waitForFunction(() => document.querySelector('.consent-who')?.textContent?.startsWith('{actorName}'));
    expect(await p.textContent('.consent-who')).toBe('{actorName} quiere conectarse a este equipo.');
    expect(await p.textContent('.pill-info')).toBe('Técnico humano');
    expect(await active(p)).toBe('div.modal-card');
    await p.keyboard.press('Enter');
    expect(await consentDecisions(mark)).toEqual([]);
  });

  it('Allow by keyboard activates the session; the server end shows its banner and the expired notice', async () => {
    const p = await openPage();
    await p.waitForFunction(() => document.querySelector('.status-line')?.textContent === 'Conectado y en espera de solicitud');
    const mark = server.messages.length;
    server.send({ type: 'consent_request', actor_type: 'bot', actor_name: 'Robo' });
    await p.waitForSelector('.modal-backdrop');
    await p.keyboard.press('Tab');
    await p.waitForSelector('.btn-allow:not([aria-disabled])');
    await p.keyboard.press('Enter');
    await p.waitForSelector('.panel-active');
    const [decision] = await consentDecisions(mark);
    expect(Object.keys(decision)).toEqual(['type', 'session_id', 'accepted', 'e2ee_public_key_jwk']);
    expect(decision.accepted).toBe(true);
    expect(decision.e2ee_public_key_jwk).toMatchObject({ kty: 'EC', crv: 'P-256' });
    expect(await p.locator('.modal-backdrop').count()).toBe(0);
    expect(await contentClasses(p)).toEqual(['panel panel-active']);
    expect(await p.$$eval('.panel-active > *', (els) => els.map((e) => `${e.tagName}|${e.className}|${e.textContent}`))).toEqual([
      'H2||Soporte de Velanto está conectado',
      'P||Conectado con: Robo',
      // A bot's actions pass through the server: no end-to-end claim.
      'P|muted|Las acciones del bot pasan por el servidor de soporte; no van cifradas de extremo a extremo.',
      'BUTTON|btn btn-danger btn-lg|Cortar sesión',
    ]);

    // The bot uses the computer a little (outside the shell its input goes nowhere and succeeds).
    const sent = server.messages.length;
    server.send({ type: 'bot_request', req_id: 1, op: 'click', payload: { x: 0.5, y: 0.5, normalized: true } });
    server.send({ type: 'bot_request', req_id: 2, op: 'type', payload: { text: 'contraseña' } });
    server.send({ type: 'bot_request', req_id: 3, op: 'keys', payload: { keys: ['ctrl', 's'] } });
    for (const id of [1, 2, 3]) {
      await server.waitFor((m: { type: string; req_id?: number }) => m.type === 'bot_response' && m.req_id === id && server.messages.indexOf(m) >= sent);
    }

    server.send({ type: 'session_ended', ended_by: 'agent', reason: 'idle_timeout' });
    await p.waitForSelector('.banner-info');
    expect(await p.textContent('.banner-info')).toBe('La sesión terminó por inactividad.');
    expect(await contentClasses(p)).toEqual(['banner banner-info', 'panel panel-subtle session-summary', 'panel', 'panel panel-subtle']);
    // The summary of what was used: who, how long, counts and never the text itself.
    const summary = await p.$$eval('.session-summary > *, .session-summary li', (els) => els.map((e) => `${e.tagName}|${e.textContent}`));
    expect(summary[0]).toBe('H3|Resumen de la sesión');
    expect(summary.slice(2, 4)).toEqual(['LI|Con: Robo', expect.stringMatching(/^LI\|Duración: 0 min \d+ s$/)]);
    expect(summary.slice(4)).toEqual([
      'LI|Capturas de pantalla del bot: 0',
      'LI|Acciones del mouse: 1',
      'LI|Teclas y combinaciones: 1',
      'LI|Textos escritos: 1 (10 caracteres)',
      'P|Este resumen no se guarda: desaparece al generar un nuevo código.',
    ]);
    expect(await p.textContent('.session-summary')).not.toContain('contraseña');
    expect(await p.textContent('.panel:not(.panel-subtle) p.muted:not(.code-meta)')).toBe(
      'Díctale este código de un solo uso al técnico de Soporte de Velanto. Nadie podrá ver ni tocar tu equipo hasta que pulses «Permitir».',
    );
    expect(await p.$$eval('.panel:not(.panel-subtle) > *', (els) => els.map((e) => e.className))).toEqual([
      'status-line',
      '',
      'muted',
      'muted',
      'btn btn-primary',
    ]);
    // A new code leaves nothing of the last session.
    await p.click('.panel:not(.panel-subtle) .btn-primary');
    await p.waitForSelector('.code-display');
    expect(await p.locator('.session-summary').count()).toBe(0);
  });

  it('the cut button ends the session, tells the server and shows the cut message', async () => {
    const p = await openPage();
    await p.waitForFunction(() => document.querySelector('.status-line')?.textContent === 'Conectado y en espera de solicitud');
    const mark = server.messages.length;
    server.send({ type: 'consent_request', actor_type: 'bot', actor_name: 'Robo' });
    await p.click('.btn-allow');
    await p.click('.panel-active .btn-danger');
    await p.waitForSelector('.banner-info');
    expect(await p.textContent('.banner-info')).toBe('Cortaste la sesión. El acceso remoto se detuvo de inmediato.');
    const end = await server.waitFor((m: { type: string }) => m.type === 'end_session' && server.messages.indexOf(m) >= mark);
    expect(JSON.stringify(end)).toMatch(/^\{"type":"end_session","session_id":"sess-\d+","reason":"client_cut"\}$/);
  });

  it('inside the shell: permissions panel, Windows notice, the privacy panes and the brand link go through the bridge', async () => {
    const p = await openPage('', {
      get_platform_info: { os: 'windows' },
      check_permissions: { os: 'windows', screen_recording: false, accessibility: true, all_granted: false },
    });
    await p.waitForSelector('.panel-warning');
    expect(await contentClasses(p)).toEqual(['panel panel-warning', 'panel panel-subtle', 'panel panel-subtle']);
    expect(await p.$$eval('.pill', (els) => els.map((e) => `${e.className}|${e.textContent}`))).toEqual([
      'pill pill-missing|Pendiente',
      'pill pill-ok|Activado',
    ]);
    await p.click('button:text-is("Abrir Grabación de pantalla")');
    await p.click('button:text-is("Abrir Accesibilidad")');
    await p.click('.brand-bar a');
    await p.click('button:text-is("Volver a comprobar")');
    const calls = await p.evaluate(() => (window as unknown as { __shellCalls: unknown[] }).__shellCalls);
    expect(calls).toEqual(
      expect.arrayContaining([
        ['invoke', 'open_macos_privacy_pane', { pane: 'screen_recording' }],
        ['invoke', 'open_macos_privacy_pane', { pane: 'accessibility' }],
        ['openUrl', 'https://soporte.velanto.com'],
        ['listen', 'velanto-cut-session'],
      ]),
    );
    expect(calls.filter((c) => (c as unknown[])[1] === 'check_permissions')).toHaveLength(2);
    expect(p.url()).toBe(page.url);
    // Without all permissions nothing registers.
    expect(await p.locator('.code-display').count()).toBe(0);
  });
});

describe('Linux permissions', () => {
  it('a Linux desktop that lacks what the agent needs says so in Linux terms, never macOS ones', async () => {
    const p = await openPage('', {
      get_platform_info: { os: 'linux' },
      check_permissions: { os: 'linux', screen_recording: true, accessibility: false, all_granted: false },
    });
    await p.waitForSelector('.linux-permissions');
    const text = await p.textContent('.agent-content');
    expect(text).toContain('Este escritorio no deja compartir la pantalla');
    expect(text).toContain('RemoteDesktop');
    expect(text).not.toMatch(/mac|Ajustes del Sistema/i);
    expect(await p.$$eval('.pill', (els) => els.map((e) => e.textContent))).toEqual(['Activado', 'Pendiente']);
    expect(await p.locator('button:text-is("Abrir Accesibilidad")').count()).toBe(0);
    expect(await p.locator('.code-display').count()).toBe(0);
  });
});

describe('indicator view', () => {
  it('shows the actor from the start query, follows updates and asks for a cut on every press', async () => {
    const p = await openPage('?view=indicator', {
      get_active_session_meta: { session_id: 's-1', actor_name: 'Ana' },
    });
    await p.waitForSelector('.indicator-text span');
    expect(await p.$$eval('.indicator-bar > *', (els) => els.map((e) => e.className))).toEqual([
      'indicator-dot',
      'indicator-text',
      'btn-cut-indicator',
    ]);
    expect(await p.textContent('.indicator-text')).toBe('Soporte de Velanto está conectadoConectado con: Ana');
    await p.evaluate(() => (window as unknown as { __fire: Function }).__fire('velanto-indicator-update', null));
    await p.waitForSelector('.indicator-text span', { state: 'detached' });
    await p.evaluate(() =>
      (window as unknown as { __fire: Function }).__fire('velanto-indicator-update', { session_id: 's-2', actor_name: '' }),
    );
    expect(await p.locator('.indicator-text span').count()).toBe(0);
    await p.evaluate(() =>
      (window as unknown as { __fire: Function }).__fire('velanto-indicator-update', { session_id: 's-3', actor_name: 'Beto' }),
    );
    await p.waitForSelector('text=Conectado con: Beto');
    await p.click('.btn-cut-indicator');
    await p.click('.btn-cut-indicator');
    const emits = await p.evaluate(() =>
      (window as unknown as { __shellCalls: unknown[][] }).__shellCalls.filter((c) => c[0] === 'emit'),
    );
    expect(emits).toEqual([
      ['emit', 'velanto-cut-session', {}],
      ['emit', 'velanto-cut-session', {}],
    ]);
  });
});
