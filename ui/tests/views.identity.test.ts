// What the consent dialog says about the name: vouched for by the server (a
// personal account) or only typed by whoever asks. The built page in
// Chromium against a scripted support server.
import { describe, expect, it } from 'vitest';
// @ts-expect-error plain JavaScript module shared with the real-program run
import { startScriptedServer } from '../../tests/ui-states/scripted-server.mjs';
import { servedPageSuite } from './views-harness';

const suite = servedPageSuite<Awaited<ReturnType<typeof startScriptedServer>>>(startScriptedServer);

describe('consent dialog identity line', () => {
  it('says who vouches for the name, or plainly that it was typed', async () => {
    const p = await suite.openPage();
    await p.waitForFunction(() => document.querySelector('.status-line')?.textContent === 'Conectado y en espera de solicitud');
    const host = new URL(suite.server.url).host;
    const cases: [Record<string, unknown>, string, string][] = [
      [
        { actor_verified: true, actor_team: 'Mesa Caracas' },
        'consent-verified',
        `Nombre verificado por el servidor ${host}: es la cuenta personal de Ana Pérez. Equipo: Mesa Caracas.`,
      ],
      [{ actor_verified: true }, 'consent-verified', `Nombre verificado por el servidor ${host}: es la cuenta personal de Ana Pérez.`],
      // The shared token, and a server that predates accounts: typed.
      [{ actor_verified: false, actor_team: 'ignorado' }, 'consent-unverified', `Este nombre lo escribió quien pide acceso; el servidor ${host} no lo verificó.`],
      [{}, 'consent-unverified', `Este nombre lo escribió quien pide acceso; el servidor ${host} no lo verificó.`],
    ];
    for (const [members, kind, text] of cases) {
      suite.server.send({ type: 'consent_request', session_id: 'sess-1', actor_type: 'technician', actor_name: 'Ana Pérez', ...members });
      await p.waitForFunction((t) => document.querySelector('[data-testid=consent-identity]')?.textContent === t, text);
      expect(await p.getAttribute('[data-testid=consent-identity]', 'class')).toContain(kind);
      expect(await p.textContent('.consent-who')).toBe('Ana Pérez quiere conectarse a este equipo.');
    }
  });
});
