// The verification code and the truthful security line as the person sees
// them: the built page in Chromium against a scripted support server.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
// @ts-expect-error plain JavaScript module shared with the real-program run
import { startScriptedServer } from '../../tests/ui-states/scripted-server.mjs';
import { createKeyPair, formatVerificationCode, keyCommitment, verificationCode } from '../src/protocol/e2ee';
import { servedPageSuite } from './views-harness';

const suite = servedPageSuite<Awaited<ReturnType<typeof startScriptedServer>>>(startScriptedServer);

async function connectedPage(): Promise<Page> {
  const p = await suite.openPage();
  await p.waitForFunction(() => document.querySelector('.status-line')?.textContent === 'Conectado y en espera de solicitud');
  return p;
}

const securityLine = (p: Page) => p.textContent('.panel-active p.muted');

describe('verification code in the active panel', () => {
  it('waits for the key, shows the code for the committed key and cuts with the warning on another key', async () => {
    const p = await connectedPage();
    const server = suite.server;
    const tech = await createKeyPair();
    const mark = server.messages.length;
    server.send({
      type: 'consent_request',
      session_id: 'sess-x',
      actor_type: 'technician',
      actor_name: 'Ana',
      key_commitment: await keyCommitment(tech.publicKeyJwk),
    });
    await p.waitForSelector('.modal-backdrop');
    // The built-in server: no server line in the dialog.
    expect(await p.locator('.consent-server').count()).toBe(0);
    await p.click('.btn-allow');
    await p.waitForSelector('.panel-active');
    expect(await securityLine(p)).toBe('Preparando el cifrado de extremo a extremo con el técnico...');
    expect(await p.locator('.verify-code').count()).toBe(0);

    const decision = await server.waitFor((m: { type: string; accepted?: boolean }) => m.type === 'consent_decision' && m.accepted === true);
    expect(server.messages.indexOf(decision)).toBeGreaterThanOrEqual(mark);
    server.send({ type: 'e2ee_key', session_id: 'sess-x', public_key_jwk: tech.publicKeyJwk });
    await p.waitForSelector('.verify-code');
    const expected = formatVerificationCode(await verificationCode(decision.e2ee_public_key_jwk, tech.publicKeyJwk, 'abcd2345'));
    expect(await p.textContent('.verify-code')).toBe(expected);
    expect(await securityLine(p)).toBe('Cifrado de extremo a extremo activo (DTLS-SRTP + AES-256-GCM)');
    expect(await p.textContent('.verify-prompt')).toBe(
      'Pídele al técnico que te lea el código de su pantalla. Si no es idéntico a este, corta la sesión.',
    );

    server.send({ type: 'e2ee_key', session_id: 'sess-x', public_key_jwk: (await createKeyPair()).publicKeyJwk });
    await p.waitForSelector('.banner-error');
    expect(await p.textContent('.banner-error')).toBe(
      'La conexión no era segura: la clave del técnico no coincide con la que anunció. La sesión se cortó por seguridad.',
    );
    expect(await p.locator('.panel-active').count()).toBe(0);
    await server.waitFor((m: { type: string }) => m.type === 'end_session' && server.messages.indexOf(m) > mark);
  }, 20_000); // «Permitir» waits its second before it takes the click

  it('names a server that is not the built-in one in the consent dialog', async () => {
    const other = await startScriptedServer();
    try {
      const p = await connectedPage();
      await p.fill('#server-url', other.url);
      await p.click('.server-form button[type=submit]');
      await other.waitFor('auth');
      other.send({ type: 'consent_request', session_id: 'sess-1', actor_type: 'technician', actor_name: 'Ana' });
      await p.waitForSelector('.consent-server');
      expect(await p.textContent('.consent-server')).toBe(
        `Esta solicitud llega a través del servidor 127.0.0.1:${other.port}, que no es el servidor de soporte predeterminado.`,
      );
    } finally {
      await other.close();
    }
  });
});
